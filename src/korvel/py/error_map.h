// Engine failures as Python exceptions, in one place. Engine code and
// bodies that run without the GIL describe an exception as a PyErrSpec (a
// kind and the final message); the calling thread raises it with the GIL
// held. The internal-fault class derives from BaseException so that a
// handler for Exception does not swallow a fault of the binding itself.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvel/py/py_error.h"
#include "korvel/storage/error.h"

namespace korvel::lib {

enum class PyErrKind : uint8_t { RuntimeError, ValueError, TypeError, ImportError, InternalFault };

struct PyErrSpec {
  PyErrKind kind;
  std::string message;

  friend bool operator==(const PyErrSpec&, const PyErrSpec&) = default;
};

// RuntimeError "korvel storage error: {}" with the error's display text.
PyErrSpec storage_failure(const StorageError& error);
// RuntimeError "Cypher execution error: {}" with a QueryError's display text.
PyErrSpec cypher_execution_failure(std::string_view query_error_text);
// ValueError "Cypher parse error [{}]: {} at [{}..{})": the first
// diagnostic's kind name, message and byte span.
PyErrSpec cypher_parse_failure(std::string_view kind_name, std::string_view message,
                               uint64_t start, uint64_t end);
// ValueError "Cypher parse error (empty diagnostic list)".
PyErrSpec cypher_parse_failure_without_diagnostic();
// ValueError "Cypher lower error: {}" with the lower error's display text.
PyErrSpec cypher_lower_failure(std::string_view lower_error_text);
// RuntimeError "vault load failed: {}".
PyErrSpec vault_load_failure(std::string_view text);
// ValueError with the message as it is: malformed ids, values and rows,
// uniqueness violations found while staging from Python.
PyErrSpec bad_input(std::string message);
PyErrSpec internal_fault(std::string message);

// Sets the Python error indicator (GIL held).
PyRaised raise(const PyErrSpec& spec);
PyRaised raise_internal_fault(std::string_view message);

// The internal-fault class, "korvel.InternalFault"; created on first use
// and kept for the life of the process. Null (with the error set) only if
// creating it failed.
PyObject* internal_fault_type();

// Runs one entry point of a Python-facing function. A C++ exception that
// reaches it never crosses into the interpreter: allocation failure becomes
// MemoryError, anything else the internal fault; `on_fault` (null, -1) is
// returned then, as it is when the body reports a Python error itself.
template <class R, class F>
R guard_call(R on_fault, F&& body) noexcept {
  static_assert(std::is_same_v<std::invoke_result_t<F>, R>);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return on_fault;
}

}  // namespace korvel::lib
