/*
 * Keeps shared open descriptors in a recency list with a hash index over it, both guarded by one
 * mutex. After a miss in find, a caller reads drops(), opens the file and passes that count to
 * insert, which refuses the descriptor if a drop came between. Removals go through erase, which
 * keeps list and index in step.
 */
#include "korvel/storage/objstore/read_fd_cache.h"

#include <atomic>
#include <vector>

#include "korvel/storage/objstore/per_process.h"

namespace korvel {

ReadFdCache& ReadFdCache::get() { return per_process<ReadFdCache>(); }

uint64_t ReadFdCache::new_owner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ReadFdCache::Handle ReadFdCache::find(uint64_t owner, std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = index_.find(Ref{owner, key});
  if (it == index_.end()) return nullptr;
  // Splicing moves the node without copying it, so the stored iterator and the key view in the
  // index stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->open;
}

uint64_t ReadFdCache::drops() const {
  std::lock_guard<std::mutex> g(mu_);
  return drops_;
}

void ReadFdCache::insert(uint64_t owner, std::string_view key, Handle open, uint64_t drops_before) {
  // Released outside the lock: the last reference closes a descriptor.
  Handle evicted;
  std::lock_guard<std::mutex> g(mu_);
  if (drops_ != drops_before) return;
  if (index_.contains(Ref{owner, key})) return;  // another thread was first
  if (lru_.size() >= kMaxOpen) {
    evicted = std::move(lru_.back().open);
    erase(std::prev(lru_.end()));
  }
  lru_.push_front(Entry{owner, std::string(key), std::move(open)});
  // The index must view the entry's own key, since the caller's text may not outlive this call.
  index_.emplace(Ref{owner, lru_.front().key}, lru_.begin());
}

void ReadFdCache::drop(std::string_view key) {
  std::vector<Handle> gone;
  std::lock_guard<std::mutex> g(mu_);
  ++drops_;
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->key == key) {
      gone.push_back(std::move(it->open));
      erase(it);
    }
    it = next;
  }
}

void ReadFdCache::drop_owner(uint64_t owner) {
  std::vector<Handle> gone;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->owner == owner) {
      gone.push_back(std::move(it->open));
      erase(it);
    }
    it = next;
  }
}

size_t ReadFdCache::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return lru_.size();
}

void ReadFdCache::erase(List::iterator it) {
  // The index entry goes first, because its key view points into the list node.
  index_.erase(Ref{it->owner, it->key});
  lru_.erase(it);
}

}  // namespace korvel
