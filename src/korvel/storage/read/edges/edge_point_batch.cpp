// Batched edge point lookup: the memtable and the staged batch first, then
// the forward SSTs of the type newest first, each through its edge-point
// index when that index is usable and through its own sections otherwise.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/profile.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "korvel/storage/sst/paged_index/paged_pages.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

// Answers which edges of one type exist by gathering the newest known version per key in one
// shared EdgePointResults map, then turning survivors into views. Memory lookups must seed that
// map first, because the LSN found there decides which SSTs still need probing. Each probed SST
// adds its versions to the same map, through its paged index or its own rows, and a tombstone
// stays there as a version so that it hides older live ones. The two single-edge lookups are
// batches of one key, while edges_from_index separately lists one source's versions from one SST.
Result<std::optional<EdgePointVersion>, StorageError> memtable_version(
    const Snapshot& snapshot, std::string_view edge_type, const EdgePointKey& key,
    bool with_properties) {
  const MemKey mk = MemKey::edge(std::string(edge_type), key.src(), key.dst());
  const MemValue* committed = snapshot.memtable().find(mk);
  const MemValue* staged = snapshot.staged() ? snapshot.staged()->find(mk) : nullptr;
  // Unlike the other edge reads, the staged entry wins a tie here.
  const MemValue* chosen = staged && (!committed || staged->lsn >= committed->lsn) ? staged : committed;
  // None means memory knows nothing of the key, so SSTs must decide. A delete is returned as a
  // Tombstone version instead, which keeps older SST versions from winning.
  if (chosen == nullptr) return std::optional<EdgePointVersion>();
  EdgePointVersion v;
  v.lsn = chosen->lsn;
  if (!chosen->payload) {
    v.v = EdgePointVersion::Tombstone{};
  } else {
    EdgePointVersion::Live live;
    // Without this flag the payload is not parsed, so an existence check cannot fail on a
    // malformed record.
    if (with_properties) {
      auto record = EdgeWriteRecord::from_json(*chosen->payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      live.properties = std::move(record->properties);
    }
    v.v = std::move(live);
  }
  return std::optional<EdgePointVersion>(std::move(v));
}

}  // namespace

// Returns true when the index has fully answered for this SST, including for probe keys it does
// not contain, and false when the caller must read the SST itself. The path must end with
// kEdgePointSuffix, since its length is subtracted without a check here.
Result<bool, StorageError> Snapshot::edge_points_from_index(const SstDescriptor& descriptor,
                                                            std::span<const EdgePointKey> probe_keys,
                                                            bool with_properties,
                                                            EdgePointResults& results) const {
  // Swaps the suffix for the index's own: "x/7.ep.csr" becomes "x/7.epidx".
  const std::string rel =
      descriptor.path.substr(0, descriptor.path.size() - read::kEdgePointSuffix.size()) + ".epidx";
  std::vector<std::string> keys;
  keys.reserve(probe_keys.size());
  for (const EdgePointKey& k : probe_keys) keys.push_back(k.text());
  // Keyed under the SST's own path: the manifest lists it, not the index.
  cache::CachedPagedPages pages(cache_set(), cache_root().object_key(descriptor.path));
  auto found = PagedIndex::lookup(*store(), paths().resolve_descriptor_path(rel), 0,
                                  PagedIndexKind::EdgePoint, keys, std::nullopt, nullptr, pages.get());
  if (!found) {
    // A soft error costs just the shortcut, as the SST can still answer; other errors end the
    // whole lookup.
    if (read::is_soft_sidecar_error(found.error())) return false;
    return unexpected(std::move(found).error());
  }
  // A key missing from the index is taken as missing from the SST, which holds only if the index
  // has an entry for each row.
  if (found->entry_count != descriptor.row_count) return false;
  // Everything is decoded before anything is merged, so a bad entry leaves the results untouched
  // for the fallback to the SST's own sections.
  std::vector<std::pair<EdgePointKey, EdgePointVersion>> decoded;
  decoded.reserve(found->values.size());
  for (const auto& [key, value] : found->values) {
    if (key.size() != 32) return false;  // "edge-point paged-index key is not 32 bytes"
    auto v = read::decode_edge_point_value(value, with_properties);
    if (!v) return false;
    EdgePointKey k;
    std::copy(key.begin(), key.end(), k.bytes.begin());
    decoded.emplace_back(k, std::move(*v));
  }
  for (auto& [k, v] : decoded) read::merge_newer_edge_point(results, k, std::move(v));
  return true;
}

