// Client.flush, Client.compact and Client.acompact.
#include <mutex>
#include <optional>

#include "korvel/py/client.h"
#include "korvel/py/client_state.h"
#include "korvel/py/error_map.h"
#include "korvel/storage/flush/flush_memtable.h"

namespace korvel::lib {

PyObject* client_flush(PyObject* self, PyObject*) {
  return with_client(self, [](ClientState& c) -> Result<PyRef, PyRaised> {
    std::optional<PyErrSpec> failure;
    {
      std::lock_guard lock(c.writer->mutex);
      auto r = flush::flush_session(*c.writer->session);
      if (!r) failure = storage_failure(r.error());
    }
    if (failure) return unexpected(raise(*failure));
    return PyRef::borrow(Py_None);
  });
}

}  // namespace korvel::lib
