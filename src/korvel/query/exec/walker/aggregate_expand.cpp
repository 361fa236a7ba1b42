#include "korvel/query/exec/walker/aggregate_expand.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/overloaded.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/lenient.h"
#include "korvel/query/eval/operators.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/row_stream.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "korvel/query/exec/walker/cell_predicate.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/property_projection.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/query/plan/plan_eq.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/edges/partner_pass.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

// count(v) of a variable every row binds to a node: a hop's rows all bind
// their source, so it counts them.
bool counts_rows_of(const plan::AggregateFunction& f, const std::string& variable) {
  const auto* count = std::get_if<plan::AggregateFunction::Count>(&f.value);
  if (count == nullptr || count->distinct || !count->argument) return false;
  const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
  return v != nullptr && v->name.name == variable;
}

}  // namespace

bool reads_only(const cypher::Expr& e, const std::string& target) { return reads_only(e, std::span(&target, 1)); }

bool reads_only(const cypher::Expr& e, std::span<const std::string> targets) {
  using namespace cypher;
  auto sub = [&](const ExprPtr& p) { return p == nullptr || reads_only(*p, targets); };
  return std::visit(
      Overloaded{
          [](const Literal&) { return true; },
          [](const Parameter&) { return true; },
          [&](const Variable& v) { return std::find(targets.begin(), targets.end(), v.name.name) != targets.end(); },
          [&](const PropertyAccess& a) { return sub(a.base); },
          [&](const IndexExpr& x) { return sub(x.base) && sub(x.index); },
          [&](const SliceExpr& x) { return sub(x.base) && sub(x.from) && sub(x.to); },
          [&](const UnaryExpr& x) { return sub(x.operand); },
          [&](const BinaryExpr& x) { return sub(x.left) && sub(x.right); },
          [&](const InExpr& x) { return sub(x.left) && sub(x.right); },
          [&](const StringPredicate& x) { return sub(x.left) && sub(x.right); },
          [&](const IsNullExpr& x) { return sub(x.operand); },
          [&](const FunctionCall& c) {
            if (c.distinct || !lower::pure_function(c)) return false;
            return std::all_of(c.args.begin(), c.args.end(),
                               [&](const Expr& a) { return reads_only(a, targets); });
          },
          [&](const CaseExpr& c) {
            if (!sub(c.subject) || !sub(c.else_branch)) return false;
            return std::all_of(c.branches.begin(), c.branches.end(), [&](const CaseBranch& b) {
              return reads_only(b.when, targets) && reads_only(b.then, targets);
            });
          },
          [&](const ListExpr& l) {
            return std::all_of(l.items.begin(), l.items.end(),
                               [&](const Expr& i) { return reads_only(i, targets); });
          },
          [&](const MapExpr& m) {
            return std::all_of(m.entries.begin(), m.entries.end(),
                               [&](const MapEntry& en) { return reads_only(en.value, targets); });
          },
          [](const auto&) { return false; },
      },
      e.kind);
}

namespace {

// `node.name` as evaluation gives it ("_id" names the identity).
RuntimeValue plain_property_value(const NodeValue& node, const std::string& name) {
  if (name == "_id") return RuntimeValue(node.id.to_string());
  auto it = node.properties.find(name);
  return it == node.properties.end() ? RuntimeValue() : it->second;
}

// Whether `v` is or holds a Float equal to zero, which keys as the other
// zero does.
bool holds_float_zero(const RuntimeValue& v) {
  if (const double* d = v.get_if<double>()) return *d == 0;
  if (const RuntimeList* l = v.get_if<RuntimeList>()) return std::any_of(l->begin(), l->end(), holds_float_zero);
  if (const RuntimeMap* m = v.get_if<RuntimeMap>())
    return std::any_of(m->begin(), m->end(), [](const auto& entry) { return holds_float_zero(entry.second); });
  return false;
}

bool has_all_labels(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels)
    if (!std::binary_search(node.labels.begin(), node.labels.end(), l)) return false;
  return true;
}

constexpr uint32_t kNoGroup = UINT32_MAX;
constexpr size_t kLookupBatch = size_t{1} << 20;
// Sources per thread of the fold's edge reads and probes.
constexpr uint64_t kSourcesPerPart = 16384;
// Far scan rows per thread of their lookups among the far nodes.
constexpr uint64_t kScanRowsPerPart = 65536;
// One pass over a type's stored edges serves sources at least this share
// of them; fewer search their own.
constexpr uint64_t kPassEdgesPerSource = 16;

constexpr size_t kMaxProbeParts = 64;

size_t fold_parts(uint64_t work, uint64_t per_part) {
  return std::min(parts_for(work, per_part), kMaxProbeParts);
}

// Far nodes each owner's index is sized for: its slots then stay in a
// core's own cache while its rows are probed, however many far nodes there
// are in all. A row's owner is kept in two bytes.
constexpr uint64_t kFarPerOwner = 4096;
constexpr size_t kMaxOwners = 4096;
std::atomic<uint64_t> g_far_per_owner{0};  // for tests; 0: kFarPerOwner

// Owners for `far` far nodes (an estimate) probed by `parts` threads: a
// whole number per thread, each thread taking a consecutive range.
size_t owners_for(uint64_t far, size_t parts) {
  const uint64_t set = g_far_per_owner.load(std::memory_order_relaxed);
  const uint64_t each = std::clamp<uint64_t>(far / (set != 0 ? set : kFarPerOwner) / parts, 1, kMaxOwners / parts);
  return static_cast<size_t>(each) * parts;
}

// The rows of a run of consecutive sources, split by the owner of their far
// nodes: the high bits of the hash pick the owner, the low ones the slots
// within it. An owner's rows keep their far ids and, where the order of the
// rows counts, their numbers within the run. The hash is worked out again
// where the row is probed: keeping it would cost as much memory again.
// Runs are filled on threads of their own: each run and each of its row
// lists keeps to cache lines of its own, or every row added would bounce a
// line shared with another thread's run.
struct alignas(64) FarRun {
  static size_t owner_of(size_t hash, size_t owners) {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * owners) >> 64);
  }

  FarRun(size_t owners, bool keep_owners, bool keep_rows, bool keep_weights = false)
      : by_owner(owners), keep_owners(keep_owners), keep_rows(keep_rows), keep_weights(keep_weights) {}

  // A row reaching `id`, standing for `weight` rows where weights are kept.
  void add(const NodeId& id, uint64_t weight = 1) {
    const size_t hash = KeyedHash{}(id);
    const size_t q = owner_of(hash, by_owner.size());
    by_owner[q].ids.push_back(id);
    if (keep_rows) by_owner[q].rows.push_back(rows);
    if (keep_weights) by_owner[q].weights.push_back(weight);
    ++rows;
    if (keep_owners) owners.push_back(static_cast<uint16_t>(q));
  }

  // Room for about `rows` rows, spread evenly over the owners.
  void reserve(uint64_t rows) {
    const uint64_t each = std::min<uint64_t>(rows / by_owner.size() + rows / by_owner.size() / 8 + 1, uint64_t{1} << 26);
    for (OwnerRows& v : by_owner) {
      v.ids.reserve(static_cast<size_t>(each));
      if (keep_rows) v.rows.reserve(static_cast<size_t>(each));
    }
  }

  struct alignas(64) OwnerRows {
    std::vector<NodeId> ids;
    std::vector<uint64_t> rows;  // the row numbers, when kept
    std::vector<uint64_t> weights;  // the rows each stands for, when kept
  };
  uint64_t rows = 0;
  std::vector<OwnerRows> by_owner;  // per owner, in row order
  bool keep_owners;
  bool keep_rows;
  bool keep_weights;
  std::vector<uint16_t> owners;  // per row, when kept
};

// One distinct far node: how many rows reach it and the group it falls in
// (kNoGroup when it is gone or lacks a label). Entries are numbered in the
// order their first row comes.
struct FarEntry {
  NodeId id;
  uint64_t weight = 0;
  uint32_t group = kNoGroup;
};

// Far node ids to entry numbers by open addressing over the entries: a
// node-based map pays an allocation and a pointer chase per far node, and
// the probe runs once per row.
class FarIndex {
 public:
  static size_t hash(const NodeId& id) { return KeyedHash{}(id); }

