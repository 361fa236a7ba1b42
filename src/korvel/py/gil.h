// RAII forms of the interpreter lock: GilHold takes it on a thread that may
// not hold it (a bridge thread delivering a result); GilRelease lets other
// Python threads run while the holder does work that touches no Python
// object, and takes the lock back on every exit path.
//
// Threads that Python did not start take the lock through GilHold only.
// Once the interpreter finalises, CPython ends such a thread inside
// PyGILState_Ensure (or hangs it), which leaves its thread state dangling
// while C++ unwinds. So the module's exit hook closes a gate before
// finalisation starts: a GilHold made after that does not take the lock,
// and the hook waits, the lock released, until every GilHold scope that
// was already open has ended.
#pragma once

#include <Python.h>

namespace korvel::lib {

class GilHold {
 public:
  GilHold();
  ~GilHold();
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

  // False once the interpreter is finalising: the lock was not taken, and
  // the scope must touch no Python object (leak references, never release
  // them).
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};

// Must be created on a thread that holds the lock; nothing inside its scope
// may touch a Python object.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(saved_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

namespace gil_gate {

// With the lock held, from the exit hook: no GilHold takes the lock from now
// on.
void close();
// True once close() has run.
bool closed();
// With the lock released: returns when no thread is inside a GilHold scope.
void wait_until_empty();

}  // namespace gil_gate

}  // namespace korvel::lib
