// A writer session whose tests place search indexes by hand: the memtable's
// nodes flush into one node SST, and full-text and vector index objects are
// built from given documents or vectors, uploaded and listed in a committed
// manifest together with their catalog definitions, as compaction would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/vector/graph.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

// What an index object's descriptor records of its bytes: nothing (objects
// written before digests were recorded), the whole object's digest (before
// part digests were), or both (before term directories were), or, for a
// full-text object, also its term directory as compaction records it now,
// over up to eight parts so that even a small object has several.
enum class Digest { None, Whole, Parts, Directory };

inline void record_digest(SstDescriptor& d, const Bytes& object, Digest digest) {
  if (digest != Digest::None) d.xxh3 = xxh3_64(object.span());
  if (digest == Digest::Parts) d.xxh3_parts = xxh3_parts(object.span());
  if (digest == Digest::Directory) {
    const size_t parts = std::min<size_t>(8, object.size());
    const uint64_t length = *digest_part_length(object.size(), parts);
    std::vector<uint64_t> digests;
    for (uint64_t at = 0; at < object.size(); at += length)
      digests.push_back(xxh3_64(object.span().subspan(at, std::min<uint64_t>(length, object.size() - at))));
    d.xxh3_parts = digests;
    auto index = TextIndex::open(object);
    EXPECT_TRUE(index) << index.error().to_string();
    if (index) d.term_directory = index->term_directory(parts);
    EXPECT_TRUE(d.term_directory);
  }
}

inline std::shared_ptr<CacheSet> search_cache(uint64_t search_index_budget) {
  return std::make_shared<CacheSet>(CacheSetBudgets{1 << 20, 1, 1, 1, 1, 1, 1, search_index_budget},
                                    CacheSet::KeyTracking::Untracked);
}

class SearchStore {
 public:
  explicit SearchStore(Backend backend) : store_(backend), s_(store_.open()) {}

  SessionStore& store() { return store_; }
  WriterSession& session() { return *s_; }

