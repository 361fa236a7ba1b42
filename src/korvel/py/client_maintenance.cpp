// Client.flush, Client.compact and Client.acompact.
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/py/async_bridge.h"
#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/error_map.h"
#include "korvel/py/signal_watch.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"

namespace korvel::lib {

namespace {

// The report as a new dict, keys in their documented order.
Result<PyRef, PyRaised> report_dict(const compact::CompactionReport& r) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return unexpected(PyRaised{});
  auto put = [&](const char* key, PyObject* value) -> bool {
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItemString(d.get(), key, v.get()) == 0;
  };
  const bool ok = put("applied", PyBool_FromLong(r.applied ? 1 : 0)) &&
                  put("manifest_version_before", PyLong_FromUnsignedLongLong(r.manifest_version_before)) &&
                  put("manifest_version_after", PyLong_FromUnsignedLongLong(r.manifest_version_after)) &&
                  put("l0_before", PyLong_FromUnsignedLongLong(r.l0_before)) &&
                  put("l0_after", PyLong_FromUnsignedLongLong(r.l0_after)) &&
                  put("source_ssts_removed", PyLong_FromUnsignedLongLong(r.source_ssts_removed)) &&
                  put("new_ssts_written", PyLong_FromUnsignedLongLong(r.new_ssts_written)) &&
                  put("bloom_sidecars_written", PyLong_FromUnsignedLongLong(r.bloom_sidecars_written));
  if (!ok) return unexpected(PyRaised{});
  return d;
}

// The pass with its own references to both mutexes and the writer cell, so
// that it may outlive the Python object.
Result<compact::CompactionReport, StorageError> pass(Runtime& runtime, const std::shared_ptr<WriterCell>& cell,
                                                     const std::shared_ptr<TicketMutex>& compaction,
                                                     std::stop_token stop) {
  return compact::run_pass(runtime, *compaction, cell->mutex, *cell->session, std::move(stop));
}

}  // namespace

PyObject* client_flush(PyObject* self, PyObject*) {
  return with_client(self, [](ClientState& c, SignalWatch& watch) -> Result<PyRef, PyRaised> {
    std::optional<PyErrSpec> failure;
    {
      WriterLock lock(*c.writer, watch);
      if (!lock) return unexpected(PyRaised{});
      auto r = flush::flush_session(*c.writer->session, watch.context());
      if (!r) failure = storage_failure(r.error());
    }
    if (failure) return unexpected(raise(*failure));
    return PyRef::borrow(Py_None);
  });
}

PyObject* client_compact(PyObject* self, PyObject*) {
  return with_client(self, [](ClientState& c, SignalWatch& watch) -> Result<PyRef, PyRaised> {
    // The pass runs on the blocking pool, as acompact's does, so that this
    // thread (the only one that can run Python's signal handlers) stays free
    // to test them while it waits; an interrupt stops the pass as a
    // cancelled acompact is stopped, and the pass is awaited all the same.
    std::stop_source stop;
    Runtime& runtime = *c.runtime;
    auto task = runtime.spawn_blocking([&runtime, cell = c.writer, compaction = c.compaction,
                                        token = stop.get_token()] {
      return pass(runtime, cell, compaction, token);
    });
    while (!task.wait_for(ReadContext::kPollSlice)) {
      if (watch.poll()) stop.request_stop();
    }
    auto done = task.get();
    if (!done) {
      return unexpected(raise(storage_failure(
          StorageError::invariant("compaction task failed: " + done.error().to_string()))));
    }
    if (!*done) return unexpected(raise(storage_failure(done->error())));
    return report_dict(**done);
  });
}

PyObject* client_acompact(PyObject* self, PyObject*) {
  return with_client(self, [](ClientState& c, SignalWatch&) -> Result<PyRef, PyRaised> {
    std::shared_ptr<WriterCell> cell = c.writer;
    std::shared_ptr<TicketMutex> compaction = c.compaction;
    PyObject* future = bridge::spawn([cell, compaction](std::stop_token stop) -> bridge::Deliver {
      auto r = pass(bridge_runtime(), cell, compaction, std::move(stop));
      return [r = std::move(r)]() -> Result<PyRef, PyRaised> {
        if (!r) return unexpected(raise(storage_failure(r.error())));
        return report_dict(*r);
      };
    });
    if (future == nullptr) return unexpected(PyRaised{});
    return PyRef::steal(future);
  });
}

}  // namespace korvel::lib
