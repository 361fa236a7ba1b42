// The read bodies of Client.out_edges, Client.in_edges, Client.scan_edge_type
// and Client.scan_label_arrow: under the writer mutex, a snapshot of the
// committed state carrying the client's own cache set answers; the result
// becomes Python objects after the mutex is released.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/py/arg_extract.h"
#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/edge_view_to_py.h"
#include "korvel/py/engine_to_py.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_to_engine.h"
#include "korvel/py/query_result.h"
#include "korvel/py/signal_watch.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::lib {

namespace {

// Runs `read`(snapshot) on a snapshot of the committed state with the
// client's cache set, holding the writer mutex until the snapshot is gone.
template <class T, class Read>
Result<T, PyRaised> read_committed(ClientState& client, SignalWatch& watch, Read&& read) {
  // The outcome waits here as a value or an error description, not as a raised exception, because
  // raise() must not run before the block below has ended.
  std::optional<Result<T, PyErrSpec>> out;
  {
    WriterLock lock(*client.writer, watch);
    // PyRaised{} carries no message: it tells the caller that a Python exception is already set.
    // The read has not run at this point.
    if (!lock) return unexpected(PyRaised{});
    // The snapshot is declared after the lock, so C++ destroys it first and the mutex is still
    // held while it goes away. Swapping the two declarations would reverse that.
    Snapshot snapshot = client.writer->session->snapshot();
    snapshot.set_cache_set(client.cache);
    // What `read` returns is used after the snapshot is destroyed and the mutex released, so T
    // must not depend on either.
    Result<T, StorageError> r = read(snapshot);
    if (r) {
      out.emplace(std::move(*r));
    } else {
      out.emplace(unexpected(storage_failure(r.error())));
    }
  }
  if (!*out) return unexpected(raise(out->error()));
  // The first dereference opens the optional, the second the Result; the move hands over a whole
  // vector of records without copying it.
  return std::move(**out);
}

// Turns a failed parse into a raised Python exception, so it has to be called outside the mutex,
// as edge_lookup does.
Result<NodeId, PyRaised> node_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return unexpected(raise(id.error()));
  return *id;
}

