/*
 * Checks how engine failures become Python exceptions, in two steps. Builder functions first turn
 * a failure into a `PyErrSpec`, a plain kind and message, and `raise` then sets the matching
 * Python exception. `guard_call` covers the other source of errors, C++ exceptions that must not
 * cross into the interpreter. Tests that raise read the result back with `take_error`, which also
 * clears it for the next check.
 */
#include "korvel/py/error_map.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::eval;
using testing::take_error;

TEST(PyErrorMap, MessagesAndKinds) {
  struct Case {
    PyErrSpec spec;
    PyErrKind kind;
    const char* message;
  };
  // Rejected queries and bad input are ValueError, while storage, execution and vault loading
  // failures are RuntimeError. The parse error prints its span as half-open, so 7 and 12 become
  // `[7..12)`.
  const Case cases[] = {
      {storage_failure(StorageError::precondition("manifest moved")), PyErrKind::RuntimeError,
       "korvel storage error: precondition failed: manifest moved"},
      {storage_failure(StorageError::invariant("bad")), PyErrKind::RuntimeError,
       "korvel storage error: invariant violation: bad"},
      {cypher_execution_failure("storage: json error: x"), PyErrKind::RuntimeError,
       "Cypher execution error: storage: json error: x"},
      {cypher_parse_failure("UnexpectedToken", "expected RETURN", 7, 12), PyErrKind::ValueError,
       "Cypher parse error [UnexpectedToken]: expected RETURN at [7..12)"},
      {cypher_parse_failure_without_diagnostic(), PyErrKind::ValueError,
       "Cypher parse error (empty diagnostic list)"},
      {cypher_lower_failure("BindingNotFound: n at [0..1)"), PyErrKind::ValueError,
       "Cypher lower error: BindingNotFound: n at [0..1)"},
      {vault_load_failure("walking vault at /v"), PyErrKind::RuntimeError,
       "vault load failed: walking vault at /v"},
      {bad_input("invalid UUID 'x': y"), PyErrKind::ValueError, "invalid UUID 'x': y"},
      {internal_fault("boom"), PyErrKind::InternalFault, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.kind, c.kind) << c.message;
    EXPECT_EQ(c.spec.message, c.message);
  }
}

TEST(PyErrorMap, RaiseSetsTheClassAndText) {
  struct Case {
    PyErrSpec spec;
    const char* rendered;
  };
  const Case cases[] = {
      {{PyErrKind::RuntimeError, "r"}, "RuntimeError: r"},
      {{PyErrKind::ValueError, "v"}, "ValueError: v"},
      {{PyErrKind::TypeError, "t"}, "TypeError: t"},
      {{PyErrKind::ImportError, "i"}, "ImportError: i"},
      {{PyErrKind::InternalFault, "f"}, "InternalFault: f"},
      // A stray byte in an engine text must not turn into a decode error.
      {{PyErrKind::RuntimeError, "bad \xff byte"}, "RuntimeError: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    raise(c.spec);
    EXPECT_EQ(take_error(), c.rendered);
  }
}

TEST(PyErrorMap, InternalFaultIsABaseExceptionOnly) {
  // The second call must return the same object: Python matches exceptions by class, so a newly
  // made class would not be caught by an `except` that names the earlier one.
  PyObject* fault = internal_fault_type();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault, internal_fault_type());
  EXPECT_EQ(PyObject_IsSubclass(fault, PyExc_BaseException), 1);
  // `except Exception` in user code therefore does not swallow an internal fault.
  // `PyObject_IsSubclass` returns -1 on error, which is why the test compares with 0 instead of
  // testing for false.
  EXPECT_EQ(PyObject_IsSubclass(fault, PyExc_Exception), 0);
  testing::bind("InternalFault", fault);
  EXPECT_EQ(testing::repr(eval("(InternalFault.__module__, InternalFault.__name__)").get()),
            "('korvel', 'InternalFault')");
}

TEST(PyErrorMap, GuardCallTurnsCppExceptionsIntoPythonOnes) {
  // The first argument is what the guard returns after a C++ exception, and it must be the value
  // Python reads as failure for that kind of call: null for an object, -1 for a length. The lambda
  // spells out its return type because a body that only throws would be deduced as void.
  PyObject* r = guard_call<PyObject*>(nullptr, []() -> PyObject* {
    throw std::runtime_error("lost invariant");
  });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error(), "InternalFault: lost invariant");

  // `bad_alloc` has its own mapping to MemoryError, with no text, and is not reported as an
  // InternalFault.
  Py_ssize_t n = guard_call<Py_ssize_t>(-1, []() -> Py_ssize_t { throw std::bad_alloc(); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(take_error(), "MemoryError: ");

  EXPECT_EQ(guard_call<Py_ssize_t>(-1, [] { return Py_ssize_t{7}; }), 7);
  EXPECT_EQ(take_error(), "");
}

}  // namespace
}  // namespace korvel::lib
