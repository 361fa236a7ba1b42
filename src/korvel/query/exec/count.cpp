/*
 * Answers node and edge counts from cheap sources where it can, instead of building rows just to
 * count them. Node counts try remembered counts, then metadata, then a scan, and a full scan's
 * counts for every label are offered back to the snapshot's memo. Edge counts may start from the
 * compacted part alone and be corrected by what the fresh sources change. A shortcut that does not
 * apply returns an empty optional, which is neither an error nor a zero: the caller then has to
 * take another route.
 */
#include "korvel/query/exec/count.h"

#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/storage/read/edges/edge_count.h"
#include "korvel/storage/read/nodes/label_rows.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"

namespace korvel::walker {
namespace {

using CountMap = std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>>;

// The snapshot's own cell comes first, then the memo under the snapshot's generation; with neither
// usable the counts are dropped. The map is moved away, so a caller reads its answer before
// calling.
void store(const Snapshot& snapshot, uint64_t total, CountMap counts) {
  if (const auto& cell = snapshot.label_counts()) {
    SnapshotMemo::store_counts(*cell, total, std::move(counts));
  } else if (snapshot.memo() && snapshot.generation()) {
    snapshot.memo()->record_label_counts(*snapshot.generation(), total, std::move(counts));
  }
}

bool has_memo(const Snapshot& snapshot) {
  return snapshot.label_counts() != nullptr || snapshot.memo() != nullptr;
}

// All or nothing: one label without a metadata count abandons the map, so a partial one is never
// stored. Zero counts are left out, as in the map count_nodes builds from a scan, where only
// labels met on a node get an entry.
void warm_from_metadata(const Snapshot& snapshot) {
  auto total = snapshot.count_nodes_from_metadata(std::nullopt);
  if (!total) return;
  CountMap counts;
  for (const std::string& label : read::label_names(snapshot)) {
    auto c = snapshot.count_nodes_from_metadata(label);
    if (!c) return;
    if (*c > 0) counts.emplace(label, *c);
  }
  store(snapshot, *total, std::move(counts));
}

}  // namespace

Result<uint64_t, QueryError> count_nodes(const ExecContext& ctx,
                                         std::optional<std::string_view> label) {
  const Snapshot& snapshot = ctx.snapshot;
  if (const auto& cell = snapshot.label_counts()) {
    if (auto n = SnapshotMemo::label_count(*cell, label)) {
      profile_record("Snapshot::count_nodes.cache", 0);
      return *n;
    }
  }
  // One answer from metadata is enough to return; the pass over the other labels runs only when
  // there is a memo or cell to keep its result.
  if (auto n = snapshot.count_nodes_from_metadata(label)) {
    profile_record("Snapshot::count_nodes.metadata", 0);
    if (has_memo(snapshot)) warm_from_metadata(snapshot);
    return *n;
  }
  const std::optional<std::vector<std::string>> nothing(std::in_place);
  // A label that is a small share of the node SSTs is counted alone: the
  // pass that fills every label's count reads the whole store.
  if (label && read::label_rows_sparse(snapshot, *label)) {
    profile_record("Snapshot::count_nodes.label_rows", 0);
    return static_cast<uint64_t>(KORVEL_TRY(scan_label(ctx, *label, {}, nothing)).size());
  }
  ProfileSpan span("Snapshot::count_nodes.reconcile");
  if (has_memo(snapshot)) {
    auto records = KORVEL_TRY(scan_nodes_outer(ctx, {}, nothing));
    CountMap counts;
    // One pass counts every label: two nodes labelled {A, B} and {A} give A = 2, B = 1 and a total
    // of 2. The total is therefore the number of records, not the sum of the label counts.
    for (const NodeRecord& r : records)
      for (const std::string& l : r.labels) ++counts[l];
    uint64_t answer = records.size();
    if (label) {
      auto it = counts.find(*label);
      answer = it == counts.end() ? 0 : it->second;
    }
    store(snapshot, records.size(), std::move(counts));
    return answer;
  }
  auto records = label ? KORVEL_TRY(scan_label(ctx, *label, {}, nothing))
                       : KORVEL_TRY(scan_nodes_outer(ctx, {}, nothing));
  return static_cast<uint64_t>(records.size());
}

Result<std::optional<Rows>, QueryError> count_fast_path(const plan::Aggregate& aggregate,
                                                        const ExecContext& ctx) {
  if (!aggregate.group_keys.empty() || aggregate.aggregates.size() != 1) return std::optional<Rows>{};
  const auto* scan = aggregate.input->get_if<plan::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty()) return std::optional<Rows>{};
  const plan::AggregateItem& item = aggregate.aggregates.front();
  const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
  if (count == nullptr) return std::optional<Rows>{};
  // A node bound by the scan is never Null, so counting the scan's own variable equals counting
  // rows. Any other argument could be Null and is refused.
  if (count->argument) {
    const auto* var = std::get_if<cypher::Variable>(&count->argument->kind);
    if (var == nullptr || var->name.name != scan->variable) return std::optional<Rows>{};
  }
  std::optional<std::string_view> label;
  if (scan->label) label = *scan->label;
  uint64_t n = KORVEL_TRY(count_nodes(ctx, label));
  // Checked before the cast, which would turn 2^63 into a negative count.
  if (n > static_cast<uint64_t>(INT64_MAX))
    return unexpected(QueryError::runtime("node count exceeds Cypher INTEGER range"));
  Row row;
  row.insert_or_assign(item.alias, RuntimeValue(static_cast<int64_t>(n)));
  Rows rows;
  rows.push_back(std::move(row));
  return std::optional<Rows>(std::move(rows));
}

