/*
 * Builds Python objects from engine values by visiting each value's variant and recursing into
 * lists, maps and paths. property_value and runtime_value are the two entry points for single
 * values; dict_of serves both and calls back into the one that fits its map, while node, rel,
 * node_view and row assemble dicts on top of them. The datetime helper is the only state kept
 * between conversions, and the free functions near the end use a fresh converter per call. New
 * objects are held by PyRef until a container takes them, so an early return frees what was built.
 */
#include "korvel/py/engine_to_py.h"

#include <string_view>
#include <type_traits>
#include <vector>

#include "korvel/core/quantize.h"

namespace korvel::lib {

namespace {

// Inherits from each lambda and exposes all their call operators as one overload set, so
// std::visit picks the branch by the type the variant holds. A variant type that no lambda accepts
// fails to compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

// Takes over a new reference. A null pointer means the C API call has already set the Python
// error, so nothing is raised here.
Result<PyRef, PyRaised> checked(PyObject* o) {
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// The length is passed explicitly, so a zero byte inside the text is kept. The decoding is strict:
// bytes that are not valid UTF-8 fail with UnicodeDecodeError.
Result<PyRef, PyRaised> new_str(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Result<PyRef, PyRaised> new_bytes(const ByteString& b) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                           static_cast<Py_ssize_t>(b.size())));
}

template <class Floats>
Result<PyRef, PyRaised> float_list(const Floats& xs) {
  PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(xs.size()))));
  for (size_t i = 0; i < xs.size(); ++i) {
    PyRef x = KORVEL_TRY(checked(PyFloat_FromDouble(static_cast<double>(xs[i]))));
    // PyList_SetItem steals the reference, hence release(). If a later element fails, the slots
    // not yet filled are null, which the list's deallocation accepts.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), x.release());
  }
  return list;
}

// The dict takes a reference of its own, so `value` still drops its one on return; release() here
// would leak it.
Result<void, PyRaised> set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return unexpected(PyRaised{});
  return {};
}

// Lists and maps nest; the interpreter's recursion limit keeps a deep value
// from exhausting the C stack.
class RecursionGuard {
 public:
  // A refused entry leaves RecursionError set, with this text appended to the interpreter's
  // message. The caller must test entered() and return before it converts anything.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while converting a value to Python") == 0) {}
  ~RecursionGuard() {
    // Only a successful entry is undone; leaving after a refused one would unbalance the
    // interpreter's depth count.
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

// Shared by stored and query-time maps. The map's type picks the converter at compile time, so the
// values of a PropertyMap go through property_value and those of any other map through
// runtime_value.
template <class Map>
Result<PyRef, PyRaised> ValueToPy::dict_of(const Map& map) {
  // Held for the whole loop, so each level of nested maps counts once towards the limit.
  RecursionGuard guard;
  if (!guard.entered()) return unexpected(PyRaised{});
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  for (const auto& [name, value] : map) {
    PyRef key = KORVEL_TRY(new_str(name));
    PyRef item;
    if constexpr (std::is_same_v<Map, PropertyMap>) {
      item = KORVEL_TRY(property_value(value));
    } else {
      item = KORVEL_TRY(runtime_value(value));
    }
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return unexpected(PyRaised{});
  }
  return dict;
}

// Scalars are converted in place, while lists and maps come back here for their elements. The
// lambdas that need the converter's state or recursion capture `this`; the others need only the
// value.
Result<PyRef, PyRaised> ValueToPy::property_value(const PropertyValue& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return checked(Py_NewRef(Py_None)); },
          [](bool b) { return checked(PyBool_FromLong(b)); },
          [](int64_t i) { return checked(PyLong_FromLongLong(i)); },
          [](double d) { return checked(PyFloat_FromDouble(d)); },
          [](const std::string& s) { return new_str(s); },
          [](const ByteString& b) { return new_bytes(b); },
          [](const std::vector<float>& v) { return float_list(v); },
          [](const VecI8& q) { return float_list(dequantize_int8(q)); },
          [this](Date d) { return dt_.make_date(d.days); },
          [this](DateTime t) { return dt_.make_datetime(t.micros); },
          [this](const PropertyList& items) -> Result<PyRef, PyRaised> {
            // One level is counted per list and none per scalar: [[1]] enters twice, for the outer
            // and the inner list.
            RecursionGuard guard;
            if (!guard.entered()) return unexpected(PyRaised{});
            PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
            for (size_t i = 0; i < items.size(); ++i) {
              PyRef item = KORVEL_TRY(property_value(items[i]));
              // The finished item moves into its slot, as the list steals the reference.
              PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
            }
            return list;
          },
          [this](const PropertyMap& map) { return dict_of(map); },
      },
      value.v);
}