// None means the index cannot stand in for this SST; an empty list means it can and the source has
// no edges there. Tombstones are kept in the list, so the caller must still weigh them against
// versions from other places.
Result<std::optional<std::vector<std::pair<NodeId, EdgePointVersion>>>, StorageError>
Snapshot::edges_from_index(const SstDescriptor& descriptor, const NodeId& src, bool with_properties) const {
  using Edges = std::vector<std::pair<NodeId, EdgePointVersion>>;
  using None = std::optional<Edges>;
  // This test also guards the suffix subtraction below against wrapping around on a shorter path.
  if (descriptor.kind != SstKind::EdgesFwd || !descriptor.path.ends_with(read::kEdgePointSuffix)) return None();
  const std::string rel =
      descriptor.path.substr(0, descriptor.path.size() - read::kEdgePointSuffix.size()) + ".epidx";
  cache::CachedPagedPages pages(cache_set(), cache_root().object_key(descriptor.path));
  // Index keys are src followed by dst, so the 16 source bytes select that source's entries, and
  // the destination is read back from offset 16.
  const std::string_view prefix(reinterpret_cast<const char*>(src.bytes.data()), src.bytes.size());
  auto found = PagedIndex::scan_prefix(*store(), paths().resolve_descriptor_path(rel), 0,
                                       PagedIndexKind::EdgePoint, prefix, nullptr, pages.get());
  if (!found) {
    if (read::is_soft_sidecar_error(found.error())) return None();
    return unexpected(std::move(found).error());
  }
  // Only an index with an entry per edge row stands for the SST.
  if (found->entry_count != descriptor.row_count) return None();
  Edges out;
  out.reserve(found->values.size());
  for (const auto& [key, value] : found->values) {
    if (key.size() != 32) return None();
    auto v = read::decode_edge_point_value(value, with_properties);
    if (!v) return None();
    out.emplace_back(NodeId::from_bytes(reinterpret_cast<const uint8_t*>(key.data()) + 16), std::move(*v));
  }
  return std::optional(std::move(out));
}

