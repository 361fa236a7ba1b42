// Batched node lookup: many ids at once, sharing the point lookup's caches,
// the memtable asked once per id and every node SST read once for all ids
// whose key range it holds.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/profile.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memos.h"
#include "korvel/storage/sst/bloom.h"

namespace korvel {

namespace {

bool key_range_holds(const SstDescriptor& d, std::span<const NodeId> sorted) {
  // The first id not below min_key decides.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), d.min_key, [](const NodeId& id, const SstKey& k) {
    return std::lexicographical_compare(id.bytes.begin(), id.bytes.end(), k.begin(), k.end());
  });
  if (it == sorted.end()) return false;
  return !std::lexicographical_compare(d.max_key.begin(), d.max_key.end(), it->bytes.begin(), it->bytes.end());
}

// A whole record cut down to the kept properties.
std::optional<NodeRecord> cut(std::optional<NodeRecord> record, const std::vector<std::string>* keep) {
  if (keep && record) {
    std::erase_if(record->properties, [&](const auto& entry) {
      return !std::binary_search(keep->begin(), keep->end(), entry.first);
    });
  }
  return record;
}

// A copy of a cached record holding only the kept properties.
std::optional<NodeRecord> cut_copy(const std::optional<NodeRecord>& record, const std::vector<std::string>* keep) {
  if (!keep || !record) return record;
  return record->projected(*keep);
}

