/*
 * Turns memtable entries into node versions and keeps the newest per node: the label ids of a
 * parsed write record become names, then the merge decides by LSN whether the version stays.
 */
#include "korvel/storage/node_decode.h"

#include "korvel/storage/write_record.h"

namespace korvel::read {

void merge_node_version(NodeVersionMap& map, const NodeId& id, uint64_t lsn,
                        std::optional<NodeRecord> version) {
  auto [it, inserted] = map.try_emplace(id, NodeVersion{lsn, std::nullopt});
  // The new entry already carries this LSN, so the strict comparison below would reject its own
  // record; it has to be stored here.
  if (inserted) {
    it->second.record = std::move(version);
    return;
  }
  if (lsn > it->second.lsn) it->second = NodeVersion{lsn, std::move(version)};
}

LabelSet label_names_of(std::span<const uint32_t> ids, std::span<const std::string> dictionary) {
  LabelSet out;
  for (uint32_t id : ids) {
    if (id < dictionary.size()) out.insert(dictionary[id]);
  }
  return out;
}

Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionMap& map) {
  // Tombstones are merged, not skipped: after a delete at LSN 9, a record at LSN 7 met later stays
  // out.
  if (!entry.payload) {
    merge_node_version(map, id, entry.lsn, std::nullopt);
    return {};
  }
  auto record = NodeWriteRecord::from_json(*entry.payload);
  if (!record) return unexpected(StorageError(std::move(record).error()));
  NodeRecord out;
  out.id = id;
  out.labels = label_names_of(record->labels, dictionary);
  out.properties = std::move(record->properties);
  out.lsn = entry.lsn;
  out.schema_version = record->schema_version;
  merge_node_version(map, id, entry.lsn, std::move(out));
  return {};
}

}  // namespace korvel::read
