// A flush step for edge tests: turns the taken memtable's edge rows into one
// forward and one inverse level-0 SST per edge type (with a bloom sidecar
// and, for forward SSTs, the edge-point index when asked), and commits a
// manifest listing them. Node rows are not written; edge tests stage none.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/edges/writer.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

struct EdgeFlushOptions {
  // Gates the sidecar for both directions. The filter itself is filled either way, and only its
  // upload and descriptor depend on this.
  bool bloom = true;
  // Affects forward SSTs only, and even then an index is stored only if the writer's build
  // produced one.
  bool edge_point = true;
  // Small limits force split blocks; large ones dense blocks.
  std::optional<uint64_t> split_limit;
};

struct EdgeFlushReport {
  // Counts data SSTs, two per edge type; bloom and edge-point sidecars are not included.
  uint64_t ssts = 0;
};

namespace edge_flush {

// One edge as seen from one direction. The key is the source node in a forward SST and the
// destination in an inverse one. A missing payload marks a delete.
struct Row {
  NodeId key;
  NodeId partner;
  uint64_t lsn;
  std::optional<Bytes> payload;
};

inline Result<edges::EdgeSstRecord, StorageError> record_of(const Row& row,
                                                           const std::vector<std::string>& declared) {
  edges::EdgeSstRecord rec;
  rec.key_id = row.key;
  rec.partner = row.partner;
  rec.lsn = row.lsn;
  rec.tombstone = !row.payload;
  // Slots match the declared names by index, the same list the writer gets as its properties. A
  // property the edge lacks, or a tombstone, leaves its slot as resize made it.
  rec.declared_values.resize(declared.size());
  if (row.payload) {
    auto parsed = EdgeWriteRecord::from_json(*row.payload);
    if (!parsed) return unexpected(StorageError(std::move(parsed).error()));
    // A working copy: each declared property is erased once stored, so whatever remains is the
    // overflow. With declared {since} and properties {since, note}, since fills slot 0 and only
    // note reaches overflow_json.
    PropertyMap rest = parsed->properties;
    for (size_t i = 0; i < declared.size(); ++i) {
      auto it = rest.find(declared[i]);
      if (it == rest.end()) continue;
      std::string text;
      value_json::write_value(it->second, text);
      rec.declared_values[i] = std::move(text);
      rest.erase(it);
    }
    if (!rest.empty()) {
      std::string text;
      value_json::write_property_map(rest, text);
      rec.overflow_json = std::move(text);
    }
  }
  return rec;
}

inline Result<SstDescriptor, StorageError> write_sst(SessionStore& store, const std::string& type,
                                                    const std::vector<std::string>& declared,
                                                    std::vector<Row> rows, bool inverse,
                                                    const EdgeFlushOptions& opt) {
  // Sorting matters most for the inverse rows, whose swap breaks the memtable's order: edges a→z
  // and b→c become (z,a) and (c,b), and must be pushed as (c,b), (z,a).
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  edges::EdgeSstWriterConfig cfg;
  cfg.edge_type = type;
  cfg.properties = declared;
  cfg.inverse = inverse;
  // The row count is an upper bound on distinct keys, since several edges can share one; the extra
  // one keeps the size above zero for empty input.
  cfg.expected_keys = rows.size() + 1;
  cfg.split_limit = opt.split_limit;
  edges::EdgeSstWriter writer(cfg);
  BloomFilter bloom(rows.size() + 1, 10);
  for (const Row& r : rows) {
    KORVEL_TRY(writer.push_key(KORVEL_TRY(record_of(r, declared))));
    // Tombstone keys go in too. Otherwise a lookup could skip this SST and miss the delete.
    bloom.insert(r.key);
  }
  edges::EdgeSstBuild build = KORVEL_TRY(std::move(writer).finish());
  // Shared by the names of the SST and its bloom sidecar; the descriptor gets a separate id below.
  const Uuid id = sst_file::new_object_id();
  // This one flag both goes into the file name and decides whether the index is uploaded, so the
  // two agree.
  const bool ep = !inverse && opt.edge_point && build.edge_point_index.has_value();
  const std::string name =
      sst_file::edges(id, inverse ? sst_file::EdgeDir::Inv : sst_file::EdgeDir::Fwd, type, ep);
  auto put = [&](const std::string& file, std::string_view body) -> Result<void, StorageError> {
    auto r = store.handle().store->put(store.paths().sst_object(0, file), Bytes::copy_of(body),
                                       PutMode::create());
    if (!r) return unexpected(StorageError(std::move(r).error()));
    return {};
  };
  // Objects are stored before the manifest is committed. A failure here returns early, leaving at
  // most unlisted objects, not a manifest that points at absent ones.
  KORVEL_TRY(put(name, build.bytes.view()));
  SstDescriptor d;
  d.id = Uuid::new_v7();
  d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
  d.scope = type;
  d.path = sst_descriptor_path(0, name);
  d.size_bytes = build.bytes.size();
  d.row_count = build.edge_count;
  d.min_key = build.min_key.bytes;
  d.max_key = build.max_key.bytes;
  d.min_lsn = build.min_lsn;
  d.max_lsn = build.max_lsn;
  d.kind_specific.v = EdgesStats{build.key_count, build.tombstone_count, {}};
  if (ep) {
    KORVEL_TRY(put(*sst_file::edge_point_index(name), build.edge_point_index->view()));
  }
  if (opt.bloom) {
    const std::string bname = sst_file::bloom(
        id, inverse ? sst_file::BloomOwner::EdgesInv : sst_file::BloomOwner::EdgesFwd, type);
    const std::string body = bloom.to_bytes();
    KORVEL_TRY(put(bname, body));
    BloomDescriptor b;
    b.path = sst_descriptor_path(0, bname);
    b.size_bytes = static_cast<uint32_t>(body.size());
    b.key_count = rows.size();
    // Must match the value given to the BloomFilter constructor above.
    b.bits_per_key = 10;
    b.block_count = static_cast<uint32_t>(bloom.blocks().size());
    // The body's own digest, its last eight bytes, as the writer lists it.
    b.xxhash3_64 = le::load_u64(reinterpret_cast<const uint8_t*>(body.data()) + body.size() - 8);
    d.bloom = b;
  }
  return d;
}

}  // namespace edge_flush

