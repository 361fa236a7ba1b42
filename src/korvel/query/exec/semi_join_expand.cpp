#include "korvel/query/exec/semi_join_expand.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <string>
#include <utility>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/overloaded.h"
#include "korvel/core/profile.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/storage/read/edges/partner_pass.h"

namespace korvel::walker {
namespace {

constexpr uint32_t kNoEntry = UINT32_MAX;
constexpr size_t kLookupBatch = size_t{1} << 16;

bool same_id(const NodeId& a, const NodeId& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Distinct far ids numbered in order of first sight, by open addressing: the
// probe runs once per relationship.
class FarNumbers {
 public:
  uint32_t number(const NodeId& id) {
    if ((ids_.size() + 1) * 2 > slots_.size()) grow();
    size_t at = KeyedHash{}(id) & mask_;
    while (slots_[at] != 0) {
      const uint32_t e = slots_[at] - 1;
      if (same_id(ids_[e], id)) return e;
      at = (at + 1) & mask_;
    }
    if (ids_.size() >= kNoEntry - 1) return kNoEntry;
    ids_.push_back(id);
    slots_[at] = static_cast<uint32_t>(ids_.size());
    return static_cast<uint32_t>(ids_.size() - 1);
  }
  const std::vector<NodeId>& ids() const { return ids_; }

 private:
  void grow() {
    slots_.assign(std::max<size_t>(1024, slots_.size() * 2), 0);
    mask_ = slots_.size() - 1;
    for (size_t e = 0; e < ids_.size(); ++e) {
      size_t at = KeyedHash{}(ids_[e]) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(e + 1);
    }
  }

  std::vector<NodeId> ids_;
  std::vector<uint32_t> slots_;  // number + 1; 0 is free
  size_t mask_ = 0;
};

bool has_labels(const NodeRecord& record, const std::vector<std::string>& labels) {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return record.labels.contains(l); });
}

// Whether a present far node passes: its labels, then the filters in plan
// order (the innermost first), as the Filters would test its rows. None on
// an evaluation error.
class FarTest {
 public:
  FarTest(const plan::Expand& e, std::span<const cypher::Expr* const> filters, const ExecContext& ctx)
      : e_(e), filters_(filters), ctx_(ctx), far_nodes_(ctx, e, 1) {}

  const FarNodes& far_nodes() const { return far_nodes_; }

  std::optional<bool> operator()(NodeRecord record) {
    if (!has_labels(record, e_.target_labels)) return false;
    if (filters_.empty()) return true;
    NodeValue node = far_nodes_.projected() ? far_nodes_.projected_value(std::move(record))
                                            : value::property_map_to_runtime(std::move(record));
    row_.clear();
    row_.insert_or_assign(e_.target, RuntimeValue(std::move(node)));
    for (const cypher::Expr* f : filters_) {
      auto v = evaluate(*f, row_, ctx_.params, ctx_.deleted);
      if (!v) return std::nullopt;
      if (!is_true(*v)) return false;
    }
    return true;
  }

