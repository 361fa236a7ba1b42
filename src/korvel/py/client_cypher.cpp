// Client.cypher, Client.acypher, Client.merge_nodes and Client.merge_edges.
// Arguments and parameters become engine values first, with the GIL held;
// the engine work runs under the writer mutex; results and errors become
// Python objects only after the mutex is released.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/py/arg_binder.h"
#include "korvel/py/arg_extract.h"
#include "korvel/py/async_bridge.h"
#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_text.h"
#include "korvel/py/py_to_engine.h"
#include "korvel/py/query_result.h"
#include "korvel/py/signal_watch.h"
#include "korvel/query/request/cypher_request.h"
#include "korvel/query/write/merge_staging.h"

namespace korvel::lib {

namespace {

using CypherOutcome = Result<request::CypherRows, request::CypherFailure>;

// Sorts failures by who can mend them: a query that does not parse or lower is a bad value, while
// trouble in storage or execution is a runtime error.
PyErrSpec failure_spec(const request::CypherFailure& f) {
  switch (f.kind) {
    case request::FailureKind::Parse:
    case request::FailureKind::Lower:
      return {PyErrKind::ValueError, f.message};
    case request::FailureKind::Storage:
    case request::FailureKind::Execution:
      return {PyErrKind::RuntimeError, f.message};
    case request::FailureKind::Cancelled:
      // Leaves the switch for the RuntimeError below. When a signal stopped a synchronous call,
      // that error is not the last word, because the frame's watch then raises what the handler
      // raised.
      break;
  }
  return {PyErrKind::RuntimeError, f.message};
}

// Takes the outcome by value so that columns and rows can be moved into the result without a copy.
// It creates Python objects, so it must run with the GIL held and after the writer mutex is
// released.
Result<PyRef, PyRaised> result_object(CypherOutcome out) {
  if (!out) return unexpected(raise(failure_spec(out.error())));
  return new_query_result(QueryRows{std::move(out->columns), std::move(out->rows)});
}

// The query text and the parameter map of cypher and acypher.
struct CypherArgs {
  // An owned copy, because the task of client_acypher reads it after the call has returned, when
  // the caller's string may be gone.
  std::string query;
  QueryParams params;
};

// Needs a span of two entries, which both signatures below provide.
Result<CypherArgs, PyRaised> cypher_args(std::span<PyObject* const> bound) {
  CypherArgs out;
  out.query = std::string(KORVEL_TRY(extract_str(bound[0], "query")));
  PyObject* params = bound[1];
  // A missing `params` arrives as null and an explicit None as Py_None. Both leave the map empty,
  // so a query without parameters needs no dict.
  if (params != nullptr && params != Py_None) {
    PyObject* dict = KORVEL_TRY(extract_dict(params, "params"));
    out.params = KORVEL_TRY(params_from_dict(dict));
  }
  return out;
}

constexpr const char* kCypherParams[] = {"query", "params"};
constexpr MethodSignature kCypher{"Client.cypher()", kCypherParams, 1};
// Shares the parameter names with kCypher and differs in the method name alone. As in kCypher,
// only `query` is required.
constexpr MethodSignature kACypher{"Client.acypher()", kCypherParams, 1};

// --- merge_nodes / merge_edges ---

struct NodeRow {
  NodeId id;
  PropertyMap properties;
};

struct EdgeRow {
  NodeId src;
  NodeId dst;
  PropertyMap properties;
};

// Sets the Python error and returns its marker, so a caller can raise and leave in one expression.
PyRaised row_error(std::string message) { return raise(bad_input(std::move(message))); }

// The UTF-8 text of a row's id; `where` names the row and key in the error
// of a text holding a lone surrogate.
Result<std::string_view, PyRaised> id_text(PyObject* value, const std::string& where) {
  // node_rows turns away a non-string id with a message of its own before it calls this. edge_rows
  // does not, so for `src` and `dst` this branch decides the error.
  if (!PyUnicode_Check(value)) return str_value(value);
  return utf8_text(value, where);
}

Result<NodeId, PyRaised> uuid_of(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return unexpected(raise(id.error()));
  return *id;
}

// Rows between two tests of the call's signal watch while a bulk call
// converts or stages rows.
constexpr Py_ssize_t kRowsPerSignalCheck = 1024;

// Polls on the last row of each block of 1024, so at rows 1023, 2047 and so on. The remainder is
// tested first, which spares the other rows the poll; a list of fewer than 1024 rows is never
// polled here.
bool interrupted_at(SignalWatch& watch, Py_ssize_t row) {
  return row % kRowsPerSignalCheck == kRowsPerSignalCheck - 1 && watch.poll();
}

// Converts the whole list before the mutex is taken. If row #5 is malformed the call raises with
// nothing staged, even though rows 0 to 4 were fine.
Result<std::vector<NodeRow>, PyRaised> node_rows(PyObject* list, SignalWatch& watch) {
  const Py_ssize_t n = PyList_Size(list);
  std::vector<NodeRow> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (interrupted_at(watch, i)) return unexpected(PyRaised{});
    PyObject* row = PyList_GetItem(list, i);
    const std::string at = "row #" + std::to_string(i);
    // PyList_GetItem returns null for an index past the current end, so a list that became shorter
    // after `n` was read is also reported this way. The row error replaces the index error.
    if (row == nullptr || !PyDict_Check(row)) return unexpected(row_error(at + " is not a dict"));
    // Returns a borrowed reference, or null without an error set when the key is absent, so null
    // can be read as a missing key.
    PyObject* id = PyDict_GetItemString(row, "id");
    if (id == nullptr) return unexpected(row_error(at + " is missing the required 'id' key (UUID string)"));
    if (!PyUnicode_Check(id)) return unexpected(row_error(at + " 'id' is not a string"));
    std::string_view text = KORVEL_TRY(id_text(id, at + " 'id'"));
    NodeId node = KORVEL_TRY(uuid_of(text));
    // The `id` key is left out of the properties, since it already serves as the node's identity.
    PropertyMap props = KORVEL_TRY(properties_from_dict(row, &watch, {"id"}));
    out.push_back(NodeRow{node, std::move(props)});
  }
  return out;
}

// Follows the pattern of node_rows with two ids per row. Both keys are looked up before either is
// parsed, so a row with a malformed `src` and no `dst` is reported as missing `dst`.
Result<std::vector<EdgeRow>, PyRaised> edge_rows(PyObject* list, SignalWatch& watch) {
  const Py_ssize_t n = PyList_Size(list);
  std::vector<EdgeRow> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (interrupted_at(watch, i)) return unexpected(PyRaised{});
    PyObject* row = PyList_GetItem(list, i);
    const std::string at = "row #" + std::to_string(i);
    if (row == nullptr || !PyDict_Check(row)) return unexpected(row_error(at + " is not a dict"));
    PyObject* src = PyDict_GetItemString(row, "src");
    if (src == nullptr) return unexpected(row_error(at + " is missing 'src'"));
    PyObject* dst = PyDict_GetItemString(row, "dst");
    if (dst == nullptr) return unexpected(row_error(at + " is missing 'dst'"));
    std::string_view src_text = KORVEL_TRY(id_text(src, at + " 'src'"));
    std::string_view dst_text = KORVEL_TRY(id_text(dst, at + " 'dst'"));
    NodeId s = KORVEL_TRY(uuid_of(src_text));
    NodeId d = KORVEL_TRY(uuid_of(dst_text));
    // Only the two end points are left out. A key named `id` has no special meaning in an edge row
    // and is kept as a property.
    PropertyMap props = KORVEL_TRY(properties_from_dict(row, &watch, {"src", "dst"}));
    out.push_back(EdgeRow{s, d, std::move(props)});
  }
  return out;
}

