/*
 * Builds the Python class korvel.Client on top of the storage engine. A call enters through a
 * static method table, has its arguments bound if it takes parameters, borrows the instance after
 * a type and process check, and runs its body under a signal watch that settles the return value.
 * Writing bodies turn Python arguments into engine values before they take the writer mutex, and
 * raise errors or build results after letting it go. Construction opens the store, runtime and
 * writer session and hands them to the instance, which frees them on deallocation in the process
 * that opened them.
 */
#include "korvel/py/client.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel/core/env.h"
#include "korvel/py/arg_binder.h"
#include "korvel/py/arg_extract.h"
#include "korvel/py/borrow.h"
#include "korvel/py/client_state.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_ref.h"
#include "korvel/py/py_text.h"
#include "korvel/py/py_to_engine.h"
#include "korvel/py/signal_watch.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/storage/objstore/redact.h"
#include "korvel/storage/objstore/uri.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::lib {

namespace {

// Comes to 67,108,864 bytes. It applies when cache_bytes is left out or None; an explicit 0 is
// passed on as 0 and does not select this default.
constexpr uint64_t kDefaultCacheBytes = 64ull * 1024 * 1024;

// The memory layout of an instance. CPython allocates it as raw zeroed bytes and no C++
// constructor or destructor runs on it, so the members have to stay plain: client_new fills them
// by hand and client_dealloc frees `value` by hand.
struct ClientObject {
  PyObject_HEAD
  ClientState* value;
  // Starts at 0 and is handed by reference to the SharedBorrow inside each ClientBorrow, so it
  // must stay at a fixed address in the instance.
  int64_t borrow_flag;
  pid_t pid;  // the process that opened the client
};

// A child of os.fork() has the client's memory but none of its runtime
// threads: any call would wait forever for them, so it fails at once.
Result<void, PyRaised> check_not_forked(const ClientObject& client) {
  // The process id is asked for on each call and not cached, because a cached value would be
  // copied into the child by the fork and would still match.
  const pid_t here = getpid();
  if (client.pid == here) return {};
  std::string m = "this korvel.Client was opened in process " + std::to_string(client.pid) +
                  " and cannot be used in process " + std::to_string(here) +
                  " after os.fork(); open a new Client in the child";
  // Python decodes the message into a string object of its own, so the local buffer may go away on
  // return.
  PyErr_SetString(PyExc_RuntimeError, m.c_str());
  return unexpected(PyRaised{});
}

// Stays null until client_type() first succeeds. A failed attempt leaves it null, so the next call
// tries again. It keeps the reference that PyType_FromSpec returned, and callers get a borrowed
// pointer.
PyObject* g_type = nullptr;  // created once, kept for the life of the process

// A shared borrow of a Client's value; TypeError
// "'{type}' object cannot be converted to 'Client'" for anything else.
class ClientBorrow {
 public:
  // The order of the checks matters: the cast to ClientObject is valid only once the type is
  // known, and the process id may be compared only on an instance that was filled. The borrow
  // comes last, so a refused object leaves the counter as it was.
  static Result<ClientBorrow, PyRaised> take(PyObject* obj) {
    PyObject* type = KORVEL_TRY(client_type());
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
      auto given = type_qualname(Py_TYPE(obj));
      if (!given) return unexpected(PyRaised{});
      std::string m = '\'' + *given + "' object cannot be converted to 'Client'";
      PyErr_SetString(PyExc_TypeError, m.c_str());
      return unexpected(PyRaised{});
    }
    auto* instance = reinterpret_cast<ClientObject*>(obj);
    // Allocation zeroes the instance, so a null value means that it was never filled by
    // client_new.
    if (instance->value == nullptr) return unexpected(raise_internal_fault("Client holds no value"));
    KORVEL_TRY(check_not_forked(*instance));
    return ClientBorrow(instance->value, instance->borrow_flag);
  }
  ClientState& client() const { return *client_; }

 private:
  // Keeps a raw pointer and a reference into the instance but no Python reference to it. The
  // borrow must therefore not outlive the call, during which the caller keeps `self` alive.
  ClientBorrow(ClientState* client, int64_t& counter) : client_(client), borrow_(counter) {}
  ClientState* client_;
  SharedBorrow borrow_;
};

