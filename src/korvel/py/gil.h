// RAII forms of the interpreter lock: GilHold takes it on a thread that may
// not hold it (a bridge thread delivering a result); GilRelease lets other
// Python threads run while the holder does work that touches no Python
// object, and takes the lock back on every exit path.
#pragma once

#include <Python.h>

namespace korvel::lib {

class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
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

}  // namespace korvel::lib
