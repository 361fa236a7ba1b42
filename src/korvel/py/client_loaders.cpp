// Client.load_parquet_nodes, load_parquet_edges and load_vault: argument
// extraction, then one load body under the writer mutex; results become
// Python objects only after the mutex is released.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "korvel/load/parquet_loader.h"
#include "korvel/markdown/load.h"
#include "korvel/py/arg_binder.h"
#include "korvel/py/arg_extract.h"
#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/error_map.h"
#include "korvel/py/signal_watch.h"
#include "korvel/storage/objstore/object_name_limits.h"

namespace korvel::lib {

namespace {

// Runs `body`(session) under the writer mutex and raises its error only
// after the mutex is released.
template <class T, class Body>
Result<T, PyRaised> under_writer(ClientState& client, SignalWatch& watch, Body&& body) {
  // Unlike read_committed, the body receives the session itself and can write through it, and it
  // words its own errors as PyErrSpec. It must not raise, because it runs while the mutex is held.
  std::optional<Result<T, PyErrSpec>> out;
  {
    WriterLock lock(*client.writer, watch);
    // If the lock is not obtained the body never runs, so nothing has been loaded when this
    // returns.
    if (!lock) return unexpected(PyRaised{});
    out.emplace(body(*client.writer->session));
  }
  if (!*out) return unexpected(raise(out->error()));
  return std::move(**out);
}

using object_name_limits::NameUse;

// A label or edge type too long for object names is an argument error,
// raised before any row is read (staging would refuse it at the first row).
Result<void, PyErrSpec> check_name_argument(const WriterSession& session, NameUse use,
                                            std::string_view name) {
  // The check needs the store's paths, which are reached through the session. That is why it runs
  // inside under_writer and not beside the argument extraction.
  auto fits = object_name_limits::check_name(session.store().paths, use, name);
  if (!fits) return unexpected(bad_input(fits.error().message()));
  return {};
}

// Called after under_writer has returned, since it creates a Python object.
Result<PyRef, PyRaised> count(uint64_t n) {
  PyObject* o = PyLong_FromUnsignedLongLong(n);
  if (o == nullptr) return unexpected(PyRaised{});
  return PyRef::steal(o);
}

using ParquetLoad = Result<uint64_t, StorageError> (*)(WriterSession&, std::string_view,
                                                       const std::string&, uint64_t,
                                                       const ReadContext*);

// Nodes and edges share this body; they differ in the signature, the name of the first argument,
// the kind of name checked and the loader called. Both parameter lists must keep the order name,
// path, commit_every, because `bound` is read by index.
PyObject* load_parquet(const MethodSignature& signature, const char* name_param, NameUse use,
                       ParquetLoad load, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return run_client_method(signature, self, args, nargs, kwnames,
                           [&](ClientState& c, std::span<PyObject* const> bound,
                               SignalWatch& watch) -> Result<PyRef, PyRaised> {
    // Name and path are copied into strings of their own before the wait for the mutex, and the
    // load then works from these copies.
    std::string name(KORVEL_TRY(extract_str(bound[0], name_param)));
    std::string path(KORVEL_TRY(extract_str(bound[1], "path")));
    uint64_t commit_every = 0;
    // A null slot means the caller left the argument out, and the 0 above stays in force.
    if (bound[2] != nullptr) commit_every = KORVEL_TRY(extract_u64(bound[2], "commit_every"));
    const uint64_t rows = KORVEL_TRY(under_writer<uint64_t>(
        c, watch, [&](WriterSession& s) -> Result<uint64_t, PyErrSpec> {
          // Inside this lambda KORVEL_TRY returns from the lambda, not from the method, so a name
          // that is too long travels through under_writer and is raised after the unlock.
          KORVEL_TRY(check_name_argument(s, use, name));
          auto loaded = load(s, name, path, commit_every, watch.context());
          // A failed load is reported as a storage error, while the name check above gives an
          // argument error.
          if (!loaded) return unexpected(storage_failure(loaded.error()));
          return *loaded;
        }));
    return count(rows);
  });
}

constexpr const char* kNodesParams[] = {"label", "path", "commit_every"};
// The 2 is the number of required parameters: load_parquet reads the first two slots without a
// null test and tests the third.
constexpr MethodSignature kLoadNodes{"Client.load_parquet_nodes()", kNodesParams, 2};
constexpr const char* kEdgesParams[] = {"edge_type", "path", "commit_every"};
constexpr MethodSignature kLoadEdges{"Client.load_parquet_edges()", kEdgesParams, 2};
// The order fixes the indices bound[0] to bound[5] in client_load_vault; inserting a name in the
// middle shifts the ones after it.
constexpr const char* kVaultParams[] = {"path",   "label", "edge_type", "commit_every",
                                        "prune", "placeholders"};
// Just `path` is required, so client_load_vault tests the other five slots for null.
constexpr MethodSignature kLoadVault{"Client.load_vault()", kVaultParams, 1};

Result<PyRef, PyRaised> report_dict(const load::VaultLoadReport& report) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return unexpected(PyRaised{});
  // `out` owns the dict and frees it on failure, while the callback goes on using the plain
  // pointer.
  PyRef out = PyRef::steal(dict);
  // The callback has no way to end the iteration, so after a failure the flag turns the remaining
  // calls into no-ops. Otherwise they would call into Python with an exception already set.
  bool failed = false;
  report.for_each([&](const char* key, uint64_t value) {
    if (failed) return;
    PyObject* v = PyLong_FromUnsignedLongLong(value);
    failed = v == nullptr || PyDict_SetItemString(dict, key, v) != 0;
    // The dict holds its own reference to the value, so this one is dropped on success and on
    // failure alike; the X form accepts the null of a failed allocation.
    Py_XDECREF(v);
  });
  if (failed) return unexpected(PyRaised{});
  return out;
}

}  // namespace

