// Test main of the binding's tests. Starting an interpreter needs the full
// C API (PyConfig); everything else in the tests uses the limited API like
// the module.
#undef Py_LIMITED_API
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "korvel/py/py_error.h"
#include "py/embedded_python.h"

namespace korvel::lib::testing {

namespace {

PyObject* g_namespace = nullptr;

// Pointing the interpreter at the environment's python executable makes it
// read that environment's pyvenv.cfg, so its site-packages are on sys.path.
bool start_interpreter() {
  const char* python = std::getenv("KORVEL_TEST_PYTHON");
  if (python == nullptr || *python == '\0') python = KORVEL_DEFAULT_TEST_PYTHON;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.install_signal_handlers = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, python);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start Python: %s\n", status.err_msg ? status.err_msg : "?");
    return false;
  }
  g_namespace = PyDict_New();
  PyDict_SetItemString(g_namespace, "__builtins__", PyEval_GetBuiltins());
  if (!exec("import datetime, math, sys\nimport numpy as np\n")) {
    PyErr_Print();
    return false;
  }
  return true;
}

}  // namespace

PyRef eval(const std::string& expression) {
  PyRef code = PyRef::steal(Py_CompileString(expression.c_str(), "<test>", Py_eval_input));
  if (!code) return {};
  return PyRef::steal(PyEval_EvalCode(code.get(), g_namespace, g_namespace));
}

bool exec(const std::string& statements) {
  PyRef code = PyRef::steal(Py_CompileString(statements.c_str(), "<test>", Py_file_input));
  if (!code) return false;
  return static_cast<bool>(PyRef::steal(PyEval_EvalCode(code.get(), g_namespace, g_namespace)));
}

void bind(const char* name, PyObject* value) { PyDict_SetItemString(g_namespace, name, value); }

std::string repr(PyObject* obj) {
  PyRef text = PyRef::steal(PyObject_Repr(obj));
  if (!text) return "<repr failed: " + take_error() + ">";
  return PyUnicode_AsUTF8(text.get());
}

std::string take_error() {
  if (!PyErr_Occurred()) return {};
  return PyErrorState::fetch().render();
}

}  // namespace korvel::lib::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!korvel::lib::testing::start_interpreter()) return 1;
  // The interpreter is not finalised: pyarrow and polars keep worker
  // threads, and process exit reclaims everything.
  return RUN_ALL_TESTS();
}