  // Brings the slot `hash` starts at toward the cache ahead of a probe.
  void prefetch(size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // Counts `weight` rows reaching `id` (whose hash is `hash`) and gives its
  // entry number, appending the entry to `entries` when new; none when the
  // numbers run out. Counts stay in the slots until add_weights, as long as
  // they fit there.
  std::optional<uint32_t> add_row(const NodeId& id, size_t hash, std::vector<FarEntry>& entries,
                                  uint64_t weight = 1) {
    if ((entries.size() + 1) * 2 > slots_.size()) grow();
    const Slot key = slot_of(id);
    size_t at = hash & mask_;
    while (slots_[at].entry != 0) {
      Slot& s = slots_[at];
      if (((s.id[0] ^ key.id[0]) | (s.id[1] ^ key.id[1])) == 0) {
        if (weight >= UINT32_MAX - s.weight) {
          entries[s.entry - 1].weight += s.weight + weight;
          s.weight = 0;
        } else {
          s.weight += static_cast<uint32_t>(weight);
        }
        return s.entry - 1;
      }
      at = (at + 1) & mask_;
    }
    if (entries.size() >= kNoGroup - 1) return std::nullopt;
    entries.push_back(FarEntry{id});
    slots_[at] = key;
    slots_[at].entry = static_cast<uint32_t>(entries.size());
    if (weight >= UINT32_MAX) {
      entries.back().weight = weight;
    } else {
      slots_[at].weight = static_cast<uint32_t>(weight);
    }
    return static_cast<uint32_t>(entries.size() - 1);
  }

  // Moves the rows counted in the slots onto their entries.
  void add_weights(std::vector<FarEntry>& entries) {
    for (Slot& s : slots_) {
      if (s.entry == 0) continue;
      entries[s.entry - 1].weight += s.weight;
      s.weight = 0;
    }
  }

  // Room for about `entries` entries before the first growth.
  void reserve(uint64_t entries) {
    if (!slots_.empty()) return;
    // Beyond a bound the slots grow as entries come.
    slots_.resize(std::bit_ceil(std::clamp<uint64_t>(2 * entries, 1024, uint64_t{1} << 26)));
    mask_ = slots_.size() - 1;
  }

  // The entry number of `id`, if it has one.
  std::optional<uint32_t> find(const NodeId& id, size_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const Slot key = slot_of(id);
    for (size_t at = hash & mask_; slots_[at].entry != 0; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (((s.id[0] ^ key.id[0]) | (s.id[1] ^ key.id[1])) == 0) return s.entry - 1;
    }
    return std::nullopt;
  }

 private:
  // The id kept in the slot, so that a probe touches one line and not the
  // entry as well.
  struct Slot {
    uint64_t id[2] = {0, 0};
    uint32_t entry = 0;  // entry number + 1; 0 is free
    uint32_t weight = 0;
  };

  static Slot slot_of(const NodeId& id) {
    Slot s;
    std::memcpy(s.id, id.bytes.data(), 16);
    return s;
  }

  void grow() {
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.entry == 0) continue;
      NodeId id;
      std::memcpy(id.bytes.data(), s.id, 16);
      size_t at = hash(id) & mask_;
      while (slots_[at].entry != 0) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

struct FoldGroup {
  std::vector<RuntimeValue> key_values;
  std::vector<uint32_t> members;  // entries, first rows first
  uint64_t rows = 0;
};

// Why the fold gave up: an error the row-by-row run must report in its own
// order, unless it is the deadline, which ends the query either way.
using Outcome = Result<std::optional<Rows>, QueryError>;
Outcome give_up(const QueryError& error) {
  if (error.is<QueryError::Timeout>()) return unexpected(error);
  return std::optional<Rows>{};
}

// Only sums, averages, minima and maxima may replay the rows in order.
bool may_need_row_order(const plan::AggregateFunction& f) {
  using F = plan::AggregateFunction;
  return std::holds_alternative<F::Sum>(f.value) || std::holds_alternative<F::Avg>(f.value) ||
         std::holds_alternative<F::Min>(f.value) || std::holds_alternative<F::Max>(f.value);
}

// Over the members alone (first rows first, counted) a group folds as over
// its rows unless the fold depends on how the rows interleave: a Float in a
// sum (rounding follows the order) or min and max over values the
// comparison does not order totally (kinds mixed, Floats with NaN or
// signed zeros, lists and the like).
bool needs_row_order(const plan::AggregateFunction& f, const std::vector<const RuntimeValue*>& values) {
  using F = plan::AggregateFunction;
  if (const auto* s = std::get_if<F::Sum>(&f.value); s != nullptr && s->distinct) return false;
  if (const auto* a = std::get_if<F::Avg>(&f.value); a != nullptr && a->distinct) return false;
  if (std::holds_alternative<F::Sum>(f.value) || std::holds_alternative<F::Avg>(f.value)) {
    return std::any_of(values.begin(), values.end(),
                       [](const RuntimeValue* v) { return v->get_if<double>() != nullptr; });
  }
  if (std::holds_alternative<F::Min>(f.value) || std::holds_alternative<F::Max>(f.value)) {
    size_t ints = 0, texts = 0, bools = 0, present = 0;
    for (const RuntimeValue* v : values) {
      if (v->is_null()) continue;
      ++present;
      ints += v->get_if<int64_t>() != nullptr;
      texts += v->get_if<std::string>() != nullptr;
      bools += v->get_if<bool>() != nullptr;
    }
    return present > 1 && ints != present && texts != present && bools != present;
  }
  return false;
}

// `v.name OP c` or `c OP v.name`, OP a comparison and c a literal or a
// parameter: a test of the stored value alone, with no row to fill.
struct StoredComparison {
  cypher::BinaryOp op;  // as seen from the property
  RuntimeValue constant;
  Span span;

  Result<bool, QueryError> passes(const PropertyValue* value) const {
    const RuntimeValue stored = value != nullptr ? value::property_value_to_runtime(*value) : RuntimeValue();
    auto result = apply_binary_operator(op, stored, constant, span);
    if (!result) return unexpected(QueryError(std::move(result).error()));
    return is_true(*result);
  }
};

std::optional<StoredComparison> stored_comparison(const cypher::Expr& e, const std::string& variable,
                                                  const std::string& name, const ExecContext& ctx) {
  using cypher::BinaryOp;
  const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
  if (b == nullptr || !(b->op == BinaryOp::Eq || b->op == BinaryOp::NotEq || b->op == BinaryOp::Lt ||
                        b->op == BinaryOp::Gt || b->op == BinaryOp::LtEq || b->op == BinaryOp::GtEq))
    return std::nullopt;
  const std::optional<PropertyComparison> c = property_comparison(*b, variable);
  if (!c || *c->name != name ||
      !(std::holds_alternative<cypher::Literal>(c->other->kind) || std::holds_alternative<cypher::Parameter>(c->other->kind)))
    return std::nullopt;
  auto constant = evaluate(*c->other, Row{}, ctx.params, ctx.deleted);
  if (!constant) return std::nullopt;
  return StoredComparison{c->op, std::move(*constant), e.span};
}

class Fold {
 public:
  // `first_sight`: groups in the order of their first rows (DISTINCT's),
  // not in key order.
  Fold(const plan::Expand& e, const plan::Aggregate& a, const ExecContext& ctx, EdgeFetch fetch,
       const cypher::Expr* far_filter, const cypher::Expr* edge_filter, bool first_sight = false)
      : e_(e), a_(a), ctx_(ctx), fetch_(fetch), far_filter_(far_filter), edge_filter_(edge_filter),
        first_sight_(first_sight), far_nodes_(ctx, e, 1) {}

  Outcome run(std::span<const NodeId> sources) {
    ProfileSpan span("walker::aggregate_over_expand");
    auto counted = count_far_nodes(sources);
    if (!counted) return give_up(counted.error());
    if (!*counted) return std::optional<Rows>{};
    auto grouped = group_far_nodes();
    if (!grouped) return give_up(grouped.error());
    if (!*grouped) return std::optional<Rows>{};
    return fold_groups();
  }

  // run over sources that each stand for weights[i] rows (counts alone:
  // their order is lost). Where loop_once[i], every edge from source i back
  // to itself counts one row fewer: the one row that reached it over that
  // same edge, which the pattern may not take twice.
  Outcome run_weighted(std::span<const NodeId> sources, std::span<const uint64_t> weights,
                       std::span<const uint8_t> loop_once) {
    weights_ = weights;
    loop_once_ = loop_once;
    return run(sources);
  }

  // The far nodes that pass the filter and carry the hop's labels, each
  // with the rows reaching it, ascending by id; none when the fold gives
  // up (the rows then meet what made it).
  Result<std::optional<std::vector<std::pair<NodeId, uint64_t>>>, QueryError> far_weights(
      std::span<const NodeId> sources) {
    using Out = std::optional<std::vector<std::pair<NodeId, uint64_t>>>;
    ProfileSpan span("walker::aggregate_over_expand.far_weights");
    const auto gave_up = [](const QueryError& error) -> Result<Out, QueryError> {
      if (error.is<QueryError::Timeout>()) return unexpected(error);
      return Out();
    };
    auto counted = count_far_nodes(sources);
    if (!counted) return gave_up(counted.error());
    if (!*counted) return Out();
    auto grouped = group_far_nodes();
    if (!grouped) return gave_up(grouped.error());
    if (!*grouped) return Out();
    std::vector<std::pair<NodeId, uint64_t>> out;
    for (const FarEntry& entry : entries_)
      if (entry.group != kNoGroup && entry.weight != 0) out.emplace_back(entry.id, entry.weight);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Out(std::move(out));
  }

 private:
  // Far end `far` of source `i` (whose id is `source`) into `run`, with the
  // rows it stands for where the sources are weighted.
  void add_far(FarRun& run, size_t i, const NodeId& source, const NodeId& far) const {
    if (weights_.empty()) {
      run.add(far);
      return;
    }
    uint64_t w = weights_[i];
    if (!loop_once_.empty() && loop_once_[i] != 0 && far == source) --w;
    if (w != 0) run.add(far, w);
  }

  // The edges of every source, in the row order the Expand would emit them,
  // gathered in runs of sources and counted per far node by several probe
  // parts, each owning the far nodes its hash picks through owners of its
  // own. Where the order of the rows counts, entries are numbered by their
  // first row afterwards, so that they come in the order one probe over all
  // rows gives; else owner by owner. False when the far nodes outnumber the
  // entry numbers.
  Result<bool, QueryError> count_far_nodes(std::span<const NodeId> sources) {
    const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(e_, ctx_));
    const bool replayable = std::any_of(a_.aggregates.begin(), a_.aggregates.end(),
                                        [](const plan::AggregateItem& a) { return may_need_row_order(a.function); });
    // Counts alone fold the same over the entries in any order.
    ordered_ = first_sight_ || !std::all_of(a_.aggregates.begin(), a_.aggregates.end(), [](const plan::AggregateItem& a) {
                 return std::holds_alternative<plan::AggregateFunction::Count>(a.function.value);
               });
    const size_t probes = fold_parts(sources.size(), kSourcesPerPart);
    const uint64_t nodes = stored_node_rows(ctx_.snapshot);
    // The far nodes are at most the stored nodes, and at most the rows,
    // which are about the sources' share of the stored edges.
    const uint64_t expected = expected_far_rows(ctx_.snapshot, types, e_.direction, sources.size());
    const size_t owners = owners_for(std::min(nodes, expected), probes);
    const size_t per_probe = owners / probes;
    // Counted always, so that tests can see counts spread over owners out
    // of row order.
    if (!ordered_ && owners > 1) profile_record("walker::aggregate_over_expand.unordered", 0);
    const std::vector<FarRun> runs =
        KORVEL_TRY(gather_far_ends(sources, types, probes, owners, replayable && owners > 1));
    std::vector<uint64_t> offsets(runs.size() + 1, 0);
    for (size_t r = 0; r < runs.size(); ++r) offsets[r + 1] = offsets[r] + runs[r].rows;
    if (replayable) sequence_.assign(offsets.back(), 0);

    // Owners probe on threads of their own: each on cache lines of its own.
    struct alignas(64) Probe {
      FarIndex index;
      std::vector<FarEntry> entries;
      std::vector<uint64_t> first_rows;  // per entry, when the order counts
      bool full = false;
      Result<void, QueryError> status;
    };
    std::vector<Probe> parts(owners);
    run_parts(probes, [&](size_t t) {
      for (size_t q = t * per_probe; q < (t + 1) * per_probe; ++q) {
        Probe& p = parts[q];
        // A far node is a stored node or a dangling end: the slots are sized
        // for the owner's share of the stored ones, or its rows when fewer.
        uint64_t rows = 0;
        for (const FarRun& run : runs) rows += run.by_owner[q].ids.size();
        p.index.reserve(std::min(rows, nodes / owners + 1));
        // Far ends are probed in batches with their slots fetched ahead.
        constexpr size_t kProbeBatch = 256;
        std::array<size_t, kProbeBatch> hashes;
        uint64_t probed = 0;
        for (size_t r = 0; r < runs.size() && !p.full; ++r) {
          const std::vector<NodeId>& ids = runs[r].by_owner[q].ids;
          const std::vector<uint64_t>& numbers = runs[r].by_owner[q].rows;
          const std::vector<uint64_t>& weights = runs[r].by_owner[q].weights;
          for (size_t from = 0; from < ids.size() && !p.full; from += kProbeBatch) {
            if (probed++ % 256 == 0 && limits::check_deadline(ctx_.read)) {
              p.status = unexpected(QueryError::timeout());
              return;
            }
            const size_t to = std::min(ids.size(), from + kProbeBatch);
            for (size_t j = from; j < to; ++j) {
              hashes[j - from] = FarIndex::hash(ids[j]);
              p.index.prefetch(hashes[j - from]);
            }
            for (size_t j = from; j < to; ++j) {
              const size_t before = p.entries.size();
              const std::optional<uint32_t> e =
                  p.index.add_row(ids[j], hashes[j - from], p.entries, weights.empty() ? 1 : weights[j]);
              if (!e) {
                p.full = true;
                break;
              }
              if (!ordered_) continue;
              if (p.entries.size() != before) p.first_rows.push_back(offsets[r] + numbers[j]);
              if (replayable) sequence_[offsets[r] + numbers[j]] = *e;
            }
          }
        }
        p.index.add_weights(p.entries);
      }
    });
    size_t total = 0;
    for (Probe& p : parts) {
      KORVEL_TRY(std::move(p.status));
      if (p.full) return false;
      total += p.entries.size();
    }
    if (total > kNoGroup - 1) return false;
    entries_.assign(total, FarEntry{});
    std::vector<std::vector<uint32_t>> global(ordered_ ? owners : 0);
    if (!ordered_) {
      // Owner by owner, each owner's entries in its own order.
      std::vector<uint32_t>& first = owner_first_;
      first.assign(owners + 1, 0);
      for (size_t q = 0; q < owners; ++q) first[q + 1] = first[q] + static_cast<uint32_t>(parts[q].entries.size());
      run_parts(probes, [&](size_t t) {
        for (size_t q = t * per_probe; q < (t + 1) * per_probe; ++q)
          std::copy(parts[q].entries.begin(), parts[q].entries.end(), entries_.begin() + first[q]);
      });
    } else {
      // Entries of all owners by their first rows: an entry's number is how
      // many first rows of any owner come before its own, counted from a
      // bit per row.
      std::vector<uint64_t> firsts((offsets.back() + 63) / 64, 0);
      run_parts(probes, [&](size_t t) {
        for (size_t q = t * per_probe; q < (t + 1) * per_probe; ++q)
          for (uint64_t row : parts[q].first_rows)
            std::atomic_ref<uint64_t>(firsts[row / 64]).fetch_or(uint64_t{1} << (row % 64), std::memory_order_relaxed);
      });
      std::vector<uint32_t> before(firsts.size() + 1, 0);
      for (size_t w = 0; w < firsts.size(); ++w)
        before[w + 1] = before[w] + static_cast<uint32_t>(std::popcount(firsts[w]));
      run_parts(probes, [&](size_t t) {
        for (size_t q = t * per_probe; q < (t + 1) * per_probe; ++q) {
          const std::vector<uint64_t>& mine = parts[q].first_rows;
          std::vector<uint32_t>& numbers = global[q];
          numbers.resize(mine.size());
          for (size_t i = 0; i < mine.size(); ++i) {
            const uint64_t row = mine[i];
            const uint64_t below = firsts[row / 64] & ((uint64_t{1} << (row % 64)) - 1);
            numbers[i] = before[row / 64] + static_cast<uint32_t>(std::popcount(below));
            entries_[numbers[i]] = parts[q].entries[i];
          }
        }
      });
    }
    for (Probe& p : parts) indexes_.push_back(std::move(p.index));
    parts.clear();
    if (replayable && owners > 1) {
      run_parts(runs.size(), [&](size_t r) {
        const FarRun& run = runs[r];
        for (uint64_t j = 0; j < run.rows; ++j) {
          uint32_t& e = sequence_[offsets[r] + j];
          e = global[run.owners[j]][e];
        }
      });
    }
    numbers_ = std::move(global);
    return true;
  }

  // The far ends of every source in row order, in runs of consecutive
  // sources, split among `owners` owners of their far nodes (each row marked
  // with its owner where `keep_owners`).
  // Many ascending sources over one type read its SSTs in one pass, a run
  // per thread; else each source's partners are fetched in turn.
  Result<std::vector<FarRun>, QueryError> gather_far_ends(std::span<const NodeId> sources,
                                                         const std::vector<std::string>& types, size_t probes,
                                                         size_t owners, bool keep_owners) {
    if (edge_filter_ != nullptr) return gather_passing_edges(sources, types, probes, owners, keep_owners);
    const uint64_t edges = types.size() == 1 ? stored_edges(types.front()) : 0;
    if (fetch_ == EdgeFetch::EndsOnly && types.size() == 1 && e_.direction != Direction::Undirected &&
        many_sources(sources, edges)) {
      const EdgeDirection dir = e_.direction == Direction::Incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
      // A run per probe part's worth of sources.
      const size_t parts = probes;
      std::vector<FarRun> runs(parts, FarRun(owners, keep_owners, ordered_, !weights_.empty()));
      // Each piece reads about its share of the stored edges that start at
      // a source.
      const uint64_t expected = expected_far_rows(ctx_.snapshot, types, e_.direction, sources.size());
      for (FarRun& run : runs) run.reserve(expected / parts + 1);
      std::vector<uint8_t> unordered(parts, 0);
      const bool all = KORVEL_TRY(read::partners_in_parts(
          ctx_.snapshot, types.front(), dir, sources, ctx_.read, parts,
          [&](size_t part, size_t anchor, std::span<const NodeId> partners) {
            // One version per partner, ascending, is what a fetch gives;
            // anything else takes the fetch.
            for (size_t i = 1; i < partners.size(); ++i) {
              if (!(partners[i - 1] < partners[i])) {
                unordered[part] = 1;
                return false;
              }
            }
            for (const NodeId& p : partners) add_far(runs[part], anchor, sources[anchor], p);
            return true;
          }));
      if (all && std::find(unordered.begin(), unordered.end(), 1) == unordered.end()) {
        // Counted always, so that tests can see this path taken.
        profile_record("walker::aggregate_over_expand.one_pass", 0);
        return runs;
      }
    }
    std::vector<FarRun> runs(1, FarRun(owners, keep_owners, ordered_, !weights_.empty()));
    FarRun& run = runs.front();
    PartnerFetch partners(ctx_, types, e_.direction);
    std::vector<NodeId> fars;
    for (size_t i = 0; i < sources.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx_.read, i));
      fars.clear();
      if (fetch_ == EdgeFetch::EndsOnly) {
        KORVEL_TRY(partners.fetch(sources[i], fars));
      } else {
        for (const ExpandEdge& edge : KORVEL_TRY(fetch_expand_edges(ctx_, sources[i], types, e_.direction, fetch_)))
          fars.push_back(far_end(edge, sources[i], e_.direction));
      }
      for (const NodeId& far : fars) add_far(run, i, sources[i], far);
    }
    return runs;
  }

  // gather_far_ends for the edges that pass the edge filter. The filter
  // reads the relationship's stored properties alone, so it is tested on a
  // relationship holding just those. An error gives the fold up: the rows
  // report it where they meet it (or never, where the far end is gone).
  Result<std::vector<FarRun>, QueryError> gather_passing_edges(std::span<const NodeId> sources,
                                                              const std::vector<std::string>& types, size_t probes,
                                                              size_t owners, bool keep_owners) {
    std::vector<std::string> names;
    reads_by_property_only(*edge_filter_, *e_.rel_variable, names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const auto test = [&](Row& row, RelValue& rel, const NodeId& src, const NodeId& dst) -> Result<bool, QueryError> {
      rel.src = src;
      rel.dst = dst;
      return is_true(KORVEL_TRY(evaluate(*edge_filter_, row, ctx_.params, ctx_.deleted)));
    };
    // One property over many ascending sources of one outgoing type: one
    // scan of the type's edges and that property, in pieces on threads of
    // their own, in (source, far end) order, which is the rows' order.
    if (types.size() == 1 && e_.direction == Direction::Outgoing && names.size() == 1 &&
        many_sources(sources, stored_edges(types.front()))) {
      const read::EdgeEndsPieces pieces = KORVEL_TRY(
          read::split_edge_ends(ctx_.snapshot, types.front(), names.front(), ctx_.read, probes, kPassEdgesPerPiece));
      std::vector<FarRun> runs(pieces.size(), FarRun(owners, keep_owners, ordered_, !weights_.empty()));
      std::vector<Result<void, QueryError>> status(pieces.size());
      // A comparison of the property with a constant is tested on the
      // stored value; reading it needs no relationship, unless this
      // statement deleted some.
      const std::optional<StoredComparison> comparison =
          names.front().starts_with('_') || ctx_.deleted != nullptr
              ? std::nullopt
              : stored_comparison(*edge_filter_, *e_.rel_variable, names.front(), ctx_);
      run_parts(pieces.size(), [&](size_t p) {
        Row row;
        RelValue& rel = *row.insert_or_assign(*e_.rel_variable, RuntimeValue(RelValue{types.front(), {}, {}, {}}))
                             .first->second.get_if<RelValue>();
        size_t a = 0;
        std::optional<NodeId> last;
        bool wanted = false;
        Result<void, QueryError>& failed = status[p];
        auto scanned = pieces.visit(p, [&](const NodeId& src, const NodeId& dst, const PropertyValue* value) {
          if (!failed) return;
          if (!last || !(*last == src)) {
            last = src;
            a = static_cast<size_t>(std::lower_bound(sources.begin() + a, sources.end(), src) - sources.begin());
            wanted = a < sources.size() && sources[a] == src;
          }
          if (!wanted) return;
          Result<bool, QueryError> pass = false;
          if (comparison) {
            pass = comparison->passes(value);
          } else {
            rel.properties.clear();
            if (value != nullptr) rel.properties.emplace(names.front(), value::property_value_to_runtime(*value));
            pass = test(row, rel, src, dst);
          }
          if (!pass) {
            failed = unexpected(std::move(pass).error());
          } else if (*pass) {
            runs[p].add(dst);
          }
        });
        if (!scanned && failed) failed = unexpected(QueryError(std::move(scanned).error()));
      });
      for (Result<void, QueryError>& s : status) KORVEL_TRY(std::move(s));
      return runs;
    }
    std::vector<FarRun> runs(1, FarRun(owners, keep_owners, ordered_, !weights_.empty()));
    Row row;
    RelValue& rel = *row.insert_or_assign(*e_.rel_variable, RuntimeValue(RelValue{})).first->second.get_if<RelValue>();
    for (size_t i = 0; i < sources.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx_.read, i));
      for (ExpandEdge& edge : KORVEL_TRY(fetch_expand_edges(ctx_, sources[i], types, e_.direction, fetch_))) {
        const NodeId far = far_end(edge, sources[i], e_.direction);
        rel = value::rel_property_map_to_runtime(std::move(edge));
        if (KORVEL_TRY(test(row, rel, rel.src, rel.dst))) runs.front().add(far);
      }
    }
    return runs;
  }

  // The entry number of far node `id` (whose hash is `hash`), if it has one.
  std::optional<uint32_t> find_entry(const NodeId& id, size_t hash) const {
    const size_t q = FarRun::owner_of(hash, indexes_.size());
    const std::optional<uint32_t> e = indexes_[q].find(id, hash);
    if (!e) return std::nullopt;
    return ordered_ ? numbers_[q][*e] : owner_first_[q] + *e;
  }

  // Whether the sources ascend and are many beside the type's stored edges,
  // so that reading them all costs less than a search per source.
  bool many_sources(std::span<const NodeId> sources, uint64_t edges) const {
    for (size_t i = 1; i < sources.size(); ++i)
      if (!(sources[i - 1] < sources[i])) return false;
    return one_pass_pays(sources.size(), edges);
  }

  // The edges the SSTs of `type` hold in the hop's direction.
  uint64_t stored_edges(const std::string& type) const {
    return stored_type_edges(ctx_.snapshot, type,
                             e_.direction == Direction::Incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing);
  }

  // Every far node once, in batches; the hop's own reads where the plan
  // reads the nodes whole.
  Result<std::vector<std::optional<NodeValue>>, QueryError> far_values(size_t from, size_t to) {
    std::vector<std::optional<NodeValue>> out;
    out.reserve(to - from);
    std::vector<NodeId> ids;
    ids.reserve(to - from);
    for (size_t i = from; i < to; ++i) ids.push_back(entries_[i].id);
    if (far_nodes_.projected()) {
      auto found = KORVEL_TRY(batch_lookup_nodes_projected(ctx_, far_nodes_.label(), ids, far_nodes_.projection()));
      if (found.size() != ids.size()) return unexpected(QueryError::runtime("batched lookup answered the wrong count"));
      for (std::optional<NodeRecord>& r : found)
        out.push_back(r ? std::optional<NodeValue>(far_nodes_.projected_value(std::move(*r))) : std::nullopt);
      return out;
    }
    KORVEL_TRY(batch_lookup_nodes(ctx_, far_nodes_.label(), ids));
    for (const NodeId& id : ids) out.push_back(KORVEL_TRY(far_nodes_.get(id)));
    return out;
  }

  // Every far node at once, from one projected scan of the hop's label (of
  // every node when it names none) merged by id against the far ids: the
  // scan keeps its decoded columns cached and merges the memtable, staged
  // writes and versions as a lookup does, at a fraction of a lookup's cost
  // per node. Fills scanned_ and scanned_at_ (kNoRecord: absent or without
  // the hop's labels) and, with `plain` (a name per key, then per argument;
  // null where the item is no plain property), the values read from each
  // record into plain_, in record order, which keeps the reads local.
  Result<void, QueryError> scan_far_records(const std::vector<const std::string*>& plain) {
    const std::optional<std::vector<std::string>> projection(
        std::in_place, far_nodes_.projection().begin(), far_nodes_.projection().end());
    scanned_ = far_nodes_.label().empty() ? KORVEL_TRY(scan_nodes_outer(ctx_, {}, projection))
                                          : KORVEL_TRY(scan_label(ctx_, far_nodes_.label(), {}, projection));
    const auto by_id = [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; };
    if (!std::is_sorted(scanned_.begin(), scanned_.end(), by_id)) std::sort(scanned_.begin(), scanned_.end(), by_id);
    std::vector<std::pair<NodeId, uint32_t>> order;
    order.reserve(entries_.size());
    for (size_t e = 0; e < entries_.size(); ++e) order.emplace_back(entries_[e].id, static_cast<uint32_t>(e));
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    scanned_at_.assign(entries_.size(), kNoRecord);
    plain_.assign(plain.size() * entries_.size(), RuntimeValue());
    size_t r = 0;
    for (const auto& [id, e] : order) {
      while (r < scanned_.size() && scanned_[r].id < id) ++r;
      if (r == scanned_.size() || !(scanned_[r].id == id)) continue;
      const NodeRecord& record = scanned_[r];
      if (!std::all_of(e_.target_labels.begin(), e_.target_labels.end(),
                       [&](const std::string& l) { return record.labels.contains(l); }))
        continue;
      scanned_at_[e] = static_cast<uint32_t>(r);
      for (size_t j = 0; j < plain.size(); ++j)
        if (plain[j] != nullptr) plain_[e * plain.size() + j] = node_property_value(record, *plain[j]);
    }
    return {};
  }

  // scan_far_records when every key and argument is a plain property:
  // the scan gives only those columns (and keeps only nodes with the hop's
  // labels), so no record is built. scanned_at_ then holds rows of
  // far_columns_, and far_cells_ each item's column (null for "_id").
  Result<void, QueryError> scan_far_columns(const std::vector<const std::string*>& plain) {
    std::vector<std::string> names = filter_names_;
    for (const std::string* n : plain)
      if (n != nullptr && *n != "_id") names.push_back(*n);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::string> labels = e_.target_labels;
    if (!far_nodes_.label().empty()) labels.push_back(far_nodes_.label());
    far_columns_ = KORVEL_TRY(scan_node_columns(ctx_, labels, {}, names));
    const NodeColumns& columns = far_columns_;
    far_cells_.clear();
    for (const std::string* n : plain) far_cells_.push_back(n == nullptr || *n == "_id" ? nullptr : columns.column(*n));
    filter_cells_.clear();
    for (const std::string& n : filter_names_) filter_cells_.push_back(columns.column(n));
    // Each scanned row looks its id up among the far nodes, in batches with
    // the slots fetched ahead: cheaper than putting the far ids in order.
    // The first row of an id stands for it.
    scanned_at_.assign(entries_.size(), kNoRecord);
    if (columns.size() >= kNoRecord) return unexpected(QueryError::runtime("node scan outnumbers its row numbers"));
    constexpr size_t kBatch = 256;
    // Rows in pieces on several threads; an entry keeps the least row that
    // names it, as one pass in order would.
    const size_t parts = fold_parts(columns.size(), kScanRowsPerPart);
    run_parts(parts, [&](size_t part) {
      const size_t first = columns.size() * part / parts, end = columns.size() * (part + 1) / parts;
      std::array<size_t, kBatch> hashes;
      for (size_t from = first; from < end; from += kBatch) {
        const size_t n = std::min(kBatch, end - from);
        for (size_t j = 0; j < n; ++j) {
          hashes[j] = FarIndex::hash(columns.ids[from + j]);
          indexes_[FarRun::owner_of(hashes[j], indexes_.size())].prefetch(hashes[j]);
        }
        for (size_t j = 0; j < n; ++j) {
          const std::optional<uint32_t> e = find_entry(columns.ids[from + j], hashes[j]);
          if (!e) continue;
          std::atomic_ref<uint32_t> at(scanned_at_[*e]);
          const uint32_t row = static_cast<uint32_t>(from + j);
          uint32_t seen = at.load(std::memory_order_relaxed);
          while (row < seen && !at.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
          }
        }
      }
    });
    return {};
  }

  // Looks each far node up once, drops the absent and unlabelled ones, and
  // evaluates keys and arguments on it. False when the rows pass the cap.
  Result<bool, QueryError> group_far_nodes() {
    // Composite key texts; hashed for the per-node probe, put in byte order
    // once at the end.
    std::unordered_map<std::string, uint32_t, KeyedHash> order;
    // An item without an argument (count(*)) keeps no values.
    args_.assign(a_.aggregates.size(), {});
    for (size_t k = 0; k < a_.aggregates.size(); ++k)
      if (aggregate_argument(a_.aggregates[k].function) != nullptr && !counts_target(a_.aggregates[k].function))
        args_[k].resize(entries_.size());
    // Keys and arguments that only read a property of the far node are
    // read straight from it, without a row to evaluate in.
    std::vector<const std::string*> key_names;
    std::vector<const std::string*> arg_names;
    bool needs_row = false;
    for (const plan::GroupKey& key : a_.group_keys) {
      key_names.push_back(plain_property(key.expr, e_.target));
      needs_row = needs_row || key_names.back() == nullptr;
    }
    for (const plan::AggregateItem& item : a_.aggregates) {
      const cypher::Expr* arg = counts_target(item.function) ? nullptr : aggregate_argument(item.function);
      arg_names.push_back(arg == nullptr ? nullptr : plain_property(*arg, e_.target));
      needs_row = needs_row || (arg != nullptr && arg_names.back() == nullptr);
    }
    // A filter reading the far node by its properties alone is tested on
    // them, from the scan's columns where the far nodes are scanned; any
    // other filter is tested on the node in a row.
    filter_names_.clear();
    if (far_filter_ != nullptr) {
      if (reads_by_property_only(*far_filter_, e_.target, filter_names_)) {
        std::sort(filter_names_.begin(), filter_names_.end());
        filter_names_.erase(std::unique(filter_names_.begin(), filter_names_.end()), filter_names_.end());
      } else {
        filter_names_.clear();
        needs_row = true;
      }
    }
    // The node the filter is tested on when read from columns.
    Row filter_row;
    NodeValue* filter_node = nullptr;
    if (far_filter_ != nullptr)
      filter_node = filter_row.insert_or_assign(e_.target, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
    const bool scanned = far_nodes_.projected() && scan_far_nodes(ctx_.snapshot, entries_.size());
    // Read from columns: no record stands behind a scanned far node.
    static const NodeRecord kColumnsOnly;
    const bool columns = scanned && !needs_row;
    if (scanned) {
      std::vector<const std::string*> plain;
      if (!needs_row) {
        plain = key_names;
        plain.insert(plain.end(), arg_names.begin(), arg_names.end());
      }
      if (columns) {
        KORVEL_TRY(scan_far_columns(plain));
      } else {
        KORVEL_TRY(scan_far_records(plain));
      }
    }
    const size_t width = needs_row ? 0 : key_names.size() + arg_names.size();
    // The far filter decided from the scanned cells where it can.
    std::optional<CellPredicate> decided;
    if (columns && far_filter_ != nullptr)
      decided = CellPredicate::compile(*far_filter_, e_.target, ctx_.params, far_columns_);
    uint64_t total = 0;
    std::vector<std::optional<NodeValue>> batch;
    Row row;
    std::string composite;
    std::vector<RuntimeValue> values;
    // Read from columns, the key cells' bytes name a group: equal cells give
    // equal values, so the composite text is built once per distinct cell
    // tuple (a class, numbered over the scan in its order, which keeps the
    // reads local) rather than per far node.
    std::vector<uint32_t> row_class;
    std::vector<uint32_t> class_group;
    if (columns) {
      // Rows in pieces on several threads, each numbering its own classes
      // in order of first sight; the pieces' classes are then numbered in
      // piece order, as one pass over the rows would number them.
      row_class.assign(far_columns_.size(), kNoGroup);
      const size_t parts = fold_parts(row_class.size(), kScanRowsPerPart);
      using Classes = std::unordered_map<std::string, uint32_t, KeyedHash, std::equal_to<>>;
      std::vector<std::vector<std::string>> seen(parts);  // per piece, its classes in order
      run_parts(parts, [&](size_t part) {
        Classes classes;
        std::string tuple;
        for (size_t r = row_class.size() * part / parts; r < row_class.size() * (part + 1) / parts; ++r) {
          if (!cell_tuple(r, a_.group_keys.size(), tuple)) continue;
          auto [it, added] = classes.try_emplace(tuple, static_cast<uint32_t>(classes.size()));
          if (added) seen[part].push_back(tuple);
          row_class[r] = it->second;
        }
      });
      Classes classes;
      std::vector<std::vector<uint32_t>> global(parts);
      for (size_t part = 0; part < parts; ++part) {
        for (const std::string& tuple : seen[part])
          global[part].push_back(classes.try_emplace(tuple, static_cast<uint32_t>(classes.size())).first->second);
      }
      run_parts(parts, [&](size_t part) {
        for (size_t r = row_class.size() * part / parts; r < row_class.size() * (part + 1) / parts; ++r)
          if (row_class[r] != kNoGroup) row_class[r] = global[part][row_class[r]];
      });
      class_group.assign(classes.size(), kNoGroup);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx_.read, i));
      if (!scanned && i % kLookupBatch == 0)
        batch = KORVEL_TRY(far_values(i, std::min(entries_.size(), i + kLookupBatch)));
      FarEntry& entry = entries_[i];
      // The far node: a scanned record, read as stored where the keys and
      // arguments allow, else a runtime node.
      const NodeRecord* record = nullptr;
      std::optional<NodeValue> made;
      std::optional<NodeValue>* found = &made;
      if (scanned) {
        if (scanned_at_[i] == kNoRecord) continue;
        record = columns ? &kColumnsOnly : &scanned_[scanned_at_[i]];
        if (needs_row) {
          made = far_nodes_.projected_value(std::move(scanned_[scanned_at_[i]]));
          record = nullptr;
        }
      } else {
        found = &batch[i % kLookupBatch];
        if (!*found || !has_all_labels(**found, e_.target_labels)) continue;
      }
      const NodeValue* node = record == nullptr ? &**found : nullptr;
      if (needs_row || (far_filter_ != nullptr && !columns)) {
        row.clear();
        node = row.insert_or_assign(e_.target, RuntimeValue(std::move(**found))).first->second.get_if<NodeValue>();
      }
      if (far_filter_ != nullptr) {
        const CellVerdict verdict = decided ? decided->eval(scanned_at_[i]) : CellVerdict::Undecided;
        if (verdict == CellVerdict::Undecided) {
          if (columns) set_node_cells(*filter_node, far_columns_, filter_names_, filter_cells_, scanned_at_[i]);
          auto v = evaluate(*far_filter_, columns ? filter_row : row, ctx_.params, ctx_.deleted);
          if (!v) return unexpected(QueryError(std::move(v).error()));
          const bool* pass = v->get_if<bool>();
          if (pass == nullptr || !*pass) continue;
        } else if (verdict != CellVerdict::True) {
          continue;
        }
      }
      total += entry.weight;
      // Item j's plain value: read in the scan's merge, else here.
      const auto plain = [&](size_t j, const std::string& name) {
        if (columns) {
          return far_cells_[j] == nullptr ? RuntimeValue(entry.id.to_string())
                                          : cell_value((*far_cells_[j])[scanned_at_[i]]);
        }
        if (record != nullptr && width != 0) return std::move(plain_[i * width + j]);
        return record != nullptr ? node_property_value(*record, name) : plain_property_value(*node, name);
      };
      // The rows of far nodes out of scan order miss the cache: fetched ahead.
      constexpr size_t kAhead = 16;
      if (columns && i + kAhead < entries_.size() && scanned_at_[i + kAhead] != kNoRecord)
        __builtin_prefetch(&row_class[scanned_at_[i + kAhead]]);
      const uint32_t cls = columns ? row_class[scanned_at_[i]] : kNoGroup;
      uint32_t g = cls == kNoGroup ? kNoGroup : class_group[cls];
      if (g == kNoGroup) {
      values.clear();
      composite.clear();
      for (size_t k = 0; k < a_.group_keys.size(); ++k) {
        if (key_names[k] != nullptr) {
          values.push_back(plain(k, *key_names[k]));
        } else {
          auto v = evaluate(a_.group_keys[k].expr, row, ctx_.params, ctx_.deleted);
          if (!v) return unexpected(QueryError(std::move(v).error()));
          values.push_back(std::move(*v));
        }
        value_sort_key(values.back(), composite);
        composite.push_back('|');
      }
      auto it = order.find(composite);
      if (it == order.end()) {
        it = order.emplace(composite, static_cast<uint32_t>(groups_.size())).first;
        groups_.push_back(FoldGroup{std::move(values), {}, 0});
        values = {};
      }
      g = it->second;
      if (cls != kNoGroup) class_group[cls] = g;
      }
      FoldGroup& group = groups_[g];
      group.members.push_back(static_cast<uint32_t>(i));
      group.rows += entry.weight;
      entry.group = g;
      for (size_t k = 0; k < a_.aggregates.size(); ++k) {
        if (arg_names[k] != nullptr) {
          args_[k][i] = plain(key_names.size() + k, *arg_names[k]);
          continue;
        }
        if (counts_target(a_.aggregates[k].function)) continue;
        const cypher::Expr* arg = aggregate_argument(a_.aggregates[k].function);
        if (arg == nullptr) continue;
        auto v = evaluate(*arg, row, ctx_.params, ctx_.deleted);
        if (!v) return unexpected(QueryError(std::move(v).error()));
        args_[k][i] = std::move(*v);
      }
    }
    if (limits::row_cap(ctx_.read) && total > *limits::row_cap(ctx_.read)) return false;
    // A group shows the key of its first row, which entries out of row
    // order cannot tell where equal keys differ in sign (0.0 and -0.0).
    if (!ordered_) {
      for (const FoldGroup& group : groups_)
        if (std::any_of(group.key_values.begin(), group.key_values.end(), holds_float_zero)) return false;
    }
    if (groups_.empty() && a_.group_keys.empty()) groups_.push_back(FoldGroup{});
    if (first_sight_) {
      // Entries come in the order of their first rows and groups in the
      // order of their first entries, so group g's first row comes before
      // group g+1's. DISTINCT tells rows apart structurally, grouping by
      // key text: they differ only on values unequal to themselves (NaN).
      for (const FoldGroup& group : groups_)
        for (const RuntimeValue& v : group.key_values)
          if (!value_structural_eq(v, v)) return false;
      order_.resize(groups_.size());
      std::iota(order_.begin(), order_.end(), 0);
      return true;
    }
    std::vector<std::pair<std::string_view, uint32_t>> sorted(order.begin(), order.end());
    std::sort(sorted.begin(), sorted.end());
    order_.reserve(groups_.size());
    for (const auto& [text, g] : sorted) order_.push_back(g);
    if (order_.empty() && !groups_.empty()) order_.push_back(0);
    return true;
  }

  // count(b) or count(DISTINCT b) of the far node b itself: the rows, or
  // the members, of a group; so is count(a) of the source a.
  bool counts_target(const plan::AggregateFunction& f) const {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&f.value);
    if (count == nullptr || !count->argument) return false;
    const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
    return v != nullptr && (v->name.name == e_.target || counts_rows_of(f, e_.source));
  }

  // The bytes of far scan row r's first `keys` cells (kind, then value)
  // into `out`; false when a key is the id or a boxed value.
  bool cell_tuple(size_t r, size_t keys, std::string& out) const {
    out.clear();
    for (size_t k = 0; k < keys; ++k)
      if (far_cells_[k] == nullptr || !append_cell_bytes((*far_cells_[k])[r], out)) return false;
    return true;
  }

  // Item k's value at entry m; null for an item without an argument.
  const RuntimeValue* arg_at(size_t k, uint32_t m) const {
    static const RuntimeValue kNull;
    return args_[k].empty() ? &kNull : &args_[k][m];
  }

  Outcome fold_groups() {
    const size_t items = a_.aggregates.size();
    // results[k][g]
    std::vector<std::vector<RuntimeValue>> results(items, std::vector<RuntimeValue>(groups_.size()));
    for (size_t k = 0; k < items; ++k) {
      const plan::AggregateFunction& f = a_.aggregates[k].function;
      if (counts_target(f)) {
        // A group's members are distinct far nodes, none of them null.
        const bool distinct = std::get<plan::AggregateFunction::Count>(f.value).distinct;
        for (size_t g = 0; g < groups_.size(); ++g) {
          const uint64_t n = distinct ? groups_[g].members.size() : groups_[g].rows;
          results[k][g] = RuntimeValue(static_cast<int64_t>(n));
        }
        continue;
      }
      std::vector<bool> replay(groups_.size(), false);
      bool any_replay = false;
      const bool may_replay = may_need_row_order(f);
      for (size_t g = 0; g < groups_.size() && may_replay; ++g) {
        std::vector<const RuntimeValue*> values;
        for (uint32_t m : groups_[g].members) values.push_back(arg_at(k, m));
        replay[g] = needs_row_order(f, values);
        any_replay = any_replay || replay[g];
      }
      // Runs in row order for the groups that need it, members otherwise.
      std::vector<std::vector<WeightedValue>> runs(groups_.size());
      if (any_replay) {
        for (uint32_t m : sequence_) {
          const uint32_t g = entries_[m].group;
          if (g == kNoGroup || !replay[g]) continue;
          std::vector<WeightedValue>& r = runs[g];
          if (!r.empty() && r.back().value == arg_at(k, m)) {
            ++r.back().weight;
          } else {
            r.push_back(WeightedValue{arg_at(k, m), 1});
          }
        }
      }
      for (size_t g = 0; g < groups_.size(); ++g) {
        if (!replay[g])
          for (uint32_t m : groups_[g].members) runs[g].push_back(WeightedValue{arg_at(k, m), entries_[m].weight});
        auto v = fold_weighted_aggregate(runs[g], groups_[g].rows, f);
        if (!v) return give_up(v.error());
        results[k][g] = std::move(*v);
      }
    }
    Rows out;
    out.reserve(order_.size());
    for (uint32_t g : order_) {
      Row row;
      for (size_t i = 0; i < a_.group_keys.size(); ++i)
        row.insert_or_assign(a_.group_keys[i].alias, std::move(groups_[g].key_values[i]));
      for (size_t k = 0; k < items; ++k) row.insert_or_assign(a_.aggregates[k].alias, std::move(results[k][g]));
      out.push_back(std::move(row));
    }
    return std::optional<Rows>(std::move(out));
  }

  const plan::Expand& e_;
  const plan::Aggregate& a_;
  const ExecContext& ctx_;
  EdgeFetch fetch_;
  const cypher::Expr* far_filter_;  // null: every far node counts
  const cypher::Expr* edge_filter_;  // null: every edge counts
  const bool first_sight_;
  std::span<const uint64_t> weights_;  // per source, when weighted
  std::span<const uint8_t> loop_once_;  // per source, when weighted
  // Whether entries are numbered in the order of their first rows; counts
  // alone need no order (the group keys aside: see group_far_nodes).
  bool ordered_ = true;
  FarNodes far_nodes_;
  std::vector<FarEntry> entries_;
  std::vector<FarIndex> indexes_;  // per owner, its far nodes by id
  std::vector<std::vector<uint32_t>> numbers_;  // per owner, entry number by its own (when ordered)
  std::vector<uint32_t> owner_first_;  // per owner, its first entry number (when not ordered)
  std::vector<uint32_t> sequence_;  // the entry of every row, in row order (when a fold may replay)
  std::vector<std::vector<RuntimeValue>> args_;  // [item][entry]
  std::vector<FoldGroup> groups_;
  std::vector<uint32_t> order_;  // groups in output order
  static constexpr uint32_t kNoRecord = UINT32_MAX;
  std::vector<NodeRecord> scanned_;     // the scan's records, ascending by id
  std::vector<uint32_t> scanned_at_;    // per entry, its record or kNoRecord
  std::vector<RuntimeValue> plain_;     // [entry][item], read from the scanned records
  NodeColumns far_columns_;             // the far scan, read as columns
  std::vector<const std::vector<ColumnCell>*> far_cells_;  // per item, its column (null: the id)
  std::vector<std::string> filter_names_;  // the properties the far filter reads, sorted
  std::vector<const std::vector<ColumnCell>*> filter_cells_;  // per filter name, its column
};

}  // namespace