// Unlike count_fast_path this accepts several items and a filtered input, but only count(*), so
// one number serves every alias. No match still gives one row, holding 0.
Result<std::optional<Rows>, QueryError> count_scan_matches(const plan::Aggregate& aggregate,
                                                           const ExecContext& ctx) {
  if (!aggregate.group_keys.empty() || aggregate.aggregates.empty()) return std::optional<Rows>{};
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr || count->argument) return std::optional<Rows>{};
  }
  // Only how many pass: read as columns, no record per node.
  auto scanned = KORVEL_TRY(scanned_input_columns(*aggregate.input, ctx, {}));
  if (!scanned) return std::optional<Rows>{};
  Row row;
  for (const plan::AggregateItem& item : aggregate.aggregates)
    row.insert_or_assign(item.alias, RuntimeValue(static_cast<int64_t>(scanned->size())));
  Rows rows;
  rows.push_back(std::move(row));
  return std::optional<Rows>(std::move(rows));
}

// Testing one edge costs a few lookups where a whole count reads it once:
// the fresh sources may touch one edge in this many of the compacted ones,
// or this few edges whatever the store.
constexpr uint64_t kStoredEdgesPerTest = 256;
constexpr uint64_t kMinTestedEdges = 4096;

// The result is the count over the compacted part plus a signed change: 1000 with a change of -3
// gives 997. The cheap refusals come first, so `count` runs only once the change is known. It must
// count through the context it is handed; the outer one would include the fresh edges twice.
Result<std::optional<uint64_t>, QueryError> count_over_compacted_part(const ExecContext& ctx,
                                                                     std::span<const std::string> edge_types,
                                                                     const PartCount& count) {
  using Out = std::optional<uint64_t>;
  if (ctx.deleted != nullptr || !read::splits_into_fresh_and_compacted(ctx.snapshot)) return Out{};
  const std::vector<SstDescriptor>& ssts = ctx.snapshot.manifest().ssts;
  uint64_t stored = 0;
  for (const std::string& type : edge_types) {
    for (size_t pos : read::edge_sst_positions(ctx.snapshot, type, EdgeDirection::Outgoing)) {
      // Level 0 is left out of the size estimate. The addition saturates, as a wrapped sum would
      // shrink the limit below.
      if (ssts[pos].level > 0) stored = sat_add(stored, ssts[pos].row_count);
    }
  }
  // With 10,000,000 stored edges the limit is 39,062; below 1,048,576 stored edges the floor of
  // 4096 decides.
  const uint64_t max_edges = std::max(kMinTestedEdges, stored / kStoredEdgesPerTest);
  if (!read::fresh_rows_within(ctx.snapshot, edge_types, max_edges)) return Out{};
  const Snapshot compacted = ctx.snapshot.sources_part(false);
  auto change = read::fresh_edge_count_change(ctx.snapshot, compacted, edge_types, max_edges, ctx.read);
  if (!change) return unexpected(QueryError(std::move(change).error()));
  if (!*change) return Out{};
  const ExecContext part{compacted, ctx.params, ctx.usage, ctx.read, ctx.deleted};
  const Out base = KORVEL_TRY(count(part));
  if (!base) return Out{};
  const auto change_size = static_cast<uint64_t>(**change < 0 ? -**change : **change);
  // The change never takes away more edges than the part holds.
  if (**change < 0 && change_size > *base) return Out{};
  profile_record("walker::count_over_compacted_part", 0);
  return Out(**change < 0 ? *base - change_size : *base + change_size);
}

Result<Rows, QueryError> edge_type_count(const plan::EdgeTypeCount& count, const ExecContext& ctx) {
  // An edge whose end node is gone matches no pattern, so it is not counted.
  std::optional<uint64_t> split = KORVEL_TRY(count_over_compacted_part(
      ctx, count.edge_types, [&](const ExecContext& part) -> Result<std::optional<uint64_t>, QueryError> {
        return std::optional<uint64_t>(KORVEL_TRY(count_edges_with_live_ends(part, count.edge_types)));
      }));
  // The test is on presence, so a split count of 0 is taken as the answer and not counted again.
  const uint64_t sum = split ? *split : KORVEL_TRY(count_edges_with_live_ends(ctx, count.edge_types));
  Row row;
  row.insert_or_assign(count.alias, RuntimeValue(static_cast<int64_t>(sum)));
  Rows rows;
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace korvel::walker
