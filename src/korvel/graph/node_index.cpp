/*
 * Keeps node ids in a flat table whose slot count is a power of two, so a mask replaces the
 * modulo. Lookups and single inserts share one probe loop, which relies on growth keeping free
 * slots in the table; the bulk load reserves first and then claims slots from several threads.
 */
#include "korvel/graph/node_index.h"

#include <atomic>
#include <cassert>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/parallel_parts.h"

namespace korvel::algo {
namespace {

// Has to be a power of two: grow only doubles it, and the masks depend on that.
constexpr size_t kMinSlots = 16;

}  // namespace

uint64_t NodeIndex::hash_of(const NodeId& id) { return KeyedHash{}(id); }

// Needs a table with at least one free slot, or the loop would not end. With 16 slots, hash 31
// starts at slot 15 and goes on at slot 0.
size_t NodeIndex::probe(const NodeId& id, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.position == kFree || same_id(slot.id, id)) return i;
  }
}

std::optional<Position> NodeIndex::find(const NodeId& id) const { return find(id, hash_of(id)); }

std::optional<Position> NodeIndex::find(const NodeId& id, uint64_t hash) const {
  // Also covers a table that has no slots yet, which probe cannot handle.
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(id, hash)];
  if (slot.position == kFree) return std::nullopt;
  return slot.position;
}

std::optional<Position> NodeIndex::find_or_insert(const NodeId& id, Position next) {
  // At most half full, so every probe sequence ends at a free slot soon.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  Slot& slot = slots_[probe(id, hash_of(id))];
  if (slot.position != kFree) return slot.position;
  // `next` must not be kFree, or the slot would still read as empty.
  slot = Slot{id, next};
  ++size_;
  return std::nullopt;
}

void NodeIndex::prefetch(const NodeId& id) const { prefetch_hash(hash_of(id)); }

void NodeIndex::prefetch_hash(uint64_t hash) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
}

// From an empty table, 100 ids need more than 201 slots, so it doubles from 16 up to 256. Even a
// count of 0 leaves 16 slots.
void NodeIndex::reserve(size_t count) {
  while ((count + 1) * 2 > slots_.size()) grow();
}

void NodeIndex::assign_distinct(std::span<const NodeId> ids, size_t parts) {
  assert(size_ == 0);
  reserve(ids.size());
  parts = std::max<size_t>(1, std::min(parts, ids.size()));
  const size_t mask = slots_.size() - 1;
  // The ids are distinct, so an insert never compares ids: it claims the
  // first free slot of its probe sequence by the slot's position word, and
  // only the claiming thread writes the id.
  run_parts(parts, [&](size_t part) {
    const size_t first = ids.size() * part / parts;
    const size_t end = ids.size() * (part + 1) / parts;
    for (size_t k = first; k < end; ++k) {
      for (size_t i = static_cast<size_t>(hash_of(ids[k])) & mask;; i = (i + 1) & mask) {
        // Set anew for each slot, since a failed exchange overwrites it with the position found
        // there.
        Position expected = kFree;
        if (std::atomic_ref<Position>(slots_[i].position)
                .compare_exchange_strong(expected, static_cast<Position>(k), std::memory_order_relaxed)) {
          slots_[i].id = ids[k];
          break;
        }
      }
    }
  });
  size_ = ids.size();
}

void NodeIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kMinSlots : old.size() * 2, Slot{NodeId{}, kFree});
  for (const Slot& slot : old) {
    // The wider mask changes where probes start, so each entry is placed afresh.
    if (slot.position != kFree) slots_[probe(slot.id, hash_of(slot.id))] = slot;
  }
}

}  // namespace korvel::algo