// Covers what staging a row can report: constraint breaches and unfit values are the caller's
// input, and other storage errors remain storage failures. A query error of neither sort also
// counts as bad input.
PyErrSpec staging_failure(const QueryError& e) {
  if (const auto* v = e.get_if<QueryError::ConstraintViolation>()) return bad_input(v->message);
  if (const auto* s = e.get_if<StorageError>()) {
    // A value the store cannot hold, or a node rule's breach, is the
    // caller's input.
    if (const CoreError* c = s->get_if<CoreError>();
        c && (c->kind() == CoreError::Kind::Type || c->kind() == CoreError::Kind::Schema)) {
      return bad_input(c->message());
    }
    return storage_failure(*s);
  }
  return bad_input(e.to_string());
}

Result<PyRef, PyRaised> count(uint64_t n) {
  PyObject* o = PyLong_FromUnsignedLongLong(n);
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

// Stages rows in order under one hold of the writer mutex; rows staged
// before a failing one (or before an interrupt) stay staged.
template <class Rows, class Stage>
Result<PyRef, PyRaised> stage_all(ClientState& c, SignalWatch& watch, Rows rows, Stage&& stage) {
  // Carries the error out of the locked block, because raising it touches Python and has to wait
  // until the mutex is free.
  std::optional<PyErrSpec> failure;
  {
    WriterLock lock(*c.writer, watch);
    if (!lock) return unexpected(PyRaised{});
    WriterSession& session = *c.writer->session;
    // The per-row function is built under the lock because it works on the session. Being declared
    // after the lock, it is also destroyed before the mutex is released.
    auto body = stage(session);
    Py_ssize_t at = 0;
    for (auto& row : rows) {
      // Leaving from here releases the mutex through the lock's destructor. No error is set at
      // this point; the frame's watch raises the one from the signal handler.
      if (interrupted_at(watch, at++)) return unexpected(PyRaised{});
      auto r = body(row);
      if (!r) {
        failure = std::move(r).error();
        break;
      }
    }
  }
  if (failure) return unexpected(raise(*failure));
  // Reached only when no row failed, so the size equals the number of staged rows. The rows'
  // properties have been moved out by then, but the vector keeps its length.
  return count(rows.size());
}

constexpr const char* kMergeNodesParams[] = {"label", "rows"};
constexpr MethodSignature kMergeNodes{"Client.merge_nodes()", kMergeNodesParams, 2};
constexpr const char* kMergeEdgesParams[] = {"edge_type", "rows"};
constexpr MethodSignature kMergeEdges{"Client.merge_edges()", kMergeEdgesParams, 2};

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kCypher, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> bound,
                              SignalWatch& watch) -> Result<PyRef, PyRaised> {
    CypherArgs a = KORVEL_TRY(cypher_args(bound));
    // Filled under the lock and converted after it, since result_object makes Python objects.
    std::optional<CypherOutcome> out;
    {
      WriterLock lock(*c.writer, watch);
      if (!lock) return unexpected(PyRaised{});
      // Passing the watch's context lets a signal stop a running query, not just the wait for the
      // mutex.
      out.emplace(request::run_cypher(c.cache, a.query, *c.writer->session, a.params, watch.context()));
    }
    return result_object(std::move(*out));
  });
}

