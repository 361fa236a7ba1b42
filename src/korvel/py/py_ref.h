// PyRef: one owned (strong) reference to a Python object. A plain
// `PyObject*` in the binding is always borrowed: valid while its owner holds
// it, never released by the holder. Every use needs the GIL.
#pragma once

#include <Python.h>

#include <utility>

namespace korvel::lib {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the result of a call that returns one).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) : o_(other.o_) { Py_XINCREF(o_); }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter or
  // to an API that steals it).
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace korvel::lib
