/*
 * Checks the type of Python objects and turns them into native values, or leaves a Python
 * exception set and returns PyRaised. A failed type check gets its text from conversion_error,
 * while errors raised by the interpreter's own conversions are caught and raised again with the
 * argument's name in front. extract_str_sequence runs each item through extract_str, so a bad item
 * is reported under the name of the whole argument.
 */
#include "korvel/py/arg_extract.h"

#include <string>

#include "korvel/py/py_ref.h"
#include "korvel/py/py_text.h"

namespace korvel::lib {

namespace {

// "'{given type}' object cannot be converted to '{expected}'", optionally
// behind the argument prefix.
PyRaised conversion_error(PyObject* obj, const char* expected, const char* param) {
  auto given = type_qualname(Py_TYPE(obj));
  if (!given) return PyRaised{};
  std::string m;
  if (param != nullptr) m = std::string("argument '") + param + "': ";
  m += '\'' + *given + "' object cannot be converted to '" + expected + '\'';
  PyErr_SetString(PyExc_TypeError, m.c_str());
  return PyRaised{};
}

// Puts the argument prefix in front of a pending TypeError's message; any
// other pending error is left as it is.
PyRaised prefix_type_error(const char* param) {
  // The match includes subclasses of TypeError, but what is raised again below is a plain
  // TypeError. param must not be null here, unlike in conversion_error.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyRaised{};
  PyErrorState state = PyErrorState::fetch();
  auto text = str_of(state.value());
  if (!text) return PyRaised{};
  std::string m = std::string("argument '") + param + "': " + *text;
  PyErr_SetString(PyExc_TypeError, m.c_str());
  return PyRaised{};
}

// A probe that leaves no exception pending: a failed lookup or an attribute that is not a str
// simply counts as no match.
bool text_attribute_is(PyObject* obj, const char* attr, std::initializer_list<const char*> any_of) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, attr));
  if (!value || !PyUnicode_Check(value.get())) {
    PyErr_Clear();
    return false;
  }
  for (const char* want : any_of) {
    if (PyUnicode_CompareWithASCIIString(value.get(), want) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::string_view, PyRaised> extract_str(PyObject* arg, const char* param) {
  if (!PyUnicode_Check(arg)) return unexpected(conversion_error(arg, "str", param));
  return utf8_text(arg, param != nullptr ? std::string("argument '") + param + '\'' : "str");
}

Result<PyObject*, PyRaised> extract_dict(PyObject* arg, const char* param) {
  if (!PyDict_Check(arg)) return unexpected(conversion_error(arg, "dict", param));
  return arg;
}

// Only the container is checked; its elements can still be of any type.
Result<PyObject*, PyRaised> extract_list(PyObject* arg, const char* param) {
  if (!PyList_Check(arg)) return unexpected(conversion_error(arg, "list", param));
  return arg;
}

Result<uint64_t, PyRaised> extract_u64(PyObject* arg, const char* param) {
  PyRef index = PyRef::steal(PyNumber_Index(arg));
  if (!index) return unexpected(prefix_type_error(param));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error marker and the valid maximum 18446744073709551615, so
  // only a pending exception tells them apart. A negative integer such as -1 ends up here with an
  // OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The interpreter's OverflowError, told which argument and what fits.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return unexpected(PyRaised{});
    PyErrorState state = PyErrorState::fetch();
    auto text = str_of(state.value());
    if (!text) return unexpected(PyRaised{});
    std::string m = std::string("argument '") + param + "': " + *text +
                    " (give an integer from 0 to 18446744073709551615)";
    PyErr_SetString(PyExc_OverflowError, m.c_str());
    return unexpected(PyRaised{});
  }
  return static_cast<uint64_t>(value);
}

Result<bool, PyRaised> extract_bool(PyObject* arg, const char* param) {
  // True and False are the only bool instances, so comparing identity yields the value.
  if (PyBool_Check(arg)) return arg == Py_True;
  if (is_numpy_bool(arg)) {
    int truth = PyObject_IsTrue(arg);
    if (truth < 0) return unexpected(PyRaised{});
    return truth == 1;
  }
  return unexpected(conversion_error(arg, "bool", param));
}

Result<std::vector<std::string>, PyRaised> extract_str_sequence(PyObject* arg, const char* param) {
  // A str passes the sequence check too and would otherwise be split into one-character strings.
  if (PyUnicode_Check(arg) || !PySequence_Check(arg)) {
    return unexpected(conversion_error(arg, "Sequence", param));
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(arg));
  if (!iter) return unexpected(prefix_type_error(param));
  std::vector<std::string> out;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto text = KORVEL_TRY(extract_str(item.get(), param));
    // The copy is needed because the view points into item, whose reference is released at the end
    // of each pass.
    out.emplace_back(text);
  }
  // PyIter_Next returns null both at the end and on an error, so without this check a failing
  // iterator would pass for a shorter sequence.
  if (PyErr_Occurred()) return unexpected(PyRaised{});
  return out;
}

Result<std::string_view, PyRaised> str_value(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return unexpected(conversion_error(obj, "str", nullptr));
  return utf8_view(obj);
}

// Both attributes have to match, since the name "bool" alone also fits Python's built-in type.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  return text_attribute_is(type, "__name__", {"bool_", "bool"}) &&
         text_attribute_is(type, "__module__", {"numpy"});
}

}  // namespace korvel::lib
