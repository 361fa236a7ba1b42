// The interpreter the binding's tests run in: started once by the test
// main with the build's Python environment, the GIL held by the main thread
// throughout. Expressions and statements run in one shared namespace that
// has datetime, math, sys and numpy imported.
#pragma once

#include <Python.h>

#include <string>

#include "korvel/py/py_ref.h"

namespace korvel::lib::testing {

// Evaluates an expression; null (error left set) on failure.
PyRef eval(const std::string& expression);
// Runs statements; false (error left set) on failure.
bool exec(const std::string& statements);
// Binds `value` to `name` in the shared namespace.
void bind(const char* name, PyObject* value);

// repr(obj) as UTF-8.
std::string repr(PyObject* obj);

// The pending exception as "TypeName: message", cleared; "" when none.
std::string take_error();

}  // namespace korvel::lib::testing
