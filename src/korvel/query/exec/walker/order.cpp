#include "korvel/query/exec/walker/order.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/top_n_shortcuts.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/walker.h"

namespace korvel {

SortOrder compare_sort_keys(const SortKeys& a, const SortKeys& b, const std::vector<bool>& desc) {
  const size_t n = std::min({a.size(), b.size(), desc.size()});
  for (size_t i = 0; i < n; ++i) {
    const bool an = a[i].is_null(), bn = b[i].is_null();
    SortOrder o = SortOrder::Equal;
    if (an && bn) continue;
    if (an) {
      o = SortOrder::Greater;
    } else if (bn) {
      o = SortOrder::Less;
    } else {
      switch (value_order_cmp(a[i], b[i])) {
        case ValueCmp::Less: o = SortOrder::Less; break;
        case ValueCmp::Greater: o = SortOrder::Greater; break;
        default: continue;
      }
    }
    if (desc[i]) o = o == SortOrder::Less ? SortOrder::Greater : SortOrder::Less;
    return o;
  }
  return SortOrder::Equal;
}

namespace walker {

Result<uint64_t, QueryError> resolve_count(const plan::CountSpec& count, const QueryParams& params,
                                           std::string_view label) {
  if (const uint64_t* n = std::get_if<uint64_t>(&count.value)) return *n;
  const std::string& name = std::get<plan::CountSpec::Parameter>(count.value).name;
  const std::string prefix = std::string(label) + " parameter `$" + name + "` ";
  auto it = params.find(name);
  if (it == params.end()) return unexpected(QueryError::runtime(prefix + "not provided"));
  if (const int64_t* i = it->second.get_if<int64_t>()) {
    if (*i < 0) return unexpected(QueryError::runtime(prefix + "must be non-negative"));
    return static_cast<uint64_t>(*i);
  }
  return unexpected(QueryError::runtime(prefix + "must be an integer, got " +
                                        std::string(runtime_value_type_name(it->second))));
}

Result<SortKeys, QueryError> sort_keys_of(const Row& row, const std::vector<plan::SortKey>& items,
                                          const QueryParams& params,
                                          const DeletedEntities* deleted) {
  SortKeys keys;
  keys.reserve(items.size());
  for (const plan::SortKey& item : items) {
    auto v = evaluate(item.expr, row, params, deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    keys.push_back(std::move(*v));
  }
  return keys;
}

std::vector<bool> descending_flags(const std::vector<plan::SortKey>& items) {
  std::vector<bool> flags;
  flags.reserve(items.size());
  for (const plan::SortKey& item : items) flags.push_back(item.descending);
  return flags;
}

Result<Rows, QueryError> order_by_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                       const QueryParams& params,
                                       const DeletedEntities* deleted) {
  struct Keyed {
    SortKeys keys;
    Row row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (Row& row : rows) {
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, params, deleted));
    keyed.push_back(Keyed{std::move(keys), std::move(row)});
  }
  const std::vector<bool> desc = descending_flags(items);
  stable_merge_sort(keyed, [&desc](const Keyed& a, const Keyed& b) {
    return compare_sort_keys(a.keys, b.keys, desc) == SortOrder::Less;
  });
  Rows out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.row));
  return out;
}

Result<Rows, QueryError> top_n_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                    const QueryParams& params, uint64_t k,
                                    const DeletedEntities* deleted) {
  if (k == 0) return Rows{};
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(items));
  TopNHeap<Row> heap(k, static_cast<size_t>(std::min<uint64_t>({rows.size(), k, 64})));
  uint64_t seq = 0;
  for (Row& row : rows) {
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, params, deleted));
    heap.offer(TopNEntry<Row>{std::move(keys), desc, seq++, std::move(row)});
  }
  Rows out;
  for (auto& e : heap.into_sorted()) out.push_back(std::move(e.payload));
  return out;
}

// The position in kept_ of the last kept row of each key text.
struct DistinctRows::Keys {
  std::unordered_map<std::string, size_t> last;
};

DistinctRows::DistinctRows() : keys_(std::make_unique<Keys>()) {}
DistinctRows::DistinctRows(DistinctRows&&) noexcept = default;
DistinctRows::~DistinctRows() = default;

void DistinctRows::add(Rows& batch) {
  for (Row& row : batch) {
    auto [at, fresh] = keys_->last.try_emplace(row_sort_key(row), kept_.size());
    if (!fresh) {
      // Equal key texts, unequal rows: NaNs, or one node's versions.
      if (runtime_map_eq(kept_[at->second], row)) continue;
      at->second = kept_.size();
    }
    kept_.push_back(std::move(row));
  }
}