PyObject* client_acypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kACypher, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> bound, SignalWatch&) -> Result<PyRef, PyRaised> {
    // The arguments are converted here, with the GIL held, so a bad query or parameter raises at
    // the call and not when the awaitable is awaited.
    auto a = std::make_shared<CypherArgs>(KORVEL_TRY(cypher_args(bound)));
    // The borrow of the client ends when this call returns, while the task may run later. It
    // therefore holds shared pointers to the cell and the cache and must not capture `c`.
    std::shared_ptr<WriterCell> cell = c.writer;
    std::shared_ptr<CacheSet> cache = c.cache;
    PyObject* future = bridge::spawn([cell, cache, a](std::stop_token stop) -> bridge::Deliver {
      // Shared between the task and the closure it returns, so that the outcome outlives the
      // task's own frame.
      auto out = std::make_shared<std::optional<CypherOutcome>>();
      // A stop that arrives during the wait means the query never runs, and the task delivers an
      // empty reference.
      if (!cell->mutex.lock_until_stopped(stop)) return [] { return Result<PyRef, PyRaised>(PyRef()); };
      {
        // The mutex is already held at this point. adopt_lock makes the guard take over the
        // unlocking without locking a second time.
        std::lock_guard lock(cell->mutex, std::adopt_lock);
        out->emplace(request::run_cypher(cache, a->query, *cell->session, a->params, stop));
      }
      // Building the Python result is left to this closure, which runs after the guard is gone. It
      // moves the outcome out, so it can deliver only once.
      return [out]() -> Result<PyRef, PyRaised> { return result_object(std::move(**out)); };
    });
    if (future == nullptr) return unexpected(PyRaised{});
    return PyRef::steal(future);
  });
}

