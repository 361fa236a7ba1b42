#include "korvel/ann/visited.h"

#include <algorithm>
#include <bit>

#include "korvel/core/huge_pages.h"
#include "korvel/core/keyed_hash.h"

namespace korvel {

namespace {

// No ordinal equals it: ordinals are below the point count, itself below 2^32.
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
constexpr size_t kMinSlots = 16;
constexpr size_t kFastGrowthSlots = 4096;

// Slots for `capacity` ordinals at a load of at most one half.
size_t slots_for(size_t capacity) {
  return std::bit_ceil(std::max(kMinSlots, capacity * 2));
}

size_t slot_of(uint32_t p, uint64_t key, size_t mask) {
  // A keyed multiplicative mix; the top bits are the best mixed.
  const uint64_t h = (static_cast<uint64_t>(p) ^ key) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & mask;
}

}  // namespace

VisitedSet VisitedSet::dense(size_t n) { return dense_at_generation(n, 0); }

VisitedSet VisitedSet::dense_at_generation(size_t n, uint32_t generation) {
  VisitedSet s;
  s.dense_ = true;
  s.marks_ = huge_page_vector<uint32_t>(n, 0);
  s.generation_ = generation;
  return s;
}

VisitedSet VisitedSet::sparse(size_t capacity) {
  VisitedSet s;
  s.dense_ = false;
  s.marks_.assign(slots_for(capacity), kEmpty);
  s.sparse_key_ = keyed_hash_seed();
  return s;
}

void VisitedSet::reset(size_t n) {
  if (!dense_) {
    std::fill(marks_.begin(), marks_.end(), kEmpty);
    sparse_count_ = 0;
    return;
  }
  if (marks_.size() < n) marks_.resize(n, 0);
  if (++generation_ == 0) {
    std::fill(marks_.begin(), marks_.end(), 0);
    generation_ = 1;
  }
}

bool VisitedSet::insert_sparse(uint32_t p) {
  const size_t mask = marks_.size() - 1;
  for (size_t i = slot_of(p, sparse_key_, mask);; i = (i + 1) & mask) {
    if (marks_[i] == p) return false;
    if (marks_[i] == kEmpty) {
      marks_[i] = p;
      if (++sparse_count_ * 2 > marks_.size()) grow_sparse();
      return true;
    }
  }
}

size_t VisitedSet::insert_new_sparse(std::span<const uint32_t> ids, size_t n, uint32_t* out) {
  size_t count = 0;
  for (const uint32_t p : ids) {
    if (p >= n) continue;
    const size_t mask = marks_.size() - 1;
    uint32_t* slots = marks_.data();
    for (size_t i = slot_of(p, sparse_key_, mask);; i = (i + 1) & mask) {
      const uint32_t held = slots[i];
      if (held == p) break;
      if (held == kEmpty) {
        slots[i] = p;
        out[count++] = p;
        if (++sparse_count_ * 2 > marks_.size()) grow_sparse();
        break;
      }
    }
  }
  return count;
}

void VisitedSet::grow_sparse() {
  std::vector<uint32_t> old = std::move(marks_);
  // A search that outgrows its first reservation mostly reaches thousands of
  // points: small tables grow eightfold, so few rehashes run on the way.
  marks_.assign(old.size() * (old.size() < kFastGrowthSlots ? 8 : 2), kEmpty);
  const size_t mask = marks_.size() - 1;
  for (uint32_t p : old) {
    if (p == kEmpty) continue;
    size_t i = slot_of(p, sparse_key_, mask);
    while (marks_[i] != kEmpty) i = (i + 1) & mask;
    marks_[i] = p;
  }
}

}  // namespace korvel