Rows DistinctRows::finish() && { return std::move(kept_); }

Rows distinct_rows(Rows rows) {
  if (rows.size() < 2) return rows;
  // Equal rows are found through row-key order, but the survivors keep the
  // input's order: a DISTINCT above an ORDER BY must not undo the sort.
  struct Keyed {
    std::string key;
    size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keyed.push_back(Keyed{row_sort_key(rows[i]), i});
  stable_merge_sort(keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<bool> keep(rows.size(), false);
  const Row* last = nullptr;
  size_t kept = 0;
  for (const Keyed& k : keyed) {
    if (last != nullptr && runtime_map_eq(*last, rows[k.at])) continue;
    keep[k.at] = true;
    last = &rows[k.at];
    ++kept;
  }
  Rows out;
  out.reserve(kept);
  for (size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(std::move(rows[i]));
  return out;
}

namespace {

// ORDER BY with a LIMIT straight over a node scan: each record becomes a row
// only on its way into the heap, so the scan's rows are never all held at
// once. The scan itself runs as the walker would run it (deadline first,
// row cap on its output), and keys are evaluated in scan order, so errors
// and ties come out as over the materialised rows.
// The properties the sort keys read when every key is `variable.name`;
// none when any key is another expression.
std::optional<std::vector<std::string>> key_properties(const std::vector<plan::SortKey>& items,
                                                       const std::string& variable) {
  std::vector<std::string> names;
  for (const plan::SortKey& item : items) {
    const std::string* name = plain_property(item.expr, variable);
    if (name == nullptr) return std::nullopt;
    names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Whether a null stands in the cell, as evaluation would see it.
bool null_cell(const ColumnCell& c) {
  return c.kind == ColumnCell::Kind::Missing ||
         (c.kind == ColumnCell::Kind::Boxed && std::holds_alternative<std::monostate>(c.boxed->v));
}

// One ORDER BY item over two stored values, as compare_sort_keys orders
// their runtime values (Equal: the next item decides). Values of one plain
// kind compare in place; any other pair takes the runtime comparison.
SortOrder cell_order(const ColumnCell& a, const ColumnCell& b, bool descending) {
  using K = ColumnCell::Kind;
  const bool an = null_cell(a), bn = null_cell(b);
  SortOrder o = SortOrder::Equal;
  if (an && bn) return SortOrder::Equal;
  if (an) {
    o = SortOrder::Greater;
  } else if (bn) {
    o = SortOrder::Less;
  } else if (a.kind == b.kind && a.kind == K::Int) {
    o = a.i < b.i ? SortOrder::Less : a.i > b.i ? SortOrder::Greater : SortOrder::Equal;
  } else if (a.kind == b.kind && a.kind == K::Text) {
    const int c = a.view().compare(b.view());
    o = c < 0 ? SortOrder::Less : c > 0 ? SortOrder::Greater : SortOrder::Equal;
  } else if (a.kind == b.kind && a.kind == K::Float) {
    const bool x = std::isnan(a.f), y = std::isnan(b.f);
    if (x || y) {
      o = x && y ? SortOrder::Equal : x ? SortOrder::Greater : SortOrder::Less;
    } else {
      o = a.f < b.f ? SortOrder::Less : a.f > b.f ? SortOrder::Greater : SortOrder::Equal;
    }
  } else if (a.kind == b.kind && a.kind == K::Bool) {
    o = a.b == b.b ? SortOrder::Equal : a.b ? SortOrder::Greater : SortOrder::Less;
  } else {
    return compare_sort_keys({cell_value(a)}, {cell_value(b)}, {descending});
  }
  if (o == SortOrder::Equal || !descending) return o;
  return o == SortOrder::Less ? SortOrder::Greater : SortOrder::Less;
}

// A node the heap holds: its key cells (pointing into the scan's holds),
// its place in scan order and its id.
struct CellWinner {
  std::vector<ColumnCell> keys;
  uint64_t seq = 0;
  NodeId id;
};

// Key cells under the sort items: the order TopNEntry gives the same rows
// with their keys evaluated (Equal: the scan order decides).
template <class A, class B>
SortOrder cell_keys_order(const A& a, const B& b, size_t n, const std::vector<bool>& descending) {
  for (size_t i = 0; i < n; ++i) {
    const SortOrder o = cell_order(a(i), b(i), descending[i]);
    if (o != SortOrder::Equal) return o;
  }
  return SortOrder::Equal;
}

struct CellWinnerOrder {
  const std::vector<bool>* descending;
  SortOrder operator()(const CellWinner& a, const CellWinner& b) const {
    const SortOrder o = cell_keys_order([&](size_t i) -> const ColumnCell& { return a.keys[i]; },
                                        [&](size_t i) -> const ColumnCell& { return b.keys[i]; }, a.keys.size(),
                                        *descending);
    if (o != SortOrder::Equal) return o;
    return a.seq < b.seq ? SortOrder::Less : a.seq > b.seq ? SortOrder::Greater : SortOrder::Equal;
  }
};

// Offers every node of the scan's chunks to a bounded heap, building an
// entry only for a node that beats the heap's current last.
class TopCells final : public NodeColumnSink {
 public:
  TopCells(const std::vector<plan::SortKey>& items, const std::string& variable, const ExecContext& ctx, uint64_t k)
      : items_(items), variable_(variable), ctx_(ctx), desc_(descending_flags(items)),
        heap_(k, static_cast<size_t>(std::min<uint64_t>(k, 64)), CellWinnerOrder{&desc_}), k_(k) {}

  bool take(const NodeColumns& chunk) override {
    key_columns_.clear();
    for (const plan::SortKey& item : items_) key_columns_.push_back(chunk.column(*plain_property(item.expr, variable_)));
    const size_t n = key_columns_.size();
    for (size_t row = 0; row < chunk.size(); ++row, ++seq_) {
      if (auto ok = limits::deadline_ok_at(ctx_.read, seq_); !ok) {
        error_ = std::move(ok).error();
        return false;
      }
      const auto cell = [&](size_t i) -> const ColumnCell& { return (*key_columns_[i])[row]; };
      if (heap_.size() >= k_) {
        // Later in scan order, so only strictly smaller keys displace the last.
        const CellWinner& last = heap_.top();
        const auto held = [&](size_t i) -> const ColumnCell& { return last.keys[i]; };
        if (cell_keys_order(cell, held, n, desc_) != SortOrder::Less) continue;
      }
      CellWinner w{std::vector<ColumnCell>(n), seq_, chunk.ids[row]};
      for (size_t i = 0; i < n; ++i) w.keys[i] = cell(i);
      heap_.offer(std::move(w));
    }
    return true;
  }

  // Each part keeps its own K first, numbered in its own scan order; they
  // are offered here in run order, numbered after the rows before them, so
  // the K kept are those one pass over every row keeps.
  std::vector<NodeColumnSink*> parts(size_t n) override {
    parts_.clear();
    std::vector<NodeColumnSink*> out;
    for (size_t i = 0; i < n; ++i) {
      parts_.push_back(std::make_unique<TopCells>(items_, variable_, ctx_, k_));
      out.push_back(parts_.back().get());
    }
    return out;
  }
  void end_parts(bool keep) override {
    for (std::unique_ptr<TopCells>& part : parts_) {
      if (!keep) break;
      const uint64_t before = seq_;
      for (CellWinner& w : part->heap_.into_sorted()) {
        w.seq += before;
        heap_.offer(std::move(w));
      }
      seq_ += part->seq_;
    }
    parts_.clear();
  }

  uint64_t seen() const { return seq_; }
  std::optional<QueryError>& error() { return error_; }
  std::vector<CellWinner> into_sorted() { return heap_.into_sorted(); }

 private:
  const std::vector<plan::SortKey>& items_;
  const std::string& variable_;
  const ExecContext& ctx_;
  std::vector<bool> desc_;
  BoundedHeap<CellWinner, CellWinnerOrder> heap_;
  uint64_t k_;
  uint64_t seq_ = 0;
  std::vector<const std::vector<ColumnCell>*> key_columns_;
  std::optional<QueryError> error_;
  std::vector<std::unique_ptr<TopCells>> parts_;
};

// The rows of the heap's winners from `skip` on, read whole from the same
// snapshot and cut to the scan's projection; none when a winner no longer
// reads back.
Result<std::optional<Rows>, QueryError> winner_rows(const plan::NodeScan& scan, const std::vector<CellWinner>& winners,
                                                    uint64_t skip, const ExecContext& ctx) {
  std::vector<NodeId> ids;
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(skip, winners.size())); i < winners.size(); ++i)
    ids.push_back(winners[i].id);
  auto hits = KORVEL_TRY(batch_lookup_nodes(ctx, *scan.label, ids));
  if (hits.size() != ids.size()) return std::optional<Rows>();
  std::optional<std::set<std::string, std::less<>>> retain;
  if (scan.properties) retain.emplace(scan.properties->begin(), scan.properties->end());
  Rows out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!hits[i] || hits[i]->id != ids[i]) return std::optional<Rows>();
    NodeRecord& record = *hits[i];
    if (retain) std::erase_if(record.properties, [&](const auto& p) { return !retain->contains(p.first); });
    out.push_back(node_row(std::move(record), scan.variable));
  }
  return std::optional<Rows>(std::move(out));
}

// Past a few thousand rows to return, reading them back one by one costs
// more than decoding everything in the scan. The rows SKIP passes over are
// ranked by their keys alone and never read.
constexpr uint64_t kMaxKeysFirst = 4096;

bool keys_first_pays(uint64_t skip, uint64_t limit) {
  return saturating_window(skip, limit) > 0 && std::min(limit, saturating_window(skip, limit) - skip) <= kMaxKeysFirst;
}

// Top-N over a labelled scan whose sort keys are plain properties: the scan
// reads only the keys' columns (and what its predicates test) chunk by
// chunk, a heap over typed keys keeps the K first, and only those K nodes
// past the first `skip` are read whole, from the same snapshot. None when
// a winner no longer reads back (the caller then runs the plain path).
Result<std::optional<Rows>, QueryError> top_n_keys_first(const plan::NodeScan& scan,
                                                         const std::vector<plan::SortKey>& items,
                                                         const std::vector<std::string>& keys,
                                                         const ExecContext& ctx, uint64_t k, uint64_t skip) {
  TopCells top(items, scan.variable, ctx, k);
  std::vector<std::string> labels;
  if (scan.label) labels.push_back(*scan.label);
  const NodeColumns holds = KORVEL_TRY(scan_node_column_chunks(ctx, labels, scan.predicates, keys, top));
  if (top.error()) return unexpected(std::move(*top.error()));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, top.seen()));
  const std::vector<CellWinner> winners = top.into_sorted();
  return winner_rows(scan, winners, skip, ctx);
}