 private:
  const plan::Expand& e_;
  std::span<const cypher::Expr* const> filters_;
  const ExecContext& ctx_;
  FarNodes far_nodes_;
  Row row_;
};

// Per far number, 1 when it passes. False when a test could not decide.
Result<bool, QueryError> test_far_nodes(const std::vector<NodeId>& ids, FarTest& test,
                                        const ExecContext& ctx, std::vector<uint8_t>& passes) {
  passes.assign(ids.size(), 0);
  const FarNodes& far = test.far_nodes();
  if (far.projected() && scan_far_nodes(ctx.snapshot, ids.size())) {
    // One projected scan merged by id against the far ids.
    const std::optional<std::vector<std::string>> projection(std::in_place, far.projection().begin(),
                                                             far.projection().end());
    std::vector<NodeRecord> records = far.label().empty()
                                          ? KORVEL_TRY(scan_nodes_outer(ctx, {}, projection))
                                          : KORVEL_TRY(scan_label(ctx, far.label(), {}, projection));
    const auto by_id = [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; };
    if (!std::is_sorted(records.begin(), records.end(), by_id)) std::sort(records.begin(), records.end(), by_id);
    std::vector<uint32_t> order(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    size_t r = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
      const NodeId& id = ids[order[i]];
      while (r < records.size() && records[r].id < id) ++r;
      if (r == records.size() || !(records[r].id == id)) continue;
      const std::optional<bool> ok = test(std::move(records[r]));
      if (!ok) return false;
      passes[order[i]] = *ok;
    }
    return true;
  }
  for (size_t from = 0; from < ids.size(); from += kLookupBatch) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    const size_t to = std::min(ids.size(), from + kLookupBatch);
    const std::span<const NodeId> batch(ids.data() + from, to - from);
    std::vector<std::optional<NodeRecord>> found =
        far.projected() ? KORVEL_TRY(batch_lookup_nodes_projected(ctx, far.label(), batch, far.projection()))
                        : KORVEL_TRY(batch_lookup_nodes(ctx, far.label(), batch));
    if (found.size() != batch.size())
      return unexpected(QueryError::runtime("batched lookup answered the wrong count"));
    for (size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) continue;
      const std::optional<bool> ok = test(std::move(*found[i]));
      if (!ok) return false;
      passes[from + i] = *ok;
    }
  }
  return true;
}

// The far ids that pass, as an open-addressed set holding the ids inline:
// one probe (one cache line) per relationship.
class IdSet {
 public:
  explicit IdSet(std::span<const NodeId> ids) {
    size_t capacity = 16;
    while (capacity < 2 * ids.size()) capacity <<= 1;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const NodeId& id : ids) {
      if (id == NodeId{}) {
        zero_ = true;
        continue;
      }
      size_t at = KeyedHash{}(id) & mask_;
      while (!(slots_[at] == NodeId{}) && !same_id(slots_[at], id)) at = (at + 1) & mask_;
      slots_[at] = id;
    }
  }
  bool contains(const NodeId& id) const {
    if (id == NodeId{}) return zero_;
    for (size_t at = KeyedHash{}(id) & mask_;; at = (at + 1) & mask_) {
      if (same_id(slots_[at], id)) return true;
      if (slots_[at] == NodeId{}) return false;
    }
  }

 private:
  std::vector<NodeId> slots_;  // the all-zero id marks a free slot
  bool zero_ = false;
  size_t mask_ = 0;
};

// Every far node that passes, from one projected scan of the target's label
// (or of every node), ascending: no lookup per far id. None when the scan
// does not apply or a test could not decide (an error an unreached node
// must not raise).
Result<std::optional<std::vector<NodeId>>, QueryError> passing_far_ids(FarTest& test, const ExecContext& ctx) {
  using Outcome = std::optional<std::vector<NodeId>>;
  const FarNodes& far = test.far_nodes();
  if (!far.projected()) return Outcome{};
  const std::optional<std::vector<std::string>> projection(std::in_place, far.projection().begin(),
                                                           far.projection().end());
  std::vector<NodeRecord> records = far.label().empty()
                                        ? KORVEL_TRY(scan_nodes_outer(ctx, {}, projection))
                                        : KORVEL_TRY(scan_label(ctx, far.label(), {}, projection));
  std::vector<NodeId> out;
  for (size_t i = 0; i < records.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    const NodeId id = records[i].id;
    const std::optional<bool> ok = test(std::move(records[i]));
    if (!ok) return Outcome{};
    if (*ok) out.push_back(id);
  }
  return Outcome(std::move(out));
}

