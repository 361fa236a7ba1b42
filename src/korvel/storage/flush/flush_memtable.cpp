#include "korvel/storage/flush/flush_memtable.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/read_context.h"
#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::flush {

Result<std::vector<BuiltSst>, StorageError> encode_task(BuildInput input, FlushPermit permit) {
  auto built = build_ssts(std::move(input));
  permit.release();
  return built;
}

UploadQueue::UploadQueue(Runtime& runtime, ObjectStorePtr store, size_t window)
    : shared_(std::make_shared<Shared>()) {
  shared_->runtime = &runtime;
  shared_->store = std::move(store);
  shared_->window = std::max<size_t>(window, 1);
}

UploadQueue::~UploadQueue() { (void)wait(); }

void UploadQueue::push(std::string key, UploadBody body) {
  {
    std::lock_guard lk(shared_->mu);
    shared_->pending.push_back(Pending{std::move(key), std::move(body)});
  }
  pump(shared_);
}

namespace {

// Reports an upload's end exactly once: by done(), or, for a task the
// runtime dropped without running it, when the task goes.
template <class Shared, class Finish>
class Settle {
 public:
  Settle(std::shared_ptr<Shared> shared, Finish finish) : shared_(std::move(shared)), finish_(finish) {}
  Settle(Settle&& o) noexcept : shared_(std::move(o.shared_)), finish_(o.finish_) {}
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;
  Settle& operator=(Settle&&) = delete;
  ~Settle() {
    if (shared_) finish_(shared_, unexpected(StorageError::invariant("flush upload task failed: the runtime dropped it")));
  }
  void done(Result<void, StorageError> r) { finish_(std::exchange(shared_, nullptr), std::move(r)); }

 private:
  std::shared_ptr<Shared> shared_;
  Finish finish_;
};

}  // namespace

// Uploads start outside the lock: a task the runtime refuses is dropped,
// and so reported, inside spawn_blocking.
void UploadQueue::pump(const std::shared_ptr<Shared>& shared) {
  std::vector<Pending> start;
  {
    std::lock_guard lk(shared->mu);
    while (shared->running < shared->window && !shared->pending.empty()) {
      start.push_back(std::move(shared->pending.front()));
      shared->pending.pop_front();
      shared->keys.push_back(start.back().key);
      ++shared->running;
    }
  }
  for (Pending& next : start) {
    Settle settle(shared, &UploadQueue::finish);
    (void)shared->runtime->spawn_blocking([settle = std::move(settle), store = shared->store,
                                           next = std::move(next)]() mutable {
      Result<void, StorageError> r = [&]() -> Result<void, StorageError> {
        try {
          return upload_spooled(std::move(next.body), *store, next.key);
        } catch (const std::exception& e) {
          return unexpected(StorageError::invariant(std::string("flush upload task failed: ") + e.what()));
        }
      }();
      settle.done(std::move(r));
    });
  }
}

void UploadQueue::finish(const std::shared_ptr<Shared>& shared, Result<void, StorageError> r) {
  {
    std::lock_guard lk(shared->mu);
    --shared->running;
    if (!r && !shared->first) shared->first = std::move(r).error();
    shared->cv.notify_all();
  }
  pump(shared);
}

Result<void, StorageError> UploadQueue::wait(const ReadContext* ctx) {
  std::unique_lock lk(shared_->mu);
  auto done = [&] { return shared_->running == 0 && shared_->pending.empty(); };
  if (ctx == nullptr) {
    shared_->cv.wait(lk, done);
  } else {
    while (!shared_->cv.wait_for(lk, ReadContext::kPollSlice, done)) {
      lk.unlock();
      const bool stopped = ReadContext::check(ctx) != ReadContext::Status::Ok;
      lk.lock();
      if (stopped && !done()) return unexpected(StorageError::invariant(kFlushCancelled));
    }
  }
  if (shared_->first) return unexpected(*shared_->first);
  return {};
}

