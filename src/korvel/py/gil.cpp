#include "korvel/py/gil.h"

#include <atomic>

namespace korvel::lib {

namespace {

// Both sequentially consistent: a thread entering counts itself and then
// reads `g_closed`; the hook sets `g_closed` and then reads the count. One of
// the two always sees the other's write.
std::atomic<bool> g_closed{false};
std::atomic<long> g_inside{0};

void leave() {
  if (g_inside.fetch_sub(1) == 1) g_inside.notify_all();
}

}  // namespace

GilHold::GilHold() {
  g_inside.fetch_add(1);
  if (g_closed.load()) {
    leave();
    return;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

GilHold::~GilHold() {
  if (!held_) return;
  PyGILState_Release(state_);
  leave();
}

namespace gil_gate {

void close() { g_closed.store(true); }

bool closed() { return g_closed.load(); }

void wait_until_empty() {
  for (long n = g_inside.load(); n != 0; n = g_inside.load()) g_inside.wait(n);
}

}  // namespace gil_gate

}  // namespace korvel::lib