  // Flushes the memtable's node rows into one level-0 node SST of `scope`.
  void flush_nodes(const std::string& scope) {
    auto r = s_->flush<uint64_t>([&](const Memtable& taken, WriterSession&, const WriterIdentity& id,
                                     const ManifestState& base)
                                     -> Result<std::pair<ManifestState, uint64_t>, StorageError> {
      LabelDef label{scope, {}};
      if (auto it = base.manifest.schema.labels.find(scope); it != base.manifest.schema.labels.end()) {
        label = it->second;
      }
      NodeSstWriter writer =
          KORVEL_TRY(NodeSstWriter::create(label, NodeSstWriterOptions::standard(taken.len()), 64));
      for (auto it = taken.map().begin(); it != taken.map().end() && it.key().is_node(); ++it) {
        KORVEL_TRY(writer.append(NodeSstRow{it.value().payload, it.key().as_node()->id, it.value().lsn}));
      }
      NodeSstOutput out = KORVEL_TRY(std::move(writer).finish());
      const std::string name = sst_file::nodes(sst_file::new_object_id(), scope);
      auto put = store_.handle().store->put(store_.paths().sst_object(0, name), out.bytes, PutMode::create());
      if (!put) return unexpected(StorageError(std::move(put).error()));
      SstDescriptor d;
      d.id = Uuid::new_v7();
      d.kind = SstKind::Nodes;
      d.scope = scope;
      d.path = sst_descriptor_path(0, name);
      d.size_bytes = out.bytes.size();
      d.row_count = out.row_count;
      d.min_key = out.min_key.bytes;
      d.max_key = out.max_key.bytes;
      d.min_lsn = out.min_lsn;
      d.max_lsn = out.max_lsn;
      d.property_stats = out.property_stats;
      d.kind_specific.v = NodesStats{out.tombstone_count};
      Manifest next = base.manifest.successor(id.writer_id);
      next.ssts.push_back(d);
      next.wal_segments.clear();
      auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
      if (!state) return unexpected(std::move(state).error());
      return std::pair{std::move(*state), out.max_lsn};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // The largest max_lsn of the node SSTs: what an index built now covers.
  uint64_t node_lsn() const {
    uint64_t lsn = 0;
    for (const auto& d : s_->manifest_state().manifest.ssts) {
      if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
    }
    return lsn;
  }

  // Uploads a full-text index object built from `docs` and lists it, with
  // the object's digests as `digest` says.
  SstDescriptor add_text_index(const TextIndexDescriptor& def, const std::vector<TextDocument>& docs,
                               bool define = true, Digest digest = Digest::Directory) {
    auto built = TextIndex::build(docs);
    EXPECT_TRUE(built && *built);
    SstDescriptor d;
    d.kind = SstKind::TextIndex;
    d.scope = def.name;
    d.level = 1;
    const std::string file = sst_file::text_index(sst_file::new_object_id(), def.name);
    d.path = sst_descriptor_path(1, file);
    d.size_bytes = (*built)->object.size();
    d.min_key = (*built)->min_key.bytes;
    d.max_key = (*built)->max_key.bytes;
    d.max_lsn = node_lsn();
    d.kind_specific.v = TextIndexStats{(*built)->doc_count, (*built)->term_count, (*built)->total_len};
    record_digest(d, (*built)->object, digest);
    put_object(d.path, (*built)->object);
    install(d, define ? std::optional(def) : std::nullopt, std::nullopt);
    return d;
  }

  // Uploads a vector-graph object built from `entries` and lists it, with
  // its digests as `digest` says.
  SstDescriptor add_vector_index(const VectorIndexDescriptor& def, std::vector<VectorEntry> entries,
                                 FilterPostings postings = {}, Digest digest = Digest::Parts) {
    auto built = VectorGraph::build(def, std::move(entries), std::move(postings));
    EXPECT_TRUE(built && *built) << (built ? "no graph" : built.error().to_string());
    SstDescriptor d;
    d.kind = SstKind::VectorGraph;
    d.scope = def.name;
    d.level = 1;
    const std::string file = sst_file::vector_graph(sst_file::new_object_id(), def.name);
    d.path = sst_descriptor_path(1, file);
    d.size_bytes = (*built)->bytes.size();
    d.min_key = (*built)->min_node_id.bytes;
    d.max_key = (*built)->max_node_id.bytes;
    d.max_lsn = node_lsn();
    d.kind_specific.v = (*built)->stats();
    record_digest(d, (*built)->bytes, digest);
    put_object(d.path, (*built)->bytes);
    install(d, std::nullopt, def);
    return d;
  }

  void put_object(const std::string& descriptor_path, Bytes bytes) {
    auto put = store_.inner().put(store_.paths().resolve_descriptor_path(descriptor_path),
                                  std::move(bytes), PutMode::overwrite());
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // Puts `bytes` in place of a listed object and lists their size, as the
  // release that wrote them would have.
  void replace_object(const std::string& descriptor_path, Bytes bytes) {
    const uint64_t size = bytes.size();
    put_object(descriptor_path, std::move(bytes));
    auto r = s_->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          for (SstDescriptor& d : next.ssts) {
            if (d.path == descriptor_path) d.size_bytes = size;
          }
          auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void delete_object(const std::string& descriptor_path) {
    ASSERT_TRUE(store_.inner().del(store_.paths().resolve_descriptor_path(descriptor_path)));
  }

  // Commits a manifest whose schema holds `label`.
  void declare_label(const LabelDef& label) {
    auto r = s_->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          next.schema.labels[label.name] = label;
          auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Commits a manifest with `sst` listed and the definitions added (unless
  // already there).
  void install(std::optional<SstDescriptor> sst, std::optional<TextIndexDescriptor> text,
               std::optional<VectorIndexDescriptor> vec) {
    auto r = s_->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          if (sst) {
            sst->id = Uuid::new_v7();
            next.ssts.push_back(*sst);
          }
          if (text && std::none_of(next.text_indexes.begin(), next.text_indexes.end(),
                                   [&](const auto& t) { return t.name == text->name; })) {
            next.text_indexes.push_back(*text);
          }
          if (vec && std::none_of(next.vector_indexes.begin(), next.vector_indexes.end(),
                                  [&](const auto& v) { return v.name == vec->name; })) {
            next.vector_indexes.push_back(*vec);
          }
          auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // A committed snapshot with the given cache set (none: no cache).
  Snapshot snapshot(std::shared_ptr<CacheSet> cache = nullptr) const {
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(std::move(cache));
    return snap;
  }

 private:
  SessionStore store_;
  std::unique_ptr<WriterSession> s_;
};

}  // namespace korvel::testing
