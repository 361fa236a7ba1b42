// Client.lookup_node and Client.scan_label: committed node reads through a
// snapshot that carries the client's own cache set.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/py/arg_binder.h"
#include "korvel/py/arg_extract.h"
#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/engine_to_py.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_to_engine.h"
#include "korvel/py/signal_watch.h"

namespace korvel::lib {

namespace {

// Runs `read` on a snapshot of the committed state under the writer mutex;
// a storage failure becomes "korvel storage error: {}" once the mutex is
// released.
template <class T, class Read>
Result<T, PyRaised> read_committed(ClientState& client, SignalWatch& watch, Read&& read) {
  // The result lives outside the locked scope so that it outlasts the lock and the snapshot.
  // Inside the scope the snapshot is destroyed before the lock, since locals go in reverse order,
  // so the mutex is still held while the snapshot goes away.
  std::optional<Result<T, StorageError>> out;
  {
    WriterLock lock(*client.writer, watch);
    // A lock that gave up returns before the session is touched, so no snapshot is taken without
    // the mutex.
    if (!lock) return unexpected(PyRaised{});
    Snapshot snap = client.writer->session->snapshot();
    snap.set_cache_set(client.cache);
    out.emplace(read(snap));
  }
  // The optional is filled on each path that gets here, so `*out` tests the read's own result and
  // `**out` is its value.
  if (!*out) return unexpected(raise(storage_failure(out->error())));
  return std::move(**out);
}

// The order of the names is the order of the argument span: a[0] is the label and a[1] the id. The
// count in the signature has to match the array's length.
constexpr const char* kLookupParams[] = {"label", "id"};
constexpr MethodSignature kLookup{"Client.lookup_node()", kLookupParams, 2};
constexpr const char* kScanParams[] = {"label"};
constexpr MethodSignature kScan{"Client.scan_label()", kScanParams, 1};

}  // namespace

PyObject* client_lookup_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kLookup, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    // The label is copied into a string of its own, which the read lambda uses later; the id is
    // needed only as a view until it is parsed.
    std::string label(KORVEL_TRY(extract_str(a[0], "label")));
    std::string_view id_text = KORVEL_TRY(extract_str(a[1], "id"));
    auto id = parse_uuid(id_text);
    // A malformed id raises here, before the writer mutex is asked for, so bad input never waits
    // behind a commit.
    if (!id) return unexpected(raise(id.error()));
    std::optional<NodeRecord> node = KORVEL_TRY((read_committed<std::optional<NodeRecord>>(
        c, w, [&](const Snapshot& snap) { return snap.lookup_node(label, *id); })));
    // An id with no node under this label is an ordinary answer, None, and not an exception.
    if (!node) return PyRef::borrow(Py_None);
    return node_view_to_dict(*node);
  });
}

PyObject* client_scan_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kScan, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    std::string label(KORVEL_TRY(extract_str(a[0], "label")));
    // The records come back by value, so the dicts below are built after the mutex has been
    // released, however long the list is.
    std::vector<NodeRecord> nodes = KORVEL_TRY((read_committed<std::vector<NodeRecord>>(
        c, w, [&](const Snapshot& snap) { return snap.scan_label(label, w.context()); })));
    // The list starts empty and grows by appending, so a scan that finds nothing returns an empty
    // list.
    PyObject* raw = PyList_New(0);
    if (raw == nullptr) return unexpected(PyRaised{});
    PyRef list = PyRef::steal(raw);
    for (const NodeRecord& node : nodes) {
      PyRef item = KORVEL_TRY(node_view_to_dict(node));
      // Appending takes a reference of its own and `item` drops its one at the end of the turn. On
      // failure `list` goes out of scope and frees the dicts already added.
      if (PyList_Append(list.get(), item.get()) != 0) return unexpected(PyRaised{});
    }
    return list;
  });
}

}  // namespace korvel::lib
