// The argument binder of every method that takes parameters: binds a
// fast-call argument vector (positional values, then keyword values named
// by `kwnames`) to the parameters of the method's text signature, with the
// interpreter's usual TypeError texts naming the method "Class.method()".
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"

namespace korvel::lib {

struct MethodSignature {
  std::string_view full_name;           // "Client.upsert_node()"
  std::span<const char* const> params;  // in signature order, receiver excluded
  size_t required;                      // the leading parameters without a default
};

// Fills out[i] with the (borrowed) value bound to params[i], or null for an
// absent optional parameter. `out` has one slot per parameter.
// Checks, in this order: too many positional values; each keyword (unknown,
// or naming a parameter already bound positionally); missing required ones.
Result<void, PyRaised> bind_arguments(const MethodSignature& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames,
                                      std::span<PyObject*> out);

}  // namespace korvel::lib