// Per source, how many of its far nodes are in `passing` (at most 1 with
// `first_only`): each type's SST read once front to back when that answers
// for every source, else the partners of each source fetched in turn.
Result<std::vector<uint64_t>, QueryError> count_in_set(std::span<const NodeId> sources, const plan::Expand& expand,
                                                      const std::vector<std::string>& types, const IdSet& passing,
                                                      const ExecContext& ctx, bool first_only) {
  std::vector<uint64_t> counts(sources.size(), 0);
  const bool one_way = expand.direction != Direction::Undirected;
  bool ascending = true;
  for (size_t i = 1; i < sources.size() && ascending; ++i) ascending = sources[i - 1] < sources[i];
  if (one_way && ascending) {
    const EdgeDirection dir =
        expand.direction == Direction::Incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
    bool all = true;
    for (size_t t = 0; t < types.size() && all; ++t) {
      // A failed type leaves counts of earlier types: start afresh below.
      all = KORVEL_TRY(read::partners_in_one_pass(
          ctx.snapshot, types[t], dir, sources, ctx.read, [&](size_t i, std::span<const NodeId> partners) {
            uint64_t& c = counts[i];
            if (first_only && c > 0) return true;
            for (const NodeId& id : partners) {
              if (!passing.contains(id)) continue;
              ++c;
              if (first_only) break;
            }
            return true;
          }));
    }
    if (all) return counts;
    counts.assign(sources.size(), 0);
  }
  PartnerFetch partners(ctx, types, expand.direction);
  std::vector<NodeId> found;
  for (size_t i = 0; i < sources.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    found.clear();
    KORVEL_TRY(partners.fetch(sources[i], found));
    for (const NodeId& id : found) {
      if (!passing.contains(id)) continue;
      ++counts[i];
      if (first_only) break;
    }
  }
  return counts;
}

const std::string* identity_variable(const cypher::Expr& e) {
  const auto* access = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (access == nullptr || access->key.name != "_id" || access->base == nullptr) return nullptr;
  const auto* v = std::get_if<cypher::Variable>(&access->base->kind);
  return v == nullptr ? nullptr : &v->name.name;
}

bool plain_hop(const plan::Expand& e) {
  return !e.optional && !e.target_bound && !e.var_length && !e.path_variable &&
         e.shortest == plan::PathSearch::Plain;
}

const plan::NodeScan* source_scan(const plan::Expand& e) {
  const auto* scan = e.input->get_if<plan::NodeScan>();
  return scan != nullptr && scan->variable == e.source ? scan : nullptr;
}

bool is_variable(const cypher::Expr& e, const std::string& name) {
  const auto* v = std::get_if<cypher::Variable>(&e.kind);
  return v != nullptr && v->name.name == name;
}

}  // namespace

Result<std::optional<std::vector<uint64_t>>, QueryError> passing_far_counts(
    std::span<const NodeId> sources, const plan::Expand& expand,
    std::span<const cypher::Expr* const> filters, const ExecContext& ctx, bool first_only) {
  ProfileSpan span("walker::passing_far_counts");
  using Outcome = std::optional<std::vector<uint64_t>>;
  const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(expand, ctx));
  FarTest test(expand, filters, ctx);
  // Many sources reach most far nodes: test them all from one scan first,
  // then count each source's partners against the passing ones.
  if (scan_far_nodes(ctx.snapshot, sources.size())) {
    if (auto passing = KORVEL_TRY(passing_far_ids(test, ctx)))
      return Outcome(KORVEL_TRY(count_in_set(sources, expand, types, IdSet(*passing), ctx, first_only)));
  }
  // The far numbers of every source's relationships, source after source.
  FarNumbers numbers;
  std::vector<uint32_t> fars;
  std::vector<size_t> ends(sources.size());
  PartnerFetch partners(ctx, types, expand.direction);
  std::vector<NodeId> found;
  for (size_t i = 0; i < sources.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    found.clear();
    KORVEL_TRY(partners.fetch(sources[i], found));
    for (const NodeId& id : found) {
      const uint32_t n = numbers.number(id);
      if (n == kNoEntry) return Outcome{};
      fars.push_back(n);
    }
    ends[i] = fars.size();
  }
  std::vector<uint8_t> passes;
  if (!KORVEL_TRY(test_far_nodes(numbers.ids(), test, ctx, passes))) return Outcome{};
  std::vector<uint64_t> counts(sources.size(), 0);
  size_t begin = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (size_t k = begin; k < ends[i]; ++k) {
      if (!passes[fars[k]]) continue;
      ++counts[i];
      if (first_only) break;
    }
    begin = ends[i];
  }
  return Outcome(std::move(counts));
}