// Covers the kinds property_value handles and adds nodes, relationships and paths. Lists, maps and
// paths recurse through this method, so a node inside a list inside a map becomes the same tagged
// dict as one at the top.
Result<PyRef, PyRaised> ValueToPy::runtime_value(const RuntimeValue& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return checked(Py_NewRef(Py_None)); },
          [](bool b) { return checked(PyBool_FromLong(b)); },
          [](int64_t i) { return checked(PyLong_FromLongLong(i)); },
          [](double d) { return checked(PyFloat_FromDouble(d)); },
          [](const std::string& s) { return new_str(s); },
          [this](const RuntimeList& items) -> Result<PyRef, PyRaised> {
            // The same depth count as for stored lists: runtime lists can nest too, and each level
            // uses C stack.
            RecursionGuard guard;
            if (!guard.entered()) return unexpected(PyRaised{});
            PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
            for (size_t i = 0; i < items.size(); ++i) {
              PyRef item = KORVEL_TRY(runtime_value(items[i]));
              PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
            }
            return list;
          },
          [this](const RuntimeMap& map) { return dict_of(map); },
          [this](Date d) { return dt_.make_date(d.days); },
          [this](DateTime t) { return dt_.make_datetime(t.micros); },
          [](const ByteString& b) { return new_bytes(b); },
          [](const std::vector<float>& v) { return float_list(v); },
          [](const VecI8& q) { return float_list(dequantize_int8(q)); },
          [this](const RuntimeValue::Node& n) { return node(n); },
          [this](const RuntimeValue::Rel& r) { return rel(r); },
          [this](const RuntimeValue::Path& p) { return path(p); },
      },
      value.v);
}

// The "_kind" entry lets Python code tell a node from a plain map. With labels Person and Admin,
// in that order, "label" is "Person" and "labels" holds both.
Result<PyRef, PyRaised> ValueToPy::node(const RuntimeValue::Node& node) {
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  KORVEL_TRY(set_item(dict.get(), "_kind", KORVEL_TRY(new_str("node"))));
  KORVEL_TRY(set_item(dict.get(), "id", KORVEL_TRY(new_str(node.id.to_string()))));
  // Without labels this is an empty view, which becomes the empty str, so "label" is present in
  // each node dict and is never None.
  std::string_view first = node.labels.empty() ? std::string_view() : node.labels.front();
  KORVEL_TRY(set_item(dict.get(), "label", KORVEL_TRY(new_str(first))));
  KORVEL_TRY(set_item_str_list(dict.get(), "labels", node.labels));
  KORVEL_TRY(set_item(dict.get(), "properties", KORVEL_TRY(dict_of(node.properties))));
  return dict;
}

// Gives the same edge_type, src and dst keys as the dict of an edge view, but with the "_kind" tag
// and without an lsn.
Result<PyRef, PyRaised> ValueToPy::rel(const RuntimeValue::Rel& rel) {
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  KORVEL_TRY(set_item(dict.get(), "_kind", KORVEL_TRY(new_str("rel"))));
  KORVEL_TRY(set_item(dict.get(), "edge_type", KORVEL_TRY(new_str(rel.edge_type))));
  KORVEL_TRY(set_item(dict.get(), "src", KORVEL_TRY(new_str(rel.src.to_string()))));
  KORVEL_TRY(set_item(dict.get(), "dst", KORVEL_TRY(new_str(rel.dst.to_string()))));
  KORVEL_TRY(set_item(dict.get(), "properties", KORVEL_TRY(dict_of(rel.properties))));
  return dict;
}

// Unlike node(), this has no "_kind" tag and adds the record's lsn and schema version. Keys are
// inserted in the order Python code will see when it iterates the dict.
Result<PyRef, PyRaised> ValueToPy::node_view(const NodeRecord& node) {
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  KORVEL_TRY(set_item(dict.get(), "id", KORVEL_TRY(new_str(node.id.to_string()))));
  std::string_view first = node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin());
  KORVEL_TRY(set_item(dict.get(), "label", KORVEL_TRY(new_str(first))));
  // set_item_str_list takes a span, which needs contiguous storage, so the labels are first copied
  // into a vector in their own iteration order.
  const std::vector<std::string> labels(node.labels.begin(), node.labels.end());
  KORVEL_TRY(set_item_str_list(dict.get(), "labels", labels));
  KORVEL_TRY(set_item(dict.get(), "lsn", KORVEL_TRY(checked(PyLong_FromUnsignedLongLong(node.lsn)))));
  KORVEL_TRY(set_item(dict.get(), "schema_version",
                      KORVEL_TRY(checked(PyLong_FromUnsignedLongLong(node.schema_version)))));
  KORVEL_TRY(set_item(dict.get(), "properties", KORVEL_TRY(dict_of(node.properties))));
  return dict;
}

