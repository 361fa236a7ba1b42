/*
 * Moves a pending Python exception into owned references, from which it can be tested, rendered as
 * text or set again.
 */
#include "korvel/py/py_error.h"

#include "korvel/py/py_text.h"

namespace korvel::lib {

PyErrorState PyErrorState::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising does not attach the traceback to the exception object, so code holding only the
  // value would lose it.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyErrorState state;
  state.type_ = PyRef::steal(type);
  state.value_ = PyRef::steal(value);
  state.traceback_ = PyRef::steal(traceback);
  return state;
}

bool PyErrorState::matches(PyObject* exception_type) const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_type);
}

void PyErrorState::restore() {
  // PyErr_Restore with a null type would clear an exception set meanwhile, so an empty state does
  // nothing.
  if (!type_) return;
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

std::string PyErrorState::render() const {
  if (!type_) return {};
  std::string out;
  if (auto name = type_qualname(reinterpret_cast<PyTypeObject*>(type_.get()))) {
    out = std::move(*name);
  } else {
    // The failed lookup set its own error; clearing it lets str_of run without one pending.
    PyErr_Clear();
    out = "<unknown exception type>";
  }
  out += ": ";
  if (auto text = str_of(value_ ? value_.get() : Py_None)) {
    out += *text;
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

}  // namespace korvel::lib
