#include "korvel/query/exec/walker/edge_rows.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <bit>
#include <cmath>
#include <optional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/cell_predicate.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/exec/walker/row_index.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/nodes/node_columns.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

// The stored properties each of the hop's variables is read by.
struct EdgeReads {
  std::vector<std::string> source;
  std::vector<std::string> target;
  std::vector<std::string> rel;
};

// Whether `e` reads the hop's variables by stored property alone and
// nothing else but literals and parameters; collects the names.
bool add_reads(const cypher::Expr& e, const plan::Expand& x, EdgeReads& reads) {
  std::vector<std::string> vars{x.source, x.target};
  if (x.rel_variable) vars.push_back(*x.rel_variable);
  if (!reads_only(e, vars)) return false;
  if (!reads_by_property_only(e, x.source, reads.source)) return false;
  if (!reads_by_property_only(e, x.target, reads.target)) return false;
  return !x.rel_variable || reads_by_property_only(e, *x.rel_variable, reads.rel);
}

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The columns of `names` in `columns`; none when one was not read.
std::optional<std::vector<const std::vector<ColumnCell>*>> cells_of(const NodeColumns& columns,
                                                                   const std::vector<std::string>& names) {
  std::vector<const std::vector<ColumnCell>*> out;
  for (const std::string& n : names) {
    out.push_back(columns.column(n));
    if (out.back() == nullptr) return std::nullopt;
  }
  return out;
}

// The parts' outcome: an error; false where one gave up or, together, they
// passed the row cap (the rows then report it); else true.
Result<bool, QueryError> parts_done(std::vector<Result<bool, QueryError>>& status, const std::vector<uint64_t>& rows,
                                    std::optional<uint64_t> cap) {
  uint64_t total = 0;
  for (size_t p = 0; p < status.size(); ++p) {
    if (!KORVEL_TRY(std::move(status[p]))) return false;
    total += rows[p];
  }
  return !(cap && total > *cap);
}

// A column `name` of one cell, which a filter over one value compiles
// against.
NodeColumns one_cell(const std::string& name) {
  NodeColumns out;
  out.names = {name};
  out.columns.assign(1, std::vector<ColumnCell>(1));
  return out;
}

// Sources one part of the pass takes at least.
constexpr uint64_t kEdgeSourcesPerPart = 16384;

// A filter comparing a stored property of one end with one of the other
// (`a.city = b.city`), decided from the two cells where both hold one kind
// and no NaN; any other pair is left to the evaluator.
struct EndsComparison {
  cypher::BinaryOp op{};  // as seen from the source's cell
  const std::vector<ColumnCell>* source = nullptr;
  const std::vector<ColumnCell>* target = nullptr;

  static std::optional<EndsComparison> compile(const cypher::Expr& e, const plan::Expand& x,
                                               const NodeColumns& sources, const NodeColumns& far) {
    using cypher::BinaryOp;
    const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
    if (b == nullptr) return std::nullopt;
    static constexpr std::pair<BinaryOp, BinaryOp> kFlipped[] = {
        {BinaryOp::Eq, BinaryOp::Eq}, {BinaryOp::NotEq, BinaryOp::NotEq}, {BinaryOp::Lt, BinaryOp::Gt},
        {BinaryOp::Gt, BinaryOp::Lt}, {BinaryOp::LtEq, BinaryOp::GtEq},   {BinaryOp::GtEq, BinaryOp::LtEq}};
    const auto* flip = std::find_if(std::begin(kFlipped), std::end(kFlipped),
                                    [&](const auto& f) { return f.first == b->op; });
    if (flip == std::end(kFlipped)) return std::nullopt;
    EndsComparison out{b->op, plain_property_column(*b->left, x.source, sources),
                       plain_property_column(*b->right, x.target, far)};
    if (out.source == nullptr || out.target == nullptr) {
      out = EndsComparison{flip->second, plain_property_column(*b->right, x.source, sources),
                           plain_property_column(*b->left, x.target, far)};
    }
    if (out.source == nullptr || out.target == nullptr) return std::nullopt;
    return out;
  }

