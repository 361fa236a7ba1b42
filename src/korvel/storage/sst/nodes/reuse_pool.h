// ReusePool: an Arrow memory pool for one SST writer that keeps the large
// blocks its writer frees and hands them out again. The Parquet writer
// buffers each row group's column chunks in memory and frees them when the
// group is written; taken fresh each time, those tens of megabytes are
// faulted in and zeroed by the kernel again for every row group.
#pragma once

#include <arrow/memory_pool.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::nodes {

class ReusePool final : public arrow::MemoryPool {
 public:
  // Blocks of at least this many bytes are kept for reuse.
  static constexpr int64_t kLargeBytes = int64_t{1} << 20;
  // Freed large blocks kept at most; the smallest goes back first.
  static constexpr size_t kMaxSpare = 4;

  explicit ReusePool(arrow::MemoryPool* base = arrow::default_memory_pool()) : base_(base) {}
  ReusePool(const ReusePool&) = delete;
  ReusePool& operator=(const ReusePool&) = delete;
  // Every buffer taken from the pool must be freed before it goes.
  ~ReusePool() override;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  void ReleaseUnused() override;

  int64_t bytes_allocated() const override;
  int64_t total_bytes_allocated() const override;
  int64_t num_allocations() const override;
  std::string backend_name() const override { return base_->backend_name(); }

  // Blocks waiting for reuse (for tests).
  size_t spare_count() const;

 private:
  struct Block {
    uint8_t* data;
    int64_t capacity;
  };
  // Under mu_: a spare block of at least `size` bytes (the smallest that
  // fits), or a fresh one of exactly `size`.
  arrow::Status take_large(int64_t size, uint8_t** out);
  // Under mu_: keeps a freed large block, returning the smallest spare to
  // the base pool once more than kMaxSpare wait.
  void keep(Block block);

  arrow::MemoryPool* base_;
  mutable std::mutex mu_;
  std::unordered_map<uint8_t*, int64_t> live_;  // large blocks handed out: their capacity
  std::vector<Block> spare_;
  int64_t live_bytes_ = 0;  // bytes handed out, as callers asked for them
  int64_t total_bytes_ = 0;
  int64_t allocations_ = 0;
};

}  // namespace korvel::nodes
