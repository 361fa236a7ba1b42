/*
 * Verifies a shared graph object lazily, keeping one bit per digest group that has passed and one
 * flag for damage anywhere.
 */
#include "korvel/storage/sst/vector/in_place_graph.h"

namespace korvel {

// words_ is computed from layout_ and then sizes checked_, so the members must stay declared in
// that order.
InPlaceGraph::InPlaceGraph(Bytes bytes, InPlaceLayout layout, bool mapped)
    : bytes_(std::move(bytes)), layout_(std::move(layout)), mapped_(mapped),
      words_((layout_.groups() + 63) / 64),
      checked_(std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(words_))) {
  for (uint64_t i = 0; i < words_; ++i) checked_[i].store(0, std::memory_order_relaxed);
}

void InPlaceGraph::check_group(uint64_t g) const {
  // Two searches may check one group at once; both find the same answer.
  if (layout_.group_digest(g) != layout_.stored_digest(g)) {
    // The group's bit stays clear and check() returns nothing, so callers learn of the failure
    // through damaged().
    damaged_.store(true, std::memory_order_release);
    return;
  }
  checked_[g / 64].fetch_or(uint64_t{1} << (g % 64), std::memory_order_release);
}

void InPlaceGraph::check(std::span<const uint32_t> ordinals) const {
  const uint32_t shift = layout_.group_shift;
  for (uint32_t o : ordinals) {
    if (o >= layout_.count) continue;
    // With shift 4, ordinal 1200 falls in group 75, which is bit 11 of word 1.
    const uint64_t g = uint64_t{o} >> shift;
    if ((checked_[g / 64].load(std::memory_order_acquire) >> (g % 64)) & 1) [[likely]]
      continue;
    check_group(g);
  }
}

bool InPlaceGraph::check_all() const {
  for (uint64_t g = 0; g < layout_.groups() && !damaged(); ++g) {
    if (!((checked_[g / 64].load(std::memory_order_acquire) >> (g % 64)) & 1)) check_group(g);
  }
  return !damaged();
}

uint64_t InPlaceGraph::held_bytes() const {
  return sizeof(InPlaceGraph) + words_ * sizeof(uint64_t) + layout_.metric.capacity();
}

}  // namespace korvel
