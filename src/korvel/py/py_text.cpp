/*
 * Reads text out of Python objects through utf8_view, which the other functions here reach
 * directly or by way of text_attribute. Functions whose source str is released on return copy the
 * text into a std::string, while the two view functions return memory owned by the caller's str.
 */
#include "korvel/py/py_text.h"

#include <cstdio>

#include "korvel/py/error_map.h"
#include "korvel/py/py_ref.h"

namespace korvel::lib {

namespace {

Result<std::string, PyRaised> text_attribute(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value) return unexpected(PyRaised{});
  // The lookup goes through the type's metaclass, which may supply something other than a str.
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "%s is not a str", name);
    return unexpected(PyRaised{});
  }
  auto text = utf8_view(value.get());
  if (!text) return unexpected(PyRaised{});
  return std::string(*text);
}

}  // namespace

Result<std::string_view, PyRaised> utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  // The str object caches this buffer, so nothing is freed here; the explicit size keeps embedded
  // null characters.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return unexpected(PyRaised{});
  return std::string_view(data, static_cast<size_t>(size));
}

Result<std::string_view, PyRaised> utf8_text(PyObject* str, std::string_view what) {
  auto text = utf8_view(str);
  // Other failures, such as running out of memory, pass through with their own exception.
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return text;
  PyErr_Clear();
  // Only a surrogate code point has no UTF-8 form; find the first one.
  const Py_ssize_t length = PyUnicode_GetLength(str);
  Py_ssize_t at = 0;
  Py_UCS4 c = 0;
  // The index counts code points, not UTF-8 bytes: for an é followed by U+D800 it is 1, though é
  // takes two bytes.
  for (; at < length; ++at) {
    c = PyUnicode_ReadChar(str, at);
    if (c >= 0xD800 && c <= 0xDFFF) break;
  }
  char where[64];
  std::snprintf(where, sizeof where, "(U+%04X at index %lld)", static_cast<unsigned>(c),
                static_cast<long long>(at));
  std::string m(what);
  m += ": text holds a lone surrogate ";
  m += where;
  m += " and has no UTF-8 form";
  return unexpected(raise(bad_input(std::move(m))));
}

Result<std::string, PyRaised> type_name(PyTypeObject* type) {
  return text_attribute(reinterpret_cast<PyObject*>(type), "__name__");
}

Result<std::string, PyRaised> type_qualname(PyTypeObject* type) {
  return text_attribute(reinterpret_cast<PyObject*>(type), "__qualname__");
}

Result<std::string, PyRaised> str_of(PyObject* obj) {
  PyRef text = PyRef::steal(PyObject_Str(obj));
  if (!text) return unexpected(PyRaised{});
  auto view = utf8_view(text.get());
  if (!view) return unexpected(PyRaised{});
  return std::string(*view);
}

}  // namespace korvel::lib