  CellVerdict decide(size_t source_row, size_t far_row) const {
    using K = ColumnCell::Kind;
    const ColumnCell& s = (*source)[source_row];
    const ColumnCell& t = (*target)[far_row];
    if (s.kind == K::Missing || t.kind == K::Missing) return CellVerdict::Null;
    if (s.kind != t.kind) return CellVerdict::Undecided;
    const bool ordering = op != cypher::BinaryOp::Eq && op != cypher::BinaryOp::NotEq;
    const auto of = [](bool v) { return v ? CellVerdict::True : CellVerdict::False; };
    switch (s.kind) {
      case K::Int: return of(compare_as(s.i, op, t.i));
      case K::Float:
        if (std::isnan(s.f) || std::isnan(t.f)) return CellVerdict::Undecided;
        return of(compare_as(s.f, op, t.f));
      case K::Text:
        if (!ordering) return of((s.view() == t.view()) == (op == cypher::BinaryOp::Eq));
        return of(compare_as(s.view().compare(t.view()), op, 0));
      case K::Bool: return ordering ? CellVerdict::Undecided : of(compare_as(s.b, op, t.b));
      default: return CellVerdict::Undecided;
    }
  }
};

// The rows of a single plain hop over a scan of its source, with the filter
// between (if any), read by stored property alone: the sources' columns
// from the scan, the far ends' from one column scan of the hop's labels,
// and each edge bound into one reused row.
class EdgeRows {
 public:
  // None when the shape does not apply: `input` is the Filter or Expand, and
  // `exprs` what reads the rows besides the filter.
  static Result<std::optional<EdgeRows>, QueryError> open(const plan::LogicalPlan& input,
                                                          std::span<const cypher::Expr* const> exprs,
                                                          const ExecContext& ctx) {
    using Out = std::optional<EdgeRows>;
    if (ctx.deleted != nullptr) return Out();
    EdgeRows out(ctx);
    const plan::LogicalPlan* below = &input;
    if (const auto* f = below->get_if<plan::Filter>()) {
      out.filter_ = &f->predicate;
      below = f->input.get();
    }
    const auto* e = below->get_if<plan::Expand>();
    if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
        e->shortest != plan::PathSearch::Plain || e->source == e->target || !scans_source(*e))
      return Out();
    if (e->rel_variable && (*e->rel_variable == e->source || *e->rel_variable == e->target)) return Out();
    out.e_ = e;
    EdgeReads& reads = out.reads_;
    if (out.filter_ != nullptr && !add_reads(*out.filter_, *e, reads)) return Out();
    // A filter reading none of the hop is no filter on its rows (pushdown
    // puts those below the hop); the rows are built for it.
    if (out.filter_ != nullptr && reads.source.empty() && reads.target.empty() && reads.rel.empty()) return Out();
    for (const cypher::Expr* x : exprs)
      if (!add_reads(*x, *e, reads)) return Out();
    sort_unique(reads.source);
    sort_unique(reads.target);
    sort_unique(reads.rel);
    auto sources = KORVEL_TRY(scanned_input_columns(*e->input, ctx, reads.source));
    // Over few sources the rows' own lookups cost less than a scan of every
    // far node.
    if (!sources || sources->narrowed || !scan_far_nodes(ctx.snapshot, sources->passing.size())) return Out();
    out.sources_ = std::move(*sources);
    auto source_cells = cells_of(out.sources_.columns, reads.source);
    if (!source_cells) return Out();
    out.source_cells_ = std::move(*source_cells);
    out.types_ = KORVEL_TRY(expand_edge_types(*e, ctx));
    // Every node with the hop's labels: a far end that is not among them is
    // gone or unlabelled, and makes no row.
    out.far_ = KORVEL_TRY(scan_node_columns(ctx, e->target_labels, {}, reads.target));
    if (out.far_.size() >= std::numeric_limits<uint32_t>::max()) return Out();
    auto far_cells = cells_of(out.far_, reads.target);
    if (!far_cells) return Out();
    out.far_cells_ = std::move(*far_cells);
    out.far_rows_ = std::make_unique<RowIndex>(out.far_.ids);
    if (out.filter_ != nullptr) out.ends_ = EndsComparison::compile(*out.filter_, *e, out.sources_.columns, out.far_);
    out.fetch_ = expand_fetch(*e, ctx);
    const size_t count = out.sources_.passing.size();
    out.parts_ = parts_for(count, kEdgeSourcesPerPart);
    // One stored property of the relationship over many sources of one
    // outgoing type: one scan of the type's edges and that property, in
    // pieces in (source, far end) order, which is the rows' order, instead
    // of every edge's whole property map per source.
    if (e->rel_variable && reads.rel.size() == 1 && out.types_.size() == 1 && e->direction == Direction::Outgoing) {
      if (one_pass_pays(count, stored_type_edges(ctx.snapshot, out.types_.front(), EdgeDirection::Outgoing))) {
        out.pieces_ = KORVEL_TRY(read::split_edge_ends(ctx.snapshot, out.types_.front(), reads.rel.front(), ctx.read,
                                                       out.parts_, kPassEdgesPerPiece));
        out.parts_ = out.pieces_->size();
        for (uint32_t r : out.sources_.passing) out.source_ids_.push_back(out.sources_.columns.ids[r]);
        if (out.filter_ != nullptr && reads.source.empty() && reads.target.empty()) {
          out.rel_filter_ =
              CellPredicate::compile(*out.filter_, *e->rel_variable, ctx.params, one_cell(reads.rel.front()))
                  .has_value();
        }
      }
    }
    return Out(std::move(out));
  }

  size_t parts() const { return parts_; }

  // Whether the rows read nothing but the relationship's one stored
  // property, from the scan of the type's edges, and the filter (if any)
  // no more than that value: run_values then hands on that value alone.
  bool reads_rel_value_only() const {
    return pieces_ && reads_.source.empty() && reads_.target.empty() && (filter_ == nullptr || rel_filter_);
  }
  const std::string& rel_property() const { return reads_.rel.front(); }

  // run's rows of `part` where reads_rel_value_only(), each as its edge's
  // value of the property, a cell (Missing when it has none) that lives
  // during the call.
  using TakeValue = std::function<bool(const ColumnCell&)>;
  Result<bool, QueryError> run_values(size_t part, uint64_t& rows, const TakeValue& take) const {
    const std::string& name = reads_.rel.front();
    // The filter decided from the value as the one cell of a column; a
    // value it cannot decide goes to the evaluator in a row of its own.
    NodeColumns column = one_cell(name);
    ColumnCell& cell = column.columns[0][0];
    std::optional<CellPredicate> decide;
    if (filter_ != nullptr) {
      decide = CellPredicate::compile(*filter_, *e_->rel_variable, ctx_.params, column);
      if (!decide) return unexpected(QueryError::runtime("edge value filter no longer compiles"));
    }
    Row row;
    RelValue& r = *row.insert_or_assign(*e_->rel_variable, RuntimeValue(RelValue{})).first->second.get_if<RelValue>();
    const auto passes = [&](const NodeId& src, const NodeId& dst, const PropertyValue* value) -> Result<bool, QueryError> {
      if (!decide) return true;
      const CellVerdict v = decide->eval(0);
      if (v != CellVerdict::Undecided) return v == CellVerdict::True;
      r.edge_type = types_.front();
      r.src = src;
      r.dst = dst;
      r.properties.clear();
      if (value != nullptr) r.properties.emplace(name, value::property_value_to_runtime(*value));
      auto verdict = evaluate(*filter_, row, ctx_.params, ctx_.deleted);
      if (!verdict) return unexpected(std::move(verdict).error());
      return is_true(*verdict);
    };
    std::optional<QueryError> failed;
    auto done = visit_piece(part, [&](size_t source, const NodeId& dst, size_t, std::optional<PropertyValue>& value) {
      ++rows;
      const PropertyValue* v = value ? &*value : nullptr;
      cell = v == nullptr ? ColumnCell() : cell_of(*v);
      auto pass = passes(sources_.columns.ids[sources_.passing[source]], dst, v);
      if (!pass) {
        failed = std::move(pass).error();
        return false;
      }
      return !*pass || take(cell);
    });
    if (failed) return unexpected(std::move(*failed));
    return done;
  }

  // The rows of part `part` (of parts(), in row order: a run of sources,
  // or a piece of the edge scan) that pass the filter, each bound in turn
  // into one row handed to `take`, in row order; `rows` counts the hop's
  // rows before the filter. False when the filter failed or `take`
  // returned false.
  using Take = std::function<bool(const Row&)>;
  Result<bool, QueryError> run(size_t part, uint64_t& rows, const Take& take) const {
    const plan::Expand& e = *e_;
    Row row;
    const auto bind = [&row](const std::string& name, RuntimeValue v) {
      return &row.insert_or_assign(name, std::move(v)).first->second;
    };
    NodeValue& a = *bind(e.source, RuntimeValue(NodeValue{}))->get_if<NodeValue>();
    NodeValue& b = *bind(e.target, RuntimeValue(NodeValue{}))->get_if<NodeValue>();
    RelValue* r = e.rel_variable ? bind(*e.rel_variable, RuntimeValue(RelValue{}))->get_if<RelValue>() : nullptr;
    // Tests the edge to far node `id`, row `at`, and hands its row on; false
    // to stop.
    size_t source_row = 0;  // of the source bound into the row
    const auto edge_row = [&](const NodeId& id, size_t at) -> bool {
      ++rows;
      b.id = id;
      if (ends_) {
        const CellVerdict v = ends_->decide(source_row, at);
        if (v == CellVerdict::False || v == CellVerdict::Null) return true;
        if (v == CellVerdict::True) {
          set_cells(b, reads_.target, far_cells_, at);
          return take(row);
        }
      }
      set_cells(b, reads_.target, far_cells_, at);
      if (filter_ != nullptr) {
        auto v = evaluate(*filter_, row, ctx_.params, ctx_.deleted);
        if (!v) return false;
        if (!is_true(*v)) return true;
      }
      return take(row);
    };
    if (pieces_) {
      size_t bound = SIZE_MAX;  // the source bound into the row
      return visit_piece(part, [&](size_t source, const NodeId& dst, size_t at, std::optional<PropertyValue>& value) {
        if (source != bound) {
          bound = source;
          source_row = sources_.passing[source];
          set_node_cells(a, sources_.columns, reads_.source, source_cells_, source_row);
        }
        r->edge_type = types_.front();
        r->src = a.id;
        r->dst = dst;
        r->properties.clear();
        if (value) r->properties.emplace(reads_.rel.front(), value::property_value_to_runtime(std::move(*value)));
        return edge_row(dst, at);
      });
    }
    const size_t count = sources_.passing.size();
    const size_t first = count * part / parts_, end = count * (part + 1) / parts_;
    PartnerFetch partners(ctx_, types_, e.direction);
    std::vector<NodeId> fars;
    std::vector<size_t> slots;
    const bool rel_read = r != nullptr && !reads_.rel.empty();
    for (size_t i = first; i < end; ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx_.read, i - first));
      source_row = sources_.passing[i];
      set_node_cells(a, sources_.columns, reads_.source, source_cells_, source_row);
      if (!rel_read) {
        fars.clear();
        KORVEL_TRY(partners.fetch(a.id, fars));
        // The far ends' slots fetched ahead: the index outgrows the caches.
        slots.resize(fars.size());
        for (size_t j = 0; j < fars.size(); ++j) far_rows_->prefetch(slots[j] = far_rows_->slot_of(fars[j]));
        for (size_t j = 0; j < fars.size(); ++j) {
          const size_t at = far_rows_->find_at(fars[j], slots[j]);
          if (at != RowIndex::kNone && !edge_row(fars[j], at)) return false;
        }
        continue;
      }
      std::vector<ExpandEdge> edges = KORVEL_TRY(fetch_expand_edges(ctx_, a.id, types_, e.direction, fetch_));
      slots.resize(edges.size());
      for (size_t j = 0; j < edges.size(); ++j)
        far_rows_->prefetch(slots[j] = far_rows_->slot_of(far_end(edges[j], a.id, e.direction)));
      for (size_t j = 0; j < edges.size(); ++j) {
        ExpandEdge& edge = edges[j];
        const NodeId far_id = far_end(edge, a.id, e.direction);
        const size_t at = far_rows_->find_at(far_id, slots[j]);
        if (at == RowIndex::kNone) continue;
        r->edge_type = std::move(edge.edge_type);
        r->src = edge.src;
        r->dst = edge.dst;
        r->properties.clear();
        if (edge.properties) {
          for (const std::string& name : reads_.rel) {
            auto it = edge.properties->find(name);
            if (it != edge.properties->end())
              r->properties.emplace(name, value::property_value_to_runtime(std::move(it->second)));
          }
        }
        if (!edge_row(far_id, at)) return false;
      }
    }
    return true;
  }

 private:
  explicit EdgeRows(const ExecContext& ctx) : ctx_(ctx) {}

  // The edges of piece `part` whose source is among the sources and whose
  // far end among the far nodes, in row order, as (the source's place in
  // the passing sources, far id, far row, the edge's value of the one
  // property): the piece's edges merged against the sources, both
  // ascending, and held a batch at a time so that their far slots are
  // fetched ahead. `on_edge` returns false to stop; so does the call then.
  template <class OnEdge>
  Result<bool, QueryError> visit_piece(size_t part, OnEdge&& on_edge) const {
    struct Pending {
      size_t source;
      NodeId dst;
      size_t slot;
      std::optional<PropertyValue> value;
    };
    std::vector<Pending> batch;
    constexpr size_t kBatch = 256;
    batch.reserve(kBatch);
    bool stopped = false;
    const auto drain = [&] {
      for (Pending& p : batch) {
        if (stopped) break;
        const size_t at = far_rows_->find_at(p.dst, p.slot);
        if (at == RowIndex::kNone) continue;
        stopped = !on_edge(p.source, p.dst, at, p.value);
      }
      batch.clear();
    };
    size_t i = 0;
    std::optional<NodeId> last;
    bool wanted = false;
    auto visited = pieces_->visit(part, [&](const NodeId& src, const NodeId& dst, const PropertyValue* value) {
      if (stopped) return;
      if (!last || !(*last == src)) {
        last = src;
        const auto from = source_ids_.begin() + static_cast<ptrdiff_t>(i);
        i = static_cast<size_t>(std::lower_bound(from, source_ids_.end(), src) - source_ids_.begin());
        wanted = i < source_ids_.size() && source_ids_[i] == src;
      }
      if (!wanted) return;
      const size_t slot = far_rows_->slot_of(dst);
      far_rows_->prefetch(slot);
      batch.push_back(Pending{i, dst, slot, value == nullptr ? std::nullopt : std::optional<PropertyValue>(*value)});
      if (batch.size() == kBatch) drain();
    });
    if (!visited) return unexpected(QueryError(std::move(visited).error()));
    drain();
    return !stopped;
  }

  const ExecContext& ctx_;
  const plan::Expand* e_ = nullptr;
  const cypher::Expr* filter_ = nullptr;
  EdgeReads reads_;
  ScannedColumns sources_;
  std::vector<const std::vector<ColumnCell>*> source_cells_;
  std::vector<std::string> types_;
  NodeColumns far_;
  std::vector<const std::vector<ColumnCell>*> far_cells_;
  std::unique_ptr<RowIndex> far_rows_;
  std::optional<EndsComparison> ends_;  // the filter, where it compares the ends' cells
  EdgeFetch fetch_ = EdgeFetch::Default;
  size_t parts_ = 1;
  // The edge pieces, when the rows come from one scan of the type's edges.
  std::optional<read::EdgeEndsPieces> pieces_;
  std::vector<NodeId> source_ids_;  // ascending, in pieces mode
  // Whether the filter is decided from the relationship's value alone.
  bool rel_filter_ = false;
};

}  // namespace

