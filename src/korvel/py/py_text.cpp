#include "korvel/py/py_text.h"

#include "korvel/py/py_ref.h"

namespace korvel::lib {

namespace {

Result<std::string, PyRaised> text_attribute(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!value) return unexpected(PyRaised{});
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
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return unexpected(PyRaised{});
  return std::string_view(data, static_cast<size_t>(size));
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
