// NodeIndex: the projection's map from node id to position, an open-addressing
// table with linear probing. Each slot holds the whole id beside its position,
// so a lookup touches one place in memory: a million-edge load makes a
// lookup per edge end, and a chained hash map (or a table of positions into
// the node list) spent most of the load waiting on memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::algo {

using Position = uint32_t;

// Id equality in two word compares: NodeId's own == calls memcmp out of
// line, and a graph load compares ids several times per edge.
inline bool same_id(const NodeId& a, const NodeId& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.bytes.data(), 16);
  std::memcpy(y, b.bytes.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

class NodeIndex {
 public:
  size_t size() const { return size_; }

  std::optional<Position> find(const NodeId& id) const;
  // The same with the id's hash already worked out (hash_of below), for a
  // caller that prefetches first.
  std::optional<Position> find(const NodeId& id, uint64_t hash) const;
  static uint64_t hash_of(const NodeId& id);

  // The position of `id` when present; otherwise records `next` for it and
  // returns none.
  std::optional<Position> find_or_insert(const NodeId& id, Position next);

  // Room for `count` ids without growing.
  void reserve(size_t count);

  // Into an empty index: ids[i] at position i, the ids distinct, inserted
  // on up to `parts` threads. Lookups answer as after find_or_insert of
  // each id in turn (slots may be laid out in another order).
  void assign_distinct(std::span<const NodeId> ids, size_t parts);

  // Starts loading the slot where a lookup of `id` begins, so that a caller
  // about to look up many ids can overlap their memory reads.
  void prefetch(const NodeId& id) const;
  void prefetch_hash(uint64_t hash) const;

 private:
  struct Slot {
    NodeId id;
    Position position;  // kFree: an empty slot
  };
  static constexpr Position kFree = ~Position{0};

  // The slot holding `id`, or the free slot that ends its probe sequence.
  size_t probe(const NodeId& id, uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace korvel::algo