void set_far_per_owner_for_testing(uint64_t far) { g_far_per_owner.store(far, std::memory_order_relaxed); }

uint64_t stored_type_edges(const Snapshot& snapshot, const std::string& type, EdgeDirection direction) {
  uint64_t edges = 0;
  for (size_t pos : read::edge_sst_positions(snapshot, type, direction))
    edges = sat_add(edges, snapshot.manifest().ssts[pos].row_count);
  return edges;
}

bool one_pass_pays(uint64_t sources, uint64_t edges) {
  return static_cast<unsigned __int128>(sources) * kPassEdgesPerSource >= edges;
}

uint64_t expected_far_rows(const Snapshot& snapshot, std::span<const std::string> types, cypher::Direction direction,
                           uint64_t sources) {
  uint64_t edges = 0;
  for (const std::string& t : types) {
    if (direction != Direction::Incoming) edges = sat_add(edges, stored_type_edges(snapshot, t, EdgeDirection::Outgoing));
    if (direction != Direction::Outgoing) edges = sat_add(edges, stored_type_edges(snapshot, t, EdgeDirection::Incoming));
  }
  const uint64_t nodes = std::max<uint64_t>(1, stored_node_rows(snapshot));
  return static_cast<uint64_t>(static_cast<unsigned __int128>(edges) * std::min(sources, nodes) / nodes);
}

