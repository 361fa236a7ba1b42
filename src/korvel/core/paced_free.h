// Freeing a large structure on a side thread without stalling the reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace korvel {

// Held by a snapshot taken for a statement or a read call while it lives:
// the process-wide count of reads in flight.
class ReadMark {
 public:
  ReadMark() noexcept = default;
  static ReadMark start() noexcept;
  ReadMark(ReadMark&& o) noexcept : on_(std::exchange(o.on_, false)) {}
  ReadMark& operator=(ReadMark&& o) noexcept {
    if (this != &o) {
      end();
      on_ = std::exchange(o.on_, false);
    }
    return *this;
  }
  ~ReadMark() { end(); }

  static uint64_t in_flight() noexcept;

 private:
  void end() noexcept;
  bool on_ = false;
};

// The step of a long release (Tree::clear_stepwise), called after each freed
// leaf: while reads are in flight it waits for them to end, and after
// kMaxWaitNs it frees kForcedLeaves leaves anyway, so a steady stream of
// reads slows the release but never stops it. glibc frees a chunk under the
// lock of the arena it came from; rows a commit allocated on the caller's
// thread share that arena with the caller's later reads, which would
// otherwise queue behind the frees and run several times slower until the
// release ends. With no reads about, or once `hurry` is set (the owner
// is closing and waits for the release), it runs at full speed.
class FreePacer {
 public:
  explicit FreePacer(const std::atomic<bool>* hurry = nullptr) noexcept : hurry_(hurry) {}

  static constexpr int64_t kMaxWaitNs = 2'000'000;
  static constexpr int64_t kPollNs = 100'000;
  static constexpr uint32_t kForcedLeaves = 32;

  void operator()() noexcept {
    if (forced_ > 0) {
      --forced_;
      return;
    }
    if (ReadMark::in_flight() != 0 && !hurried()) wait();
  }
  // Leaf runs freed while reads were in flight, after waiting kMaxWaitNs.
  uint64_t forced_runs() const noexcept { return forced_runs_; }

 private:
  bool hurried() const noexcept { return hurry_ && hurry_->load(std::memory_order_relaxed); }
  void wait() noexcept;
  const std::atomic<bool>* hurry_;
  uint32_t forced_ = 0;
  uint64_t forced_runs_ = 0;
};

}  // namespace korvel