// Whether some node SST would be read for a large share of its rows, where
// projected reads pay off even against the caches that whole reads fill.
bool large_share(const std::vector<SstDescriptor>& ssts, size_t wanted) {
  for (const SstDescriptor& d : ssts) {
    if (d.kind == SstKind::Nodes &&
        static_cast<unsigned __int128>(wanted) * read::kProjectedGroupShare >= d.row_count)
      return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::optional<NodeRecord>>, StorageError> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const NodeId> ids, const ReadContext* ctx) const {
  return batch_lookup_nodes_keeping(label, ids, nullptr, ctx);
}

Result<std::vector<std::optional<NodeRecord>>, StorageError> Snapshot::batch_lookup_nodes_projected(
    std::string_view label, std::span<const NodeId> ids, std::span<const std::string> properties,
    const ReadContext* ctx) const {
  std::vector<std::string> keep(properties.begin(), properties.end());
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  return batch_lookup_nodes_keeping(label, ids, &keep, ctx);
}

// Projected records (with `keep`) never enter the memo or the node cache,
// which full lookups read; absences do, as they hold for any projection.
Result<std::vector<std::optional<NodeRecord>>, StorageError> Snapshot::batch_lookup_nodes_keeping(
    std::string_view label, std::span<const NodeId> ids, const std::vector<std::string>* keep,
    const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::batch_lookup_nodes");
  std::vector<std::optional<NodeRecord>> results(ids.size());
  if (ids.empty()) return results;
  const LabelScope scope = label.empty() ? LabelScope::any_label() : LabelScope::exactly(label);

  // Each id's last position; earlier ones of the same id chain through
  // `earlier`, so distinct ids (the usual batch) cost no list each.
  std::unordered_map<NodeId, size_t, KeyedHash> positions;
  positions.reserve(ids.size());
  std::vector<size_t> earlier(ids.size(), SIZE_MAX);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto [it, fresh] = positions.try_emplace(ids[i], i);
    if (!fresh) {
      earlier[i] = it->second;
      it->second = i;
    }
  }
  NodeIdSet pending;
  for (const auto& [id, _] : positions) pending.insert(id);

  auto answer = [&](const NodeId& id, std::optional<NodeRecord> value) {
    const size_t last = positions.find(id)->second;
    for (size_t i = earlier[last]; i != SIZE_MAX; i = earlier[i]) results[i] = value;
    results[last] = std::move(value);
  };

  {
    std::lock_guard lk(memos_->node_memo_mu);
    for (const auto& [id, _] : positions) {
      auto it = memos_->node_memo.find(Memos::node_key(scope, id));
      if (it == memos_->node_memo.end()) continue;
      profile_record("Snapshot::batch_lookup_nodes.l1_hit", 0);
      if (keep) {
        answer(id, cut_copy(it->second, keep));
      } else {
        answer(id, it->second);
      }
      pending.erase(id);
    }
  }
  // Ids the memtable holds are decoded from it: the node cache, which would
  // keep a copy of what the memtable already holds, is neither asked nor
  // filled for them, and a projected read decodes only what it keeps. The
  // SSTs are still read for them below, the newest version winning.
  NodeVersionMap found;
  NodeIdSet in_memtable;
  {
    const std::vector<NodeId> asked(pending.begin(), pending.end());
    std::vector<std::optional<MemValue>> entries = node_entries(asked);
    for (size_t i = 0; i < asked.size(); ++i) {
      if (!entries[i]) continue;
      const NodeId& id = asked[i];
      std::optional<NodeRecord> record =
          KORVEL_TRY(read::memtable_record(id, *entries[i], label_dictionary(), keep));
      found.insert_or_assign(id, NodeVersion{entries[i]->lsn, record.has_value(), std::move(record)});
      in_memtable.insert(id);
    }
  }

  // A read that keeps no property (existence and labels only) is served by
  // a whole record or by the identity entry an earlier such read left.
  const bool identity = keep && keep->empty();
  if (node_cache_ && generation_) {
    std::vector<std::pair<NodeId, std::optional<NodeRecord>>> promoted;
    // A projected hit is copied cut (a search's hits often need no property
    // at all) and, not being the whole record, stays out of the memo.
    std::vector<NodeId> served;
    for (const NodeId& id : pending) {
      if (in_memtable.contains(id)) continue;
      std::optional<NodeCacheKey> key = read::node_cache_key(*this, scope, id);
      std::optional<NodeCacheHit> hit = node_cache_->get(*key, keep);
      if (!hit && identity) {
        key->identity = true;
        if (std::optional<NodeCacheHit> kept = node_cache_->get(*key)) {
          answer(id, std::move(kept->record));
          served.push_back(id);
        }
        continue;
      }
      if (!hit) continue;
      profile_record("Snapshot::batch_lookup_nodes.l2_hit", 0);
      if (keep) {
        answer(id, std::move(hit->record));
        served.push_back(id);
        continue;
      }
      answer(id, hit->record);
      promoted.emplace_back(id, std::move(hit->record));
    }
    for (const NodeId& id : served) pending.erase(id);
    if (!promoted.empty()) {
      std::lock_guard lk(memos_->node_memo_mu);
      for (auto& [id, value] : promoted) {
        memos_->node_memo.insert_or_assign(Memos::node_key(scope, id), std::move(value));
        pending.erase(id);
      }
    }
  }
  if (pending.empty()) return results;

  // With a node cache, small projected batches read whole records and fill
  // the caches, so that repeated lookups of the same nodes are served there.
  // Identity reads never do: a whole record costs many times what they need
  // (far nodes of a wide expansion), and their own entries serve repeats.
  const std::vector<std::string>* read_keep =
      keep && (identity || !node_cache_ || !generation_ || large_share(manifest().ssts, pending.size())) ? keep
                                                                                                         : nullptr;

  std::vector<NodeId> sorted(pending.begin(), pending.end());
  std::sort(sorted.begin(), sorted.end());
  const std::vector<SstDescriptor>& ssts = manifest().ssts;

  // An SST whose versions all precede an id's memtable or staged version
  // cannot hold the newest one: it is not read for that id.
  std::vector<std::optional<uint64_t>> memtable_lsn(sorted.size());
  bool any_held = false;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!in_memtable.contains(sorted[i])) continue;
    memtable_lsn[i] = found.find(sorted[i])->second.lsn;
    any_held = true;
  }
  // Ids an SST's bloom filter rules out have no row there: an SST of other
  // labels spanning the whole key range is then read for its false
  // positives alone, not for every id of the batch. Batches wanting a large
  // share of an SST's rows skip the probes, which would mostly pass. A
  // filter that cannot be read only loses its pruning; the SST still answers.
  std::vector<NodeId> asked;
  NodeIdSet asked_set;
  std::vector<NodeId> maybe;
  NodeIdSet maybe_set;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    const SstDescriptor& d = ssts[pos];
    if (d.kind != SstKind::Nodes) continue;
    std::span<const NodeId> wanted = sorted;
    const NodeIdSet* wanted_set = &pending;
    if (any_held) {
      asked.clear();
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (!memtable_lsn[i] || *memtable_lsn[i] <= d.max_lsn) asked.push_back(sorted[i]);
      }
      if (asked.size() != sorted.size()) {
        asked_set.clear();
        asked_set.insert(asked.begin(), asked.end());
        wanted = asked;
        wanted_set = &asked_set;
      }
    }
    if (wanted.empty() || !key_range_holds(d, wanted)) continue;
    std::shared_ptr<const BloomFilter> bloom;
    if (static_cast<unsigned __int128>(wanted.size()) * read::kProjectedGroupShare < d.row_count) {
      auto filter = read::node_bloom_filter(*this, d, wanted.size());
      if (filter) bloom = std::move(*filter);
    }
    if (bloom) {
      maybe.clear();
      for (const NodeId& id : wanted) {
        if (bloom->may_contain(id)) maybe.push_back(id);
      }
      if (maybe.empty()) continue;
    }
    // Whole records are read as point lookups read them, from decoded row
    // groups once those pay off.
    auto fold = [&](std::span<const NodeId> ids, const NodeIdSet& set) -> Result<void, StorageError> {
      if (read_keep) return read::fold_sst_node_versions(*this, d, ids, set, found, ctx, read_keep);
      return read::fold_sst_node_points(*this, d, ids, set, found, ctx);
    };
    if (!bloom || maybe.size() == wanted.size()) {
      KORVEL_TRY(fold(wanted, *wanted_set));
      continue;
    }
    maybe_set.clear();
    maybe_set.insert(maybe.begin(), maybe.end());
    KORVEL_TRY(fold(maybe, maybe_set));
  }

  std::lock_guard lk(memos_->node_memo_mu);
  for (const NodeId& id : pending) {
    std::optional<NodeRecord> value;
    if (auto it = found.find(id); it != found.end() && it->second.live && it->second.record &&
                                  scope.accepts(*it->second.record)) {
      value = std::move(it->second.record);
    }
    if (in_memtable.contains(id)) {
      // Kept from the memtable: a whole record goes to the memo alone, a
      // projected one nowhere.
      if (keep) {
        answer(id, cut(std::move(value), keep));
        continue;
      }
      answer(id, value);
      memos_->node_memo.insert_or_assign(Memos::node_key(scope, id), std::move(value));
      continue;
    }
    if (read_keep && value) {
      if (identity) {
        if (std::optional<NodeCacheKey> key = read::node_cache_key(*this, scope, id)) {
          key->identity = true;
          node_cache_->insert(std::move(*key), value);
        }
      }
      answer(id, std::move(value));
      continue;
    }
    if (keep) {
      answer(id, cut_copy(value, keep));
    } else {
      answer(id, value);
    }
    if (std::optional<NodeCacheKey> key = read::node_cache_key(*this, scope, id)) {
      node_cache_->insert(std::move(*key), value);
    }
    memos_->node_memo.insert_or_assign(Memos::node_key(scope, id), std::move(value));
  }
  return results;
}

}  // namespace korvel
