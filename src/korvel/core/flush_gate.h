// The process-wide flush gate: one permit, so that one SST build runs at a
// time in the process whatever the number of clients. The permit is an RAII
// object that the flush moves into its build task; the task gives it back
// when it ends, on every path.
#pragma once

#include <optional>
#include <semaphore>

namespace korvel {
class ReadContext;
}

namespace korvel::flush {

class FlushGate;

class FlushPermit {
 public:
  FlushPermit(FlushPermit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  FlushPermit& operator=(FlushPermit&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = other.gate_;
      other.gate_ = nullptr;
    }
    return *this;
  }
  FlushPermit(const FlushPermit&) = delete;
  FlushPermit& operator=(const FlushPermit&) = delete;
  ~FlushPermit() { release(); }

  bool held() const { return gate_ != nullptr; }
  // Gives the permit back now; later calls do nothing.
  void release() noexcept;

 private:
  friend class FlushGate;
  explicit FlushPermit(FlushGate* gate) : gate_(gate) {}
  FlushGate* gate_;
};

class FlushGate {
 public:
  // The gate of the process, created on first use and never closed.
  static FlushGate& global();

  FlushGate() = default;
  FlushGate(const FlushGate&) = delete;
  FlushGate& operator=(const FlushGate&) = delete;

  // Waits until the permit is free.
  FlushPermit acquire();
  // Waits until the permit is free, testing `ctx` every
  // ReadContext::kPollSlice; nothing when it stopped first.
  std::optional<FlushPermit> acquire(const ReadContext* ctx);
  std::optional<FlushPermit> try_acquire();

 private:
  friend class FlushPermit;
  std::binary_semaphore permits_{1};
};

}  // namespace korvel::flush