// Returns the flush step as a callable. It holds the store by reference, so the store must outlive
// it, while the options are copied.
inline auto flush_edges(SessionStore& store, EdgeFlushOptions opt = {}) {
  return [&store, opt](const Memtable& taken, WriterSession&, const WriterIdentity& id,
                       const ManifestState& base)
             -> Result<std::pair<ManifestState, EdgeFlushReport>, StorageError> {
    std::map<std::string, std::vector<edge_flush::Row>> by_type;
    for (auto it = taken.map().begin(); it != taken.map().end(); ++it) {
      const MemKey::Edge* e = it.key().as_edge();
      // Node rows are skipped, and the WAL segments are cleared below, so a staged node would be
      // absent from the new manifest.
      if (e == nullptr) continue;
      by_type[e->edge_type].push_back({e->src, e->dst, it.value().lsn, it.value().payload});
    }
    Manifest next = base.manifest.successor(id.writer_id);
    EdgeFlushReport report;
    for (auto& [type, rows] : by_type) {
      std::vector<std::string> declared;
      // A type absent from the base schema leaves the declared list empty, which sends all its
      // properties to the overflow JSON.
      if (auto t = base.manifest.schema.edge_types.find(type);
          t != base.manifest.schema.edge_types.end()) {
        for (const auto& p : t->second.properties) declared.push_back(p.name);
      }
      std::vector<edge_flush::Row> inv = rows;
      for (auto& r : inv) std::swap(r.key, r.partner);
      next.ssts.push_back(KORVEL_TRY(edge_flush::write_sst(store, type, declared, rows, false, opt)));
      next.ssts.push_back(KORVEL_TRY(edge_flush::write_sst(store, type, declared, inv, true, opt)));
      report.ssts += 2;
    }
    // The edges now live in the SSTs added above, so the new manifest no longer needs the log
    // segments that held them.
    next.wal_segments.clear();
    auto state = ManifestStore(store.handle()).commit(std::move(next), id, base);
    if (!state) return unexpected(std::move(state).error());
    return std::pair{std::move(*state), report};
  };
}

}  // namespace korvel::testing
