// Every live edge of one type: the memtable and staged edges of the type,
// then every forward SST of the type read whole.
#include <map>

#include "korvel/storage/read/edge_streams.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

// (src, dst) -> (lsn, view or none for a tombstone).
using ScanTable = std::map<std::pair<NodeId, NodeId>, std::pair<uint64_t, std::optional<EdgeView>>>;

void insert_newer(ScanTable& table, const NodeId& src, const NodeId& dst, uint64_t lsn,
                  std::optional<EdgeView> view) {
  auto [it, inserted] = table.try_emplace({src, dst});
  if (inserted || lsn > it->second.first) it->second = {lsn, std::move(view)};
}

Result<void, StorageError> merge_map(const MemMap& map, std::string_view edge_type,
                                     ScanTable& table) {
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr || edge->edge_type != edge_type) continue;
    const MemValue& value = it.value();
    std::optional<EdgeView> view;
    if (value.payload) {
      auto record = EdgeWriteRecord::from_json(*value.payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      view = EdgeView{std::string(edge_type), edge->src, edge->dst, std::move(record->properties),
                      value.lsn};
    }
    insert_newer(table, edge->src, edge->dst, value.lsn, std::move(view));
  }
  return {};
}

StorageError deadline_passed() { return StorageError(StorageError::Timeout{}); }

}  // namespace

Result<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type(std::string_view edge_type,
                                                                     const ReadContext* ctx) const {
  ScanTable table;
  KORVEL_TRY(merge_map(memtable(), edge_type, table));
  if (staged() != nullptr) KORVEL_TRY(merge_map(*staged(), edge_type, table));

  std::vector<std::string> declared;
  const auto& types = manifest().schema.edge_types;
  if (auto it = types.find(std::string(edge_type)); it != types.end()) {
    for (const auto& p : it->second.properties) declared.push_back(p.name);
  }
  for (size_t pos : read::edge_sst_positions(*this, edge_type, EdgeDirection::Outgoing)) {
    const SstDescriptor& d = manifest().ssts[pos];
    Bytes body = KORVEL_TRY(get_object_scoped(d, ctx));
    const edges::EdgeSstReader reader = KORVEL_TRY(edges::EdgeSst::open(std::move(body)));
    const std::vector<edges::EdgeSstRow> rows = KORVEL_TRY(reader.partners());
    EdgeStreamSet streams;
    streams.overflow = KORVEL_TRY(edges::EdgePropertyStream::decode(reader, edges::kOverflowColumn));
    streams.streams = KORVEL_TRY(read::decode_edge_property_streams(reader, declared));
    for (size_t k = 0; k < rows.size(); ++k) {
      if (k % 1024 == 0 && ReadContext::check(ctx) != ReadContext::Status::Ok)
        return unexpected(deadline_passed());
      const edges::EdgeSstRow& row = rows[k];
      std::optional<EdgeView> view;
      if (!row.tombstone) {
        PropertyMap props = KORVEL_TRY(streams.properties_at(k));
        view = EdgeView{std::string(edge_type), row.key, row.partner, std::move(props), row.lsn};
      }
      insert_newer(table, row.key, row.partner, row.lsn, std::move(view));
    }
  }

  std::vector<EdgeView> out;
  out.reserve(table.size());
  for (auto& [key, slot] : table) {
    if (slot.second) out.push_back(std::move(*slot.second));
  }
  return out;
}

Result<std::vector<EdgeView>, StorageError> Snapshot::scan_edge_type_entry(
    std::string_view edge_type, const ReadContext* ctx) const {
  return scan_edge_type(edge_type, ctx);
}

}  // namespace korvel