Result<std::optional<Rows>, QueryError> aggregate_over_edges(const plan::Aggregate& aggregate,
                                                             const ExecContext& ctx) {
  using Out = std::optional<Rows>;
  // count(a) and count(DISTINCT a) of an end read its identity alone, which
  // the bound node holds.
  const plan::LogicalPlan* below = aggregate.input.get();
  if (const auto* f = below->get_if<plan::Filter>()) below = f->input.get();
  const auto* hop = below->get_if<plan::Expand>();
  if (hop == nullptr) return Out();
  const auto counts_end = [&](const plan::AggregateFunction& f) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&f.value);
    if (count == nullptr || !count->argument) return false;
    const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
    return v != nullptr && (v->name.name == hop->source || v->name.name == hop->target);
  };
  std::vector<const cypher::Expr*> exprs;
  for (const plan::GroupKey& key : aggregate.group_keys) exprs.push_back(&key.expr);
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const cypher::Expr* arg = aggregate_argument(item.function);
    if (arg != nullptr && !counts_end(item.function)) exprs.push_back(arg);
  }
  auto opened = KORVEL_TRY(EdgeRows::open(*aggregate.input, exprs, ctx));
  if (!opened) return Out();
  const EdgeRows& edges = *opened;
  ProfileSpan span("walker::aggregate_over_edges.read");
  // Aggregates of the relationship's one stored property alone, over no
  // keys: each passing edge's value folds straight in, with no row bound.
  const bool values_only =
      edges.reads_rel_value_only() && aggregate.group_keys.empty() &&
      std::all_of(aggregate.aggregates.begin(), aggregate.aggregates.end(), [&](const plan::AggregateItem& item) {
        const cypher::Expr* arg = aggregate_argument(item.function);
        if (arg == nullptr) return true;
        const std::string* name = plain_property(*arg, *hop->rel_variable);
        return name != nullptr && *name == edges.rel_property();
      });
  const auto run = [&](size_t part, Aggregator& aggregator, uint64_t& rows) -> Result<bool, QueryError> {
    if (!values_only)
      return edges.run(part, rows, [&](const Row& row) { return aggregator.add(row).has_value(); });
    const Aggregator::GroupHandle group = KORVEL_TRY(aggregator.group_of_keys(Row{}));
    std::vector<const ColumnCell*> cells(aggregate.aggregates.size());
    return edges.run_values(part, rows, [&](const ColumnCell& cell) {
      std::fill(cells.begin(), cells.end(), &cell);
      aggregator.add_cells(group, cells, {});
      return true;
    });
  };
  // Parts on threads of their own, each into an Aggregator of its own,
  // taken in together in row order; where that could differ from one pass
  // (Floats in sums, say), one pass.
  const size_t parts = edges.parts();
  std::vector<std::optional<Aggregator>> aggregators(parts);
  std::vector<Result<bool, QueryError>> status(parts, true);
  std::vector<uint64_t> rows(parts, 0);
  run_parts(parts, [&](size_t p) {
    aggregators[p].emplace(aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.deleted);
    status[p] = run(p, *aggregators[p], rows[p]);
  });
  if (!KORVEL_TRY(parts_done(status, rows, limits::row_cap(ctx.read)))) return Out();
  bool merged = true;
  for (size_t p = 1; p < parts && merged; ++p) merged = aggregators.front()->absorb(std::move(*aggregators[p]));
  if (!merged) {
    profile_record("walker::aggregate_over_edges.one_pass", 0);
    aggregators.front().emplace(aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.deleted);
    uint64_t again = 0;
    for (size_t p = 0; p < parts; ++p)
      if (!KORVEL_TRY(run(p, *aggregators.front(), again))) return Out();
  }
  auto out = aggregators.front()->finish();
  if (!out) return Out();
  // Counted always, so that tests can see this path taken.
  profile_record("walker::aggregate_over_edges", 0);
  if (values_only) profile_record("walker::aggregate_over_edges.values", 0);
  return Out(std::move(*out));
}

