// ReadFdCache: open read-only descriptors of write-once objects of the local
// store, so that ranged reads of an SST or sidecar skip open, fstat and
// close. One per process (a forked child starts empty and never takes the
// parent's lock; the parent's descriptors stay open in it, unused, at most
// kMaxOpen), shared by every local store instance, bounded in count and
// evicted least recently used first.
//
// Entries belong to one store instance (its `owner` number): an instance
// never sees descriptors opened by another, so a store opened again after
// its files changed on disk starts afresh. A descriptor is closed when the
// last holder lets go of it, never under a reader.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/storage/objstore/posix_fs.h"

namespace korvel {

class ReadFdCache {
 public:
  static constexpr size_t kMaxOpen = 128;

  struct Open {
    posix_fs::Fd fd;
    uint64_t size = 0;
  };
  using Handle = std::shared_ptr<const Open>;

  // This process's cache.
  static ReadFdCache& get();
  // A fresh owner number for a store instance.
  static uint64_t new_owner();

  Handle find(uint64_t owner, std::string_view key);
  // Counts drops: a descriptor opened before a drop of its key may name
  // the file the drop was for.
  uint64_t drops() const;
  // Keeps `open` unless a drop happened since `drops_before` was read.
  void insert(uint64_t owner, std::string_view key, Handle open, uint64_t drops_before);
  // Forgets `key` (written or deleted through the store) for every owner.
  void drop(std::string_view key);
  // Forgets every entry of `owner` (its store is going away).
  void drop_owner(uint64_t owner);
  size_t size() const;

 private:
  struct Entry {
    uint64_t owner;
    std::string key;
    Handle open;
  };
  struct Ref {
    uint64_t owner;
    std::string_view key;  // points into the entry's own key
    friend bool operator==(const Ref&, const Ref&) = default;
  };
  struct RefHash {
    size_t operator()(const Ref& r) const {
      return std::hash<std::string_view>{}(r.key) ^ (r.owner * 0x9E3779B97F4A7C15ull);
    }
  };
  using List = std::list<Entry>;

  void erase(List::iterator it);

  mutable std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<Ref, List::iterator, RefHash> index_;
  uint64_t drops_ = 0;
};

}  // namespace korvel