// Runs `body`(session) under the writer mutex on the calling thread. The
// body touches no Python object: its error is a PyErrSpec, raised only
// after the mutex is released. An interrupted wait for the mutex runs
// nothing (the frame raises the interrupt).
template <class T, class Body>
Result<T, PyRaised> with_writer(ClientState& client, SignalWatch& watch, Body&& body) {
  // Declared outside the locked block so that the outcome survives the release of the mutex. It is
  // empty until the body has run, and an interrupted wait returns before anything reads it.
  std::optional<Result<T, PyErrSpec>> out;
  {
    WriterLock lock(*client.writer, watch);
    if (!lock) return unexpected(PyRaised{});
    out.emplace(body(*client.writer->session));
  }
  // `!*out` tests the Result held in the optional, not whether the optional is filled; by this
  // point it is. raise() sets the Python error, which is why it stands after the block.
  if (!*out) return unexpected(raise(out->error()));
  // A void result has no value to move out, so it needs its own branch. In the other one the first
  // star opens the optional and the second the Result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**out);
  }
}

// The uniqueness rules a client node write is held to, with the node's own
// id excluded so that re-writing a node with its unchanged unique values is
// no collision. The not-null and dimension rules are the session's own, run
// as it stages.
Result<void, PyErrSpec> check_uniqueness(WriterSession& session, std::span<const std::string> labels,
                                         const PropertyMap& properties, const NodeId& id) {
  if (auto ok = writer::check_node_uniqueness(session, labels, properties, id); !ok) {
    // A constraint breach passes on its bare message, while other query errors use their full
    // text. Both end up as bad input from the caller, including an error met while running the
    // check itself.
    const QueryError& e = ok.error();
    if (const auto* v = e.get_if<QueryError::ConstraintViolation>()) return unexpected(bad_input(v->message));
    return unexpected(bad_input(e.to_string()));
  }
  return {};
}

// Translates an engine result into a PyErrSpec, which is plain data, so bodies can use it while
// they hold the writer mutex. The Python exception is made from it later, in with_writer.
template <class T>
Result<T, PyErrSpec> storage(Result<T, StorageError> r) {
  if (!r) {
    // A value the store cannot hold (a record over the WAL limit) or a
    // node rule's breach is the caller's input, not a storage failure.
    const StorageError& error = r.error();
    // Only the Type and Schema kinds count as the caller's input. A CoreError of another kind, or
    // a StorageError holding no CoreError, falls through to storage_failure.
    if (const CoreError* e = error.get_if<CoreError>();
        e && (e->kind() == CoreError::Kind::Type || e->kind() == CoreError::Kind::Schema)) {
      return unexpected(bad_input(e->message()));
    }
    return unexpected(storage_failure(r.error()));
  }
  return std::move(*r);
}

// The frame of a method with parameters: bind, borrow, then the body with
// the bound values (borrowed), the client and (bodies that take it) the
// call's signal watch, which has the last word on the outcome: an
// interrupted call raises what the signal handler raised.
template <size_t N, class Body>
PyObject* method(const MethodSignature& sig, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guard_call<PyObject*>(nullptr, [&]() -> PyObject* {
    // The braces set each slot to null, and a parameter that was not given stays null. Bodies with
    // optional parameters test for that. The pointers are borrowed from the caller's argument
    // vector.
    std::array<PyObject*, N> bound{};
    if (!bind_arguments(sig, args, nargs, kwnames, bound)) return nullptr;
    auto borrow = ClientBorrow::take(self);
    if (!borrow) return nullptr;
    // Declared after the borrow, so it is destroyed first. The client thus stays borrowed while
    // the body runs and while finish() settles the outcome.
    SignalWatch watch;
    // Picks the call form from the body's own parameters at compile time: a lambda taking (c, a,
    // w) gets the watch, one taking (c, a) does not. In both cases finish() sees the result.
    if constexpr (std::is_invocable_v<Body&, ClientState&, std::array<PyObject*, N>&, SignalWatch&>) {
      return watch.finish(body(borrow->client(), bound, watch));
    } else {
      return watch.finish(body(borrow->client(), bound));
    }
  });
}

