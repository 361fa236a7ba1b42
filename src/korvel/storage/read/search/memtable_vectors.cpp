/*
 * Reduces the unflushed versions of each node to one entry per id for a label and property.
 * memtable_vectors feeds every walked entry through a map ordered by id, which settles both the
 * competition between versions and the order of the result. vector_of then supplies the float form
 * of the property's value.
 */
#include "korvel/storage/read/search/memtable_vectors.h"

#include <algorithm>
#include <map>

#include "korvel/storage/read/nodes/memtable_nodes.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::read {

std::optional<std::vector<float>> vector_of(const PropertyValue& value) {
  if (const auto* v = std::get_if<std::vector<float>>(&value.v)) return *v;
  // With a scale of 0.5, the code -4 becomes -2.0.
  if (const auto* q = std::get_if<VecI8>(&value.v)) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (int8_t c : q->codes) out.push_back(static_cast<float>(c) * q->scale);
    return out;
  }
  return std::nullopt;
}

Result<std::vector<MemtableVector>, StorageError> memtable_vectors(const Snapshot& snapshot,
                                                                   std::string_view label,
                                                                   std::string_view property) {
  struct Version {
    uint64_t lsn = 0;
    std::optional<std::vector<float>> vector;
  };
  std::map<NodeId, Version> newest;
  const std::optional<uint32_t> label_id = snapshot.manifest().label_dict.id_of(label);
  KORVEL_TRY(walk_memtable_nodes(
      snapshot, [&](const NodeId& id, const MemValue& entry) -> Result<bool, StorageError> {
        // The version starts without a vector so that a tombstone or unlabelled version still
        // competes by LSN and can displace an older one that had a vector.
        Version v{entry.lsn, std::nullopt};
        if (entry.payload) {
          NodeWriteRecord record = KORVEL_TRY(NodeWriteRecord::from_json(*entry.payload));
          const bool has_label =
              label_id && std::find(record.labels.begin(), record.labels.end(), *label_id) !=
                              record.labels.end();
          if (has_label) {
            if (auto p = record.properties.find(property); p != record.properties.end()) {
              v.vector = vector_of(p->second);
            }
          }
        }
        auto [it, inserted] = newest.try_emplace(id, std::move(v));
        // try_emplace leaves `v` unmoved when the id is already present, so it can still be moved
        // from here.
        if (!inserted && it->second.lsn < entry.lsn) it->second = std::move(v);
        return true;
      }));

  std::vector<MemtableVector> out;
  out.reserve(newest.size());
  for (auto& [id, v] : newest) out.push_back(MemtableVector{id, std::move(v.vector)});
  return out;
}

}  // namespace korvel::read
