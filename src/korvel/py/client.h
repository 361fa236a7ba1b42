// The Client class: one open namespace of a store for as long as the Python
// object lives. It owns the client's runtime, the writer session behind the
// writer mutex, the compaction mutex, the store handle and its own cache
// set. Methods run on the calling thread with the GIL held; the writer
// mutex is taken inside each body and released before any result becomes a
// Python object.
#pragma once

#include <Python.h>

#include <functional>
#include <span>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"

namespace korvel::lib {

// The class object, created on first use and kept for the life of the
// process (borrowed). A failure to create it is an internal fault
// "failed to create type object for Client".
Result<PyObject*, PyRaised> client_type();

struct ClientState;
struct MethodSignature;
class SignalWatch;

// --- The frames of Client methods defined outside client.cpp ---

// Binds the arguments to `signature` (at most 8 parameters), borrows the
// client and runs body(client, bound arguments, the call's signal watch)
// with the GIL held; an argument not given is null. Engine work of the body
// runs under the watch's context, and a call the watch stopped raises what
// the signal handler raised.
PyObject* run_client_method(
    const MethodSignature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames,
    const std::function<Result<PyRef, PyRaised>(ClientState&, std::span<PyObject* const>, SignalWatch&)>&
        body);

// Runs `body` with a shared borrow of the Client `self` (the frame of a
// method without parameters) and the call's signal watch; returns the new
// reference or null.
PyObject* with_client(PyObject* self,
                      const std::function<Result<PyRef, PyRaised>(ClientState&, SignalWatch&)>& body);

// --- The bulk loaders (client_loaders.cpp) ---
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* client_load_parquet_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* client_load_vault(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
extern const char kLoadParquetNodesDoc[];
extern const char kLoadParquetEdgesDoc[];
extern const char kLoadVaultDoc[];

// --- Maintenance methods (client_maintenance.cpp) ---
PyObject* client_flush(PyObject* self, PyObject* unused);

// --- Edge read and Arrow scan bodies (client_edge_reads.cpp) ---
// Each takes the bound arguments in signature order and the borrowed
// client; the frame around them lives in client.cpp.
Result<PyRef, PyRaised> client_out_edges_body(ClientState& client, std::span<PyObject* const> args,
                                              SignalWatch& watch);
Result<PyRef, PyRaised> client_in_edges_body(ClientState& client, std::span<PyObject* const> args,
                                             SignalWatch& watch);
Result<PyRef, PyRaised> client_scan_edge_type_body(ClientState& client,
                                                   std::span<PyObject* const> args, SignalWatch& watch);
Result<PyRef, PyRaised> client_scan_label_arrow_body(ClientState& client,
                                                     std::span<PyObject* const> args, SignalWatch& watch);

// --- Node reads (client_node_reads.cpp) ---

// Client.lookup_node(label, id): None or a node view dict.
PyObject* client_lookup_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Client.scan_label(label): a list of node view dicts in id order.
PyObject* client_scan_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* client_compact(PyObject* self, PyObject* unused);

// --- Cypher and batched merges (client_cypher.cpp) ---
PyObject* client_cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* client_acypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* client_merge_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* client_merge_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
extern const char kCypherDoc[];
extern const char kACypherDoc[];
extern const char kMergeNodesDoc[];
extern const char kMergeEdgesDoc[];
PyObject* client_acompact(PyObject* self, PyObject* unused);

}  // namespace korvel::lib
