// Point lookups of one node: by label and id through the snapshot's node
// memo and the node cache, and by id alone through the memtable and the
// node SSTs whose key range holds the id.
#include <algorithm>
#include <chrono>

#include <parquet/metadata.h>

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/read/snapshot_memos.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace korvel {

namespace read {

std::optional<NodeCacheKey> node_cache_key(const Snapshot& snapshot, LabelScope scope,
                                           const NodeId& id) {
  // Without a generation the key would mix in manifest versions, another
  // number space: such a snapshot keeps to its own memo.
  if (!snapshot.node_cache() || !snapshot.generation()) return std::nullopt;
  NodeCacheKey key;
  key.label = std::string(scope.label);
  key.root = snapshot.cache_root().shared();
  key.generation = *snapshot.generation();
  key.memo = snapshot.memo()->serial();
  key.id = id;
  key.any_label = scope.any;
  return key;
}

}  // namespace read

namespace {

using Best = std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>;

void keep_newer(Best& best, uint64_t lsn, std::optional<NodeRecord> record) {
  if (!best || lsn > best->first) best.emplace(lsn, std::move(record));
}

void fold_sst_version(Best& best, NodeLookupResult version) {
  if (auto* t = std::get_if<NodeTombstone>(&version)) {
    keep_newer(best, t->lsn, std::nullopt);
  } else if (auto* r = std::get_if<NodeRecord>(&version)) {
    const uint64_t lsn = r->lsn;
    keep_newer(best, lsn, std::move(*r));
  }
}

// The id's version from the SST's row groups when every candidate group is
// already decoded in the cache set; none when one is missing.
Result<std::optional<NodeLookupResult>, StorageError> from_cached_row_groups(
    const Snapshot& snap, const SstDescriptor& d, const std::string& key, const NodeId& id) {
  std::shared_ptr<parquet::FileMetaData> metadata = snap.cache_set()->get_sst_metadata(key);
  if (!metadata) return std::nullopt;
  return read::cached_group_version(snap, d, key, metadata, read::declared_label_def(snap, d.scope), id);
}

// An SST answers a point lookup from its exact-record sidecar (a few small
// ranged reads of the record index) when its row groups do not stay decoded
// in the cache, and also until the lookups it has served that way would
// have paid for decoding them: a first lookup after open then reads a page
// or two instead of the whole group. False when the SST has no complete
// sidecar, or when decoding its groups is due.
Result<bool, StorageError> from_exact_records(const Snapshot& snap, const SstDescriptor& d,
                                              const std::string& key, const NodeId& id, Best& best,
                                              const ReadContext* ctx) {
  if (d.kind != SstKind::Nodes || !d.node_locator || d.node_locator->entry_count != d.row_count) return false;
  if (const std::shared_ptr<CacheSet>& caches = snap.cache_set()) {
    const std::shared_ptr<parquet::FileMetaData> metadata = caches->get_sst_metadata(key);
    const bool too_large = metadata && !read::groups_fit_cache(*caches, *metadata);
    if (!too_large && sat_mul(caches->note_point_read(key), read::kBytesPerExactLookup) >= d.size_bytes) return false;
  }
  const NodeIdSet wanted{id};
  NodeVersionMap found;
  KORVEL_TRY(read::fold_sst_node_versions(snap, d, {&id, 1}, wanted, found, ctx));
  if (auto it = found.find(id); it != found.end()) keep_newer(best, it->second.lsn, std::move(it->second.record));
  return true;
}

std::string async_error(std::string_view what, const std::string& path, const StorageError& e) {
  return std::string(what) + ' ' + path + ": " + e.to_string();
}

Result<NodeLookupResult, StorageError> read_sst(const Snapshot& snap, const SstDescriptor& d,
                                                const std::string& key, const NodeId& id,
                                                const ReadContext* ctx) {
  const LabelDef def = read::declared_label_def(snap, d.scope);
  // `ranged_path` names the object when its rows come by ranged reads, whose
  // reader failures are reported as such.
  auto decode = [&](const NodeSstReader& reader,
                    const std::string* ranged_path) -> Result<NodeLookupResult, StorageError> {
    const std::shared_ptr<parquet::FileMetaData>& metadata = reader.metadata();
    const std::vector<uint64_t> groups = KORVEL_TRY(nodes::row_groups_for_ids(metadata, {&id, 1}));
    if (groups.empty()) return NodeLookupResult{NodeNotFound{}};
    auto failed = [&](StorageError e) -> StorageError {
      if (ranged_path == nullptr) return e;
      return StorageError::invariant(async_error("parquet stream collect async", *ranged_path, e));
    };
    const std::shared_ptr<CacheSet>& caches = snap.cache_set();
    if (!caches || !read::groups_fit_cache(*caches, *metadata)) {
      // The footer tells later lookups to take the exact-record route.
      if (caches) caches->insert_sst_metadata(key, metadata);
      auto batches = reader.read_id(metadata, groups, id);
      if (!batches) return unexpected(failed(std::move(batches).error()));
      return nodes::decode_node_row(*batches, def.properties, id, snap.label_dictionary(), d.scope);
    }
    // The SST's groups fit the decoded-row-group cache together: keep them
    // decoded (with the footer) so later lookups in the SST answer from it.
    auto decoded = reader.read_row_groups(metadata, groups);
    if (!decoded) return unexpected(failed(std::move(decoded).error()));
    caches->insert_sst_metadata(key, metadata);
    NodeLookupResult found = NodeNotFound{};
    for (DecodedRowGroup& group : *decoded) {
      auto shared = nodes::cacheable_row_group(std::move(group.batches));
      caches->insert_node_row_group(key, group.row_group, shared);
      if (std::holds_alternative<NodeNotFound>(found)) {
        found = KORVEL_TRY(nodes::decode_cached_node_row(*shared, def.properties, id, snap.label_dictionary(), d.scope));
      }
    }
    return found;
  };

  std::optional<Bytes> bytes;
  if (!read::read_ranged(snap, d)) {
    bytes = KORVEL_TRY(snap.get_object_scoped(d, ctx));
  } else if (snap.cache_set()) {
    bytes = snap.cache_set()->get_sst_bytes(key);
  }
  if (bytes) {
    NodeSstReader reader = KORVEL_TRY(
        nodes::open_and_check_schema(def, std::move(*bytes), snap.paths().resolve_descriptor_path(d.path)));
    return decode(reader, nullptr);
  }

  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  const std::string path = snap.paths().resolve_descriptor_path(d.path);
  std::shared_ptr<parquet::FileMetaData> cached =
      snap.cache_set() ? snap.cache_set()->get_sst_metadata(key) : nullptr;
  NodeSstObjectReader object(path, snap.store(), d.size_bytes, cached);
  auto metadata = object.get_metadata();
  if (!metadata) return unexpected(StorageError::invariant(async_error("parquet open async", path, metadata.error())));
  NodeSstObjectReader with_footer(path, snap.store(), d.size_bytes, *metadata);
  NodeSstReader reader = KORVEL_TRY(with_footer.open_reader(def));
  NodeLookupResult out = KORVEL_TRY(decode(reader, &path));
  if (snap.cache_set()) snap.cache_set()->insert_sst_metadata(key, *metadata);
  return out;
}

}  // namespace

// The newest version of `id` from the memtable and the node SSTs, uncached.
static Result<std::optional<NodeRecord>, StorageError> read_node_by_id(const Snapshot& snap, const NodeId& id,
                                                                const ReadContext* ctx);

Result<std::optional<NodeRecord>, StorageError> Snapshot::lookup_node_by_id(const NodeId& id,
                                                                            const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_node_by_id");
  // Expansions look far nodes up by id over and over: the any-label answer
  // goes through the snapshot's memo and the generation's node cache like
  // labelled lookups, instead of decoding the node's row each time.
  const LabelScope scope = LabelScope::any_label();
  const Memos::NodeKey memo_key = Memos::node_key(scope, id);
  {
    std::lock_guard lk(memos_->node_memo_mu);
    if (auto it = memos_->node_memo.find(memo_key); it != memos_->node_memo.end()) {
      profile_record("Snapshot::lookup_node_by_id.l1_hit", 0);
      return it->second;
    }
  }
  const std::optional<NodeCacheKey> cache_key = read::node_cache_key(*this, scope, id);
  if (cache_key) {
    if (std::optional<NodeCacheHit> hit = node_cache_->get(*cache_key)) {
      profile_record("Snapshot::lookup_node_by_id.l2_hit", 0);
      std::lock_guard lk(memos_->node_memo_mu);
      memos_->node_memo.insert_or_assign(memo_key, hit->record);
      return std::move(hit->record);
    }
  }
  std::optional<NodeRecord> found = KORVEL_TRY(read_node_by_id(*this, id, ctx));
  {
    std::lock_guard lk(memos_->node_memo_mu);
    memos_->node_memo.insert_or_assign(memo_key, found);
  }
  if (cache_key) node_cache_->insert(*cache_key, found);
  return found;
}

Result<std::optional<NodeRecord>, StorageError> read_node_by_id(const Snapshot& snap, const NodeId& id,
                                                                const ReadContext* ctx) {
  Best best;
  if (std::optional<MemValue> entry = snap.node_entry(id)) {
    read::NodeVersionMap one;
    KORVEL_TRY(read::decode_memtable_node(id, *entry, snap.label_dictionary(), one));
    read::NodeVersion& v = one.begin()->second;
    keep_newer(best, v.lsn, std::move(v.record));
  }

  SstKey key_bytes;
  std::copy(id.bytes.begin(), id.bytes.end(), key_bytes.begin());
  std::vector<size_t> candidates = snap.manifest_index().node_ssts_for_key(key_bytes);
  // Manifest order, so that between equal LSNs the earlier SST wins as it
  // does in batch lookups.
  std::sort(candidates.begin(), candidates.end());
  for (size_t pos : candidates) {
    const SstDescriptor& d = snap.manifest().ssts[pos];
    // Versions no newer than the one held cannot replace it.
    if (best && d.max_lsn <= best->first) continue;
    const std::string key = snap.cache_root().object_key(d.path);
    if (snap.cache_set()) {
      std::optional<NodeLookupResult> cached = KORVEL_TRY(from_cached_row_groups(snap, d, key, id));
      if (cached) {
        fold_sst_version(best, std::move(*cached));
        continue;
      }
    }
    const std::shared_ptr<const BloomFilter> bloom = KORVEL_TRY(read::node_bloom_filter(snap, d, 1));
    if (bloom && !bloom->may_contain(id)) continue;
    if (KORVEL_TRY(from_exact_records(snap, d, key, id, best, ctx))) continue;
    fold_sst_version(best, KORVEL_TRY(read_sst(snap, d, key, id, ctx)));
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

Result<std::optional<NodeRecord>, StorageError> Snapshot::lookup_node(std::string_view label,
                                                                      const NodeId& id,
                                                                      const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_node");
  const LabelScope scope = LabelScope::exactly(label);
  const Memos::NodeKey memo_key = Memos::node_key(scope, id);
  {
    std::lock_guard lk(memos_->node_memo_mu);
    if (auto it = memos_->node_memo.find(memo_key); it != memos_->node_memo.end()) {
      profile_record("Snapshot::lookup_node.l1_hit", 0);
      return it->second;
    }
  }
  const std::optional<NodeCacheKey> cache_key = read::node_cache_key(*this, scope, id);
  if (cache_key) {
    if (std::optional<NodeCacheHit> hit = node_cache_->get(*cache_key)) {
      profile_record("Snapshot::lookup_node.l2_hit", 0);
      std::lock_guard lk(memos_->node_memo_mu);
      memos_->node_memo.insert_or_assign(memo_key, hit->record);
      return std::move(hit->record);
    }
  }
  std::optional<NodeRecord> found = KORVEL_TRY(read_node_by_id(*this, id, ctx));
  if (found && !scope.accepts(*found)) found.reset();
  {
    std::lock_guard lk(memos_->node_memo_mu);
    memos_->node_memo.insert_or_assign(memo_key, found);
  }
  if (cache_key) node_cache_->insert(*cache_key, found);
  return found;
}

}  // namespace korvel
