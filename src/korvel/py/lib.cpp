// The korvel._lib extension module, on CPython's limited C API. Importing it
// creates the classes, adds the module attributes and registers the bridge's
// exit hook; nothing else happens at import time (no store, no runtime, no
// thread).
#include <Python.h>

#include <atomic>

#include "korvel/core/flush_gate.h"
#include "korvel/core/version.h"
#include "korvel/py/async_bridge.h"
#include "korvel/py/client.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_ref.h"
#include "korvel/py/query_result.h"

namespace {

using korvel::lib::PyRef;

PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Surfaces every public name of the korvel extension; the package's __init__ re-exports "
    "each of them as korvel.<name>.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` as `name` and appends the name to __all__ (created empty when
// the module has none).
bool add_attribute(PyObject* module, const char* name, PyRef value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

PyObject* create_module() {
  // Engine state is per process, so a second interpreter must not load a
  // second copy of the module.
  static std::atomic<bool> initialised{false};
  if (initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "korvel._lib may only be initialised once per interpreter process");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyModule_Create(&lib_module));
  if (!module) return nullptr;
  // The flush gate exists from load on, before any client can flush.
  (void)korvel::flush::FlushGate::global();

  auto client = korvel::lib::client_type();
  if (!client) return nullptr;
  if (!add_attribute(module.get(), "Client", PyRef::borrow(*client))) return nullptr;

  auto query_result = korvel::lib::query_result_type();
  if (!query_result) return nullptr;
  if (!add_attribute(module.get(), "QueryResult", PyRef::borrow(*query_result))) return nullptr;

  // Registered at import rather than at the first asynchronous call: atexit
  // runs hooks last in, first out, so every hook the program registers
  // after importing korvel still finds the bridge working.
  if (!korvel::lib::bridge::register_exit_hook()) return nullptr;

  PyRef version = PyRef::steal(PyUnicode_FromString(korvel::kVersion));
  if (!version || !add_attribute(module.get(), "__version__", std::move(version))) return nullptr;
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit__lib(void) {
  return korvel::lib::guard_call<PyObject*>(nullptr, create_module);
}