bool scan_far_nodes(const Snapshot& snapshot, size_t distinct_far, uint64_t share) {
  return static_cast<unsigned __int128>(distinct_far) * share >= stored_node_rows(snapshot);
}

namespace {

FusableExpand fusable_expand_over(const plan::LogicalPlan& input, const plan::Aggregate& aggregate,
                                  const ExecContext& ctx) {
  const plan::LogicalPlan* below = &input;
  const cypher::Expr* far_filter = nullptr;
  if (const auto* f = below->get_if<plan::Filter>()) {
    far_filter = &f->predicate;
    below = f->input.get();
  }
  const auto* e = below->get_if<plan::Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
      e->shortest != plan::PathSearch::Plain)
    return {};
  // A filter reading nothing but stored properties of the relationship is
  // tested per edge; no operator above the Aggregate sees the relationship.
  const cypher::Expr* edge_filter = nullptr;
  if (far_filter != nullptr && e->rel_variable) {
    std::vector<std::string> names;
    if (reads_only(*far_filter, *e->rel_variable) && reads_by_property_only(*far_filter, *e->rel_variable, names) &&
        !names.empty()) {
      edge_filter = std::exchange(far_filter, nullptr);
    }
  }
  // A test that may fail reading no name but the source (pushdown puts
  // those that cannot below the hop) is tested per source.
  const cypher::Expr* source_filter = nullptr;
  if (far_filter != nullptr && e->source != e->target && reads_only(*far_filter, e->source) &&
      !lower::never_fails(*far_filter))
    source_filter = std::exchange(far_filter, nullptr);
  if (e->rel_variable && edge_filter == nullptr && ctx.usage.all_variables.contains(*e->rel_variable)) return {};
  if (far_filter != nullptr) {
    // A filter not reading the far node is no filter on it (pushdown puts
    // those below the hop); the rows are built for it.
    optimize::PropertyUsage used;
    optimize::expr_property_usage(*far_filter, used);
    if (!used.contains(e->target) || !reads_only(*far_filter, e->target)) return {};
  }
  for (const plan::GroupKey& key : aggregate.group_keys)
    if (!reads_only(key.expr, e->target)) return {};
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    if (std::holds_alternative<plan::AggregateFunction::Collect>(item.function.value)) return {};
    const cypher::Expr* arg = aggregate_argument(item.function);
    if (arg != nullptr && !reads_only(*arg, e->target) && !counts_rows_of(item.function, e->source)) return {};
  }
  return FusableExpand{e, far_filter, edge_filter, source_filter};
}

}  // namespace