// Top-N over a filter straight over a labelled scan (or a WITH passing its
// node on), whose sort keys are plain properties: which nodes pass is read
// as columns with the keys beside, the heap takes the passing rows in scan
// order, and only the K winners past the first `skip` are read whole.
Result<std::optional<Rows>, QueryError> top_n_keys_first_filtered(const plan::LogicalPlan& input,
                                                                  const std::vector<plan::SortKey>& items,
                                                                  const ExecContext& ctx, uint64_t k, uint64_t skip) {
  const plan::LogicalPlan& in = past_passing_projects(input);
  const auto* filter = in.get_if<plan::Filter>();
  const auto* scan = filter == nullptr ? nullptr : filter->input->get_if<plan::NodeScan>();
  if (scan == nullptr || !scan->label) return std::optional<Rows>();
  const auto keys = key_properties(items, scan->variable);
  if (!keys) return std::optional<Rows>();
  auto scanned = KORVEL_TRY(scanned_input_columns(in, ctx, *keys));
  if (!scanned) return std::optional<Rows>();
  if (scanned->narrowed) {
    Rows rows = node_rows(std::move(*scanned->narrowed), scan->variable);
    if (k >= rows.size()) rows = KORVEL_TRY(order_by_rows(std::move(rows), items, ctx.params, ctx.deleted));
    else rows = KORVEL_TRY(top_n_rows(std::move(rows), items, ctx.params, k, ctx.deleted));
    return std::optional<Rows>(cut_rows(std::move(rows), skip, k - std::min(skip, k)));
  }
  // The passing rows as one chunk; its cells point into the scan's holds.
  NodeColumns passing;
  passing.names = scanned->names;
  passing.ids.reserve(scanned->passing.size());
  for (uint32_t r : scanned->passing) passing.ids.push_back(scanned->columns.ids[r]);
  for (const std::string& name : passing.names) {
    const std::vector<ColumnCell>& all = *scanned->columns.column(name);
    std::vector<ColumnCell>& cells = passing.columns.emplace_back();
    cells.reserve(scanned->passing.size());
    for (uint32_t r : scanned->passing) cells.push_back(all[r]);
  }
  TopCells top(items, scan->variable, ctx, k);
  top.take(passing);
  if (top.error()) return unexpected(std::move(*top.error()));
  return winner_rows(*scan, top.into_sorted(), skip, ctx);
}

}  // namespace

