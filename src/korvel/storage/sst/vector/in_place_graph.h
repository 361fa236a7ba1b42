// An in-place vector-graph object held for searches: its bytes (a map of the
// store's file or fetched memory), their layout, and which digest groups a
// search has checked. Searches share one instance; a group is checked once,
// when a search first reaches one of its points, and a failed check marks
// the whole object damaged so that every search declines from then on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/storage/sst/vector/in_place_format.h"

namespace korvel {

class InPlaceGraph {
 public:
  // `layout` must have been read from `bytes`.
  InPlaceGraph(Bytes bytes, InPlaceLayout layout, bool mapped);

  const InPlaceLayout& layout() const { return layout_; }
  bool mapped() const { return mapped_; }
  const Bytes& bytes() const { return bytes_; }

  // Checks the groups of the ordinals (those below the count) not checked
  // before. A failure marks the object damaged.
  void check(std::span<const uint32_t> ordinals) const;
  // Checks every group; false when the object is damaged.
  bool check_all() const;
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }

  NodeId node_id(uint32_t o) const { return NodeId::from_bytes(layout_.ids + uint64_t{16} * o); }
  // The stored vector of an f32 object's point o (a prefix of its searched row).
  std::span<const float> stored_row(uint32_t o) const {
    return {reinterpret_cast<const float*>(layout_.rows) + uint64_t{layout_.row_dim} * o, layout_.dim};
  }

  // What this holds in the process besides the object's own bytes.
  uint64_t held_bytes() const;

 private:
  void check_group(uint64_t g) const;

  Bytes bytes_;
  InPlaceLayout layout_;
  bool mapped_ = false;
  uint64_t words_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
  mutable std::atomic<bool> damaged_{false};
};

}  // namespace korvel