FusableExpand fusable_expand(const plan::Aggregate& aggregate, const ExecContext& ctx) {
  return fusable_expand_over(*aggregate.input, aggregate, ctx);
}

Result<std::optional<Rows>, QueryError> aggregate_over_expand(std::span<const NodeId> sources,
                                                              const FusableExpand& fused,
                                                              const plan::Aggregate& aggregate,
                                                              const ExecContext& ctx, EdgeFetch fetch) {
  return Fold(*fused.expand, aggregate, ctx, fetch, fused.far_filter, fused.edge_filter).run(sources);
}

namespace {

// Whether `e` is `x <> y` of the two names, either way round.
bool differs_pair(const cypher::Expr& e, const std::string& x, const std::string& y) {
  const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
  if (b == nullptr || b->op != cypher::BinaryOp::NotEq) return false;
  const auto* l = std::get_if<cypher::Variable>(&b->left->kind);
  const auto* r = std::get_if<cypher::Variable>(&b->right->kind);
  if (l == nullptr || r == nullptr) return false;
  return (l->name.name == x && r->name.name == y) || (l->name.name == y && r->name.name == x);
}

std::vector<std::string> sorted_types(const plan::Expand& e) {
  std::vector<std::string> t = e.rel_types.value_or(std::vector<std::string>{});
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  return t;
}

}  // namespace