// Adopts the result of a C API call that returns a new reference; null means the call failed and
// has set the exception. A borrowed reference must not be passed, since PyRef would later release
// a count it never owned.
Result<PyRef, PyRaised> checked(PyObject* o) {
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// The bytes are decoded as UTF-8, and invalid ones come back as a raised UnicodeDecodeError. The
// length is passed explicitly, so the view needs no terminator.
Result<PyRef, PyRaised> text(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Both directions share this path: the arguments are checked first, then the lookup runs through
// read_committed, then the list is built. `node_param` serves to name the second argument in
// errors. args[0] and args[1] are read without a count check, so the caller must have bound both.
Result<PyRef, PyRaised> edge_lookup(ClientState& client, std::span<PyObject* const> args,
                                    SignalWatch& watch, const char* node_param, EdgeDirection direction) {
  // The type is copied because the lookup uses it later under the mutex, while the id can stay a
  // view: it is parsed on the next line.
  std::string edge_type(KORVEL_TRY(extract_str(args[0], "edge_type")));
  std::string_view id_text = KORVEL_TRY(extract_str(args[1], node_param));
  const NodeId node = KORVEL_TRY(node_id(id_text));
  std::vector<EdgeView> views = KORVEL_TRY((read_committed<std::vector<EdgeView>>(
      client, watch, [&](const Snapshot& snap) {
        return direction == EdgeDirection::Outgoing ? snap.out_edges(edge_type, node)
                                                    : snap.in_edges(edge_type, node);
      })));
  return edge_views_to_list(views);
}

// One pyarrow array of the given pyarrow type from a list of already
// converted values.
Result<void, PyRaised> append_array(PyObject* pyarrow, PyObject* arrays, PyObject* values,
                                    PyObject* type) {
  // Calls pyarrow.array(values, type), where the second positional argument is the type. A value
  // that does not fit it makes pyarrow raise, and checked() passes that on.
  PyRef array_fn = KORVEL_TRY(checked(PyObject_GetAttrString(pyarrow, "array")));
  PyRef array = KORVEL_TRY(checked(PyObject_CallFunctionObjArgs(array_fn.get(), values, type, nullptr)));
  // PyList_Append takes its own reference, so `array` can release its count on return and the list
  // keeps the object alive.
  if (PyList_Append(arrays, array.get()) < 0) return unexpected(PyRaised{});
  return {};
}

// Calls `value_of` once per node, in vector order, and appends one finished array. Row i of every
// column belongs to nodes[i] because all columns walk the same unchanged vector.
template <class F>
Result<void, PyRaised> column(PyObject* pyarrow, PyObject* arrays, PyObject* type,
                              const std::vector<NodeRecord>& nodes, F&& value_of) {
  PyRef values = KORVEL_TRY(checked(PyList_New(0)));
  for (const NodeRecord& n : nodes) {
    PyRef v = KORVEL_TRY(value_of(n));
    if (PyList_Append(values.get(), v.get()) < 0) return unexpected(PyRaised{});
  }
  return append_array(pyarrow, arrays, values.get(), type);
}

}  // namespace

Result<PyRef, PyRaised> client_out_edges_body(ClientState& client, std::span<PyObject* const> args,
                                              SignalWatch& watch) {
  return edge_lookup(client, args, watch, "src", EdgeDirection::Outgoing);
}

Result<PyRef, PyRaised> client_in_edges_body(ClientState& client, std::span<PyObject* const> args,
                                             SignalWatch& watch) {
  return edge_lookup(client, args, watch, "dst", EdgeDirection::Incoming);
}

Result<PyRef, PyRaised> client_scan_edge_type_body(ClientState& client,
                                                   std::span<PyObject* const> args, SignalWatch& watch) {
  std::string edge_type(KORVEL_TRY(extract_str(args[0], "edge_type")));
  // Unlike the lookups in edge_lookup, the scan is handed the watch's context.
  std::vector<EdgeView> views = KORVEL_TRY((read_committed<std::vector<EdgeView>>(
      client, watch, [&](const Snapshot& snap) { return snap.scan_edge_type_entry(edge_type, watch.context()); })));
  return edge_views_to_list(views);
}

namespace {

// The columns scan_label_arrow puts before the property columns.
constexpr std::string_view kNodeColumns[] = {"id", "label", "labels", "lsn", "schema_version"};

}  // namespace

// Reads the nodes under the mutex, then does all pyarrow work on that private copy. Nodes {a: 1}
// and {b: 2} give the property columns a = [1, None] and b = [None, 2].
Result<PyRef, PyRaised> client_scan_label_arrow_body(ClientState& client,
                                                     std::span<PyObject* const> args, SignalWatch& watch) {
  std::string label(KORVEL_TRY(extract_str(args[0], "label")));
  std::vector<NodeRecord> nodes = KORVEL_TRY((read_committed<std::vector<NodeRecord>>(
      client, watch, [&](const Snapshot& snap) { return snap.scan_label(label, watch.context()); })));
  // The views point into the property names held by `nodes`, so that vector must stay unchanged
  // while `names` is in use. The set also removes duplicates and sorts, which makes the column
  // order independent of node order.
  std::set<std::string_view> names;
  for (const NodeRecord& n : nodes) {
    for (const auto& [name, value] : n.properties) names.insert(name);
  }
  // Writes accept any property name, but a table with two columns of one
  // name cannot be read by name: refuse rather than shadow a node column.
  for (std::string_view fixed : kNodeColumns) {
    // One node with a property called `id` is enough to refuse the whole call, and this happens
    // before pyarrow is imported.
    if (!names.contains(fixed)) continue;
    std::string m = "property `";
    m.append(fixed).append("` of label `").append(label).append("` collides with the scan's own `");
    m.append(fixed).append("` column; read it with scan_label() or Cypher");
    return unexpected(raise(bad_input(std::move(m))));
  }
  PyRef pyarrow = KORVEL_TRY(import_pyarrow());
  PyRef arrays = KORVEL_TRY(checked(PyList_New(0)));
  // `pa` and `out` are plain pointers without a reference of their own; `pyarrow` and `arrays`
  // keep the objects alive.
  PyObject* pa = pyarrow.get();
  PyObject* out = arrays.get();
  // The node columns have their types even when no node gives a value to
  // infer them from (an empty label).
  PyRef string_type = KORVEL_TRY(checked(PyObject_CallMethod(pa, "string", nullptr)));
  PyRef labels_type = KORVEL_TRY(checked(PyObject_CallMethod(pa, "list_", "O", string_type.get())));
  PyRef int64_type = KORVEL_TRY(checked(PyObject_CallMethod(pa, "int64", nullptr)));
  // The five column() calls must keep the order of kNodeColumns, since names and arrays are later
  // paired by position alone.
  KORVEL_TRY(column(pa, out, string_type.get(), nodes,
                    [](const NodeRecord& n) { return text(n.id.to_string()); }));
  KORVEL_TRY(column(pa, out, string_type.get(), nodes, [](const NodeRecord& n) {
    // A node with several labels shows the first in iteration order, and one with none shows an
    // empty string, not null. Both branches are views, so no temporary string is made that could
    // die before text() reads it.
    return text(n.labels.empty() ? std::string_view() : std::string_view(*n.labels.begin()));
  }));
  // The return type is spelled out because the body returns both a PyRef and an error. A node
  // without labels gives an empty list.
  KORVEL_TRY(column(pa, out, labels_type.get(), nodes, [](const NodeRecord& n) -> Result<PyRef, PyRaised> {
    PyRef list = KORVEL_TRY(checked(PyList_New(0)));
    for (const std::string& l : n.labels) {
      PyRef s = KORVEL_TRY(text(l));
      if (PyList_Append(list.get(), s.get()) < 0) return unexpected(PyRaised{});
    }
    return list;
  }));
  // The number is unsigned but the column is int64: a value above 9223372036854775807 makes
  // pyarrow raise instead of turning negative.
  KORVEL_TRY(column(pa, out, int64_type.get(), nodes, [](const NodeRecord& n) {
    return checked(PyLong_FromUnsignedLongLong(n.lsn));
  }));
  KORVEL_TRY(column(pa, out, int64_type.get(), nodes, [](const NodeRecord& n) {
    return checked(PyLong_FromUnsignedLongLong(n.schema_version));
  }));
  ValueToPy convert;
  for (std::string_view name : names) {
    PyRef values = KORVEL_TRY(checked(PyList_New(0)));
    for (const NodeRecord& n : nodes) {
      auto it = n.properties.find(name);
      // A node lacking the property contributes None, so the column keeps one row per node.
      // Py_None is not owned here, hence borrow and not steal.
      PyRef v = it == n.properties.end() ? PyRef::borrow(Py_None)
                                         : KORVEL_TRY(convert.property_value(it->second));
      if (PyList_Append(values.get(), v.get()) < 0) return unexpected(PyRaised{});
    }
    std::string what = "column `";
    what.append(name).append("` of label `").append(label).append("`");
    // No type is passed, unlike for the node columns. The two texts name the column and tell the
    // user what to do when its values disagree.
    PyRef array = KORVEL_TRY(arrow_column(
        pa, values.get(), what,
        "the property has more than one type across the label's nodes: give it one type "
        "(rewrite the odd nodes with upsert_node() or a Cypher SET), or read the nodes with "
        "scan_label(), which keeps each value as it is"));
    if (PyList_Append(out, array.get()) < 0) return unexpected(PyRaised{});
  }
  // Names follow the order in which the arrays were appended: with properties `age` and `city` the
  // list is id, label, labels, lsn, schema_version, age, city, matching seven arrays.
  PyRef column_names = KORVEL_TRY(checked(PyList_New(0)));
  for (std::string_view fixed : kNodeColumns) {
    PyRef s = KORVEL_TRY(text(fixed));
    if (PyList_Append(column_names.get(), s.get()) < 0) return unexpected(PyRaised{});
  }
  for (std::string_view name : names) {
    PyRef s = KORVEL_TRY(text(name));
    if (PyList_Append(column_names.get(), s.get()) < 0) return unexpected(PyRaised{});
  }
  PyRef table_cls = KORVEL_TRY(checked(PyObject_GetAttrString(pa, "Table")));
  PyRef from_arrays = KORVEL_TRY(checked(PyObject_GetAttrString(table_cls.get(), "from_arrays")));
  // For a label without nodes `names` is empty, and the table has the five typed node columns and
  // no rows.
  return checked(PyObject_CallFunctionObjArgs(from_arrays.get(), out, column_names.get(), nullptr));
}

}  // namespace korvel::lib
