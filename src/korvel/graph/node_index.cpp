#include "korvel/graph/node_index.h"

#include "korvel/core/keyed_hash.h"

namespace korvel::algo {
namespace {

constexpr size_t kMinSlots = 16;

uint64_t hash_of(const NodeId& id) { return KeyedHash{}(id); }

}  // namespace

size_t NodeIndex::probe(const NodeId& id, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == kFree || same_id(slot.id, id)) return i;
  }
}

std::optional<Position> NodeIndex::find(const NodeId& id) const {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(id, hash_of(id))];
  if (slot.position == kFree) return std::nullopt;
  return slot.position;
}

std::optional<Position> NodeIndex::find_or_insert(const NodeId& id, Position next) {
  // At most half full, so every probe sequence ends at a free slot soon.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[probe(id, hash_of(id))];
  if (slot.position != kFree) return slot.position;
  slot = Slot{id, next};
  ++size_;
  return std::nullopt;
}

void NodeIndex::prefetch(const NodeId& id) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[static_cast<size_t>(hash_of(id)) & (slots_.size() - 1)]);
}

void NodeIndex::reserve(size_t count) {
  while ((count + 1) * 2 > slots_.size()) grow();
}

void NodeIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kMinSlots : old.size() * 2, Slot{NodeId{}, kFree});
  for (const Slot& slot : old) {
    if (slot.position != kFree) slots_[probe(slot.id, hash_of(slot.id))] = slot;
  }
}

}  // namespace korvel::algo