namespace {

// More rows than this kept by ORDER BY ... LIMIT build the hop's rows.
constexpr uint64_t kMaxTopRowsOverEdges = 1 << 16;

// A projection of the first K rows under ORDER BY: each part keeps its K
// first rows in a bounded heap, projecting only the rows that enter it, and
// the parts' rows are ordered together, ties in row order, as the rows'
// TopN and the projection over its output would give them.
Result<std::optional<Rows>, QueryError> project_top_over_edges(const plan::Project& project,
                                                               const plan::TopN& top, const ExecContext& ctx) {
  using Out = std::optional<Rows>;
  if (top.sort_keys.empty()) return Out();
  // A bad count is reported by the rows' own TopN.
  auto skip = resolve_count(top.skip, ctx.params, "SKIP");
  auto limit = resolve_count(top.limit, ctx.params, "LIMIT");
  if (!skip || !limit || *limit == plan::CountSpec::kNoLimit) return Out();
  const uint64_t k = saturating_window(*skip, *limit);
  if (k == 0 || k > kMaxTopRowsOverEdges) return Out();
  std::vector<const cypher::Expr*> exprs;
  for (const plan::ProjectionItem& item : project.items) exprs.push_back(&item.expr);
  for (const plan::SortKey& key : top.sort_keys) exprs.push_back(&key.expr);
  auto opened = KORVEL_TRY(EdgeRows::open(*top.input, exprs, ctx));
  if (!opened) return Out();
  const EdgeRows& edges = *opened;
  ProfileSpan span("walker::project_top_over_edges");
  const DescendingFlags desc = std::make_shared<const std::vector<bool>>(descending_flags(top.sort_keys));
  const size_t parts = edges.parts();
  std::vector<std::optional<TopNHeap<Row>>> heaps(parts);
  std::vector<Result<bool, QueryError>> status(parts, true);
  std::vector<uint64_t> rows(parts, 0);
  const std::optional<uint64_t> cap = limits::row_cap(ctx.read);
  run_parts(parts, [&](size_t p) {
    TopNHeap<Row>& heap = heaps[p].emplace(k, static_cast<size_t>(std::min<uint64_t>(k, 64)));
    // Parts' rows follow each other in row order.
    uint64_t seq = static_cast<uint64_t>(p) << 40;
    status[p] = edges.run(p, rows[p], [&](const Row& row) {
      if (cap && rows[p] > *cap) return false;
      auto keys = sort_keys_of(row, top.sort_keys, ctx.params, ctx.deleted);
      if (!keys) return false;
      TopNEntry<Row> entry{std::move(*keys), desc, seq++, Row{}};
      if (heap.size() == k && order_by_row_cmp(entry, heap.top()) != SortOrder::Less) return true;
      // An item failing on a row the heap later drops fails nothing on the
      // rows' own path: giving up lets that path decide.
      for (const plan::ProjectionItem& item : project.items) {
        auto v = evaluate(item.expr, row, ctx.params, ctx.deleted);
        if (!v) return false;
        entry.payload.insert_or_assign(item.alias, std::move(*v));
      }
      heap.offer(std::move(entry));
      return true;
    });
  });
  if (!KORVEL_TRY(parts_done(status, rows, cap))) return Out();
  std::vector<TopNEntry<Row>> kept;
  for (auto& heap : heaps) {
    auto sorted = heap->into_sorted();
    std::move(sorted.begin(), sorted.end(), std::back_inserter(kept));
  }
  stable_merge_sort(kept, [](const TopNEntry<Row>& a, const TopNEntry<Row>& b) {
    return order_by_row_cmp(a, b) == SortOrder::Less;
  });
  Rows out;
  for (size_t i = 0; i < kept.size() && i < k; ++i) out.push_back(std::move(kept[i].payload));
  profile_record("walker::project_top_over_edges", 0);
  return Out(cut_rows(std::move(out), *skip, *limit));
}

}  // namespace

