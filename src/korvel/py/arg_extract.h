// Bound arguments into native values. A wrong type raises TypeError
// "argument '{name}': " followed by the conversion text, e.g.
// "'bytes' object cannot be converted to 'str'" (the given type by its
// qualified name); an integer out of range raises the interpreter's own
// OverflowError with the same argument prefix and the range that fits.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"

namespace korvel::lib {

// The UTF-8 of a str (or subclass); the view lives as long as `arg`.
Result<std::string_view, PyRaised> extract_str(PyObject* arg, const char* param);
// A dict (or subclass), borrowed.
Result<PyObject*, PyRaised> extract_dict(PyObject* arg, const char* param);
// A list or subclass of it (borrowed); TypeError with the argument prefix.
Result<PyObject*, PyRaised> extract_list(PyObject* arg, const char* param);
// Through the object's integer conversion (`__index__`); a float is refused.
Result<uint64_t, PyRaised> extract_u64(PyObject* arg, const char* param);
// Exactly a bool, or a numpy boolean scalar; never a truth test of anything else.
Result<bool, PyRaised> extract_bool(PyObject* arg, const char* param);

// A sequence other than a str (a list, a tuple, anything that passes the
// sequence check; not a set or an iterator) whose items, in iteration
// order, are all str.
Result<std::vector<std::string>, PyRaised> extract_str_sequence(PyObject* arg, const char* param);

// The string conversion of a value that is not an argument (a dict key, a
// field of a row): the same TypeError without the argument prefix.
Result<std::string_view, PyRaised> str_value(PyObject* obj);

// A numpy boolean scalar: its type is named "bool_" or "bool" and its module
// is "numpy". Detected by name so the binding does not need numpy.
bool is_numpy_bool(PyObject* obj);

}  // namespace korvel::lib
