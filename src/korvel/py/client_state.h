// The value inside each Python Client: everything its methods need. The
// writer cell and the compaction mutex are shared so that work started by
// the client can outlive the Python object.
#pragma once

#include <memory>

#include "korvel/core/runtime.h"
#include "korvel/core/ticket_mutex.h"
#include "korvel/py/signal_watch.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::lib {

// The writer mutex and the session it guards. The session commits through
// tasks on the runtime, so the cell keeps the runtime alive as long as
// itself.
struct WriterCell {
  TicketMutex mutex;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<WriterSession> session;

  ~WriterCell() { session.reset(); }
};

// The writer mutex held for the length of a scope. Taking it waits in FIFO
// order and gives up when the call's signal watch stops it first (an
// interrupted call): test the lock before touching the session. The
// watch's context is only built when the lock is not free at once.
class WriterLock {
 public:
  WriterLock(WriterCell& cell, SignalWatch& watch)
      : cell_(cell), held_(cell.mutex.try_lock() || cell.mutex.lock_until_stopped(watch.context())) {}
  ~WriterLock() {
    if (held_) cell_.mutex.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  WriterCell& cell_;
  bool held_;
};

struct ClientState {
  std::shared_ptr<Runtime> runtime;
  NamespacePaths paths;
  std::shared_ptr<WriterCell> writer;
  std::shared_ptr<TicketMutex> compaction;
  ObjectStorePtr store;
  std::shared_ptr<CacheSet> cache;

  // Teardown in the client's order: the runtime stops and joins its threads
  // first, then the writer, the compaction mutex, the store, the path
  // strings and the cache set go. While an asynchronous task still holds
  // the writer cell, its requests commit on this runtime: the cell keeps it
  // alive and the last holder's release stops it. No runtime thread ever
  // takes the interpreter lock, so joining them with the lock held cannot
  // deadlock; at the interpreter's exit the bridge's hook has already joined
  // every task, so a client collected during finalisation stops its runtime
  // here.
  ~ClientState() {
    if (runtime && writer.use_count() <= 1) runtime->shutdown();
    writer.reset();
    compaction.reset();
    store.reset();
    paths.prefix = {};
    paths.ns = {};
    cache.reset();
  }
};

}  // namespace korvel::lib