// The frame of a method without parameters.
template <class Body>
PyObject* method0(PyObject* self, Body&& body) {
  // The same frame as method() without the binding step, since METH_NOARGS lets the interpreter
  // turn arguments away before the call arrives here.
  return guard_call<PyObject*>(nullptr, [&]() -> PyObject* {
    auto borrow = ClientBorrow::take(self);
    if (!borrow) return nullptr;
    SignalWatch watch;
    // client_commit takes the watch because it may wait for the writer mutex. The introspection
    // methods take the client alone and go through the other branch.
    if constexpr (std::is_invocable_v<Body&, ClientState&, SignalWatch&>) {
      return watch.finish(body(borrow->client(), watch));
    } else {
      return watch.finish(body(borrow->client()));
    }
  });
}

// Sets the Python error itself when the text is no UUID, so it has to run before with_writer and
// not inside its body.
Result<NodeId, PyRaised> node_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return unexpected(raise(id.error()));
  return *id;
}

// Py_None belongs to the interpreter, so the reference is made with borrow(); steal() would give
// away one that this code does not own.
PyRef none() { return PyRef::borrow(Py_None); }

// Adapts the C API convention to Result: null means that the failed call has already set the
// Python error, and a non-null pointer is a new reference whose ownership moves into the PyRef.
Result<PyRef, PyRaised> checked(PyObject* o) {
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// The length is passed explicitly, so the view needs no terminating zero and may contain one.
// Python decodes the bytes as UTF-8, and bytes that do not decode come back as a raised error
// through checked().
Result<PyRef, PyRaised> text(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// --- Staging methods ---

constexpr const char* kUpsertNodeParams[] = {"label", "id", "properties"};
// The last number says how many leading parameters must be given. Here it is 3, so none is
// optional; compare kNew, which names two parameters and requires one.
constexpr MethodSignature kUpsertNode{"Client.upsert_node()", kUpsertNodeParams, 3};

// Label, id and properties are converted completely before the writer mutex is requested, so a bad
// argument raises without waiting for another writer and without staging anything.
PyObject* client_upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return method<3>(kUpsertNode, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    std::string label(KORVEL_TRY(extract_str(a[0], "label")));
    std::string_view id_text = KORVEL_TRY(extract_str(a[1], "id"));
    PyObject* dict = KORVEL_TRY(extract_dict(a[2], "properties"));
    NodeId id = KORVEL_TRY(node_id(id_text));
    PropertyMap props = KORVEL_TRY(properties_from_dict(dict, &w));
    KORVEL_TRY((with_writer<void>(c, w, [&](WriterSession& s) -> Result<void, PyErrSpec> {
      // A one-element array lets the single label go through the same check as a label set.
      const std::string labels[] = {label};
      // Must come before the upsert for two reasons: the next line moves `props` away, and a
      // breach has to be found before the node is staged. Both steps share one hold of the mutex,
      // so no other user of that mutex can stage a colliding node between them.
      KORVEL_TRY(check_uniqueness(s, labels, props, id));
      KORVEL_TRY(storage(s.upsert_node(label, id, NodeWriteRecord{std::move(props), 0, {}})));
      return {};
    })));
    return none();
  });
}

constexpr const char* kUpsertLabelsParams[] = {"labels", "id", "properties"};
constexpr MethodSignature kUpsertLabels{"Client.upsert_node_with_labels()", kUpsertLabelsParams, 3};

// Works like client_upsert_node, except that the whole label vector goes both to the uniqueness
// check and to the session. The two must get the same set, or the check would not cover what is
// staged.
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return method<3>(kUpsertLabels, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    std::vector<std::string> labels = KORVEL_TRY(extract_str_sequence(a[0], "labels"));
    std::string_view id_text = KORVEL_TRY(extract_str(a[1], "id"));
    PyObject* dict = KORVEL_TRY(extract_dict(a[2], "properties"));
    NodeId id = KORVEL_TRY(node_id(id_text));
    PropertyMap props = KORVEL_TRY(properties_from_dict(dict, &w));
    KORVEL_TRY((with_writer<void>(c, w, [&](WriterSession& s) -> Result<void, PyErrSpec> {
      // Reads `props` while they are still intact; the staging call below moves them into the
      // write record.
      KORVEL_TRY(check_uniqueness(s, labels, props, id));
      KORVEL_TRY(storage(
          s.upsert_node_with_labels(labels, id, NodeWriteRecord{std::move(props), 0, {}})));
      return {};
    })));
    return none();
  });
}

