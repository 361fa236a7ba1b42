// The Python error indicator as a value. PyRaised is the error of every
// binding function that leaves a Python exception set; PyErrorState moves an
// exception out of the indicator and back (or renders it as text).
#pragma once

#include <Python.h>

#include <string>

#include "korvel/py/py_ref.h"

namespace korvel::lib {

// A Python exception is set; the caller returns it to the interpreter.
struct PyRaised {};

class PyErrorState {
 public:
  // Takes the pending exception out of the indicator (normalised), leaving
  // it clear; empty when nothing was set.
  static PyErrorState fetch();

  bool empty() const { return !type_; }
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }
  // Whether the exception is an instance of `exception_type`.
  bool matches(PyObject* exception_type) const;

  // Sets the indicator to this exception again; the state becomes empty.
  void restore();

  // The exception's type by qualified name, ": " and its str(), or
  // "<exception str() failed>" in place of the str().
  std::string render() const;

 private:
  PyRef type_, value_, traceback_;
};

}  // namespace korvel::lib