Result<std::optional<Rows>, QueryError> aggregate_over_two_hops(const plan::Aggregate& aggregate,
                                                               const ExecContext& ctx, const Row* outer) {
  using Out = std::optional<Rows>;
  if (outer != nullptr) return Out();
  for (const plan::AggregateItem& item : aggregate.aggregates)
    if (!std::holds_alternative<plan::AggregateFunction::Count>(item.function.value)) return Out();
  // [Filter on c] <- Expand (b)->(c) <- [Filter on b] <- Expand (a)->(b) <- a scan.
  const plan::LogicalPlan* at = aggregate.input.get();
  const cypher::Expr* outer_filter = nullptr;
  if (const auto* f = at->get_if<plan::Filter>()) {
    outer_filter = &f->predicate;
    at = f->input.get();
  }
  const auto* second = at->get_if<plan::Expand>();
  if (second == nullptr || !one_plain_hop(*second)) return Out();
  at = second->input.get();
  const cypher::Expr* mid_filter = nullptr;
  if (const auto* f = at->get_if<plan::Filter>()) {
    mid_filter = &f->predicate;
    at = f->input.get();
  }
  const auto* first = at->get_if<plan::Expand>();
  if (first == nullptr || !one_plain_hop(*first) || first->target != second->source || !scans_source(*first))
    return Out();
  if (mid_filter != nullptr && !reads_only(*mid_filter, first->target)) return Out();
  // The far filter without the test that the two relationships differ.
  bool distinct_edges = false;
  std::optional<cypher::Expr> far_filter;
  if (outer_filter != nullptr) {
    std::vector<cypher::Expr> rest;
    for (cypher::Expr& c : optimize::split_conjuncts(*outer_filter)) {
      if (first->rel_variable && second->rel_variable &&
          differs_pair(c, *first->rel_variable, *second->rel_variable)) {
        distinct_edges = true;
      } else {
        rest.push_back(std::move(c));
      }
    }
    far_filter = optimize::conjoin(std::move(rest));
    if (far_filter && !reads_only(*far_filter, second->target)) return Out();
  }
  // Two hops one way over the same types share an edge only where the
  // first takes a self-loop at b from a = b and the second takes it again.
  if (distinct_edges && (first->direction != second->direction || first->direction == Direction::Undirected ||
                         first->rel_types.has_value() != second->rel_types.has_value() ||
                         sorted_types(*first) != sorted_types(*second)))
    return Out();
  for (const plan::GroupKey& key : aggregate.group_keys)
    if (!reads_only(key.expr, second->target)) return Out();
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const cypher::Expr* arg = aggregate_argument(item.function);
    if (arg != nullptr && !reads_only(*arg, second->target) && !counts_rows_of(item.function, second->source))
      return Out();
  }
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  ProfileSpan span("walker::aggregate_over_two_hops");
  // The first hop's far nodes with the rows reaching each.
  plan::Aggregate rows_only;
  rows_only.aggregates.push_back(plan::AggregateItem{"", plan::AggregateFunction{plan::AggregateFunction::Count{false, {}}}});
  const FusableExpand inner{first, mid_filter, nullptr, nullptr};
  auto starts = KORVEL_TRY(fold_source_ids(rows_only, inner, ctx));
  if (!starts) return Out();
  auto mids = KORVEL_TRY(
      Fold(*first, rows_only, ctx, EdgeFetch::EndsOnly, mid_filter, nullptr).far_weights(*starts));
  if (!mids) return Out();
  std::vector<NodeId> ids;
  std::vector<uint64_t> weights;
  std::vector<uint8_t> loop_once;
  ids.reserve(mids->size());
  weights.reserve(mids->size());
  if (!std::is_sorted(starts->begin(), starts->end())) std::sort(starts->begin(), starts->end());
  for (const auto& [id, w] : *mids) {
    ids.push_back(id);
    weights.push_back(w);
    if (distinct_edges) loop_once.push_back(std::binary_search(starts->begin(), starts->end(), id) ? 1 : 0);
  }
  profile_record("walker::aggregate_over_two_hops.folded", 0);
  return Fold(*second, aggregate, ctx, EdgeFetch::EndsOnly, far_filter ? &*far_filter : nullptr, nullptr)
      .run_weighted(ids, weights, loop_once);
}