void UploadQueue::withdraw() {
  std::vector<std::string> keys;
  {
    std::unique_lock lk(shared_->mu);
    shared_->pending.clear();
    shared_->cv.wait(lk, [&] { return shared_->running == 0; });
    keys = std::move(shared_->keys);
    shared_->keys.clear();
  }
  // Fresh names no manifest lists: whatever fails to go here is an orphan
  // the sweep removes later.
  for (const std::string& key : keys) (void)shared_->store->del(key);
}

namespace {

// Rows per gathering thread below which one thread does it all.
constexpr uint64_t kGatherRowsPerPart = 65536;

// The edge rows of `rows` (edge keys only, in key order) per type. Every
// type is one range of the key order; a bulk batch's rows, millions of
// them, are copied in slices on several threads, each row a cache miss or
// two of its own.
FlushEdgeGroups edge_groups(std::span<const MemChange> rows) {
  FlushEdgeGroups groups;
  size_t at = 0;
  while (at < rows.size()) {
    const MemKey::Edge* first = rows[at].key->as_edge();
    if (first == nullptr) throw std::logic_error("a node row among the edge rows");
    const std::string& type = first->edge_type;
    const auto end = std::partition_point(rows.begin() + static_cast<ptrdiff_t>(at), rows.end(),
                                          [&type](const MemChange& c) {
                                            const MemKey::Edge* e = c.key->as_edge();
                                            return e != nullptr && e->edge_type == type;
                                          });
    const auto run = rows.subspan(at, static_cast<size_t>(end - rows.begin()) - at);
    std::vector<FlushEdgeRow>& group = groups[type];
    if (!group.empty()) throw std::logic_error("edge rows out of key order");
    resize_prefaulted(group, run.size());
    const size_t parts = parts_for(run.size(), kGatherRowsPerPart);
    run_parts(parts, [&](size_t part) {
      const size_t begin = run.size() * part / parts;
      const size_t stop = run.size() * (part + 1) / parts;
      constexpr size_t kAhead = 8;
      for (size_t k = begin; k < stop; ++k) {
        if (k + kAhead < stop) {
          __builtin_prefetch(run[k + kAhead].key);
          __builtin_prefetch(run[k + kAhead].payload);
        }
        const MemKey::Edge& e = std::get<MemKey::Edge>(run[k].key->v);
        group[k] = FlushEdgeRow{e.src, e.dst, run[k].lsn, *run[k].payload};
      }
    });
    at += run.size();
  }
  return groups;
}

}  // namespace

std::vector<MemChange> rows_of(const Memtable& table) {
  std::vector<MemChange> rows;
  rows.reserve(table.len());
  for (auto it = table.map().begin(); it != table.map().end(); ++it) {
    rows.push_back(MemChange{&it.key(), it.value().lsn, &it.value().payload});
  }
  return rows;
}

