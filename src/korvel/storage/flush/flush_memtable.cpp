#include "korvel/storage/flush/flush_memtable.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::flush {

Result<std::vector<BuiltSst>, StorageError> encode_task(BuildInput input, FlushPermit permit) {
  auto built = build_ssts(std::move(input));
  permit.release();
  return built;
}

Result<void, StorageError> run_uploads(Runtime& runtime,
                                       std::vector<std::function<Result<void, StorageError>()>> jobs,
                                       size_t window) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<void, StorageError>> done;  // completion order
  };
  auto shared = std::make_shared<Shared>();
  size_t started = 0;
  size_t finished = 0;
  std::optional<StorageError> first;
  auto take_one = [&] {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return !shared->done.empty(); });
    Result<void, StorageError> r = std::move(shared->done.front());
    shared->done.pop_front();
    lk.unlock();
    ++finished;
    if (!r && !first) first = std::move(r).error();
  };
  for (auto& job : jobs) {
    if (started - finished >= window) take_one();
    auto task = runtime.spawn_blocking([shared, job = std::move(job)]() mutable {
      Result<void, StorageError> r = [&]() -> Result<void, StorageError> {
        try {
          return job();
        } catch (const std::exception& e) {
          return unexpected(StorageError::invariant(std::string("flush upload task failed: ") + e.what()));
        }
      }();
      {
        std::lock_guard lk(shared->mu);
        shared->done.push_back(std::move(r));
      }
      shared->cv.notify_all();
    });
    ++started;
    // A task the runtime refused never reports: count its failure here.
    if (task.is_ready()) {
      auto outcome = task.get();
      if (!outcome) {
        std::lock_guard lk(shared->mu);
        shared->done.push_back(unexpected(StorageError::invariant("flush upload task failed: " + outcome.error().to_string())));
      }
    }
  }
  while (finished < started) take_one();
  if (first) return unexpected(std::move(*first));
  return {};
}

Result<FlushOutcome, StorageError> flush_memtable(Runtime& runtime, Schema schema,
                                                  const WriterIdentity& identity,
                                                  const ManifestState& base, const Memtable& taken,
                                                  const StoreHandle& store) {
  // 1. Fencing comes first, even for an empty memtable.
  if (base.manifest.epoch > identity.epoch) {
    return unexpected(StorageError(StorageError::Fenced{identity.epoch, base.manifest.epoch}));
  }
  // 2.
  if (taken.len() == 0) return FlushOutcome{base.clone(), 0, 0};

  // 3, 4. Payloads are shared, not copied.
  BuildInput input;
  input.paths = store.paths;
  input.schema = schema;
  input.label_dict = base.manifest.label_dict;
  for (auto it = taken.map().begin(); it != taken.map().end(); ++it) {
    if (const MemKey::Node* n = it.key().as_node()) {
      input.node_rows.push_back(FlushNodeRow{n->id, it.value().lsn, it.value().payload});
    } else if (const MemKey::Edge* e = it.key().as_edge()) {
      input.edge_groups[e->edge_type].push_back(FlushEdgeRow{e->src, e->dst, it.value().lsn, it.value().payload});
    }
  }

  // 5, 6.
  FlushPermit permit = FlushGate::global().acquire();
  auto task = runtime.spawn_blocking(
      [input = std::move(input), permit = std::move(permit)]() mutable {
        return encode_task(std::move(input), std::move(permit));
      });
  auto finished = task.get();
  if (!finished) {
    return unexpected(StorageError::invariant("flush SST build task failed: " + finished.error().to_string()));
  }
  if (!*finished) return unexpected(std::move(*finished).error());
  std::vector<BuiltSst> built = std::move(**finished);

  // 7.
  std::vector<std::function<Result<void, StorageError>()>> uploads;
  std::vector<SstDescriptor> added;
  uint64_t blooms = 0;
  ObjectStorePtr os = store.store;
  for (BuiltSst& sst : built) {
    uploads.push_back([os, key = sst.body_key, body = sst.body] {
      return upload_parts(*os, key, PutPayload{{body}});
    });
    if (sst.bloom_key && sst.bloom_body) {
      ++blooms;
      uploads.push_back([os, key = *sst.bloom_key, body = *sst.bloom_body] {
        return upload_parts(*os, key, PutPayload{{body}});
      });
    }
    for (PendingSidecar& side : sst.sidecars) {
      auto body = std::make_shared<UploadBody>(std::move(side.body));
      uploads.push_back([os, key = side.object_path, body] {
        return upload_spooled(std::move(*body), *os, key);
      });
    }
    added.push_back(std::move(sst.descriptor));
  }
  // 8.
  KORVEL_TRY(run_uploads(runtime, std::move(uploads), 4));

  // 9, 10.
  Manifest next = base.manifest.successor(identity.writer_id);
  next.schema = std::move(schema);
  const uint64_t count = added.size();
  for (SstDescriptor& d : added) next.ssts.push_back(std::move(d));
  next.wal_segments.clear();
  ManifestState committed = KORVEL_TRY(commit_manifest_change(store, std::move(next), identity, base));
  return FlushOutcome{std::move(committed), count, blooms};
}

Result<std::pair<ManifestState, FlushReport>, StorageError> flush_step(const Memtable& taken,
                                                                      WriterSession& session,
                                                                      const WriterIdentity& identity,
                                                                      const ManifestState& base) {
  auto out = KORVEL_TRY(flush_memtable(session.runtime(), base.manifest.schema, identity, base, taken,
                                       session.store()));
  return std::pair{std::move(out.manifest), FlushReport{out.new_ssts_written, out.bloom_sidecars_written}};
}

Result<FlushReport, StorageError> flush_session(WriterSession& session) {
  return session.flush<FlushReport>(flush_step);
}

}  // namespace korvel::flush
