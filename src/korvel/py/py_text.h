// Text out of Python objects: the UTF-8 of a str, a type's names and an
// object's str(). Each fails with the Python error left set.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"

namespace korvel::lib {

// The UTF-8 of a str (or subclass); the view lives as long as the object.
// A lone surrogate fails with the codec's UnicodeEncodeError.
Result<std::string_view, PyRaised> utf8_view(PyObject* str);

// utf8_view for text the caller gave: a lone surrogate fails with ValueError
// "{what}: text holds a lone surrogate (U+D800 at index 3) and has no UTF-8
// form" instead of the codec's UnicodeEncodeError.
Result<std::string_view, PyRaised> utf8_text(PyObject* str, std::string_view what);

// `__name__` and `__qualname__` of a type.
Result<std::string, PyRaised> type_name(PyTypeObject* type);
Result<std::string, PyRaised> type_qualname(PyTypeObject* type);

// str(obj) as UTF-8.
Result<std::string, PyRaised> str_of(PyObject* obj);

}  // namespace korvel::lib