// The path's items in walk order: n0, r0, n1, r1, ...
Result<PyRef, PyRaised> ValueToPy::path(const RuntimeValue::Path& path) {
  // A path is a container too and counts as one level. Two hops give a list of five items: n0, r0,
  // n1, r1, n2.
  RecursionGuard guard;
  if (!guard.entered()) return unexpected(PyRaised{});
  PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(path.items.size()))));
  for (size_t i = 0; i < path.items.size(); ++i) {
    PyRef item = KORVEL_TRY(runtime_value(path.items[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// `keys` must be at least as long as `columns` and in the same order, as nothing here checks it.
// Bindings of the row that are not among the columns are left out, and a column named twice gives
// a single entry, since the second store overwrites the first with the same binding.
Result<PyRef, PyRaised> ValueToPy::row(const Row& row, std::span<const std::string> columns,
                                       std::span<const PyRef> keys) {
  PyRef dict = KORVEL_TRY(checked(PyDict_New()));
  for (size_t i = 0; i < columns.size(); ++i) {
    auto found = row.find(columns[i]);
    // None is the starting value and is replaced only when the row has the binding, so a missing
    // column still gets its key.
    PyRef value = PyRef::borrow(Py_None);
    if (found != row.end()) value = KORVEL_TRY(runtime_value(found->second));
    if (PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return unexpected(PyRaised{});
  }
  return dict;
}

// Makes one str per column at the same index. If one fails, the vector frees those already made.
Result<std::vector<PyRef>, PyRaised> ValueToPy::column_keys(std::span<const std::string> columns) {
  std::vector<PyRef> keys;
  keys.reserve(columns.size());
  for (const auto& column : columns) keys.push_back(KORVEL_TRY(new_str(column)));
  return keys;
}

Result<PyRef, PyRaised> ValueToPy::row(const Row& row, std::span<const std::string> columns) {
  const std::vector<PyRef> keys = KORVEL_TRY(column_keys(columns));
  // The third argument selects the private overload that takes ready-made keys.
  return this->row(row, columns, keys);
}

// For 1000 rows of 3 columns this makes 3 key strings instead of 3000. With no rows the result is
// an empty list.
Result<PyRef, PyRaised> ValueToPy::rows(std::span<const Row> rows, std::span<const std::string> columns) {
  // Every dict shares the column names' str objects (whose hashes they
  // keep), and the list is made at its length.
  const std::vector<PyRef> keys = KORVEL_TRY(column_keys(columns));
  PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (size_t i = 0; i < rows.size(); ++i) {
    PyRef dict = KORVEL_TRY(row(rows[i], columns, keys));
    // PyList_SetItem consumes the reference even when it fails, so giving up ownership with
    // release() is right on both outcomes.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release()) < 0) return unexpected(PyRaised{});
  }
  return list;
}

// The converter lasts for this one call, so its datetime lookup is not kept. Code that converts
// many values should hold one ValueToPy instead.
Result<PyRef, PyRaised> property_value_to_py(const PropertyValue& value) {
  return ValueToPy().property_value(value);
}

Result<PyRef, PyRaised> runtime_value_to_py(const RuntimeValue& value) {
  return ValueToPy().runtime_value(value);
}

Result<PyRef, PyRaised> node_view_to_dict(const NodeRecord& node) { return ValueToPy().node_view(node); }

Result<PyRef, PyRaised> row_to_dict(const Row& row, std::span<const std::string> columns) {
  return ValueToPy().row(row, columns);
}

// The list is completed before the dict is touched, so a name that cannot be converted leaves
// `key` unset. No names give an empty list, not a missing key.
Result<void, PyRaised> set_item_str_list(PyObject* dict, const char* key,
                                         std::span<const std::string> names) {
  PyRef list = KORVEL_TRY(checked(PyList_New(static_cast<Py_ssize_t>(names.size()))));
  for (size_t i = 0; i < names.size(); ++i) {
    PyRef name = KORVEL_TRY(new_str(names[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return set_item(dict, key, std::move(list));
}

}  // namespace korvel::lib