constexpr const char* kTombstoneNodeParams[] = {"label", "id"};
constexpr MethodSignature kTombstoneNode{"Client.tombstone_node()", kTombstoneNodeParams, 2};

// A label that is not a string still fails the call, although its value is dropped. There is no
// uniqueness check, because a tombstone brings in no property values that could collide.
PyObject* client_tombstone_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return method<2>(kTombstoneNode, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    // The label takes no part: the node goes under all its labels.
    KORVEL_TRY(extract_str(a[0], "label"));
    std::string_view id_text = KORVEL_TRY(extract_str(a[1], "id"));
    NodeId id = KORVEL_TRY(node_id(id_text));
    KORVEL_TRY((with_writer<void>(c, w, [&](WriterSession& s) -> Result<void, PyErrSpec> {
      KORVEL_TRY(storage(s.tombstone_node(id)));
      return {};
    })));
    return none();
  });
}

constexpr const char* kUpsertEdgeParams[] = {"edge_type", "src", "dst", "properties"};
constexpr MethodSignature kUpsertEdge{"Client.upsert_edge()", kUpsertEdgeParams, 4};

// Edges skip check_uniqueness, which works on node labels. This method does not look up the end
// nodes either, so what happens for an id without a node is up to the session.
PyObject* client_upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return method<4>(kUpsertEdge, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    std::string_view edge_type = KORVEL_TRY(extract_str(a[0], "edge_type"));
    std::string_view src_text = KORVEL_TRY(extract_str(a[1], "src"));
    std::string_view dst_text = KORVEL_TRY(extract_str(a[2], "dst"));
    PyObject* dict = KORVEL_TRY(extract_dict(a[3], "properties"));
    // The source is parsed before the destination, so when both are malformed the error is about
    // `src`.
    NodeId src = KORVEL_TRY(node_id(src_text));
    NodeId dst = KORVEL_TRY(node_id(dst_text));
    PropertyMap props = KORVEL_TRY(properties_from_dict(dict, &w));
    std::string type(edge_type);
    KORVEL_TRY((with_writer<void>(c, w, [&](WriterSession& s) -> Result<void, PyErrSpec> {
      KORVEL_TRY(storage(s.upsert_edge(type, src, dst, EdgeWriteRecord{std::move(props), 0})));
      return {};
    })));
    return none();
  });
}

constexpr const char* kTombstoneEdgeParams[] = {"edge_type", "src", "dst"};
constexpr MethodSignature kTombstoneEdge{"Client.tombstone_edge()", kTombstoneEdgeParams, 3};

// Edge type, source and destination together name the edge; the type is needed here, unlike the
// label of client_tombstone_node.
PyObject* client_tombstone_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return method<3>(kTombstoneEdge, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) -> Result<PyRef, PyRaised> {
    std::string_view edge_type = KORVEL_TRY(extract_str(a[0], "edge_type"));
    std::string_view src_text = KORVEL_TRY(extract_str(a[1], "src"));
    std::string_view dst_text = KORVEL_TRY(extract_str(a[2], "dst"));
    NodeId src = KORVEL_TRY(node_id(src_text));
    NodeId dst = KORVEL_TRY(node_id(dst_text));
    std::string type(edge_type);
    KORVEL_TRY((with_writer<void>(c, w, [&](WriterSession& s) -> Result<void, PyErrSpec> {
      KORVEL_TRY(storage(s.tombstone_edge(type, src, dst)));
      return {};
    })));
    return none();
  });
}

