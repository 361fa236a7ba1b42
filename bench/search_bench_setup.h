// Shared set-up of the search benchmarks: a writer session on an in-memory
// store, a flush of its nodes into one node SST, and the upload of a search
// index object listed in a committed manifest, as compaction would leave it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvel/core/runtime.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/sst/nodes/writer.h"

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

  // Commits, then writes the memtable's nodes into one level-0 node SST.
  void flush_nodes() {
    auto r = session_->flush<int>([&](const Memtable& taken, WriterSession&, const WriterIdentity& id,
                                      const ManifestState& base)
                                      -> Result<std::pair<ManifestState, int>, StorageError> {
      NodeSstWriter writer = KORVEL_TRY(
          NodeSstWriter::create(LabelDef{"", {}}, NodeSstWriterOptions::standard(taken.len()), 64));
      for (auto it = taken.map().begin(); it != taken.map().end() && it.key().is_node(); ++it) {
        KORVEL_TRY(writer.append(NodeSstRow{it.value().payload, it.key().as_node()->id, it.value().lsn}));
      }
      NodeSstOutput out = KORVEL_TRY(std::move(writer).finish());
      const std::string name = sst_file::nodes(sst_file::new_object_id(), "");
      auto put = handle_.store->put(handle_.paths.sst_object(0, name), out.bytes, PutMode::create());
      if (!put) return unexpected(StorageError(std::move(put).error()));
      SstDescriptor d;
      d.id = Uuid::new_v7();
      d.kind = SstKind::Nodes;
      d.path = sst_descriptor_path(0, name);
      d.size_bytes = out.bytes.size();
      d.row_count = out.row_count;
      d.min_key = out.min_key.bytes;
      d.max_key = out.max_key.bytes;
      d.min_lsn = out.min_lsn;
      d.max_lsn = out.max_lsn;
      d.kind_specific.v = NodesStats{out.tombstone_count};
      Manifest next = base.manifest.successor(id.writer_id);
      next.ssts.push_back(d);
      next.wal_segments.clear();
      auto state = ManifestStore(handle_).commit(std::move(next), id, base);
      if (!state) return unexpected(std::move(state).error());
      return std::pair{std::move(*state), 0};
    });
    check(r.has_value(), "flush");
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
