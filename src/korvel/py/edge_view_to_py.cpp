/*
 * Turns stored edge views into Python dicts, singly or as a list. Each C API result passes through
 * a small helper that either takes ownership of the new object or reports the Python error already
 * set, so a failure at any step returns at once and the partly built dict is freed by its owner.
 * Property values go through a ValueToPy, which the list form makes once and hands to each edge.
 */
#include "korvel/py/edge_view_to_py.h"

#include "korvel/py/engine_to_py.h"

namespace korvel::lib {

namespace {

// Expects a new reference, which it takes over. Null means that the call which made `o` has
// already set the Python error, so only the marker is returned.
Result<PyRef, PyRaised> checked(PyObject* o) {
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// Takes the conversion's result unopened, so a failed value is passed on before the dict is
// touched. The dict adds its own reference, and the one in `value` is dropped on return.
Result<void, PyRaised> set(PyObject* dict, const char* key, Result<PyRef, PyRaised> value) {
  if (!value) return unexpected(value.error());
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return unexpected(PyRaised{});
  return {};
}

Result<PyRef, PyRaised> text(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

Result<PyRef, PyRaised> edge_view_to_dict(const EdgeView& view, ValueToPy& convert) {
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  KORVEL_TRY(set(dict.get(), "edge_type", text(view.edge_type)));
  KORVEL_TRY(set(dict.get(), "src", text(view.src.to_string())));
  KORVEL_TRY(set(dict.get(), "dst", text(view.dst.to_string())));
  // The unsigned conversion keeps an lsn above the signed 64-bit maximum positive.
  KORVEL_TRY(set(dict.get(), "lsn", checked(PyLong_FromUnsignedLongLong(view.lsn))));
  PyRef props = KORVEL_TRY(checked(PyDict_New()));
  // PropertyMap iterates in byte order of the names.
  for (const auto& [name, value] : view.properties) {
    PyRef v = KORVEL_TRY(convert.property_value(value));
    PyRef k = KORVEL_TRY(text(name));
    if (PyDict_SetItem(props.get(), k.get(), v.get()) < 0) return unexpected(PyRaised{});
  }
  KORVEL_TRY(set(dict.get(), "properties", std::move(props)));
  return dict;
}

Result<PyRef, PyRaised> edge_view_to_dict(const EdgeView& view) {
  ValueToPy convert;
  return edge_view_to_dict(view, convert);
}

Result<PyRef, PyRaised> edge_views_to_list(std::span<const EdgeView> views) {
  ValueToPy convert;
  PyRef list = KORVEL_TRY(checked(PyList_New(0)));
  for (const EdgeView& view : views) {
    // Sharing `convert` lets the datetime classes found for one edge serve the following ones.
    PyRef dict = KORVEL_TRY(edge_view_to_dict(view, convert));
    if (PyList_Append(list.get(), dict.get()) < 0) return unexpected(PyRaised{});
  }
  return list;
}

}  // namespace korvel::lib
