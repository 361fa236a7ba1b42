// NodeCache: the process-wide cache of node lookups by (label, cache root,
// memo, generation, id), absences included, under one byte budget. Keys carry the
// snapshot's generation, so a lookup never sees a result of another
// generation; eviction takes the oldest generation first and, within it, the
// entry stored first. A hit does not make an entry younger.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/storage/cache/cache_root.h"
#include "korvel/storage/cache/config.h"

namespace korvel {

struct NodeCacheKey {
  std::string label;
  // The snapshot's CacheRoot text: store identity and namespace root, so
  // that two stores with the same namespace name never share entries.
  std::shared_ptr<const std::string> root;
  uint64_t generation = 0;
  NodeId id;
  // Set for the any-label lookups of batches with the empty label; such an
  // entry never answers a lookup of one label, the empty name included.
  bool any_label = false;
  // Set for the records of reads that keep no property (existence and
  // labels only); such an entry never answers a lookup that reads any.
  bool identity = false;
  // The serial of the memo that counts `generation`: each client's count
  // starts at the catalog version it opened, so a namespace made again at
  // the same place repeats another's numbers.
  uint64_t memo = 0;

  friend bool operator==(const NodeCacheKey& a, const NodeCacheKey& b) {
    return a.generation == b.generation && a.memo == b.memo && a.id == b.id && a.any_label == b.any_label &&
           a.identity == b.identity && a.label == b.label &&
           (a.root == b.root || (a.root && b.root && *a.root == *b.root));
  }
};

struct NodeCacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> evictions{0};
};

// A hit: the record, or none when the node is known not to exist, to be
// deleted or to lack the label.
struct NodeCacheHit {
  std::optional<NodeRecord> record;
};

class NodeCache {
 public:
  explicit NodeCache(uint64_t budget) : budget_(budget) {}
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // Built once from CacheConfig::global(); null when its budget is 0.
  static std::shared_ptr<NodeCache> process_wide();
  static std::shared_ptr<NodeCache> from_config(const CacheConfig& config);

  // A deep copy of the cached result, or none on a miss; with `keep`
  // (sorted, distinct names) the record carries only those properties.
  // Leaves the eviction order unchanged.
  std::optional<NodeCacheHit> get(const NodeCacheKey& key,
                                  const std::vector<std::string>* keep = nullptr) const;

  // Stores the result unless it alone exceeds the budget, evicting by
  // (generation, insertion order) as needed. A key already present is
  // replaced and moves to the end of its generation's order.
  void insert(NodeCacheKey key, std::optional<NodeRecord> value);

  uint64_t budget() const { return budget_; }
  uint64_t used() const;
  size_t size() const;
  const NodeCacheStats& stats() const { return *stats_; }
  const std::shared_ptr<NodeCacheStats>& shared_stats() const { return stats_; }

 private:
  // Not noexcept: the map then keeps each entry's hash, so a bucket walk
  // compares stored hashes instead of hashing every key it passes (a key
  // hashes its label, root text and id).
  struct KeyHash {
    size_t operator()(const NodeCacheKey& k) const;
  };
  struct Entry {
    std::optional<NodeRecord> value;
    uint64_t seq = 0;
    uint64_t weight = 0;
  };

  const uint64_t budget_;
  std::shared_ptr<NodeCacheStats> stats_ = std::make_shared<NodeCacheStats>();
  // Leaf lock: nothing else is taken while it is held.
  mutable std::mutex mu_;
  std::unordered_map<NodeCacheKey, Entry, KeyHash> entries_;
  // (generation, seq) -> the key held by its entry in entries_.
  std::map<std::pair<uint64_t, uint64_t>, const NodeCacheKey*> order_;
  uint64_t next_seq_ = 0;
  uint64_t used_ = 0;
};

namespace cache {

// What one record holds in memory: 32 for an absence, else 128 + 80, per
// label 96 + capacity, per property 96 + the name's capacity +
// property_value_size.
uint64_t node_record_weight(const std::optional<NodeRecord>& value);
// The bytes an entry is charged: 256 + 2 x the label's capacity + the
// record's weight.
uint64_t node_cache_weight(const NodeCacheKey& key, const std::optional<NodeRecord>& value);

// 32 plus the value's payload capacity: bytes of Str and Bytes, 4 per float
// of Vec, 1 per code of VecI8, 32 per slot plus each element of List, per
// entry of Map 96 + the name's capacity + the entry's value size.
uint64_t property_value_size(const PropertyValue& value);

}  // namespace cache
}  // namespace korvel
