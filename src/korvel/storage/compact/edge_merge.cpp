#include "korvel/storage/compact/edge_merge.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "korvel/core/str_cat.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/property_stream.h"

namespace korvel::compact {

namespace {

constexpr const char* kEdgesPath = "<edges>";

bool has_section(const edges::EdgeSstReader& r, edges::SectionKind kind) {
  for (const auto& s : r.sections()) {
    if (s.kind == static_cast<uint16_t>(kind)) return true;
  }
  return false;
}

}  // namespace

Result<EdgeMergeCursor, StorageError> EdgeMergeCursor::open(Bytes body,
                                                            const std::vector<std::string>& declared) {
  using edges::SectionKind;
  edges::EdgeSstReader reader = KORVEL_TRY(edges::EdgeSst::open(std::move(body)));
  Bytes key_ids = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::KeyIds), ""));
  KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::Offsets), ""));
  KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::Partners), ""));
  Bytes lsns = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::PerEdgeLsn), ""));
  const uint64_t keys = reader.key_count();
  const uint64_t edge_count = reader.edge_count();
  if (key_ids.size() / 16 != keys || key_ids.size() % 16 != 0) {
    return unexpected(StorageError::corrupted(kEdgesPath, str_cat("key_ids section is ", key_ids.size(), " bytes for ", keys, " keys")));
  }
  if (lsns.size() / 8 != edge_count || lsns.size() % 8 != 0) {
    return unexpected(StorageError::corrupted(kEdgesPath, str_cat("per_edge_lsn section is ", lsns.size(), " bytes for ", edge_count, " edges")));
  }
  if (has_section(reader, SectionKind::PerEdgeTombstones)) {
    Bytes t = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::PerEdgeTombstones), ""));
    if (t.size() < edge_count / 8 + (edge_count % 8 != 0)) {
      return unexpected(StorageError::corrupted(kEdgesPath, str_cat("per_edge_tombstones section is ", t.size(), " bytes for ", edge_count, " edges")));
    }
  }
  EdgeMergeCursor c;
  c.overflow_ = KORVEL_TRY(edges::EdgePropertyStream::decode(reader, "__overflow_json"));
  for (const std::string& name : declared) {
    c.declared_.push_back(KORVEL_TRY(edges::EdgePropertyStream::decode(reader, name)));
  }
  c.rows_ = KORVEL_TRY(reader.partners());
  c.key_count_ = keys;
  auto too_long = [&](const std::optional<edges::PropertyValues>& v, std::string_view name) -> Result<void, StorageError> {
    if (v && v->size() > c.rows_.size()) {
      return unexpected(StorageError::corrupted(kEdgesPath, str_cat("property stream ", name, " carries more than edge_count ", c.rows_.size(), " rows")));
    }
    return {};
  };
  KORVEL_TRY(too_long(c.overflow_, "__overflow_json"));
  for (size_t i = 0; i < declared.size(); ++i) KORVEL_TRY(too_long(c.declared_[i], declared[i]));
  return c;
}

edges::EdgeSstRecord EdgeMergeCursor::take() {
  const edges::EdgeSstRow& row = rows_[next_];
  edges::EdgeSstRecord r;
  r.key_id = row.key;
  r.partner = row.partner;
  r.lsn = row.lsn;
  r.tombstone = row.tombstone;
  if (overflow_ && next_ < overflow_->size()) r.overflow_json = (*overflow_)[next_];
  r.declared_values.resize(declared_.size());
  for (size_t i = 0; i < declared_.size(); ++i) {
    if (declared_[i] && next_ < declared_[i]->size()) r.declared_values[i] = (*declared_[i])[next_];
  }
  ++next_;
  return r;
}

Result<std::optional<edges::EdgeSstBuild>, StorageError> merge_edges(
    std::vector<Bytes> inputs, const std::string& edge_type, const EdgeTypeDef* def, bool inverse,
    bool drop_tombstones, std::stop_token stop) {
  std::vector<std::string> declared;
  if (def) {
    for (const PropertyDef& p : def->properties) declared.push_back(p.name);
  }
  std::vector<EdgeMergeCursor> cursors;
  uint64_t expected = 0;
  for (Bytes& body : inputs) {
    cursors.push_back(KORVEL_TRY(EdgeMergeCursor::open(std::move(body), declared)));
    const uint64_t keys = cursors.back().key_count();
    expected = keys > std::numeric_limits<uint64_t>::max() - expected ? std::numeric_limits<uint64_t>::max()
                                                                       : expected + keys;
  }
  inputs.clear();

  edges::EdgeSstWriterConfig config;
  config.edge_type = edge_type;
  if (def) {
    config.src_label = def->src_label;
    config.dst_label = def->dst_label;
  }
  config.properties = declared;
  config.fence_min_keys = 65536;
  config.fence_stride = 256;
  config.bloom_bits_per_key = 10;
  config.inverse = inverse;
  config.compress_streams = true;
  config.expected_keys = std::max<uint64_t>(expected, 1);
  edges::EdgeSstWriter writer(std::move(config));

  struct Entry {
    NodeId key;
    NodeId partner;
    uint64_t lsn;
    size_t index;
  };
  // Top is the smallest: key, partner ascending; LSN descending; input ascending.
  auto after = [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return b.key < a.key;
    if (a.partner != b.partner) return b.partner < a.partner;
    if (a.lsn != b.lsn) return a.lsn < b.lsn;
    return b.index < a.index;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (cursors[i].has_edge()) {
      const auto& e = cursors[i].current();
      heap.push({e.key, e.partner, e.lsn, i});
    }
  }

  std::optional<std::pair<NodeId, NodeId>> last;
  uint64_t written = 0;
  for (uint64_t step = 0; !heap.empty(); ++step) {
    if (step % kMergeRowsPerStopCheck == 0 && stop.stop_requested()) {
      return unexpected(StorageError::invariant(kPassCancelled));
    }
    const Entry e = heap.top();
    heap.pop();
    EdgeMergeCursor& c = cursors[e.index];
    const std::pair<NodeId, NodeId> pair{e.key, e.partner};
    if (last && *last == pair) {
      c.skip();
    } else {
      // A dropped tombstone still becomes the last pair, so its older
      // versions go with it.
      edges::EdgeSstRecord r = c.take();
      if (!(r.tombstone && drop_tombstones)) {
        KORVEL_TRY(writer.push_key(std::move(r)));
        ++written;
      }
      last = pair;
    }
    if (c.has_edge()) {
      const auto& n = c.current();
      heap.push({n.key, n.partner, n.lsn, e.index});
    }
  }
  // An edge SST without edges would only weigh on every later read and pass.
  if (written == 0) return std::optional<edges::EdgeSstBuild>{};
  return std::optional<edges::EdgeSstBuild>(KORVEL_TRY(std::move(writer).finish()));
}

}  // namespace korvel::compact
