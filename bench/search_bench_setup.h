// Shared set-up of the search benchmarks: a writer session on an in-memory
// store, a flush of its nodes into one node SST, and the upload of a search
// index object listed in a committed manifest, as compaction would leave it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvel/core/hash.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A positive count from argv[i], else `fallback`.
inline uint64_t arg_count(int argc, char** argv, int i, uint64_t fallback) {
  if (argc <= i) return fallback;
  const long long v = std::atoll(argv[i]);
  return v > 0 ? static_cast<uint64_t>(v) : fallback;
}

inline NodeId node_n(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x01;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

class BenchStore {
 public:
  BenchStore() : runtime_(RuntimeOptions{2, 16, std::chrono::milliseconds(1000)}) {
    handle_ = StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "bench"}};
    auto s = WriterSession::open(handle_, runtime_);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().to_string().c_str());
      std::exit(1);
    }
    session_ = std::move(*s);
  }

  WriterSession& session() { return *session_; }
  const StoreHandle& handle() const { return handle_; }

  static void check(bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
  }

  // Commits, then flushes the memtable into level-0 node SSTs with their
  // sidecars, as Client.flush does.
  void flush_nodes() { check(flush::flush_session(*session_).has_value(), "flush"); }

  // A cache set with room for the whole benchmark.
  static std::shared_ptr<CacheSet> roomy_cache() {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    return std::make_shared<CacheSet>(
        CacheSetBudgets{1024 * kMiB, 1024 * kMiB, 256 * kMiB, 64 * kMiB, 1, 1, 64 * kMiB, 16384 * kMiB},
        CacheSet::KeyTracking::Untracked);
  }

  uint64_t node_lsn() const {
    uint64_t lsn = 0;
    for (const auto& d : session_->manifest_state().manifest.ssts) {
      if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
    }
    return lsn;
  }

  // Uploads `object` as a search-index SST and lists it with the definitions.
  void install_index(SstDescriptor d, Bytes object, std::optional<TextIndexDescriptor> text,
                     std::optional<VectorIndexDescriptor> vec) {
    d.id = Uuid::new_v7();
    d.level = 1;
    d.max_lsn = node_lsn();
    d.size_bytes = object.size();
    d.xxh3 = xxh3_64(object.span());
    check(handle_.store->put(handle_.paths.resolve_descriptor_path(d.path), std::move(object),
                             PutMode::overwrite())
              .has_value(),
          "upload");
    auto r = session_->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          next.ssts.push_back(d);
          if (text) next.text_indexes.push_back(*text);
          if (vec) next.vector_indexes.push_back(*vec);
          auto state = ManifestStore(handle_).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    check(r.has_value(), "install");
  }

 private:
  Runtime runtime_;
  StoreHandle handle_;
  std::unique_ptr<WriterSession> session_;
};

}  // namespace korvel::bench
