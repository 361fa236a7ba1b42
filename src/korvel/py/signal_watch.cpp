#include "korvel/py/signal_watch.h"

#include <utility>

namespace korvel::lib {

bool SignalWatch::poll() noexcept {
  if (tripped()) return true;
  // Only the calling thread holds the GIL; Python runs handlers on the main
  // thread alone and PyErr_CheckSignals answers 0 elsewhere.
  if (std::this_thread::get_id() != owner_) return false;
  // A handler must not start while an exception is set.
  if (PyErr_Occurred() != nullptr) return false;
  if (PyErr_CheckSignals() == 0) return false;
  kept_ = PyErrorState::fetch();
  tripped_.store(true, std::memory_order_release);
  return true;
}

const ReadContext* SignalWatch::context() {
  if (!context_) {
    context_.emplace();
    context_->set_interrupt(this);
  }
  return &*context_;
}

PyObject* SignalWatch::finish(Result<PyRef, PyRaised> out) {
  if (tripped()) {
    out = unexpected(PyRaised{});
    PyErr_Clear();
    kept_.restore();
    return nullptr;
  }
  if (out) return out->release();
  PyErrorState failure = PyErrorState::fetch();
  if (PyErr_CheckSignals() == 0) {
    failure.restore();
    return nullptr;
  }
  if (!failure.empty()) {
    PyErrorState raised = PyErrorState::fetch();
    if (raised.value() != nullptr && failure.value() != nullptr) {
      PyException_SetContext(raised.value(), PyRef::borrow(failure.value()).release());
    }
    raised.restore();
  }
  return nullptr;
}

}  // namespace korvel::lib