Result<Rows, QueryError> top_n_over_scan(const plan::NodeScan& scan, const std::vector<plan::SortKey>& items,
                                         const ExecContext& ctx, uint64_t skip, uint64_t limit) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  const uint64_t k = saturating_window(skip, limit);
  if (const auto keys = key_properties(items, scan.variable); keys && scan.label && keys_first_pays(skip, limit)) {
    auto rows = KORVEL_TRY(top_n_keys_first(scan, items, *keys, ctx, k, skip));
    if (rows) return std::move(*rows);
  }
  std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(scan, ctx));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
  if (k >= records.size())
    return cut_rows(KORVEL_TRY(order_by_rows(node_rows(std::move(records), scan.variable), items, ctx.params, ctx.deleted)),
                    skip, limit);
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(items));
  TopNHeap<Row> heap(k, static_cast<size_t>(std::min<uint64_t>({records.size(), k, 64})));
  uint64_t seq = 0;
  for (NodeRecord& record : records) {
    Row row = node_row(std::move(record), scan.variable);
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, ctx.params, ctx.deleted));
    heap.offer(TopNEntry<Row>{std::move(keys), desc, seq++, std::move(row)});
  }
  Rows out;
  for (auto& e : heap.into_sorted()) out.push_back(std::move(e.payload));
  return cut_rows(std::move(out), skip, limit);
}

