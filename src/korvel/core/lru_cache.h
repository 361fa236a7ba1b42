// LruCache: the byte-weighted least-recently-used cache that every cache of
// the engine is built on. A hash map and an intrusive recency list sit under
// one mutex. Each entry carries the weight its owner computed; usage() is
// exactly the sum of the weights of the resident entries and never exceeds
// the capacity. Values are shared: a reader keeps using a value after its
// entry was evicted, and evicted values are released after the lock is
// dropped, so no value's destructor runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/keyed_hash.h"

namespace korvel {

struct LruStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;     // admitted inserts, replacements included
  uint64_t evictions = 0;   // entries pushed out to make room
  uint64_t rejections = 0;  // inserts heavier than the capacity

  friend bool operator==(const LruStats&, const LruStats&) = default;
};

template <class K, class V, class Hash = KeyedHash, class Eq = std::equal_to<K>>
class LruCache {
 public:
  explicit LruCache(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  uint64_t capacity() const { return capacity_; }

  uint64_t usage() const {
    std::lock_guard lk(mu_);
    return usage_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }
  LruStats stats() const {
    std::lock_guard lk(mu_);
    return stats_;
  }

  // The value under key, made the most recent entry; null on a miss.
  std::shared_ptr<V> get(const K& key) { return find_and_touch(key); }

  // The same, probed with a key of another type that the hash and the
  // equality (both transparent) accept, so a caller need not build a K.
  template <class Q>
    requires(!std::is_same_v<Q, K>) && requires {
      typename Hash::is_transparent;
      typename Eq::is_transparent;
    }
  std::shared_ptr<V> get(const Q& key) {
    return find_and_touch(key);
  }

  // Presence without touching recency or counters.
  bool contains(const K& key) const {
    std::lock_guard lk(mu_);
    return map_.contains(key);
  }

  // Stores value under key as the most recent entry, replacing any entry
  // there, then evicts least recent entries until usage fits the capacity.
  // An entry heavier than the capacity (or a null value) is not admitted;
  // the entry it would have replaced is removed all the same, since its
  // owner meant to supersede it. Returns whether the entry was admitted.
  bool insert(K key, std::shared_ptr<V> value, uint64_t weight) {
    std::vector<std::shared_ptr<V>> released;
    std::lock_guard lk(mu_);  // declared after `released`: unlocks first
    if (auto it = map_.find(key); it != map_.end()) remove(it, released);
    if (weight > capacity_ || value == nullptr) {
      if (value != nullptr) ++stats_.rejections;
      return false;
    }
    while (usage_ > capacity_ - weight) {
      ++stats_.evictions;
      remove(map_.find(tail_->first), released);
    }
    Slot* s = &*map_.emplace(std::move(key), Entry{std::move(value), weight}).first;
    usage_ += weight;
    link_front(s);
    ++stats_.inserts;
    return true;
  }

  bool erase(const K& key) {
    std::vector<std::shared_ptr<V>> released;
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    remove(it, released);
    return true;
  }

  // Removes every entry for which pred(key, value) holds, visiting entries
  // from least to most recent. pred runs under the cache's lock and must not
  // call back into the cache. Returns the number removed.
  template <class Pred>
  size_t erase_if(Pred pred) {
    std::vector<std::shared_ptr<V>> released;
    std::lock_guard lk(mu_);
    size_t removed = 0;
    for (Slot* s = tail_; s != nullptr;) {
      Slot* newer = s->second.newer;
      if (pred(static_cast<const K&>(s->first), static_cast<const V&>(*s->second.value))) {
        remove(map_.find(s->first), released);
        ++removed;
      }
      s = newer;
    }
    return removed;
  }

  void clear() {
    Map dropped;
    std::lock_guard lk(mu_);
    dropped.swap(map_);
    head_ = tail_ = nullptr;
    usage_ = 0;
  }

 private:
  template <class Q>
  std::shared_ptr<V> find_and_touch(const Q& key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      ++stats_.misses;
      return nullptr;
    }
    ++stats_.hits;
    Slot* s = &*it;
    unlink(s);
    link_front(s);
    return s->second.value;
  }

  struct Entry;
  using Map = std::unordered_map<K, Entry, Hash, Eq>;
  using Slot = typename Map::value_type;
  struct Entry {
    std::shared_ptr<V> value;
    uint64_t weight = 0;
    Slot* older = nullptr;
    Slot* newer = nullptr;
  };

  void link_front(Slot* s) {
    s->second.older = head_;
    s->second.newer = nullptr;
    if (head_ != nullptr) head_->second.newer = s;
    head_ = s;
    if (tail_ == nullptr) tail_ = s;
  }

  void unlink(Slot* s) {
    Entry& e = s->second;
    if (e.older != nullptr) e.older->second.newer = e.newer; else tail_ = e.newer;
    if (e.newer != nullptr) e.newer->second.older = e.older; else head_ = e.older;
    e.older = e.newer = nullptr;
  }

  void remove(typename Map::iterator it, std::vector<std::shared_ptr<V>>& released) {
    Slot* s = &*it;
    unlink(s);
    usage_ -= s->second.weight;
    std::shared_ptr<V> value = std::move(s->second.value);
    map_.erase(it);
    // The entry is gone either way; only on bad_alloc is the value freed
    // under the lock.
    released.push_back(std::move(value));
  }

  const uint64_t capacity_;
  mutable std::mutex mu_;
  Map map_;
  Slot* head_ = nullptr;  // most recent
  Slot* tail_ = nullptr;  // least recent
  uint64_t usage_ = 0;
  LruStats stats_;
};

}  // namespace korvel
