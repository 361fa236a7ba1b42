#include <algorithm>
#include <unordered_set>
#include <vector>

#include "korvel/storage/cache/cache_set.h"

namespace korvel {

namespace {

// The longest recorded namespace prefix that path starts with, if any.
const std::string* recorded_prefix(const CacheBookkeeping& bk, std::string_view path) {
  for (size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    if (auto it = bk.live_keys.find(path.substr(0, end)); it != bk.live_keys.end()) return &it->first;
  }
  return nullptr;
}

}  // namespace

void CacheSet::retire_removed_ssts(const CacheRoot& root, std::span<const std::string> object_paths,
                                   const std::shared_ptr<CacheSet>& set) {
  if (set != nullptr) set->retire(root.text(), object_paths);
}

void CacheSet::retire(std::string_view root, std::span<const std::string> object_paths) {
  // Built before the lock: readers of every namespace wait on it.
  PathSet live;
  for (const std::string& rel : object_paths) {
    std::string path;
    path.reserve(root.size() + 1 + rel.size());
    path.append(root).append("/").append(rel);
    live.insert(std::move(path));
  }
  std::string prefix(root);
  if (!prefix.ends_with('/')) prefix += '/';

  // A client's own set records no keys: its caches are walked instead, so
  // that a replaced object (a mapped index of a deleted file among them)
  // goes now rather than when the LRU reaches it.
  if (tracking_ == KeyTracking::Untracked) {
    erase_unlisted(prefix, live);
    return;
  }

  std::vector<TrackedKey> stale;
  std::lock_guard lk(bookkeeping_mu_);
  CacheBookkeeping& bk = bookkeeping_;
  auto& queue = bk.empty_prefixes;
  auto unqueue = [&] { queue.erase(std::remove(queue.begin(), queue.end(), prefix), queue.end()); };
  if (live.empty()) {
    auto it = bk.live_keys.find(prefix);
    if (it == bk.live_keys.end() || !it->second.empty()) {
      unqueue();
      queue.push_back(prefix);
    }
  } else {
    unqueue();
  }
  const PathSet& current = bk.live_keys.insert_or_assign(prefix, std::move(live)).first->second;

  // Empty live sets refuse every key of their namespace; keep only the
  // newest few thousand so that namespaces opened empty cannot grow the
  // record without bound.
  while (queue.size() > kMaxEmptyPrefixes) {
    std::string oldest = std::move(queue.front());
    queue.pop_front();
    if (auto it = bk.live_keys.find(oldest); it != bk.live_keys.end() && it->second.empty()) {
      bk.live_keys.erase(it);
    }
  }

  // A key whose entry its cache has evicted has nothing left to retire:
  // dropping it keeps the record as small as what the caches hold, not as
  // large as everything they ever admitted.
  std::vector<TrackedKey> evicted;
  bk.tracked_keys.for_each([&](const TrackedKey& k) {
    if (k.path.starts_with(prefix) && !current.contains(k.path)) {
      stale.push_back(k);
    } else if (!holds(k)) {
      evicted.push_back(k);
    }
  });
  for (const TrackedKey& k : stale) {
    erase_entry(k);
    bk.tracked_keys.erase(k);
  }
  for (const TrackedKey& k : evicted) bk.tracked_keys.erase(k);

  // Namespaces of closed clients and dropped stores stay recorded after
  // their entries are gone. Past the bound, forget those with nothing
  // cached: their keys are admitted freely again (object names are never
  // reused), and a namespace still open is recorded anew at its next flush
  // or compaction.
  if (bk.live_keys.size() <= kMaxEmptyPrefixes + kMaxIdlePrefixes) return;
  std::unordered_set<const std::string*> in_use;
  bk.tracked_keys.for_each([&](const TrackedKey& k) {
    if (const std::string* p = recorded_prefix(bk, k.path)) in_use.insert(p);
  });
  std::erase_if(bk.live_keys, [&](const auto& entry) {
    return !entry.second.empty() && entry.first != prefix && !in_use.contains(&entry.first);
  });
}

void CacheSet::erase_unlisted(std::string_view prefix, const PathSet& live) {
  auto unlisted = [&](std::string_view path) { return path.starts_with(prefix) && !live.contains(path); };
  sst_bytes_.erase_if([&](const std::string& k, const auto&) { return unlisted(k); });
  decoded_node_rg_.erase_if([&](const RowGroupKey& k, const auto&) { return unlisted(k.first); });
  property_sidecar_.erase_if([&](const std::string& k, const auto&) { return unlisted(k); });
  sst_metadata_.erase_if([&](const MetadataKey& k, const auto&) { return unlisted(k.path); });
  for (ErasedCache* c : {&edge_stream_, &edge_reader_, &bloom_filter_, &search_index_}) {
    c->erase_if([&](const std::string& k, const auto&) { return unlisted(k); });
  }
}

bool CacheSet::holds(const TrackedKey& key) const {
  if (key.kind == CacheKind::SstMetadata) return contains_metadata_piece(key.path, key.piece);
  return contains(key.kind, key.path, key.row_group);
}

}  // namespace korvel
