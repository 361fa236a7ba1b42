// Node ids to their rows in a column scan.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel/core/huge_pages.h"
#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"

namespace korvel::walker {

// Node ids to their rows in a column scan, by open addressing with the ids
// held in the slots: a probe touches one cache line.
class RowIndex {
 public:
  RowIndex() = default;
  explicit RowIndex(const std::vector<NodeId>& ids) {
    slots_.assign(std::bit_ceil(std::max<size_t>(2 * ids.size(), 16)), Slot{});
    mask_ = slots_.size() - 1;
    for (size_t r = 0; r < ids.size(); ++r) {
      size_t at = slot_of(ids[r]);
      while (slots_[at].row != 0) at = (at + 1) & mask_;
      slots_[at] = Slot{ids[r], static_cast<uint32_t>(r + 1)};
    }
  }
  static constexpr size_t kNone = SIZE_MAX;
  size_t slot_of(const NodeId& id) const { return KeyedHash{}(id) & mask_; }
  void prefetch(size_t slot) const { __builtin_prefetch(&slots_[slot]); }
  // The row of `id`, whose probe starts at `slot`, or kNone.
  size_t find_at(const NodeId& id, size_t slot) const {
    for (size_t at = slot; slots_[at].row != 0; at = (at + 1) & mask_)
      if (slots_[at].id == id) return slots_[at].row - 1;
    return kNone;
  }

 private:
  struct Slot {
    NodeId id;
    uint32_t row = 0;  // row + 1; 0 is free
  };
  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  size_t mask_ = 0;
};

}  // namespace korvel::walker
