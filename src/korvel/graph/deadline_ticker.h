// DeadlineTicker: how the graph algorithms watch the query's limits without
// putting the clock on their hot paths. They count inner steps and consult
// the ReadContext once more than 4095 steps have accumulated; an algorithm
// that finds the limit passed drops its working state and returns nothing.
#pragma once

#include <cstdint>

#include "korvel/core/read_context.h"

namespace korvel::algo {

class DeadlineTicker {
 public:
  static constexpr uint32_t kCadence = 4096;

  explicit DeadlineTicker(const ReadContext* ctx) noexcept : ctx_(ctx) {}

  // Counts one step; true when this step's check found the limit passed.
  bool step() noexcept {
    if (++steps_ < kCadence) return false;
    steps_ = 0;
    return expired();
  }

  // An unconditional check (per iteration, per source).
  bool expired() const noexcept { return ReadContext::check(ctx_) != ReadContext::Status::Ok; }

 private:
  const ReadContext* ctx_;
  uint32_t steps_ = 0;
};

}  // namespace korvel::algo