Result<void, QueryError> aggregate_passing(Aggregator& aggregator, Rows& batch, const cypher::Expr* filter,
                                          const ExecContext& ctx) {
  if (filter != nullptr) KORVEL_TRY(keep_passing_rows(batch, *filter, ctx));
  return aggregator.add_all(batch);
}

namespace {

// The fold gave way: the Expand's rows stream into the row-by-row Aggregate.
Result<Rows, QueryError> aggregate_expanded(Rows input, const plan::Aggregate& aggregate,
                                            const FusableExpand& fused, const ExecContext& ctx) {
  Aggregator aggregator(aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.deleted);
  KORVEL_TRY(stream_expand(std::move(input), *fused.expand, ctx, false, [&](Rows& batch) {
    return aggregate_passing(aggregator, batch, fused.filter(), ctx);
  }));
  return aggregator.finish();
}

}  // namespace

Result<std::optional<std::vector<NodeId>>, QueryError> fold_sources(
    size_t count, const std::function<const RuntimeValue*(size_t)>& source, const FusableExpand& fused,
    const ExecContext& ctx) {
  using Out = std::optional<std::vector<NodeId>>;
  std::vector<NodeId> ids;
  ids.reserve(count);
  Row row;
  for (size_t i = 0; i < count; ++i) {
    const RuntimeValue* v = source(i);
    const NodeValue* src = v == nullptr ? nullptr : v->get_if<NodeValue>();
    if (src == nullptr) return Out();
    if (fused.source_filter != nullptr) {
      if ((i & 1023) == 0) KORVEL_TRY(limits::deadline_ok(ctx.read));
      row.insert_or_assign(fused.expand->source, *v);
      auto pass = evaluate(*fused.source_filter, row, ctx.params, ctx.deleted);
      if (!pass) return Out();
      const bool* b = pass->get_if<bool>();
      if (b == nullptr || !*b) continue;
    }
    ids.push_back(src->id);
  }
  return Out(std::move(ids));
}