// The result has three states: an error raised by with_writer, an empty optional when there was
// nothing to commit, and an outcome carrying the last LSN. The second C parameter is there only
// because METH_NOARGS prescribes it.
PyObject* client_commit(PyObject* self, PyObject*) {
  return method0(self, [](ClientState& c, SignalWatch& w) -> Result<PyRef, PyRaised> {
    auto outcome = KORVEL_TRY((with_writer<std::optional<CommitOutcome>>(
        c, w, [](WriterSession& s) { return storage(s.commit_batch()); })));
    if (!outcome) return none();
    // The unsigned conversion keeps large LSNs from turning negative. It runs after with_writer
    // has returned, so the mutex is already free.
    return checked(PyLong_FromUnsignedLongLong(outcome->last_lsn));
  });
}

// --- Edge reads and the Arrow label scan (bodies in client_edge_reads.cpp) ---

constexpr const char* kOutEdgesParams[] = {"edge_type", "src"};
constexpr MethodSignature kOutEdges{"Client.out_edges()", kOutEdgesParams, 2};
constexpr const char* kInEdgesParams[] = {"edge_type", "dst"};
constexpr MethodSignature kInEdges{"Client.in_edges()", kInEdgesParams, 2};
constexpr const char* kScanEdgeTypeParams[] = {"edge_type"};
constexpr MethodSignature kScanEdgeType{"Client.scan_edge_type()", kScanEdgeTypeParams, 1};
constexpr const char* kScanLabelArrowParams[] = {"label"};
constexpr MethodSignature kScanLabelArrow{"Client.scan_label_arrow()", kScanLabelArrowParams, 1};

PyObject* client_out_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // The template argument must equal the number of names in the signature. The body sees the bound
  // array as a span, here edge_type at index 0 and src at index 1.
  return method<2>(kOutEdges, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) { return client_out_edges_body(c, a, w); });
}

PyObject* client_in_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return method<2>(kInEdges, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) { return client_in_edges_body(c, a, w); });
}

PyObject* client_scan_edge_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // With a single parameter the span has length 1, so the body may read index 0 and nothing
  // beyond.
  return method<1>(kScanEdgeType, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) { return client_scan_edge_type_body(c, a, w); });
}

PyObject* client_scan_label_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return method<1>(kScanLabelArrow, self, args, nargs, kwnames,
                   [](ClientState& c, auto& a, SignalWatch& w) { return client_scan_label_arrow_body(c, a, w); });
}

// --- Introspection (no runtime, no mutex) ---

PyObject* client_cache_stats(PyObject* self, PyObject*) {
  return method0(self, [](ClientState& c) -> Result<PyRef, PyRaised> {
    // Copies the counters once, so the four numbers of the tuple come from one call and not from
    // four separate reads.
    const SstBytesCacheStats stats = c.cache->sst_bytes_cache_stats();
    // Each K in the format reads an unsigned long long from the variable arguments, where no
    // conversion takes place. The casts make the passed types match it.
    return checked(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats.hits),
                                 static_cast<unsigned long long>(stats.misses),
                                 static_cast<unsigned long long>(stats.inserts),
                                 static_cast<unsigned long long>(stats.usage_bytes)));
  });
}

PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  return method0(self, [](ClientState& c) { return text(c.paths.object_path()); });
}

PyObject* client_store_repr(PyObject* self, PyObject*) {
  // The display text goes through redact::text before it becomes a Python string. Keep that step
  // if the method changes, since callers are likely to print or log the result.
  return method0(self, [](ClientState& c) { return text(redact::text(c.store->display())); });
}

// --- Construction and teardown ---

constexpr const char* kNewParams[] = {"uri", "cache_bytes"};
constexpr MethodSignature kNew{"Client.__new__()", kNewParams, 1};

// A Backend error becomes a RuntimeError; other URI errors are reported as bad input, because the
// caller's text caused them.
PyErrSpec uri_failure(const UriError& e) {
  if (e.is<UriError::Backend>()) return {PyErrKind::RuntimeError, e.to_string()};
  return bad_input(e.to_string());
}