// CPython takes the text before the `--` line as the signature shown by help() and inspect. The
// default written there is display text: the 0 that counts is set in load_parquet, and the two
// must agree.
const char kLoadParquetNodesDoc[] =
    "load_parquet_nodes($self, label, path, commit_every=0)\n--\n\n"
    "Bulk-load nodes from a Parquet file.\n\n"
    "The file must hold a `node_id` column of type `FixedSizeBinary(16)` (a\n"
    "raw UUID); every other column becomes a node property. Every\n"
    "`commit_every` rows make one durability boundary; 0 leaves everything\n"
    "pending for a final `commit()` or `flush()`. Returns the number of rows\n"
    "loaded. This is the file-to-graph fast path: no dict is built per row.";

// commit_every behaves as for nodes, including its default of 0, because both go through
// load_parquet.
const char kLoadParquetEdgesDoc[] =
    "load_parquet_edges($self, edge_type, path, commit_every=0)\n--\n\n"
    "Bulk-load edges from a Parquet file.\n\n"
    "The file must hold `src` and `dst` columns of type `FixedSizeBinary(16)`\n"
    "(the endpoint UUIDs); every other column becomes an edge property.\n"
    "Endpoint nodes must already exist, so load node files first. Returns\n"
    "the number of edges loaded.";

// The defaults shown here are text as well. An omitted argument leaves its VaultLoadOptions field
// untouched, so the initial values of that struct must match this line.
const char kLoadVaultDoc[] =
    "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, "
    "prune=False, placeholders=False)\n--\n\n"
    "Load a directory of markdown notes as a graph.\n\n"
    "Every note becomes a node with `label`, every link between notes an\n"
    "`edge_type` edge, every embed an `EMBEDS` edge and every tag a `Tag` node\n"
    "joined by `TAGGED` edges (nested tags add `SUBTAG_OF` edges). Commits every\n"
    "`commit_every` writes and once more before returning. `prune=True` mirrors\n"
    "the vault by tombstoning what it no longer produces; `placeholders=True`\n"
    "adds stub nodes for unresolved link and embed targets. Returns a dict of\n"
    "counters.";

PyObject* client_load_parquet_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return load_parquet(kLoadNodes, "label", NameUse::Label, &parquet_loader::load_parquet_nodes, self,
                      args, nargs, kwnames);
}

// The name passed here must equal the first entry of kEdgesParams, so that a wrong value is
// reported under the keyword the caller used.
PyObject* client_load_parquet_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return load_parquet(kLoadEdges, "edge_type", NameUse::EdgeType,
                      &parquet_loader::load_parquet_edges, self, args, nargs, kwnames);
}

// Fills the options from the arguments given, runs the load through under_writer, and builds the
// dict from the returned report once the mutex is free.
PyObject* client_load_vault(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return run_client_method(kLoadVault, self, args, nargs, kwnames,
                           [&](ClientState& c, std::span<PyObject* const> bound,
                               SignalWatch& watch) -> Result<PyRef, PyRaised> {
    std::string path(KORVEL_TRY(extract_str(bound[0], "path")));
    load::VaultLoadOptions options;
    // The context belongs to `watch`, which the caller owns and which outlives the load.
    options.ctx = watch.context();
    if (bound[1] != nullptr) options.label = std::string(KORVEL_TRY(extract_str(bound[1], "label")));
    if (bound[2] != nullptr) {
      options.edge_type = std::string(KORVEL_TRY(extract_str(bound[2], "edge_type")));
    }
    // A given 0 is passed on as 0; leaving the argument out keeps the option's own default, so the
    // two cases can differ.
    if (bound[3] != nullptr) options.commit_every = KORVEL_TRY(extract_u64(bound[3], "commit_every"));
    if (bound[4] != nullptr) options.prune = KORVEL_TRY(extract_bool(bound[4], "prune"));
    if (bound[5] != nullptr) options.placeholders = KORVEL_TRY(extract_bool(bound[5], "placeholders"));
    const load::VaultLoadReport report = KORVEL_TRY(under_writer<load::VaultLoadReport>(
        c, watch, [&](WriterSession& s) -> Result<load::VaultLoadReport, PyErrSpec> {
          // Both names are checked even when they are defaults, and before load_vault is called.
          // If both are too long, the label is the one reported.
          KORVEL_TRY(check_name_argument(s, NameUse::Label, options.label));
          KORVEL_TRY(check_name_argument(s, NameUse::EdgeType, options.edge_type));
          auto loaded = load::load_vault(s, path, options);
          if (loaded) return *loaded;
          const load::VaultLoadError& e = loaded.error();
          // A failed closing commit that carries a storage error is reported like any other
          // storage failure. The test of e.storage guards the dereference; without it set, even a
          // closing commit falls through to the message below.
          if (e.kind == load::VaultLoadError::Kind::ClosingCommit && e.storage) {
            return unexpected(storage_failure(*e.storage));
          }
          // The remaining failures keep just their message text.
          return unexpected(vault_load_failure(e.message));
        }));
    return report_dict(report);
  });
}

}  // namespace korvel::lib