Result<Level0, StorageError> build_level0(Runtime& runtime, const Schema& schema,
                                          const LabelDict& label_dict, std::span<const MemChange> rows,
                                          const StoreHandle& store, UploadQueue& uploads,
                                          const ReadContext* ctx) {
  // 3, 4. Payloads are shared, not copied. Node keys come before every edge
  // key, so the node rows are gathered first and the edge rows on the build
  // thread once the node SST's build has started.
  BuildInput input;
  input.paths = store.paths;
  input.schema = schema;
  input.label_dict = label_dict;
  const size_t node_count = static_cast<size_t>(
      std::partition_point(rows.begin(), rows.end(), [](const MemChange& c) { return c.key->as_node() != nullptr; }) -
      rows.begin());
  input.node_rows.reserve(node_count);
  size_t i = 0;
  for (; i < node_count; ++i) {
    const MemKey::Node* n = rows[i].key->as_node();
    input.node_rows.push_back(FlushNodeRow{n->id, rows[i].lsn, *rows[i].payload});
  }
  input.edge_source = [rows = rows.subspan(i)] { return edge_groups(rows); };

  // 7, 8. Each object goes up as soon as it is built, at most four at a
  // time, while the rest of the build goes on.
  input.sink = [&uploads](std::string key, UploadBody body) { uploads.push(std::move(key), std::move(body)); };
  input.ctx = ctx;

  // 5, 6. The build runs to its end (it stops early once ctx does) before
  // anything it borrows can go.
  std::optional<FlushPermit> permit = FlushGate::global().acquire(ctx);
  if (!permit) return unexpected(StorageError::invariant(kFlushCancelled));
  auto task = runtime.spawn_blocking(
      [input = std::move(input), permit = std::move(*permit)]() mutable {
        return encode_task(std::move(input), std::move(permit));
      });
  if (ctx != nullptr) {
    while (!task.wait_for(ReadContext::kPollSlice)) (void)ReadContext::check(ctx);
  }
  auto finished = task.get();
  if (finished && *finished && ReadContext::check(ctx) != ReadContext::Status::Ok) {
    *finished = unexpected(StorageError::invariant(kFlushCancelled));
  }
  if (!finished || !*finished) {
    // Nothing built may stay behind a failed build.
    uploads.withdraw();
    if (!finished) {
      return unexpected(StorageError::invariant("flush SST build task failed: " + finished.error().to_string()));
    }
    return unexpected(std::move(*finished).error());
  }
  Level0 out;
  for (BuiltSst& sst : **finished) {
    if (sst.bloom_key) ++out.blooms;
    out.added.push_back(std::move(sst.descriptor));
  }
  if (auto uploaded = uploads.wait(ctx); !uploaded) {
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) uploads.withdraw();
    return unexpected(std::move(uploaded).error());
  }
  return out;
}

Result<FlushOutcome, StorageError> flush_memtable(Runtime& runtime, Schema schema,
                                                  const WriterIdentity& identity,
                                                  const ManifestState& base, const Memtable& taken,
                                                  const StoreHandle& store, const ReadContext* ctx) {
  // 1. Fencing comes first, even for an empty memtable.
  if (base.manifest.epoch > identity.epoch) {
    return unexpected(StorageError(StorageError::Fenced{identity.epoch, base.manifest.epoch}));
  }
  // 2.
  if (taken.len() == 0) return FlushOutcome{base.clone(), 0, 0};

  UploadQueue uploads(runtime, store.store, 4);
  Level0 built = KORVEL_TRY(build_level0(runtime, schema, base.manifest.label_dict, rows_of(taken), store, uploads, ctx));

  // 9, 10.
  Manifest next = base.manifest.successor(identity.writer_id);
  next.schema = std::move(schema);
  const uint64_t count = built.added.size();
  for (SstDescriptor& d : built.added) next.ssts.push_back(std::move(d));
  next.wal_segments.clear();
  ManifestState committed = KORVEL_TRY(commit_manifest_change(store, std::move(next), identity, base));
  return FlushOutcome{std::move(committed), count, built.blooms};
}

Result<std::pair<ManifestState, FlushReport>, StorageError> flush_step(const Memtable& taken,
                                                                      WriterSession& session,
                                                                      const WriterIdentity& identity,
                                                                      const ManifestState& base,
                                                                      const ReadContext* ctx) {
  auto out = KORVEL_TRY(flush_memtable(session.runtime(), base.manifest.schema, identity, base, taken,
                                       session.store(), ctx));
  return std::pair{std::move(out.manifest), FlushReport{out.new_ssts_written, out.bloom_sidecars_written}};
}

Result<FlushReport, StorageError> flush_session(WriterSession& session, const ReadContext* ctx) {
  return session.flush<FlushReport>([ctx](const Memtable& taken, WriterSession& s,
                                          const WriterIdentity& identity, const ManifestState& base) {
    return flush_step(taken, s, identity, base, ctx);
  });
}

}  // namespace korvel::flush