// The answer lines up with the request: keys [B, A, B] are resolved once each as [A, B] and
// returned as [B, A, B]. None at a position means the edge is absent or deleted.
Result<std::vector<std::optional<EdgeView>>, StorageError> Snapshot::batch_edge_point_lookup_via_sst(
    std::string_view edge_type, std::span<const EdgePointKey> keys, bool with_properties) const {
  ProfileSpan span("Snapshot::batch_edge_point_lookup_via_sst");
  if (keys.empty()) return std::vector<std::optional<EdgeView>>{};
  std::vector<EdgePointKey> distinct(keys.begin(), keys.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  EdgePointResults results;
  for (const EdgePointKey& k : distinct) {
    // Each distinct key gets an entry even when memory has no version, so the indexing and the
    // final lookup below find it present.
    results.map[k] = KORVEL_TRY(memtable_version(*this, edge_type, k, with_properties));
  }

  // SST position -> the keys it may hold.
  std::map<size_t, std::vector<EdgePointKey>> work;
  for (const EdgePointKey& k : distinct) {
    const NodeId src = k.src();
    for (size_t pos : manifest_index().ssts_for_key(SstKind::EdgesFwd, edge_type, src.bytes)) {
      work[pos].push_back(k);
    }
  }
  std::vector<size_t> order;
  order.reserve(work.size());
  for (const auto& [pos, ks] : work) order.push_back(pos);
  // Descending max_lsn lets an early hit rule out later SSTs. On equal max_lsn the later manifest
  // position goes first, and since merging keeps the stored version on an LSN tie, that order also
  // settles such ties.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint64_t la = manifest().ssts[a].max_lsn, lb = manifest().ssts[b].max_lsn;
    return la != lb ? la > lb : a > b;
  });

  for (size_t pos : order) {
    const SstDescriptor& d = manifest().ssts[pos];
    std::vector<EdgePointKey>& candidates = work[pos];
    std::sort(candidates.begin(), candidates.end());
    std::vector<EdgePointKey> probe;
    for (const EdgePointKey& k : candidates) {
      const auto& v = results.map[k];
      // An SST whose max_lsn is not above the stored version cannot replace it. With a version at
      // LSN 40, an SST with max_lsn 40 is skipped and one with 50 is probed.
      if (!v || v->lsn < d.max_lsn) probe.push_back(k);
    }
    if (probe.empty()) continue;
    bool answered = false;
    if (d.kind == SstKind::EdgesFwd && d.path.ends_with(read::kEdgePointSuffix)) {
      answered = KORVEL_TRY(edge_points_from_index(d, probe, with_properties, results));
    }
    // Reached for SSTs without an index and for those whose index declined. No property flag is
    // passed, since InSst versions get their properties later, if they win.
    if (!answered) KORVEL_TRY(edge_points_from_sst(d, probe, results));
  }

  // Materialise once per distinct key; the streams of an SST at most once.
  std::unordered_map<std::string, std::shared_ptr<const EdgeStreamSet>, KeyedHash, std::equal_to<>>
      streams;
  std::map<EdgePointKey, std::optional<EdgeView>> answers;
  // This loop moves properties out of the results, so the map must not be read for them
  // afterwards. A Tombstone matches neither branch and leaves the view empty, just like an
  // unresolved key.
  for (auto& [key, version] : results.map) {
    std::optional<EdgeView> view;
    if (version) {
      if (auto* live = std::get_if<EdgePointVersion::Live>(&version->v)) {
        view = EdgeView{std::string(edge_type), key.src(), key.dst(), std::move(live->properties),
                        version->lsn};
      } else if (auto* in_sst = std::get_if<EdgePointVersion::InSst>(&version->v)) {
        PropertyMap props;
        if (with_properties) {
          auto it = streams.find(in_sst->path);
          if (it == streams.end()) {
            auto fetched =
                KORVEL_TRY(fetch_edge_streams(in_sst->path, edge_type, *in_sst->reader));
            it = streams.emplace(in_sst->path, std::move(fetched)).first;
          }
          props = KORVEL_TRY(it->second->properties_at(in_sst->row));
        }
        view = EdgeView{std::string(edge_type), key.src(), key.dst(), std::move(props),
                        version->lsn};
      }
    }
    answers.emplace(key, std::move(view));
  }
  std::vector<std::optional<EdgeView>> out;
  out.reserve(keys.size());
  // Copied rather than moved, because a repeated key needs the same answer again.
  for (const EdgePointKey& k : keys) out.push_back(answers.at(k));
  return out;
}

Result<bool, StorageError> Snapshot::edge_point_lookup(std::string_view edge_type,
                                                       const NodeId& src, const NodeId& dst) const {
  const EdgePointKey key = EdgePointKey::of(src, dst);
  // One key in gives exactly one answer out, so r[0] exists.
  auto r = KORVEL_TRY(batch_edge_point_lookup_via_sst(edge_type, std::span(&key, 1), false));
  return r[0].has_value();
}

Result<std::optional<EdgeView>, StorageError> Snapshot::edge_point_lookup_with_properties(
    std::string_view edge_type, const NodeId& src, const NodeId& dst) const {
  const EdgePointKey key = EdgePointKey::of(src, dst);
  auto r = KORVEL_TRY(batch_edge_point_lookup_via_sst(edge_type, std::span(&key, 1), true));
  return std::move(r[0]);
}

}  // namespace korvel
