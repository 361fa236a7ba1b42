#include <algorithm>
#include <vector>

#include "korvel/storage/cache/cache_set.h"

namespace korvel {

void CacheSet::retire_removed_ssts(const CacheRoot& root, std::span<const std::string> object_paths,
                                   const std::shared_ptr<CacheSet>& set) {
  if (set != nullptr) set->retire(root.text(), object_paths);
}

void CacheSet::retire(std::string_view root, std::span<const std::string> object_paths) {
  // Only a tracking set can find its entries again; a client's own set is
  // left to its LRU eviction.
  if (tracking_ == KeyTracking::Untracked) return;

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

  bk.tracked_keys.for_each([&](const TrackedKey& k) {
    if (k.path.starts_with(prefix) && !current.contains(k.path)) stale.push_back(k);
  });
  for (const TrackedKey& k : stale) {
    erase_entry(k);
    bk.tracked_keys.erase(k);
  }
}

}  // namespace korvel
