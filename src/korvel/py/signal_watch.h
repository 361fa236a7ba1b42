// SignalWatch: Python's pending signals during one Client method call. The
// engine work of the call tests it through the call's ReadContext, where it
// tests its deadline. On the thread that called the method (which holds the
// GIL throughout the call) a test runs Python's signal handlers; once a
// handler raises (KeyboardInterrupt for Ctrl-C), its exception is kept and
// the watch trips, so that every thread of the call sees the stop. Other
// threads only read whether it tripped. The method's frame then raises the
// kept exception in place of whatever the stopped work returned.
#pragma once

#include <Python.h>

#include <atomic>
#include <optional>
#include <thread>

#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"

namespace korvel::lib {

class SignalWatch final : public InterruptProbe {
 public:
  // On the calling thread, with the GIL held.
  SignalWatch() : owner_(std::this_thread::get_id()) {}
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool poll() noexcept override;
  bool tripped() const noexcept { return tripped_.load(std::memory_order_acquire); }

  // The call's context: no deadline, this watch as its probe. Built on first
  // use (calling thread only) and valid until the call ends.
  const ReadContext* context();

  // The method's result. A tripped watch raises its kept exception and
  // drops `out`. A failure while a signal is pending (a system call the
  // signal cut short) gives way to the handler's exception, chained to it,
  // so that the handler never runs while the failure is being shown.
  PyObject* finish(Result<PyRef, PyRaised> out);

 private:
  const std::thread::id owner_;
  std::atomic<bool> tripped_{false};
  PyErrorState kept_;  // calling thread only
  std::optional<ReadContext> context_;
};

}  // namespace korvel::lib
