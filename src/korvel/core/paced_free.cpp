/*
 * Keeps one relaxed count of running reads, which a releasing thread polls between sleeps until it
 * reaches zero, hurry is set or time runs out.
 */
#include "korvel/core/paced_free.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel {

namespace {

// Process-wide: so are the allocator's arenas.
std::atomic<uint64_t> reads_in_flight{0};

}  // namespace

ReadMark ReadMark::start() noexcept {
  reads_in_flight.fetch_add(1, std::memory_order_relaxed);
  ReadMark mark;
  mark.on_ = true;
  return mark;
}

void ReadMark::end() noexcept {
  // Clearing the flag as it is read keeps a moved-from mark from subtracting twice.
  if (std::exchange(on_, false)) reads_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t ReadMark::in_flight() noexcept { return reads_in_flight.load(std::memory_order_relaxed); }

void FreePacer::wait() noexcept {
  const auto start = std::chrono::steady_clock::now();
  while (ReadMark::in_flight() != 0 && !hurried()) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::nanoseconds(kMaxWaitNs)) {
      // The next 32 calls each spend one and return at once; the 33rd checks the count again.
      forced_ = kForcedLeaves;
      ++forced_runs_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(kPollNs));
  }
}

}  // namespace korvel
