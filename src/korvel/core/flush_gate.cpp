#include "korvel/core/flush_gate.h"

#include "korvel/core/read_context.h"

namespace korvel::flush {

void FlushPermit::release() noexcept {
  if (gate_ != nullptr) {
    gate_->permits_.release();
    gate_ = nullptr;
  }
}

FlushGate& FlushGate::global() {
  // Leaked on purpose: a build task still running at process exit may give
  // its permit back after static destructors ran.
  static FlushGate* const gate = new FlushGate();
  return *gate;
}

FlushPermit FlushGate::acquire() {
  permits_.acquire();
  return FlushPermit(this);
}

std::optional<FlushPermit> FlushGate::acquire(const ReadContext* ctx) {
  if (ctx == nullptr) return acquire();
  while (!permits_.try_acquire_for(ReadContext::kPollSlice)) {
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) return std::nullopt;
  }
  return FlushPermit(this);
}

std::optional<FlushPermit> FlushGate::try_acquire() {
  if (!permits_.try_acquire()) return std::nullopt;
  return FlushPermit(this);
}

}  // namespace korvel::flush
