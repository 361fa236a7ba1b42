// The asyncio bridge: work started from a coroutine method runs as a task on
// the process-wide bridge runtime and resolves an asyncio future created on
// the caller's running loop. The engine part of the task never touches
// Python; only the delivery takes the interpreter lock, after the work has
// released every engine lock. Cancelling the future stops the task at its
// next wait (for example for a mutex), and nothing is delivered to it. At
// the interpreter's exit every task is stopped the same way and joined, and
// none takes the lock again.
#pragma once

#include <Python.h>

#include <functional>
#include <stop_token>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"

namespace korvel::lib::bridge {

// Runs with the interpreter lock held on the bridge thread: builds the
// future's result, or leaves an exception set and returns PyRaised.
using Deliver = std::function<Result<PyRef, PyRaised>()>;
// The engine work; runs without the interpreter lock and must stop early
// when `stop` is requested.
using Work = std::function<Deliver(std::stop_token stop)>;

// At module import, with the interpreter lock held: registers the atexit
// hook that stops every task and joins the bridge threads before the
// interpreter finalises. False with an exception set on failure.
bool register_exit_hook();

// With the interpreter lock held: the future, or null with an exception set
// (asyncio's RuntimeError when no event loop runs in this thread).
PyObject* spawn(Work work);

}  // namespace korvel::lib::bridge