namespace {

// `input` (a scan, maybe filtered) with `test` added to its filter, which
// leaves out a lenient copy of the test: where the test passes, so does it.
plan::LogicalPlan strictly_filtered(const plan::LogicalPlan& input, const cypher::Expr& test) {
  const plan::LogicalPlan* scan = &input;
  std::vector<cypher::Expr> conjuncts;
  if (const auto* f = input.get_if<plan::Filter>()) {
    scan = f->input.get();
    const cypher::Expr copy = lenient(cypher::clone_expr(test));
    for (cypher::Expr& c : optimize::split_conjuncts(f->predicate))
      if (!plan::expr_eq(c, copy)) conjuncts.push_back(std::move(c));
  }
  conjuncts.push_back(cypher::clone_expr(test));
  return plan::Filter{plan::make_plan(plan::clone_plan(*scan)), *optimize::conjoin(std::move(conjuncts))};
}

}  // namespace

bool one_plain_hop(const plan::Expand& e) {
  return !e.optional && !e.target_bound && !e.var_length && !e.path_variable && e.shortest == plan::PathSearch::Plain &&
         e.predicates.empty();
}

bool scans_source(const plan::Expand& expand) {
  const plan::LogicalPlan* p = expand.input.get();
  if (const auto* f = p->get_if<plan::Filter>()) p = f->input.get();
  const auto* scan = p->get_if<plan::NodeScan>();
  return scan != nullptr && scan->variable == expand.source;
}

Result<std::optional<std::vector<NodeId>>, QueryError> fold_source_ids(const plan::Aggregate& aggregate,
                                                                     const FusableExpand& fused,
                                                                     const ExecContext& ctx) {
  const plan::Expand& expand = *fused.expand;
  // The far nodes' properties the fold may read by a scan of its own: the
  // input scan decodes them with its filter's, so that the far scan finds
  // its row groups cached instead of decoding the same stored text again.
  std::vector<std::string> far_names;
  const auto far_name = [&](const cypher::Expr* e) {
    const std::string* n = e == nullptr ? nullptr : plain_property(*e, expand.target);
    if (n != nullptr && *n != "_id") far_names.push_back(*n);
  };
  for (const plan::GroupKey& key : aggregate.group_keys) far_name(&key.expr);
  for (const plan::AggregateItem& item : aggregate.aggregates) far_name(aggregate_argument(item.function));
  if (fused.far_filter != nullptr) {
    std::vector<std::string> names;
    if (reads_by_property_only(*fused.far_filter, expand.target, names))
      far_names.insert(far_names.end(), names.begin(), names.end());
  }
  if (fused.source_filter == nullptr) return scanned_input_ids(*expand.input, ctx, far_names);
  // The scan tests the source filter as well, with its own: where that
  // fails on some node, the rows are built instead.
  plan::LogicalPlan strict = strictly_filtered(*expand.input, *fused.source_filter);
  auto ids = scanned_input_ids(strict, ctx, far_names);
  if (!ids && ids.error().is<EvalError>()) return std::optional<std::vector<NodeId>>();
  return ids;
}

Result<Rows, QueryError> execute_aggregate_over_expand(const plan::Aggregate& aggregate,
                                                       const FusableExpand& fused,
                                                       const ExecContext& ctx, const Row* outer) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  const plan::Expand& expand = *fused.expand;
  const EdgeFetch fetch = expand_fetch(expand, ctx);
  // A scan input (filtered or not) gives its ids as the sources; its rows
  // are built only when the fold gives way.
  if (scans_source(expand)) {
    if (auto sources = KORVEL_TRY(fold_source_ids(aggregate, fused, ctx))) {
      auto folded = KORVEL_TRY(aggregate_over_expand(*sources, fused, aggregate, ctx, fetch));
      if (folded) return std::move(*folded);
      // The fold gave way: the scan runs again for its records.
      auto scanned = KORVEL_TRY(scanned_input_records(*expand.input, ctx));
      if (scanned)
        return aggregate_expanded(node_rows(std::move(scanned->records), *scanned->variable), aggregate, fused, ctx);
    }
  }
  Rows in = KORVEL_TRY(execute_plan(*expand.input, ctx, outer));
  const auto source = [&](size_t i) -> const RuntimeValue* {
    auto it = in[i].find(expand.source);
    return it == in[i].end() ? nullptr : &it->second;
  };
  if (auto sources = KORVEL_TRY(fold_sources(in.size(), source, fused, ctx))) {
    auto folded = KORVEL_TRY(aggregate_over_expand(*sources, fused, aggregate, ctx, fetch));
    if (folded) return std::move(*folded);
  }
  return aggregate_expanded(std::move(in), aggregate, fused, ctx);
}

Result<std::optional<Rows>, QueryError> distinct_over_expand(const plan::Project& project, const ExecContext& ctx) {
  if (!project.distinct || project.keep_input || !project.input || project.items.empty()) return std::nullopt;
  // DISTINCT is a grouping without aggregates whose groups come in the
  // order of their first rows.
  plan::Aggregate groups;
  for (const plan::ProjectionItem& item : project.items)
    groups.group_keys.push_back(plan::GroupKey{cypher::clone_expr(item.expr), item.alias});
  const FusableExpand fused = fusable_expand_over(*project.input, groups, ctx);
  if (fused.expand == nullptr || fused.source_filter != nullptr || !scans_source(*fused.expand)) return std::nullopt;
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto sources = KORVEL_TRY(fold_source_ids(groups, fused, ctx));
  if (!sources) return std::nullopt;
  const plan::Expand& expand = *fused.expand;
  return Fold(expand, groups, ctx, expand_fetch(expand, ctx), fused.far_filter, fused.edge_filter, true)
      .run(*sources);
}

}  // namespace korvel::walker