// Touches no Python object and reports failure as a PyErrSpec that client_new raises. The parts go
// into a unique_ptr as they are made, so an early return destroys what was already built.
Result<std::unique_ptr<ClientState>, PyErrSpec> open_client(std::string_view uri,
                                                            uint64_t cache_bytes) {
  // Before anything reads a setting: the process-wide caches are built from
  // the environment once, and must never be built from a value that means
  // nothing.
  if (auto bad = env::check(env::process())) return unexpected(bad_input(*bad));
  // The URI is opened before the runtime is built, so a mistyped one fails without starting it.
  auto handle = uri::open_store(uri);
  if (!handle) return unexpected(uri_failure(handle.error()));
  auto state = std::make_unique<ClientState>();
  try {
    state->runtime = std::make_shared<Runtime>();
  } catch (const std::system_error& e) {
    // std::system_error is what the standard library throws when a thread cannot be started.
    // Catching it here gives the caller a message that names the runtime.
    return unexpected(PyErrSpec{PyErrKind::RuntimeError,
                                std::string("failed to build the korvel runtime: ") +
                                    e.code().message()});
  }
  auto session = WriterSession::open(*handle, *state->runtime);
  if (!session) return unexpected(storage_failure(session.error()));
  // Built after the session is open and then given to it as its reader cache, so the session and
  // the reads that use state->cache share one set. Client.cache_stats() reports on that same set.
  state->cache = CacheSet::from_env(cache_bytes);
  (*session)->set_reader_cache_set(state->cache);
  // The cell holds the runtime next to the session because the task of Client.acypher() copies the
  // shared pointer to the cell, not the ClientState.
  state->writer = std::make_shared<WriterCell>();
  state->writer->runtime = state->runtime;
  state->writer->session = std::move(*session);
  state->compaction = std::make_shared<TicketMutex>();
  state->store = handle->store;
  state->paths = handle->paths;
  return state;
}

// Creates and fills the instance in one step. Nothing is allocated on the Python side until the
// client has opened, so a failed open leaves no half-made object behind.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_call<PyObject*>(nullptr, [&]() -> PyObject* {
    // Into the fast-call form the binder reads: positional values, then
    // keyword values named by a tuple of keywords.
    std::vector<PyObject*> vector;
    const Py_ssize_t nargs = PyTuple_Size(args);
    // The vector holds borrowed pointers. They stay valid because the interpreter keeps `args` and
    // `kwargs` alive until this function returns.
    for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GetItem(args, i));
    PyRef kwnames;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
      kwnames = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
      if (!kwnames) return nullptr;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      Py_ssize_t i = 0;
      // Name i of the tuple must belong to entry nargs + i of the vector, so both are filled in
      // the same pass. For Client("x", cache_bytes=5), nargs is 1, the vector is {"x", 5} and the
      // names are ("cache_bytes",).
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyDict_Next lends the key while PyTuple_SetItem takes over a reference, so one has to be
        // added first. Without it the key would be released once too often.
        Py_INCREF(key);
        PyTuple_SetItem(kwnames.get(), i++, key);
        vector.push_back(value);
      }
    }
    std::array<PyObject*, 2> bound{};
    if (!bind_arguments(kNew, vector.data(), nargs, kwnames.get(), bound)) return nullptr;
    auto uri = extract_str(bound[0], "uri");
    if (!uri) return nullptr;
    uint64_t cache_bytes = kDefaultCacheBytes;
    // None counts as not given, which matches the `cache_bytes=None` of the documented signature.
    if (bound[1] != nullptr && bound[1] != Py_None) {
      auto given = extract_u64(bound[1], "cache_bytes");
      if (!given) return nullptr;
      cache_bytes = *given;
    }
    auto state = open_client(*uri, cache_bytes);
    if (!state) {
      raise(state.error());
      return nullptr;
    }
    // If the allocation fails, the unique_ptr still owns the opened client and destroys it on
    // return.
    PyObject* obj = PyType_GenericAlloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* instance = reinterpret_cast<ClientObject*>(obj);
    // Ownership passes to the instance here. From now on client_dealloc is responsible for the
    // delete.
    instance->value = state->release();
    instance->borrow_flag = 0;
    instance->pid = getpid();
    return obj;
  });
}

void client_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ClientObject*>(self);
  // Joins the client's threads; none of them ever needs the GIL. In a forked
  // child those threads do not exist and joining them would never return:
  // the child leaves the parent's copy alone.
  if (obj->pid == getpid()) delete obj->value;
  // In a forked child this only drops the pointer; the client's memory stays in place until the
  // child exits.
  obj->value = nullptr;
  // The type is read before the instance is freed, because afterwards `self` may no longer be
  // touched.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a type made from a spec holds a reference to that type, taken by the
  // allocation. It is given back last, since free_fn was looked up through the type.
  Py_DECREF(type);
}

}  // namespace