std::optional<SemiJoinHop> semi_join_hop(const plan::HashSemiJoin& join) {
  if (join.residual || join.keys.size() != 1) return std::nullopt;
  const std::string* left = identity_variable(join.keys.front().left);
  const std::string* right = identity_variable(join.keys.front().right);
  if (left == nullptr || right == nullptr || *left != *right) return std::nullopt;
  SemiJoinHop hop;
  const plan::LogicalPlan* p = join.right.get();
  while (const auto* f = p->get_if<plan::Filter>()) {
    hop.filters.push_back(&f->predicate);
    p = f->input.get();
  }
  // The innermost Filter tests first.
  std::reverse(hop.filters.begin(), hop.filters.end());
  hop.expand = p->get_if<plan::Expand>();
  if (hop.expand == nullptr || !plain_hop(*hop.expand) || hop.expand->source != *left) return std::nullopt;
  hop.scan = source_scan(*hop.expand);
  if (hop.scan == nullptr || !hop.scan->predicates.empty()) return std::nullopt;
  for (const cypher::Expr* f : hop.filters)
    if (!reads_only(*f, hop.expand->target)) return std::nullopt;
  return hop;
}

Result<std::optional<std::vector<bool>>, QueryError> semi_join_hop_matches(
    const SemiJoinHop& hop, std::span<const NodeValue* const> sources, const ExecContext& ctx) {
  // Only nodes the subquery's scan yields can match; each is walked once.
  std::vector<NodeId> walked;
  std::vector<size_t> at(sources.size(), SIZE_MAX);
  // Rows from a scan come in ascending id order, distinct: no map needed
  // until an id fails to ascend.
  std::unordered_map<NodeId, size_t, KeyedHash> seen;
  bool ascending = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    const NodeValue* node = sources[i];
    if (node == nullptr) continue;
    if (hop.scan->label && !std::binary_search(node->labels.begin(), node->labels.end(), *hop.scan->label))
      continue;
    if (ascending && (walked.empty() || walked.back() < node->id)) {
      at[i] = walked.size();
      walked.push_back(node->id);
      continue;
    }
    if (ascending) {
      ascending = false;
      for (size_t k = 0; k < walked.size(); ++k) seen.emplace(walked[k], k);
    }
    auto [it, fresh] = seen.try_emplace(node->id, walked.size());
    if (fresh) walked.push_back(node->id);
    at[i] = it->second;
  }
  auto counts = KORVEL_TRY(passing_far_counts(walked, *hop.expand, hop.filters, ctx, true));
  if (!counts) return std::optional<std::vector<bool>>{};
  std::vector<bool> out(sources.size(), false);
  for (size_t i = 0; i < sources.size(); ++i) out[i] = at[i] != SIZE_MAX && (*counts)[at[i]] > 0;
  return std::optional<std::vector<bool>>(std::move(out));
}

bool source_keyed(const plan::Aggregate& aggregate, const plan::Expand& expand) {
  if (!plain_hop(expand) || source_scan(expand) == nullptr) return false;
  for (const plan::GroupKey& key : aggregate.group_keys)
    if (!reads_only(key.expr, expand.source)) return false;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr || count->distinct) return false;
    // Neither end of a matched hop is null.
    if (count->argument && !is_variable(*count->argument, expand.source) &&
        !is_variable(*count->argument, expand.target))
      return false;
  }
  return true;
}

