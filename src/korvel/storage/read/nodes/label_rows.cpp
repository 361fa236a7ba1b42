/*
 * Estimates from descriptors how many rows a label has, and from that decides which node SSTs to
 * read through their label index. For such an SST the ids come from one ranged read of the index
 * and are then folded into versions, either straight from the SST or through a cache of whole
 * records. The last step corrects the merged versions against the partially read SSTs, because a
 * row without the label is not among the ids the index lists. Id lists stay ascending throughout,
 * since the lookups and merge walks depend on it.
 */
#include "korvel/storage/read/nodes/label_rows.h"

#include <algorithm>

#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/label_index.h"

namespace korvel::read {
namespace {

// Both ends are inclusive: an id equal to min_key or max_key counts as held. The comparison is
// bytewise.
bool key_range_holds(const SstDescriptor& d, const NodeId& id) {
  return !std::lexicographical_compare(id.bytes.begin(), id.bytes.end(), d.min_key.begin(), d.min_key.end()) &&
         !std::lexicographical_compare(d.max_key.begin(), d.max_key.end(), id.bytes.begin(), id.bytes.end());
}

// Copies instead of moving because the held rows are shared with the cache. A null `keep` clones
// the whole record, and a version without a record stays without one but keeps its LSN, so it can
// still win over older versions.
SstLabelRows projected_copy(const SstLabelRows& held, const std::vector<std::string>* keep) {
  SstLabelRows out;
  out.ids = held.ids;
  out.run.reserve(held.run.size());
  for (const RunVersion& v : held.run) {
    std::optional<NodeRecord> record;
    if (v.version.record) record = keep ? v.version.record->projected(*keep) : v.version.record->clone();
    out.run.push_back(RunVersion{v.id, NodeVersion{v.version.lsn, std::move(record)}});
  }
  return out;
}

}  // namespace

// For label A, an SST scoped to B adds 0, one scoped to A with 500 rows adds 500, and an unscoped
// one of 1000 rows whose index counts 30 for A adds 30: the bound is 530. An unscoped SST without
// consistent counts adds all its rows, so doubt only raises the bound.
uint64_t label_row_bound(const Snapshot& snap, std::string_view label) {
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  const size_t dictionary_size = snap.manifest().label_dict.names().size();
  uint64_t bound = 0;
  for (const SstDescriptor& d : snap.manifest().ssts) {
    if (d.kind != SstKind::Nodes) continue;
    uint64_t rows = d.row_count;
    if (d.scope.empty() && d.label_index && !d.label_index->per_label_counts.empty() &&
        label_counts_consistent(*d.label_index, d.row_count, dictionary_size)) {
      // Consistent counts that do not list the label, or a label missing from the dictionary,
      // leave this SST at 0.
      rows = 0;
      for (const auto& [id, n] : d.label_index->per_label_counts) {
        if (label_id && id == *label_id) rows = std::min(n, d.row_count);
      }
    } else if (!d.scope.empty() && d.scope != label) {
      rows = 0;
    }
    bound = sat_add(bound, rows);
  }
  return bound;
}

// The division rounds down: with a share of 16, an SST of 1000 rows is read partially up to a
// bound of 62, and one of 15 rows only when the bound is 0.
bool read_partially(const SstDescriptor& d, uint64_t bound) {
  return d.scope.empty() && d.label_index && !d.label_index->per_label_counts.empty() &&
         bound <= d.row_count / kLabelRowShare;
}

// With a bound of 50, an SST of 3200 rows is read partially (50 <= 200) and one of 100 rows whole
// (50 > 6). The whole reads are then 100 of 3300 rows, within 3300 / 16 = 206, so the scan is
// sparse.
bool label_rows_sparse(const Snapshot& snap, std::string_view label) {
  const uint64_t bound = label_row_bound(snap, label);
  bool any = false;
  uint64_t rows = 0;
  uint64_t whole = 0;
  for (const SstDescriptor& d : snap.manifest().ssts) {
    if (d.kind != SstKind::Nodes || d.row_count == 0) continue;
    rows = sat_add(rows, d.row_count);
    if (read_partially(d, bound)) {
      any = true;
    } else {
      whole = sat_add(whole, d.row_count);
    }
  }
  return any && whole <= rows / kLabelRowShare;
}

// An empty optional means the index gave no answer, while an engaged empty list means the SST has
// no row of the label. Callers must keep the two apart, as the first calls for a whole read and
// the second for none.
Result<std::optional<std::vector<NodeId>>, StorageError> label_postings(const Snapshot& snap, const SstDescriptor& d,
                                                                       std::string_view label,
                                                                       const ReadContext* ctx) {
  using Out = std::optional<std::vector<NodeId>>;
  if (!d.scope.empty() || !d.label_index || d.label_index->per_label_counts.empty()) return Out{};
  if (!label_counts_consistent(*d.label_index, d.row_count, snap.manifest().label_dict.names().size())) return Out{};
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  if (!label_id) return Out{};
  uint64_t count = 0;
  for (const auto& [id, n] : d.label_index->per_label_counts) {
    if (id == *label_id) count = n;
  }
  // The counts alone settle this case, so the store is not touched.
  if (count == 0) return Out(std::in_place);
  const auto range = sidecars::label_section_range(*d.label_index, *label_id);
  if (!range) return Out{};
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(StorageError(StorageError::Timeout{}));
  const std::string path = snap.paths().resolve_descriptor_path(d.label_index->path);
  auto section = snap.store()->get_range(path, ByteRange{range->first, range->second});
  if (!section) {
    StorageError e(std::move(section).error());
    // A soft sidecar error costs only the shortcut, as the rows can still be read from the SST
    // itself. Other store errors go to the caller.
    if (is_soft_sidecar_error(e)) return Out{};
    return unexpected(std::move(e));
  }
  auto ids = sidecars::decode_label_section(section->span(), *label_id, count);
  if (!ids) return Out{};
  // Ascending, distinct ids are what sst_version_run and the binary search in apply_newer_versions
  // need.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return Out(std::move(*ids));
}

// Folds the SST into a map, then walks `ids` to put the result in id order. Ids the SST does not
// hold are left out, so the run can be shorter than `ids`. The ids must be distinct, because each
// record is moved out of the map.
Result<NodeVersionRun, StorageError> sst_version_run(const Snapshot& snap, const SstDescriptor& d,
                                                     std::span<const NodeId> ids,
                                                     const std::vector<std::string>* keep, const ReadContext* ctx) {
  korvel::NodeVersionMap found;
  const NodeIdSet wanted(ids.begin(), ids.end());
  KORVEL_TRY(fold_sst_node_versions(snap, d, ids, wanted, found, ctx, keep));
  NodeVersionRun run;
  run.reserve(found.size());
  for (const NodeId& id : ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    korvel::NodeVersion& v = it->second;
    // A deletion becomes a version with an LSN and no record.
    run.push_back(RunVersion{id, NodeVersion{v.lsn, v.live ? std::move(v.record) : std::nullopt}});
  }
  return run;
}

Result<std::optional<SstLabelRows>, StorageError> sst_label_rows(const Snapshot& snap, const SstDescriptor& d,
                                                                 std::string_view label,
                                                                 const std::vector<std::string>* keep,
                                                                 const ReadContext* ctx) {
  const std::shared_ptr<CacheSet>& caches = snap.cache_set();
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  std::string key;
  // `key` stays empty when there is no cache, no budget or no dictionary id for the label, and the
  // code below takes an empty key to mean that nothing is cached.
  if (caches && label_id && caches->budgets().sst_metadata != 0) {
    key = snap.cache_root().object_key(d.path);
    if (auto held = caches->get_label_rows<SstLabelRows>(key, *label_id)) return projected_copy(*held, keep);
  }
  std::optional<std::vector<NodeId>> ids = KORVEL_TRY(label_postings(snap, d, label, ctx));
  if (!ids) return std::nullopt;
  // Rows that will not be cached are decoded with `keep` at once, sparing the properties nobody
  // asked for.
  if (key.empty() || ids->size() > kCachedLabelRows) {
    NodeVersionRun run = KORVEL_TRY(sst_version_run(snap, d, *ids, keep, ctx));
    return SstLabelRows{std::move(*ids), std::move(run)};
  }
  // Whole records, so that a scan reading other properties finds them too.
  NodeVersionRun run = KORVEL_TRY(sst_version_run(snap, d, *ids, nullptr, ctx));
  // The weight charged to the cache covers the ids, the run entries and their records, and
  // saturates instead of wrapping.
  uint64_t weight = sat_mul(ids->size(), sizeof(NodeId));
  for (const RunVersion& v : run) {
    weight = sat_add(weight, sat_add(sizeof(RunVersion), cache::node_record_weight(v.version.record)));
  }
  auto held = std::make_shared<const SstLabelRows>(SstLabelRows{std::move(*ids), std::move(run)});
  caches->insert_label_rows(std::move(key), *label_id, held, weight);
  return projected_copy(*held, keep);
}

// Works in place, one partial SST at a time. `versions` must ascend by id, so that `doubtful` does
// too. A version replaced by a deletion or by a record without the label is passed over for the
// remaining SSTs.
Result<void, StorageError> apply_newer_versions(const Snapshot& snap, std::span<const PartialSst> partial,
                                                std::string_view label, NodeVersionRun& versions,
                                                const std::vector<std::string>* keep, const ReadContext* ctx) {
  const std::vector<SstDescriptor>& ssts = snap.manifest().ssts;
  for (const PartialSst& p : partial) {
    const SstDescriptor& d = ssts[p.position];
    // Only an SST written after a version and spanning its id can hold a
    // newer one.
    std::vector<NodeId> doubtful;
    // Maps each doubtful id back to its index in `versions`.
    std::vector<size_t> at;
    for (size_t i = 0; i < versions.size(); ++i) {
      const RunVersion& v = versions[i];
      if (!v.version.record || !v.version.record->labels.contains(label)) continue;
      // For a version at LSN 40, an SST whose max_lsn is 40 is skipped and one whose max_lsn is 41
      // is looked up.
      if (d.max_lsn <= v.version.lsn || !key_range_holds(d, v.id)) continue;
      if (std::binary_search(p.read.begin(), p.read.end(), v.id)) continue;
      doubtful.push_back(v.id);
      at.push_back(i);
    }
    if (doubtful.empty()) continue;
    NodeVersionRun held = KORVEL_TRY(sst_version_run(snap, d, doubtful, keep, ctx));
    // Both lists ascend, so `k` only moves forward, past ids the SST did not hold.
    size_t k = 0;
    for (RunVersion& h : held) {
      while (k < doubtful.size() && doubtful[k] < h.id) ++k;
      if (k == doubtful.size()) break;
      NodeVersion& mine = versions[at[k]].version;
      // The range check shows only that a newer version is possible, so the LSNs are compared
      // here. On a tie the version already held stays.
      if (h.version.lsn > mine.lsn) mine = std::move(h.version);
    }
  }
  return {};
}

}  // namespace korvel::read