PyObject* run_client_method(
    const MethodSignature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames,
    const std::function<Result<PyRef, PyRaised>(ClientState&, std::span<PyObject* const>, SignalWatch&)>&
        body) {
  // The signature is known only at run time, so the array has the fixed size of 8 that the header
  // gives as the limit. A ninth parameter would need a larger number here.
  return method<8>(signature, self, args, nargs, kwnames,
                   [&](ClientState& c, auto& bound, SignalWatch& watch) {
    // Cuts the array to the declared parameters: for the two names of Client.cypher() the body
    // gets a span of 2, and the six unused slots stay hidden.
    return body(c, std::span<PyObject* const>(bound.data(), signature.params.size()), watch);
  });
}

namespace {

// The keyword form takes four parameters and so does not fit PyCFunction. The cast goes through
// void (*)() to avoid a warning about mismatched function types. The interpreter picks the call
// form from the flags, so an entry using this macro must carry METH_FASTCALL | METH_KEYWORDS.
#define KORVEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The type keeps pointing at this table, so it needs static storage. The first line of each text,
// ended by `--` and a blank line, is what CPython exposes as the text signature; keep it in step
// with the parameter arrays. The null entry ends the table.
PyMethodDef client_methods[] = {
    {"upsert_node", KORVEL_FASTCALL(client_upsert_node), METH_FASTCALL | METH_KEYWORDS,
     "upsert_node($self, label, id, properties)\n--\n\n"
     "Stage a node upsert into the current batch."},
    {"upsert_node_with_labels", KORVEL_FASTCALL(client_upsert_node_with_labels),
     METH_FASTCALL | METH_KEYWORDS,
     "upsert_node_with_labels($self, labels, id, properties)\n--\n\n"
     "Stage a multi-label node upsert into the current batch. `labels` is the\n"
     "full label set the node carries; the node is keyed by `id` alone, so a\n"
     "later upsert with a different set replaces it (last-write-wins)."},
    {"tombstone_node", KORVEL_FASTCALL(client_tombstone_node), METH_FASTCALL | METH_KEYWORDS,
     "tombstone_node($self, label, id)\n--\n\n"
     "Stage a node tombstone into the current batch."},
    {"upsert_edge", KORVEL_FASTCALL(client_upsert_edge), METH_FASTCALL | METH_KEYWORDS,
     "upsert_edge($self, edge_type, src, dst, properties)\n--\n\n"
     "Stage an edge upsert into the current batch."},
    {"tombstone_edge", KORVEL_FASTCALL(client_tombstone_edge), METH_FASTCALL | METH_KEYWORDS,
     "tombstone_edge($self, edge_type, src, dst)\n--\n\n"
     "Stage an edge tombstone into the current batch."},
    {"load_parquet_nodes", KORVEL_FASTCALL(client_load_parquet_nodes),
     METH_FASTCALL | METH_KEYWORDS, kLoadParquetNodesDoc},
    {"load_parquet_edges", KORVEL_FASTCALL(client_load_parquet_edges),
     METH_FASTCALL | METH_KEYWORDS, kLoadParquetEdgesDoc},
    {"lookup_node", KORVEL_FASTCALL(client_lookup_node), METH_FASTCALL | METH_KEYWORDS,
     "lookup_node($self, label, id)\n--\n\n"
     "Look up a single node by `(label, id)`."},
    {"scan_label", KORVEL_FASTCALL(client_scan_label), METH_FASTCALL | METH_KEYWORDS,
     "scan_label($self, label)\n--\n\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins)."},
    {"cypher", KORVEL_FASTCALL(client_cypher), METH_FASTCALL | METH_KEYWORDS, kCypherDoc},
    {"acypher", KORVEL_FASTCALL(client_acypher), METH_FASTCALL | METH_KEYWORDS, kACypherDoc},
    {"merge_nodes", KORVEL_FASTCALL(client_merge_nodes), METH_FASTCALL | METH_KEYWORDS,
     kMergeNodesDoc},
    {"merge_edges", KORVEL_FASTCALL(client_merge_edges), METH_FASTCALL | METH_KEYWORDS,
     kMergeEdgesDoc},
    {"commit", client_commit, METH_NOARGS,
     "commit($self)\n--\n\n"
     "Durably commit the current batch (WAL append + manifest CAS).\n"
     "Returns the last LSN persisted, or `None` when the batch was empty."},
    {"load_vault", KORVEL_FASTCALL(client_load_vault), METH_FASTCALL | METH_KEYWORDS,
     kLoadVaultDoc},
    {"flush", client_flush, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush the memtable into L0 SSTs."},
    {"out_edges", KORVEL_FASTCALL(client_out_edges), METH_FASTCALL | METH_KEYWORDS,
     "out_edges($self, edge_type, src)\n--\n\n"
     "All outgoing edges of `(edge_type, src)`."},
    {"in_edges", KORVEL_FASTCALL(client_in_edges), METH_FASTCALL | METH_KEYWORDS,
     "in_edges($self, edge_type, dst)\n--\n\n"
     "All incoming edges of `(edge_type, dst)`."},
    {"scan_edge_type", KORVEL_FASTCALL(client_scan_edge_type), METH_FASTCALL | METH_KEYWORDS,
     "scan_edge_type($self, edge_type)\n--\n\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {"scan_label_arrow", KORVEL_FASTCALL(client_scan_label_arrow), METH_FASTCALL | METH_KEYWORDS,
     "scan_label_arrow($self, label)\n--\n\n"
     "Scan every node under `label` and return the result as a `pyarrow.Table` whose columns\n"
     "are the node columns followed by the union of property keys across the scanned views,\n"
     "missing keys filled with None."},
    {"compact", client_compact, METH_NOARGS,
     "compact($self)\n--\n\n"
     "Run one leveled compaction pass. The expensive prepare phase (object reads,\n"
     "row merging, vector and full-text index builds, object writes) runs without\n"
     "the writer mutex, which is held only while capturing a basis and while\n"
     "installing the prepared manifest update. Returns a dict describing the pass."},
    {"acompact", client_acompact, METH_NOARGS,
     "acompact($self)\n--\n\n"
     "Asynchronous sibling of `compact`: returns an awaitable that resolves to the\n"
     "same report dict."},
    {"cache_stats", client_cache_stats, METH_NOARGS,
     "cache_stats($self)\n--\n\n"
     "Return `(hits, misses, inserts, usage_bytes)` for the cache."},
    {"namespace_prefix", client_namespace_prefix, METH_NOARGS, "namespace_prefix($self)\n--\n\n"},
    {"store_repr", client_store_repr, METH_NOARGS,
     "store_repr($self)\n--\n\n"
     "Debugging aid: the display text of the underlying object store."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init slot: construction is finished in client_new, and the inherited object
// initialiser accepts the extra arguments because the type has its own Py_tp_new. The zero slot
// ends the list.
PyType_Slot client_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Client(uri, cache_bytes=None)\n--\n\n"
         "A namespace handle made of the object store, the writer session and an asynchronous "
         "runtime that drives every storage call from synchronous Python.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, client_methods},
    {0, nullptr},
};

// Default flags only: no base-type flag (the class is final) and no GC (an
// instance holds no Python reference).
PyType_Spec client_spec = {
    "korvel.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    client_slots,
};

}  // namespace

PyObject* with_client(PyObject* self,
                      const std::function<Result<PyRef, PyRaised>(ClientState&, SignalWatch&)>& body) {
  // A std::function of this shape can be called with a client and a watch, so method0 picks the
  // branch that passes the watch.
  return method0(self, body);
}

Result<PyObject*, PyRaised> client_type() {
  if (g_type == nullptr) {
    g_type = PyType_FromSpec(&client_spec);
    if (g_type == nullptr) {
      // Drops the error left by PyType_FromSpec, so that the internal fault raised next is the one
      // the caller sees.
      PyErr_Clear();
      return unexpected(raise_internal_fault("failed to create type object for Client"));
    }
  }
  return g_type;
}

}  // namespace korvel::lib
