// SignalWatch: Python's signal handlers run on the calling thread only, what
// a handler raises is kept and raised by finish(), and a failure while a
// signal is pending gives way to the handler's exception.
#include "korvel/py/signal_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "korvel/py/error_map.h"
#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;

// A SIGINT handler that raises an exception of its own, so that the test
// sees the handler's exception rather than a default KeyboardInterrupt.
class SignalWatchWithHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exec("import signal\n"
                     "class Stop(Exception):\n"
                     "    pass\n"
                     "def _stop(signum, frame):\n"
                     "    raise Stop('from the handler')\n"
                     "_previous = signal.signal(signal.SIGINT, _stop)\n"))
        << take_error();
  }
  void TearDown() override {
    ASSERT_TRUE(exec("signal.signal(signal.SIGINT, _previous)\n")) << take_error();
  }
};

TEST_F(SignalWatchWithHandler, OnlyTheCallingThreadRunsTheHandlerAndItsExceptionIsKept) {
  SignalWatch watch;
  const ReadContext* ctx = watch.context();
  EXPECT_EQ(ctx->check(), ReadContext::Status::Ok);
  ASSERT_EQ(PyErr_SetInterruptEx(SIGINT), 0);
  // Another thread only reads the flag; the signal stays pending.
  bool other = true;
  std::thread([&] { other = ctx->check() != ReadContext::Status::Ok; }).join();
  EXPECT_FALSE(other);
  EXPECT_FALSE(watch.tripped());
  EXPECT_EQ(ctx->check(), ReadContext::Status::Cancelled);
  EXPECT_TRUE(watch.tripped());
  EXPECT_EQ(PyErr_Occurred(), nullptr);  // kept, not left set
  std::thread([&] { other = ctx->check() != ReadContext::Status::Ok; }).join();
  EXPECT_TRUE(other);
  // The result of the stopped work is dropped for the handler's exception.
  EXPECT_EQ(watch.finish(PyRef::borrow(Py_None)), nullptr);
  EXPECT_EQ(take_error(), "Stop: from the handler");
}

TEST_F(SignalWatchWithHandler, AFailureWithASignalPendingGivesWayToTheHandler) {
  {
    SignalWatch watch;
    ASSERT_EQ(PyErr_SetInterruptEx(SIGINT), 0);
    raise(storage_failure(StorageError::invariant("open: Interrupted system call")));
    EXPECT_EQ(watch.finish(unexpected(PyRaised{})), nullptr);
    PyErrorState error = PyErrorState::fetch();
    EXPECT_EQ(error.render(), "Stop: from the handler");
    PyRef context = PyRef::steal(PyException_GetContext(error.value()));
    ASSERT_TRUE(context);
    testing::bind("_context", context.get());
    PyRef text = eval("str(_context)");
    ASSERT_TRUE(text) << take_error();
    EXPECT_EQ(testing::repr(text.get()),
              "'korvel storage error: invariant violation: open: Interrupted system call'");
  }
  {
    // Without a signal the failure stays as it is, and a result passes.
    SignalWatch watch;
    raise(bad_input("bad row"));
    EXPECT_EQ(watch.finish(unexpected(PyRaised{})), nullptr);
    EXPECT_EQ(take_error(), "ValueError: bad row");
    PyObject* out = watch.finish(PyRef::borrow(Py_True));
    EXPECT_EQ(out, Py_True);
    Py_XDECREF(out);
  }
}

}  // namespace
}  // namespace korvel::lib