PyObject* client_merge_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kMergeNodes, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> bound,
                              SignalWatch& watch) -> Result<PyRef, PyRaised> {
    std::string label(KORVEL_TRY(extract_str(bound[0], "label")));
    PyObject* list = KORVEL_TRY(extract_list(bound[1], "rows"));
    std::vector<NodeRow> rows = KORVEL_TRY(node_rows(list, watch));
    return stage_all(c, watch, std::move(rows), [&](WriterSession& session) {
      // One stager serves the whole batch. It sits in a shared pointer because the returned
      // per-row function needs it after this lambda has ended.
      auto stager = std::make_shared<writer::NodeRowStager>(session, label, 0, true);
      return [stager](NodeRow& row) -> Result<void, PyErrSpec> {
        auto r = stager->stage(row.id, std::move(row.properties));
        if (!r) return unexpected(staging_failure(r.error()));
        return {};
      };
    });
  });
}

PyObject* client_merge_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_client_method(kMergeEdges, self, args, nargs, kwnames,
                           [](ClientState& c, std::span<PyObject* const> bound,
                              SignalWatch& watch) -> Result<PyRef, PyRaised> {
    std::string edge_type(KORVEL_TRY(extract_str(bound[0], "edge_type")));
    PyObject* list = KORVEL_TRY(extract_list(bound[1], "rows"));
    std::vector<EdgeRow> rows = KORVEL_TRY(edge_rows(list, watch));
    return stage_all(c, watch, std::move(rows), [&](WriterSession& session) {
      // Captures by reference are sound here: the session lives in the writer cell and `edge_type`
      // in the enclosing body, and stage_all finishes before either goes away.
      return [&session, &edge_type](EdgeRow& row) -> Result<void, PyErrSpec> {
        auto r = session.upsert_edge(edge_type, row.src, row.dst, EdgeWriteRecord{std::move(row.properties), 0});
        // Wraps the storage error in a QueryError so that staging_failure can sort edge errors by
        // the same rules as node errors.
        if (!r) return unexpected(staging_failure(QueryError(std::move(r).error())));
        return {};
      };
    });
  });
}

// A const array at namespace scope would normally be private to its source file. The extern
// declaration in client.h, included above, is what lets the method table in client.cpp refer to
// it.
const char kCypherDoc[] =
    "cypher($self, query, params=None)\n--\n\n"
    "Run a Cypher query synchronously and return a [`QueryResult`].\n\n"
    "`params` is an optional `dict[str, Any]`; its values are converted to runtime values\n"
    "(`None`, `bool`, `int`, `float`, `str`, `bytes`, `list`, `dict`, `datetime.date`,\n"
    "`datetime.datetime`; `list[float]` for vector parameters). A `datetime.datetime` must\n"
    "be aware (have a tzinfo): it becomes the same instant in UTC; a naive one raises\n"
    "`ValueError`.\n\n"
    "Writes (CREATE, SET, DELETE, MERGE, REMOVE) are durably committed (WAL append and\n"
    "manifest compare-and-swap) before the method returns: the executor calls\n"
    "`commit_batch()` at the end of every write plan. Call `client.flush()` to push the\n"
    "memtable into L0 SSTs. Returns a new `QueryResult` object; blocks the calling thread\n"
    "until the request ends.";

const char kACypherDoc[] =
    "acypher($self, query, params=None)\n--\n\n"
    "Asynchronous sibling of `cypher`: returns an awaitable that resolves to a\n"
    "`QueryResult`.";

// The count comes back only if the whole batch was staged. When a row fails while staging, the
// call raises, but the rows before it stay in the batch and the next commit includes them.
const char kMergeNodesDoc[] =
    "merge_nodes($self, label, rows)\n--\n\n"
    "Stage a batch of node upserts under a single runtime and lock hop. Each row is a\n"
    "`dict[str, Any]` that must contain a string \"id\" (a UUID); all other keys become\n"
    "node properties. Returns the count of staged rows. As with `upsert_node`, the\n"
    "mutations are durable only after a subsequent `commit`.";

const char kMergeEdgesDoc[] =
    "merge_edges($self, edge_type, rows)\n--\n\n"
    "Stage a batch of edge upserts. Each row needs \"src\" and \"dst\" UUID strings; the\n"
    "remaining keys become edge properties. As with `upsert_edge`, the mutations are\n"
    "durable only after a subsequent `commit`.";

}  // namespace korvel::lib
