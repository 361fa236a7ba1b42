// The per-SST step of batched node lookups: the stored versions of a set of
// node ids in one node SST, by the cheapest route its sidecars allow (exact
// records, located row ordinals, or row groups pruned by node_id
// statistics). Sidecar damage falls back to the next route; only failures of
// the Parquet reads end the lookup.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/predicates.h"

namespace parquet {
class FileMetaData;
}

namespace korvel {
class BloomFilter;
class CacheSet;
class Snapshot;
struct NodeRowGroupBatches;
}  // namespace korvel

namespace korvel::read {

// Folds every stored version of a wanted id in the SST into `found`
// (keep-newer). `sorted` holds the wanted ids in ascending byte order,
// `wanted` the same ids as a set. With `keep` (sorted, distinct property
// names) the records carry only those properties and the reads decode only
// them.
Result<void, StorageError> fold_sst_node_versions(const Snapshot& snapshot, const SstDescriptor& sst,
                                                  std::span<const NodeId> sorted,
                                                  const NodeIdSet& wanted, korvel::NodeVersionMap& found,
                                                  const ReadContext* ctx = nullptr,
                                                  const std::vector<std::string>* keep = nullptr);

// fold_sst_node_versions for whole records, as point lookups read them:
// ids whose row groups the cache holds decoded are answered there, and once
// the exact-record lookups an SST served would have paid for decoding its
// row groups, the groups the ids need are decoded and kept. Point and
// batched lookups count toward the same tally, so a batch costs what that
// many point lookups would.
Result<void, StorageError> fold_sst_node_points(const Snapshot& snapshot, const SstDescriptor& sst,
                                                std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                                korvel::NodeVersionMap& found, const ReadContext* ctx = nullptr);

// The id's version in the SST when every row group that may hold it is
// decoded in the snapshot's cache set (`key`: the SST's cache key); none
// when one is missing.
Result<std::optional<NodeLookupResult>, StorageError> cached_group_version(
    const Snapshot& snapshot, const SstDescriptor& sst, const std::string& key,
    const std::shared_ptr<parquet::FileMetaData>& metadata, const LabelDef& def, const NodeId& id);

// Object bytes one exact-record lookup stands for when weighing it against
// decoding the SST's row groups whole: such a lookup costs about as much
// more than a cached one as decoding this many bytes of the SST does.
inline constexpr uint64_t kBytesPerExactLookup = 16384;

// Whole decoded row groups pay off only when all of the SST's groups stay
// cached together; otherwise each lookup would decode (and evict) a group,
// and reading the pages that hold the row is far cheaper.
bool groups_fit_cache(const CacheSet& caches, const parquet::FileMetaData& metadata);

// What the projected scans of one snapshot scan hold in the row-group
// cache: a scan larger than the budget keeps the groups that fit and leaves
// the rest uncached, rather than evicting its own first groups (and so
// finding nothing the next time).
struct ScanCacheShare {
  uint64_t held = 0;
};

// Appends the version of every row of a node SST that a projected scan
// reads to `run`, in file order, as reading the planned scan with
// `decode_set` (sorted, distinct) would. The decoded, projected row groups
// are kept in the row-group cache, their overflow properties as typed
// columns where the values allow (else the overflow text cut to the names),
// so a later scan with the same names neither reads the file nor parses
// JSON; the object is fetched only when a group is missing. Batched lookups
// keep their own form of projected groups. `plan_predicates` may drop row
// groups by their statistics. Needs the snapshot's cache set.
Result<void, StorageError> fold_sst_projected_scan(const Snapshot& snapshot, const SstDescriptor& sst,
                                                   const LabelDef& def,
                                                   std::span<const PropertyPredicate> plan_predicates,
                                                   const std::vector<std::string>& decode_set,
                                                   read::NodeVersionRun& run, ScanCacheShare& share,
                                                   const ReadContext* ctx = nullptr);

// The row groups fold_sst_projected_scan reads, as the cache holds them
// (fetched and kept when missing), in file order; the rows left to decode.
Result<std::vector<std::shared_ptr<const NodeRowGroupBatches>>, StorageError> projected_scan_groups(
    const Snapshot& snapshot, const SstDescriptor& sst, const LabelDef& def,
    std::span<const PropertyPredicate> plan_predicates, const std::vector<std::string>& decode_set,
    ScanCacheShare& share, const ReadContext* ctx = nullptr);

// A projected batch wanting at least 1/kProjectedGroupShare of an SST's
// rows reads the projected columns of its row groups instead of point
// lookups.
inline constexpr uint64_t kProjectedGroupShare = 16;

// Missed row groups holding more rows than this (and more than
// kSparseRowsPerId per wanted id) are read sparsely instead of whole.
inline constexpr uint64_t kSparseRowThreshold = 8192;
inline constexpr uint64_t kSparseRowsPerId = 8;

// Whether batched lookups of this SST read its exact-record index: a few
// pages per id, found or not.
bool answers_from_exact_records(const SstDescriptor& d);

// The bloom filter worth probing before `probes` id lookups in the node SST
// `d`; none when it is not (the SST then answers every id). A cached filter
// always is. An uncached one of an SST that answers from its exact-record
// index is read whole only once the lookups it could have spared add up to
// its size, so a first lookup after open costs what its answer does.
Result<std::shared_ptr<const BloomFilter>, StorageError> node_bloom_filter(const Snapshot& snapshot,
                                                                           const SstDescriptor& d,
                                                                           uint64_t probes);

// Whether reads of this SST fetch byte ranges rather than the whole object.
bool read_ranged(const Snapshot& snap, const SstDescriptor& d);

}  // namespace korvel::read
