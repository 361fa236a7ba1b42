/*
 * Turns failure descriptions into raised Python exceptions in two steps. The small builder
 * functions fix the exception kind and the full message without touching Python, and raise() later
 * looks up the class for that kind, decodes the message and sets the error indicator. The
 * internal-fault class is the one piece of shared state, created when it is first needed.
 */
#include "korvel/py/error_map.h"

namespace korvel::lib {

namespace {

std::string joined(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

// Returns a borrowed class, which is null if the internal-fault class could not be created. The
// switch has no default; a value outside the enum falls through to the internal fault.
PyObject* exception_class(PyErrKind kind) {
  switch (kind) {
    case PyErrKind::RuntimeError: return PyExc_RuntimeError;
    case PyErrKind::ValueError: return PyExc_ValueError;
    case PyErrKind::TypeError: return PyExc_TypeError;
    case PyErrKind::ImportError: return PyExc_ImportError;
    case PyErrKind::InternalFault: return internal_fault_type();
  }
  return internal_fault_type();
}

PyObject* g_internal_fault = nullptr;  // owned for the life of the process

}  // namespace

PyErrSpec storage_failure(const StorageError& error) {
  return {PyErrKind::RuntimeError, joined("korvel storage error: ", error.to_string())};
}

PyErrSpec cypher_execution_failure(std::string_view query_error_text) {
  return {PyErrKind::RuntimeError, joined("Cypher execution error: ", query_error_text)};
}

// The span is printed as half-open, with the end excluded, hence the unlike brackets: kind "K",
// message "bad token", start 3 and end 7 give "Cypher parse error [K]: bad token at [3..7)".
PyErrSpec cypher_parse_failure(std::string_view kind_name, std::string_view message,
                               uint64_t start, uint64_t end) {
  std::string out = joined("Cypher parse error [", kind_name);
  out += "]: ";
  out += message;
  out += " at [";
  out += std::to_string(start);
  out += "..";
  out += std::to_string(end);
  out += ')';
  return {PyErrKind::ValueError, std::move(out)};
}

PyErrSpec cypher_parse_failure_without_diagnostic() {
  return {PyErrKind::ValueError, "Cypher parse error (empty diagnostic list)"};
}

PyErrSpec cypher_lower_failure(std::string_view lower_error_text) {
  return {PyErrKind::ValueError, joined("Cypher lower error: ", lower_error_text)};
}

PyErrSpec vault_load_failure(std::string_view text) {
  return {PyErrKind::RuntimeError, joined("vault load failed: ", text)};
}

PyErrSpec bad_input(std::string message) { return {PyErrKind::ValueError, std::move(message)}; }

PyErrSpec internal_fault(std::string message) {
  return {PyErrKind::InternalFault, std::move(message)};
}

// The check and the store have no lock of their own and rely on the caller holding the GIL. A
// failed creation leaves the pointer null, so the next call tries again. The reference returned is
// borrowed.
PyObject* internal_fault_type() {
  if (g_internal_fault == nullptr) {
    g_internal_fault = PyErr_NewExceptionWithDoc(
        "korvel.InternalFault",
        "A fault inside the korvel binding itself (not an error of the caller's input or of "
        "the store).",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault;
}

// The return value is only a marker for the caller to pass on; the exception itself is in the
// interpreter's error indicator.
PyRaised raise(const PyErrSpec& spec) {
  PyObject* cls = exception_class(spec.kind);
  if (cls == nullptr) return PyRaised{};  // creating the fault class failed and is raised
  // Engine texts can quote stored bytes; a stray byte must not turn the
  // exception into a UnicodeDecodeError.
  PyObject* text = PyUnicode_DecodeUTF8(spec.message.data(),
                                        static_cast<Py_ssize_t>(spec.message.size()), "replace");
  // If the str cannot be made, the error from that attempt stays set in place of the one
  // described, so the caller still returns with an exception raised.
  if (text == nullptr) return PyRaised{};
  PyErr_SetObject(cls, text);
  // PyErr_SetObject took its own references, so the one made by the decoding is dropped here.
  Py_DECREF(text);
  return PyRaised{};
}

PyRaised raise_internal_fault(std::string_view message) {
  return raise(internal_fault(std::string(message)));
}

}  // namespace korvel::lib
