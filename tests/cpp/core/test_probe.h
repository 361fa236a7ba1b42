// An InterruptProbe for tests: it trips on its `trip_at`-th poll (never when
// 0) or when trip() is called, stays tripped, and counts the polls made from
// the thread that built it (the "calling thread" of the code under test).
// With `owner_trips`, only that thread's polls count towards `trip_at`, as
// a probe only the calling thread can answer (pending signals) behaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "korvel/core/read_context.h"

namespace korvel::testing {

class TestProbe final : public InterruptProbe {
 public:
  explicit TestProbe(uint64_t trip_at = 0, bool owner_trips = false)
      : trip_at_(trip_at == 0 ? std::numeric_limits<uint64_t>::max() : trip_at),
        owner_trips_(owner_trips),
        owner_(std::this_thread::get_id()) {}

  bool poll() noexcept override {
    const bool owner = std::this_thread::get_id() == owner_;
    const uint64_t own = owner ? owner_polls_.fetch_add(1) + 1 : owner_polls_.load();
    const uint64_t all = polls_.fetch_add(1) + 1;
    if ((owner_trips_ ? (owner && own >= trip_at_) : all >= trip_at_)) tripped_.store(true);
    return tripped_.load();
  }
  void trip() { tripped_.store(true); }
  uint64_t polls() const { return polls_.load(); }
  uint64_t owner_polls() const { return owner_polls_.load(); }

  // A context with this probe and nothing else.
  ReadContext context() {
    ReadContext ctx;
    ctx.set_interrupt(this);
    return ctx;
  }

 private:
  const uint64_t trip_at_;
  const bool owner_trips_;
  const std::thread::id owner_;
  std::atomic<uint64_t> polls_{0};
  std::atomic<uint64_t> owner_polls_{0};
  std::atomic<bool> tripped_{false};
};

}  // namespace korvel::testing
