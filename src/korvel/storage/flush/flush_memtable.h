// Flush of a taken memtable to level 0: gather its rows, build the SSTs on
// the blocking pool behind the process-wide flush gate, upload every object
// (at most four at a time) and commit a manifest that lists the new SSTs
// and no WAL segment. The memtable itself is never changed here; the
// writer session puts the rows back when this fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <functional>
#include <utility>

#include "korvel/core/flush_gate.h"
#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/error.h"
#include "korvel/storage/flush/build_ssts.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel {
class ReadContext;
class WriterSession;
}

namespace korvel::flush {

struct FlushOutcome {
  ManifestState manifest;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
};

// The figures a flush reports (the session installs the manifest).
struct FlushReport {
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
};

// `ctx` is tested while the flush waits for the gate, for its build (which
// tests it too) and for its uploads; a stopped flush withdraws what it
// uploaded and fails with kFlushCancelled, committing nothing.
Result<FlushOutcome, StorageError> flush_memtable(Runtime& runtime, Schema schema,
                                                  const WriterIdentity& identity,
                                                  const ManifestState& base, const Memtable& taken,
                                                  const StoreHandle& store,
                                                  const ReadContext* ctx = nullptr);

inline constexpr const char* kFlushCancelled = "flush cancelled";

// The body of the blocking build task: it owns the input and the permit
// and gives the permit back as soon as the build ends.
Result<std::vector<BuiltSst>, StorageError> encode_task(BuildInput input, FlushPermit permit);

// Uploads handed in from any thread, at most `window` in flight on the
// runtime's blocking pool; the first failure in completion order wins.
class UploadQueue {
 public:
  UploadQueue(Runtime& runtime, ObjectStorePtr store, size_t window);
  // Waits for every upload it started.
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  void push(std::string key, UploadBody body);
  // Runs everything pushed so far to its end. With a context, gives up
  // (with kFlushCancelled) once it stops; the uploads go on until
  // withdraw() or the destructor.
  Result<void, StorageError> wait(const ReadContext* ctx = nullptr);
  // Drops what has not started, waits for the rest and deletes every object
  // it started (best effort).
  void withdraw();

 private:
  struct Pending {
    std::string key;
    UploadBody body;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> pending;
    std::vector<std::string> keys;  // every upload started
    size_t running = 0;
    std::optional<StorageError> first;
    Runtime* runtime = nullptr;
    ObjectStorePtr store;
    size_t window = 1;
  };
  static void pump(const std::shared_ptr<Shared>& shared);
  static void finish(const std::shared_ptr<Shared>& shared, Result<void, StorageError> r);

  std::shared_ptr<Shared> shared_;
};

// The level-0 SSTs of `rows` (one change per key, in key order), built
// behind the process-wide flush gate and uploaded through `uploads`, which
// holds every object started: on failure they are withdrawn (or, for a
// failed upload, left to the caller), and nothing is committed here.
struct Level0 {
  std::vector<SstDescriptor> added;
  uint64_t blooms = 0;
};
Result<Level0, StorageError> build_level0(Runtime& runtime, const Schema& schema,
                                          const LabelDict& label_dict, std::span<const MemChange> rows,
                                          const StoreHandle& store, UploadQueue& uploads,
                                          const ReadContext* ctx = nullptr);
// A memtable's rows as build_level0 takes them.
std::vector<MemChange> rows_of(const Memtable& table);

// WriterSession::flush's step: flushes with the session's runtime, store
// and the committed schema.
Result<std::pair<ManifestState, FlushReport>, StorageError> flush_step(const Memtable& taken,
                                                                      WriterSession& session,
                                                                      const WriterIdentity& identity,
                                                                      const ManifestState& base,
                                                                      const ReadContext* ctx = nullptr);

// Commits the session's batch and flushes its memtable; a flush `ctx`
// stopped leaves the rows in the memtable.
Result<FlushReport, StorageError> flush_session(WriterSession& session, const ReadContext* ctx = nullptr);

}  // namespace korvel::flush
