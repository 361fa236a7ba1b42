// The live edges of a session as its memtable and edge SSTs of one
// orientation hold them, for tests that check flush and compaction results
// without the snapshot edge reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

using EdgeKey = std::tuple<std::string, uint64_t, uint64_t>;
using Edges = std::map<EdgeKey, int64_t>;

inline uint64_t n_of(const NodeId& id) {
  uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = n << 8 | id.bytes[i];
  return n;
}

inline int64_t weight_of(std::string_view payload) {
  auto rec = EdgeWriteRecord::from_json(payload).value();
  return std::get<int64_t>(rec.properties.at("w").v);
}

// The live edges as memtable and SSTs of one orientation hold them: the
// newest version per pair, the memtable first on an equal LSN.
inline Edges read_edges(WriterSession& s, ObjectStore& store, const NamespacePaths& paths, bool inverse) {
  struct Seen {
    uint64_t lsn;
    std::optional<int64_t> w;
  };
  std::map<EdgeKey, Seen> seen;
  auto offer = [&](EdgeKey k, uint64_t lsn, std::optional<int64_t> w) {
    auto it = seen.find(k);
    if (it == seen.end() || lsn > it->second.lsn) seen[k] = {lsn, w};
  };
  for (auto it = s.memtable().map().begin(); it != s.memtable().map().end(); ++it) {
    const MemKey::Edge* e = it.key().as_edge();
    if (e == nullptr) continue;
    std::optional<int64_t> w;
    if (it.value().payload) w = weight_of(it.value().payload->view());
    offer({e->edge_type, n_of(e->src), n_of(e->dst)}, it.value().lsn, w);
  }
  for (const SstDescriptor& d : s.manifest_state().manifest.ssts) {
    if (d.kind != (inverse ? SstKind::EdgesInv : SstKind::EdgesFwd)) continue;
    auto body = store.get(paths.resolve_descriptor_path(d.path));
    EXPECT_TRUE(body) << d.path;
    auto reader = edges::EdgeSst::open(*body).value();
    auto rows = reader.partners().value();
    auto overflow = edges::EdgePropertyStream::decode(reader, "__overflow_json").value();
    for (size_t i = 0; i < rows.size(); ++i) {
      std::optional<int64_t> w;
      if (!rows[i].tombstone) {
        auto map = value_json::property_map_from_slice(*(*overflow)[i]).value();
        w = std::get<int64_t>(map.at("w").v);
      }
      const uint64_t a = n_of(rows[i].key), b = n_of(rows[i].partner);
      offer({d.scope, inverse ? b : a, inverse ? a : b}, rows[i].lsn, w);
    }
  }
  Edges out;
  for (const auto& [k, v] : seen) {
    if (v.w) out[k] = *v.w;
  }
  return out;
}

}  // namespace korvel::testing