Result<std::optional<Rows>, QueryError> top_n_over_filtered_scan(const plan::LogicalPlan& input,
                                                                 const std::vector<plan::SortKey>& items,
                                                                 const ExecContext& ctx, uint64_t skip, uint64_t limit) {
  // As over a plain scan: past a few thousand rows to return, reading them
  // back one by one costs more than the records of the whole scan.
  if (!keys_first_pays(skip, limit)) return std::optional<Rows>();
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  return top_n_keys_first_filtered(input, items, ctx, saturating_window(skip, limit), skip);
}

Rows cut_rows(Rows rows, uint64_t skip, uint64_t limit) {
  Rows out;
  if (skip >= rows.size() || limit == 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  for (uint64_t i = skip; i < rows.size() && i - skip < limit; ++i) out.push_back(std::move(rows[i]));
  return out;
}

Result<Rows, QueryError> execute_top_n(const plan::TopN& top, const ExecContext& ctx,
                                       const Row* outer) {
  const uint64_t skip = KORVEL_TRY(resolve_count(top.skip, ctx.params, "SKIP"));
  const uint64_t limit = KORVEL_TRY(resolve_count(top.limit, ctx.params, "LIMIT"));
  const uint64_t k = saturating_window(skip, limit);
  const bool limited = limit < plan::CountSpec::kNoLimit;
  Rows rows;
  if (limited && !top.sort_keys.empty()) {
    auto indexed = KORVEL_TRY(ordered_index_top_n(*top.input, top.sort_keys, ctx, k));
    if (indexed) {
      rows = std::move(*indexed);
    } else if (const auto* scan = top.input->get_if<plan::NodeScan>(); scan != nullptr && k > 0) {
      return top_n_over_scan(*scan, top.sort_keys, ctx, skip, limit);
    } else if (auto filtered = outer != nullptr ? std::optional<Rows>()
                                                : KORVEL_TRY(top_n_over_filtered_scan(*top.input, top.sort_keys, ctx, skip, limit))) {
      return std::move(*filtered);
    } else {
      rows = KORVEL_TRY(execute_plan(*top.input, ctx, outer));
    }
  } else if (limited) {
    rows = KORVEL_TRY(execute_budgeted(*top.input, ctx, outer, k));
  } else {
    rows = KORVEL_TRY(execute_plan(*top.input, ctx, outer));
  }
  if (!top.sort_keys.empty()) {
    if (k == plan::CountSpec::kNoLimit || k >= rows.size()) {
      rows = KORVEL_TRY(order_by_rows(std::move(rows), top.sort_keys, ctx.params, ctx.deleted));
    } else {
      rows = KORVEL_TRY(top_n_rows(std::move(rows), top.sort_keys, ctx.params, k, ctx.deleted));
    }
  }
  return cut_rows(std::move(rows), skip, limit);
}

}  // namespace walker
}  // namespace korvel
