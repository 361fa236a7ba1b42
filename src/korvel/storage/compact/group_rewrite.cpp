#include "korvel/storage/compact/group_rewrite.h"

#include <algorithm>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/compact/cpu_task.h"
#include "korvel/storage/compact/download.h"
#include "korvel/storage/compact/edge_merge.h"
#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/compact/search_rebuild.h"
#include "korvel/storage/flush/bloom_sidecar.h"
#include "korvel/storage/flush/edge_build.h"
#include "korvel/storage/flush/upload.h"
#include "korvel/storage/sst/label_index.h"

namespace korvel::compact {

namespace {

// Edges a merge range takes at least before a pick is cut into ranges.
constexpr uint64_t kEdgesPerMergeRange = uint64_t{1} << 22;
// Each range holds an output of its own in memory while it is written.
constexpr size_t kMaxMergeRanges = 4;
// Node rows a merge range takes at least before a pick is cut into ranges,
// and the most ranges: each holds its batches and an output row group of
// its own in memory.
constexpr uint64_t kNodesPerMergeRange = uint64_t{1} << 18;
constexpr size_t kMaxNodeMergeRanges = 2;

flush::UploadBody locator_body(NodeLocatorParts parts) {
  flush::SpooledBody body;
  body.chunks = std::move(parts.parts);
  body.spool_file = std::move(parts.spool);
  body.spool_len = parts.spool_len;
  body.len = parts.total_size;
  return flush::UploadBody{std::move(body)};
}

Result<void, StorageError> upload_bytes(const StoreHandle& store, const std::string& key, const Bytes& body) {
  return flush::upload_parts(*store.store, key, flush::PutPayload{{body}});
}

}  // namespace

Result<GroupRewrite, StorageError> rebuild_locator(Runtime& runtime, const StoreHandle& store,
                                                   const LabelDef& label, const SstDescriptor& input) {
  Bytes body = KORVEL_TRY(download_input(store, input));
  const Uuid id = sst_file::new_object_id();
  NodeLocatorParts parts = KORVEL_TRY((run_cpu(runtime, [label, body = std::move(body),
                                                         key = store.paths.resolve_descriptor_path(input.path),
                                                         name = sst_file::node_locator(id)]() mutable {
    return rebuild_node_locator(label, std::move(body), key, name);
  })));
  const uint64_t size = parts.total_size;
  const uint64_t entries = parts.entry_count;
  sidecars::NodeLocatorSidecar nloc = sidecars::node_locator_sidecar(store.paths, input.level, id, std::move(parts));
  KORVEL_TRY(flush::upload_spooled(locator_body(std::move(nloc.index)), *store.store, nloc.object_path));
  GroupRewrite out;
  out.removed_sst_ids.push_back(input.id);
  SstDescriptor d = input;
  d.node_locator = NodeLocatorDescriptor{nloc.relative_path, size, entries};
  out.new_ssts.push_back(std::move(d));
  return out;
}

Result<GroupRewrite, StorageError> rewrite_nodes(Runtime& runtime, const StoreHandle& store,
                                                 const Manifest& basis, const NodeRewriteSpec& spec) {
  const CompactionPick& pick = *spec.pick;
  const uint32_t level = pick.target_level;
  NodeMergeArgs args;
  for (const SstDescriptor* in : pick.inputs) {
    args.inputs.push_back({KORVEL_TRY(download_input(store, *in)), NodeId{in->min_key},
                           store.paths.resolve_descriptor_path(in->path)});
  }
  args.label = spec.label;
  args.index_defs = spec.defs;
  args.drop_tombstones = spec.drop_tombstones;
  args.schema = basis.schema;
  args.label_dict = basis.label_dict;
  args.scope = spec.scope;
  args.stop = spec.stop;
  args.gather_only = spec.keep_nodes;
  if (spec.rebuild_indexes) {
    args.vector_indexes = basis.vector_indexes;
    args.text_indexes = basis.text_indexes;
  }
  // A large merge is cut into key ranges merged side by side, each into an
  // output of its own: one merge and its writer (zstd level 6 over every
  // row) would leave the other cores idle. A pick that rebuilds search
  // indexes or only gathers stays whole.
  uint64_t rows = 0;
  size_t largest = 0;
  for (size_t k = 0; k < pick.inputs.size(); ++k) {
    rows = sat_add(rows, pick.inputs[k]->row_count);
    if (pick.inputs[k]->row_count > pick.inputs[largest]->row_count) largest = k;
  }
  const size_t ranges = spec.keep_nodes || spec.rebuild_indexes || args.inputs.empty()
                            ? 1
                            : std::min(parts_for(rows, kNodesPerMergeRange), kMaxNodeMergeRanges);
  const std::vector<NodeId> splits =
      ranges > 1 ? node_merge_split_keys(args.label, args.inputs[largest], ranges) : std::vector<NodeId>{};
  std::vector<Result<NodeMergeOutput, StorageError>> merged;
  // Each range's output id, taken before the merge names its locator.
  std::vector<Uuid> ids;
  for (size_t r = 0; r <= splits.size(); ++r) {
    merged.emplace_back(unexpected(StorageError::invariant("node merge range not run")));
    ids.push_back(sst_file::new_object_id());
  }
  KORVEL_TRY((run_cpu(runtime, [&]() -> Result<void, StorageError> {
    run_parts(merged.size(), [&](size_t r) {
      NodeMergeArgs range = args;
      if (r > 0) range.from = splits[r - 1];
      if (r < splits.size()) range.until = splits[r];
      range.ranges = merged.size();
      range.locator_name = sst_file::node_locator(ids[r]);
      merged[r] = merge_node_chunk(std::move(range));
    });
    return {};
  })));
  for (auto& m : merged) {
    if (!m) return unexpected(std::move(m).error());
  }

  uint64_t lsn_bound = 0;
  for (const SstDescriptor* in : pick.inputs) lsn_bound = std::max(lsn_bound, in->max_lsn);

  GroupRewrite out;
  if (spec.rebuild_indexes) {
    out = KORVEL_TRY(rebuild_search_indexes(runtime, store, basis, std::move(merged[0]->vector_indexes),
                                            std::move(merged[0]->text_indexes), level, lsn_bound));
  }
  if (spec.keep_nodes) return out;
  // Ranges in key order; one whose every winner was a dropped tombstone
  // leaves no SST (an empty one would fail every later pass over it).
  for (size_t r = 0; r < merged.size(); ++r) {
    NodeMergeOutput& m = *merged[r];
    if (!m.sst) continue;
    NodeSstOutput& sst = *m.sst;
    const Uuid& id = ids[r];
    const std::string name = sst_file::nodes(id, spec.scope);
    KORVEL_TRY(upload_bytes(store, store.paths.sst_object(level, name), sst.bytes));
    auto bloom = KORVEL_TRY(flush::write_bloom_sidecar(store.paths, level, id, sst_file::BloomOwner::Nodes,
                                                       spec.scope, sst.bloom));
    if (bloom) KORVEL_TRY(upload_bytes(store, bloom->object_path, bloom->body));
    auto unique = KORVEL_TRY(sidecars::build_unique_index(m.unique, store.paths, level, id, spec.scope));
    auto equality = KORVEL_TRY(sidecars::build_equality_index(m.equality, store.paths, level, id, spec.scope,
                                                                   m.equality_facts));
    auto labels = KORVEL_TRY(sidecars::build_label_index(m.labels, store.paths, level, id));
    const uint64_t nloc_size = m.locator.total_size;
    const uint64_t nloc_entries = m.locator.entry_count;
    sidecars::NodeLocatorSidecar nloc = sidecars::node_locator_sidecar(store.paths, level, id, std::move(m.locator));
    for (const auto& u : unique.uploads) KORVEL_TRY(upload_bytes(store, u.object_path, u.body));
    for (const auto& u : equality.uploads) KORVEL_TRY(upload_bytes(store, u.object_path, u.body));
    if (labels) KORVEL_TRY(upload_bytes(store, labels->object_path, labels->body));
    KORVEL_TRY(flush::upload_spooled(locator_body(std::move(nloc.index)), *store.store, nloc.object_path));

    SstDescriptor d;
    d.id = id;
    d.kind = SstKind::Nodes;
    d.scope = spec.scope;
    d.level = level;
    d.path = sst_descriptor_path(level, name);
    d.created_at = UtcInstant::now();
    d.size_bytes = sst.bytes.size();
    d.row_count = sst.row_count;
    d.min_key = sst.min_key.bytes;
    d.max_key = sst.max_key.bytes;
    d.min_lsn = sst.min_lsn;
    d.max_lsn = lsn_bound;
    d.schema_version_min = sst.schema_version_min;
    d.schema_version_max = sst.schema_version_max;
    d.property_stats = std::move(sst.property_stats);
    d.per_label_property_stats = std::move(m.per_label_property_stats);
    d.kind_specific.v = NodesStats{sst.tombstone_count};
    if (bloom) {
      d.bloom = bloom->descriptor;
      ++out.bloom_sidecars_written;
    }
    d.unique_property_indices = std::move(unique.descriptors);
    d.equality_property_indices = std::move(equality.descriptors);
    if (labels) d.label_index = std::move(labels->descriptor);
    d.node_locator = NodeLocatorDescriptor{nloc.relative_path, nloc_size, nloc_entries};
    out.new_ssts.push_back(std::move(d));
  }
  for (const SstDescriptor* in : pick.inputs) out.removed_sst_ids.push_back(in->id);
  return out;
}

Result<GroupRewrite, StorageError> rewrite_edges(Runtime& runtime, const StoreHandle& store,
                                                 const Schema& schema, const std::string& edge_type,
                                                 const CompactionPick& pick, bool inverse,
                                                 std::stop_token stop) {
  std::optional<EdgeTypeDef> def;
  if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) def = it->second;
  std::vector<Bytes> bodies;
  std::vector<std::string> keys;
  for (const SstDescriptor* in : pick.inputs) {
    bodies.push_back(KORVEL_TRY(download_input(store, *in)));
    keys.push_back(store.paths.resolve_descriptor_path(in->path));
  }
  const bool drop = pick.is_bottom;
  const uint32_t level = pick.target_level;
  const uint64_t cut = edge_point_cut_charge(inverse);
  const uint64_t cut_bytes = edge_output_cut_bytes(inverse);
  // A large merge is cut into key ranges merged side by side, each into
  // outputs of its own; one merge thread and its writer would leave the
  // other cores idle while the merge is the longest part of the pass.
  uint64_t edges = 0;
  for (const SstDescriptor* in : pick.inputs) edges = sat_add(edges, in->row_count);
  const size_t ranges = std::min(parts_for(edges, kEdgesPerMergeRange), kMaxMergeRanges);
  // An input that cannot be read for its keys is left to the merge, whose
  // error names the object.
  auto split = edge_merge_split_keys(bodies, ranges);
  const std::vector<NodeId> splits = split ? std::move(*split) : std::vector<NodeId>{};
  std::vector<GroupRewrite> parts(splits.size() + 1);
  std::vector<Result<uint64_t, StorageError>> merged(parts.size(), uint64_t{0});
  // Each output is uploaded as its merge finishes it, so that only one
  // output's edge-point index a range is held at a time; the manifest names
  // none of them until the install.
  auto upload_to = [&store, &edge_type, inverse, level](GroupRewrite& out) -> EdgeSstSink {
    return [&store, &edge_type, inverse, level, &out](edges::EdgeSstBuild build) -> Result<void, StorageError> {
      flush::BuiltSst built =
          KORVEL_TRY(flush::describe_edge_sst(store.paths, level, edge_type, inverse, std::move(build)));
      KORVEL_TRY(upload_bytes(store, built.body_key, built.body));
      for (flush::PendingSidecar& side : built.sidecars) {
        KORVEL_TRY(flush::upload_spooled(std::move(side.body), *store.store, side.object_path));
      }
      if (built.bloom_key && built.bloom_body) {
        KORVEL_TRY(upload_bytes(store, *built.bloom_key, *built.bloom_body));
        ++out.bloom_sidecars_written;
      }
      out.new_ssts.push_back(std::move(built.descriptor));
      return {};
    };
  };
  KORVEL_TRY((run_cpu(runtime, [&]() -> Result<void, StorageError> {
    run_parts(parts.size(), [&](size_t r) {
      EdgeKeyRange range;
      if (r > 0) range.from = splits[r - 1];
      if (r < splits.size()) range.until = splits[r];
      merged[r] = merge_edges_into(bodies, edge_type, def ? &*def : nullptr, inverse, drop, cut, cut_bytes,
                                   upload_to(parts[r]), stop, keys, range);
    });
    for (auto& m : merged) {
      if (!m) return unexpected(std::move(m).error());
    }
    return {};
  })));
  GroupRewrite out;
  for (GroupRewrite& part : parts) {
    out.bloom_sidecars_written += part.bloom_sidecars_written;
    for (SstDescriptor& d : part.new_ssts) out.new_ssts.push_back(std::move(d));
  }
  for (const SstDescriptor* in : pick.inputs) out.removed_sst_ids.push_back(in->id);
  return out;
}

}  // namespace korvel::compact