Result<std::optional<Rows>, QueryError> aggregate_by_source(const plan::Aggregate& aggregate,
                                                            const plan::Expand& expand,
                                                            const ExecContext& ctx) {
  ProfileSpan span("walker::aggregate_by_source");
  using Outcome = std::optional<Rows>;
  auto scanned = KORVEL_TRY(scanned_input_records(*expand.input, ctx));
  if (!scanned) return Outcome{};
  std::vector<NodeId> sources;
  sources.reserve(scanned->records.size());
  for (const NodeRecord& r : scanned->records) sources.push_back(r.id);
  auto counts = KORVEL_TRY(passing_far_counts(sources, expand, {}, ctx, false));
  if (!counts) return Outcome{};
  uint64_t total = 0;
  for (uint64_t c : *counts) total += c;
  if (auto cap = limits::row_cap(ctx.read); cap && total > *cap) return Outcome{};
  // Groups found by hash, then emitted in the byte order of their composite
  // keys, as Aggregator keeps them.
  struct Group {
    std::string composite;
    std::vector<RuntimeValue> keys;
    uint64_t rows = 0;
  };
  std::vector<Group> groups;
  // Never reallocated while the map's views into the composites live.
  groups.reserve(static_cast<size_t>(std::count_if(counts->begin(), counts->end(), [](uint64_t c) { return c > 0; })) + 1);
  std::unordered_map<std::string_view, uint32_t, KeyedHash> group_of;
  // Keys that are plain properties of the source read them off the record;
  // others evaluate over a row binding it.
  std::vector<const std::string*> plain;
  for (const plan::GroupKey& key : aggregate.group_keys) plain.push_back(plain_property(key.expr, *scanned->variable));
  const bool all_plain = std::all_of(plain.begin(), plain.end(), [](const std::string* p) { return p != nullptr; });
  std::string composite;
  for (size_t i = 0; i < sources.size(); ++i) {
    if ((*counts)[i] == 0) continue;
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    composite.clear();
    std::vector<RuntimeValue> values;
    values.reserve(aggregate.group_keys.size());
    if (all_plain) {
      for (const std::string* name : plain) {
        RuntimeValue v = node_property_value(scanned->records[i], *name);
        value_sort_key(v, composite);
        composite.push_back('|');
        values.push_back(std::move(v));
      }
    } else {
      Row row = node_row(std::move(scanned->records[i]), *scanned->variable);
      for (const plan::GroupKey& key : aggregate.group_keys) {
        auto v = evaluate(key.expr, row, ctx.params, ctx.deleted);
        if (!v) return Outcome{};
        value_sort_key(*v, composite);
        composite.push_back('|');
        values.push_back(std::move(*v));
      }
    }
    if (auto it = group_of.find(std::string_view(composite)); it != group_of.end()) {
      groups[it->second].rows += (*counts)[i];
      continue;
    }
    groups.push_back(Group{composite, std::move(values), (*counts)[i]});
    group_of.emplace(std::string_view(groups.back().composite), static_cast<uint32_t>(groups.size() - 1));
  }
  if (groups.empty() && aggregate.group_keys.empty()) groups.push_back(Group{});
  group_of = {};
  std::vector<uint32_t> order(groups.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = static_cast<uint32_t>(g);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return groups[a].composite < groups[b].composite; });
  Rows out;
  out.reserve(groups.size());
  for (uint32_t g : order) {
    Group& group = groups[g];
    Row row;
    for (size_t k = 0; k < aggregate.group_keys.size(); ++k)
      row.insert_or_assign(aggregate.group_keys[k].alias, std::move(group.keys[k]));
    for (const plan::AggregateItem& item : aggregate.aggregates)
      row.insert_or_assign(item.alias, RuntimeValue(static_cast<int64_t>(group.rows)));
    out.push_back(std::move(row));
  }
  return Outcome(std::move(out));
}

}  // namespace korvel::walker
