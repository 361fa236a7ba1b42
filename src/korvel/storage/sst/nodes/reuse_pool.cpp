/*
 * Serves Arrow allocations from a base pool, but holds on to freed large blocks so that a later
 * large request can take one. Such a block moves between two places: live_ maps its address to its
 * real capacity while a buffer uses it, and spare_ holds it after Free until take_large picks it
 * again. Small or unusually aligned requests go to the base pool instead. One mutex covers both
 * containers and the counters, which follow requested sizes, not capacities.
 */
#include "korvel/storage/sst/nodes/reuse_pool.h"

#include <algorithm>
#include <cstring>

namespace korvel::nodes {

ReusePool::~ReusePool() {
  for (const Block& b : spare_) base_->Free(b.data, b.capacity, arrow::kDefaultBufferAlignment);
}

arrow::Status ReusePool::take_large(int64_t size, uint8_t** out) {
  auto fit = spare_.end();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    // Best fit: with spares of 8, 3 and 5 MiB, a 4 MiB request takes the 5 MiB one and leaves the
    // 8 MiB block for a bigger buffer.
    if (it->capacity >= size && (fit == spare_.end() || it->capacity < fit->capacity)) fit = it;
  }
  Block block{nullptr, size};
  if (fit != spare_.end()) {
    block = *fit;
    spare_.erase(fit);
  } else {
    ARROW_RETURN_NOT_OK(base_->Allocate(size, arrow::kDefaultBufferAlignment, &block.data));
  }
  // Records the capacity, not the request: the base pool must later be given the size it
  // allocated.
  live_.emplace(block.data, block.capacity);
  *out = block.data;
  return arrow::Status::OK();
}

void ReusePool::keep(Block block) {
  spare_.push_back(block);
  if (spare_.size() <= kMaxSpare) return;
  // The block just added takes part, so a fifth spare smaller than the other four goes straight
  // back.
  auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                   [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
  base_->Free(smallest->data, smallest->capacity, arrow::kDefaultBufferAlignment);
  spare_.erase(smallest);
}

arrow::Status ReusePool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  std::lock_guard lock(mu_);
  if (size >= kLargeBytes && alignment == arrow::kDefaultBufferAlignment) {
    ARROW_RETURN_NOT_OK(take_large(size, out));
  } else {
    ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
  }
  live_bytes_ += size;
  total_bytes_ += size;
  ++allocations_;
  return arrow::Status::OK();
}

arrow::Status ReusePool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  std::lock_guard lock(mu_);
  auto live = live_.find(*ptr);
  if (live != live_.end() && live->second >= new_size) {
    // The block already holds the new size.
  } else if (live != live_.end() || (new_size >= kLargeBytes && alignment == arrow::kDefaultBufferAlignment)) {
    uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(take_large(new_size, &moved));
    std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    if (live != live_.end()) {
      // A block outgrown is returned, not kept: the buffer that grew keeps
      // its new block.
      base_->Free(live->first, live->second, arrow::kDefaultBufferAlignment);
      live_.erase(live);
    } else {
      base_->Free(*ptr, old_size, alignment);
    }
    *ptr = moved;
  } else {
    ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
  }
  // Negative when a buffer shrinks, while the total below counts growth alone.
  live_bytes_ += new_size - old_size;
  if (new_size > old_size) total_bytes_ += new_size - old_size;
  return arrow::Status::OK();
}

void ReusePool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  std::lock_guard lock(mu_);
  live_bytes_ -= size;
  // Looked up by address, since the caller's size can be below the block's capacity after a reuse
  // or a shrink.
  if (auto live = live_.find(buffer); live != live_.end()) {
    keep(Block{live->first, live->second});
    live_.erase(live);
    return;
  }
  base_->Free(buffer, size, alignment);
}

void ReusePool::ReleaseUnused() {
  std::lock_guard lock(mu_);
  for (const Block& b : spare_) base_->Free(b.data, b.capacity, arrow::kDefaultBufferAlignment);
  spare_.clear();
  base_->ReleaseUnused();
}

int64_t ReusePool::bytes_allocated() const {
  std::lock_guard lock(mu_);
  return live_bytes_;
}

int64_t ReusePool::total_bytes_allocated() const {
  std::lock_guard lock(mu_);
  return total_bytes_;
}

int64_t ReusePool::num_allocations() const {
  std::lock_guard lock(mu_);
  return allocations_;
}

size_t ReusePool::spare_count() const {
  std::lock_guard lock(mu_);
  return spare_.size();
}

}  // namespace korvel::nodes
