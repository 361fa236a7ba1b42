/*
 * Matches the values of a Python call to parameter slots and words the TypeError when they do not
 * fit. bind_arguments clears the slots, copies the positional values to the front, places keyword
 * values by name and then looks for required slots that are still null. A null slot therefore
 * means "not bound yet" throughout. The helpers above it set the exception and return the PyRaised
 * that bind_arguments hands back.
 */
#include "korvel/py/arg_binder.h"

#include <string>
#include <vector>


namespace korvel::lib {

namespace {

PyRaised type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return PyRaised{};
}

// With one required parameter of three and four values given, the text reads "takes from 1 to 3
// positional arguments but 4 were given".
PyRaised too_many_positional(const MethodSignature& sig, Py_ssize_t given) {
  std::string m(sig.full_name);
  if (sig.required == sig.params.size()) {
    m += " takes " + std::to_string(sig.params.size());
  } else {
    m += " takes from " + std::to_string(sig.required) + " to " + std::to_string(sig.params.size());
  }
  m += " positional arguments but " + std::to_string(given);
  m += given == 1 ? " was given" : " were given";
  return type_error(m);
}

// The keyword itself is formatted by the interpreter: it is any str the
// caller passed, not necessarily valid UTF-8 once encoded.
PyRaised keyword_error(const MethodSignature& sig, const char* what, PyObject* keyword) {
  std::string prefix(sig.full_name);
  PyErr_Format(PyExc_TypeError, "%s %s '%U'", prefix.c_str(), what, keyword);
  return PyRaised{};
}

PyRaised missing(const MethodSignature& sig, const std::vector<const char*>& names) {
  std::string m(sig.full_name);
  m += " missing " + std::to_string(names.size()) + " required positional argument";
  if (names.size() > 1) m += 's';
  m += ": ";
  // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) m += ',';
      m += i + 1 == names.size() ? " and " : " ";
    }
    m += '\'';
    m += names[i];
    m += '\'';
  }
  return type_error(m);
}

}  // namespace

Result<void, PyRaised> bind_arguments(const MethodSignature& sig, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames,
                                      std::span<PyObject*> out) {
  const size_t count = sig.params.size();
  for (auto& slot : out) slot = nullptr;
  // Must precede the copy below, which writes one slot per positional value.
  if (nargs < 0 || static_cast<size_t>(nargs) > count) {
    return unexpected(too_many_positional(sig, nargs));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];

  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nkw < 0) return unexpected(PyRaised{});
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GetItem(kwnames, k);
    if (keyword == nullptr) return unexpected(PyRaised{});
    // count is no valid index, so it stands for "no such parameter".
    size_t index = count;
    for (size_t p = 0; p < count; ++p) {
      if (PyUnicode_CompareWithASCIIString(keyword, sig.params[p]) == 0) {
        index = p;
        break;
      }
    }
    if (index == count) {
      return unexpected(keyword_error(sig, "got an unexpected keyword argument", keyword));
    }
    // Catches a positional value for the same parameter, and also a keyword that occurs twice.
    if (out[index] != nullptr) {
      return unexpected(keyword_error(sig, "got multiple values for argument", keyword));
    }
    // Keyword values follow the positional ones: with nargs 2, the first keyword's value is
    // args[2].
    out[index] = args[nargs + k];
  }

  // Collected in full first, so that one error names every missing parameter.
  std::vector<const char*> absent;
  for (size_t p = 0; p < sig.required; ++p) {
    if (out[p] == nullptr) absent.push_back(sig.params[p]);
  }
  if (!absent.empty()) return unexpected(missing(sig, absent));
  return {};
}

}  // namespace korvel::lib