Result<std::optional<Rows>, QueryError> project_over_edges(const plan::Project& project, const ExecContext& ctx) {
  using Out = std::optional<Rows>;
  if (project.distinct || project.keep_input || !project.input) return Out();
  if (const auto* top = project.input->get_if<plan::TopN>()) return project_top_over_edges(project, *top, ctx);
  std::vector<const cypher::Expr*> exprs;
  for (const plan::ProjectionItem& item : project.items) exprs.push_back(&item.expr);
  auto opened = KORVEL_TRY(EdgeRows::open(*project.input, exprs, ctx));
  if (!opened) return Out();
  const EdgeRows& edges = *opened;
  ProfileSpan span("walker::project_over_edges");
  // Parts on threads of their own, their rows joined in order.
  const size_t parts = edges.parts();
  std::vector<Rows> out(parts);
  std::vector<Result<bool, QueryError>> status(parts, true);
  std::vector<uint64_t> rows(parts, 0);
  const std::optional<uint64_t> cap = limits::row_cap(ctx.read);
  run_parts(parts, [&](size_t p) {
    status[p] = edges.run(p, rows[p], [&](const Row& row) {
      // Past the cap, the rows report it.
      if (cap && rows[p] > *cap) return false;
      Row built;
      for (const plan::ProjectionItem& item : project.items) {
        auto v = evaluate(item.expr, row, ctx.params, ctx.deleted);
        if (!v) return false;
        built.insert_or_assign(item.alias, std::move(*v));
      }
      out[p].push_back(std::move(built));
      return true;
    });
  });
  if (!KORVEL_TRY(parts_done(status, rows, cap))) return Out();
  Rows joined = std::move(out.front());
  for (size_t p = 1; p < parts; ++p) std::move(out[p].begin(), out[p].end(), std::back_inserter(joined));
  profile_record("walker::project_over_edges", 0);
  return Out(std::move(joined));
}

}  // namespace korvel::walker
