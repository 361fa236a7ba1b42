// ReadContext: the limits a read runs under, passed down the read paths
// explicitly (a query may move between threads, so no thread-local state).
// It holds an optional deadline on the steady clock, a cancel flag and, for
// queries, an optional row cap that the executors test on operator outputs.
// A null `const ReadContext*` means no limit. A context may also carry an
// interrupt probe: a source of interruption from outside the engine (the
// binding's pending signals), consulted wherever the deadline is; Python's
// calls pass a context with no limit but that probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace korvel {

// Asked by ReadContext::check, from whichever thread checks, at the cadence
// of the deadline tests; true once the work must stop. An implementation
// keeps the answer true once given, so that every thread sees the stop.
class InterruptProbe {
 public:
  virtual bool poll() noexcept = 0;

 protected:
  ~InterruptProbe() = default;
};

class ReadContext {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Status { Ok, DeadlinePassed, Cancelled };

  ReadContext() = default;
  explicit ReadContext(Clock::time_point deadline) : deadline_(deadline), has_deadline_(true) {}
  static ReadContext with_timeout(Clock::duration timeout) {
    return ReadContext(Clock::now() + timeout);
  }

  ReadContext(ReadContext&&) noexcept = default;
  ReadContext& operator=(ReadContext&&) noexcept = default;
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  std::optional<Clock::time_point> deadline() const {
    return has_deadline_ ? std::optional(deadline_) : std::nullopt;
  }

  // Safe from any thread; waits that take stop_token() wake at once.
  void cancel() noexcept { cancel_.request_stop(); }
  bool cancelled() const noexcept { return cancel_.stop_requested(); }
  // For waits that must end when the read is cancelled (the writer mutex).
  std::stop_token stop_token() const noexcept { return cancel_.get_token(); }

  // The most rows any one operator of a query may produce; none by default.
  std::optional<uint64_t> row_cap() const { return row_cap_; }
  void set_row_cap(std::optional<uint64_t> cap) { row_cap_ = cap; }

  // Consulted by check() after the cancel flag; an interrupted read reports
  // Cancelled. `probe` must outlive this context.
  void set_interrupt(InterruptProbe* probe) { probe_ = probe; }

  // How long a thread that waits for other threads' work sleeps between two
  // tests of its context: a probe that only the waiting thread can answer is
  // then asked this often.
  static constexpr std::chrono::milliseconds kPollSlice{50};

  // A nested scope: its checks also report what `parent` reports, so that
  // cancelling the outer context ends the inner work too. `parent` must
  // outlive this context.
  void set_parent(const ReadContext* parent) { parent_ = parent; }

  // One atomic load, plus the probe when one is set and a clock read when a
  // deadline is. Cancellation is reported before an expired deadline.
  Status check() const noexcept {
    if (cancel_.stop_requested()) return Status::Cancelled;
    if (probe_ != nullptr && probe_->poll()) return Status::Cancelled;
    if (has_deadline_ && Clock::now() >= deadline_) return Status::DeadlinePassed;
    return parent_ == nullptr ? Status::Ok : parent_->check();
  }

  static Status check(const ReadContext* ctx) noexcept {
    return ctx == nullptr ? Status::Ok : ctx->check();
  }

 private:
  Clock::time_point deadline_{};
  bool has_deadline_ = false;
  std::stop_source cancel_;
  std::optional<uint64_t> row_cap_;
  const ReadContext* parent_ = nullptr;
  InterruptProbe* probe_ = nullptr;
};

}  // namespace korvel
