// The korvel._lib extension module, on CPython's limited C API.
#include <Python.h>

#include "korvel/core/version.h"

namespace {

int lib_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", korvel::kVersion);
}

PyModuleDef_Slot lib_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(lib_exec)},
    {0, nullptr},
};

PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "korvel._lib",
    "korvel: an embedded graph database.",
    0,
    nullptr,
    lib_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib(void) { return PyModuleDef_Init(&lib_module); }
