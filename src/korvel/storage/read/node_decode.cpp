/*
 * Turns stored node versions, from memtable entries or Arrow batches of a node SST, into records
 * and folds them into one map that keeps the newest version of each id. Both decoders feed
 * merge_node_version, so sources can be folded in any order as long as their LSNs differ.
 * Deletions stay in the map as versions without a record, so that they can outrank older rows.
 */
#include "korvel/storage/read/node_decode.h"

#include <arrow/api.h>

#include <algorithm>

#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::read {

// Keeps the version with the highest LSN. If LSN 8 is stored, an incoming 9 replaces it, while 5
// or another 8 is dropped, so on a tie the first one merged stays.
void merge_node_version(NodeVersionMap& map, const NodeId& id, uint64_t lsn,
                        std::optional<NodeRecord> version) {
  // SST rows come in ascending id order: an id past the last key appends
  // without a search from the root.
  if (map.empty() || map.rbegin()->first < id) {
    map.emplace_hint(map.end(), id, NodeVersion{lsn, std::move(version)});
    return;
  }
  // Inserted without its record at first: moving `version` into the argument would use it up even
  // when the id already exists and the comparison below still needs it.
  auto [it, inserted] = map.try_emplace(id, NodeVersion{lsn, std::nullopt});
  if (inserted) {
    it->second.record = std::move(version);
    return;
  }
  if (lsn > it->second.lsn) it->second = NodeVersion{lsn, std::move(version)};
}

Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionMap& map) {
  if (!entry.payload) {
    // An entry without a payload is a deletion. It must be merged and not skipped, or an older row
    // of the same id would appear as the live node.
    merge_node_version(map, id, entry.lsn, std::nullopt);
    return {};
  }
  auto record = NodeWriteRecord::from_json(*entry.payload);
  if (!record) return unexpected(StorageError(std::move(record).error()));
  NodeRecord out;
  out.id = id;
  out.labels = nodes::label_names(record->labels, dictionary, "");
  out.properties = std::move(record->properties);
  out.lsn = entry.lsn;
  out.schema_version = record->schema_version;
  merge_node_version(map, id, entry.lsn, std::move(out));
  return {};
}

namespace {

// The first column whose field name is exactly `name`, or null. (A schema
// lookup by name gives up when two fields share the name.)
const arrow::Array* column_named(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return batch.column(i).get();
  }
  return nullptr;
}

template <class ArrayT>
Result<const ArrayT*, StorageError> system_column(const arrow::RecordBatch& batch, std::string_view name,
                                                 arrow::Type::type type) {
  // A column of the wrong type is refused like an absent one, which is what makes the static_cast
  // below valid.
  const arrow::Array* a = column_named(batch, name);
  if (a == nullptr || a->type_id() != type) {
    return unexpected(StorageError::invariant(std::string(name) + " column missing"));
  }
  return static_cast<const ArrayT*>(a);
}

// No decode set means every property is wanted. A given set must be sorted, since it is searched
// by bisection.
bool wanted(const std::optional<std::vector<std::string>>& decode_set, std::string_view name) {
  return !decode_set || std::binary_search(decode_set->begin(), decode_set->end(), name);
}

}  // namespace

Result<void, StorageError> decode_node_record_batch(const arrow::RecordBatch& batch,
                                                    std::string_view scope,
                                                    std::span<const PropertyDef> declared,
                                                    const std::optional<std::vector<std::string>>& decode_set,
                                                    std::span<const std::string> dictionary,
                                                    NodeVersionMap& map) {
  const auto* ids = KORVEL_TRY(
      system_column<arrow::FixedSizeBinaryArray>(batch, "node_id", arrow::Type::FIXED_SIZE_BINARY));
  const auto* tombstones =
      KORVEL_TRY(system_column<arrow::BooleanArray>(batch, "tombstone", arrow::Type::BOOL));
  const auto* lsns = KORVEL_TRY(system_column<arrow::UInt64Array>(batch, "lsn", arrow::Type::UINT64));
  const auto* schema_versions =
      KORVEL_TRY(system_column<arrow::UInt64Array>(batch, "__schema_version", arrow::Type::UINT64));
  const auto* overflow =
      KORVEL_TRY(system_column<arrow::StringArray>(batch, "__overflow_json", arrow::Type::STRING));

  // Columns are matched to their definitions once per batch, so the row loop does no name lookups.
  // A declared property without a column in this batch is left out.
  std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed;
  for (const PropertyDef& def : declared) {
    if (!wanted(decode_set, def.name)) continue;
    if (const arrow::Array* col = column_named(batch, nodes::prop_column_name(def.name))) {
      typed.emplace_back(&def, col);
    }
  }

  nodes::BatchLabels labels(batch, dictionary, scope);
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    // Tested per row, so a batch without rows passes whatever its width.
    if (ids->byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
    const NodeId id = NodeId::from_bytes(ids->GetValue(r));
    const uint64_t lsn = lsns->Value(r);
    // Handled before any property is decoded, as a deletion needs just its id and LSN.
    if (tombstones->Value(r)) {
      merge_node_version(map, id, lsn, std::nullopt);
      continue;
    }
    PropertyMap properties;
    for (const auto& [def, col] : typed) {
      auto value = nodes::decode_property_value(*col, r, def->data_type);
      if (!value) return unexpected(std::move(value).error());
      // A null cell leaves the property out of the map; it is not stored as a null value.
      if (*value) properties.insert_or_assign(def->name, std::move(**value));
    }
    // An empty decode set asks for no property at all, so the JSON is not even parsed; labels, LSN
    // and schema version are still filled in.
    if (!overflow->IsNull(r) && !(decode_set && decode_set->empty())) {
      // With a decode set, members outside it (embeddings, long texts) are
      // passed over without being built.
      auto extra = decode_set ? value_json::property_map_from_slice(overflow->GetView(r), *decode_set)
                              : value_json::property_map_from_slice(overflow->GetView(r));
      if (!extra) return unexpected(StorageError(std::move(extra).error()));
      // Runs after the typed columns, so an overflow member with the same name replaces the
      // column's value.
      for (auto& [name, value] : *extra) properties.insert_or_assign(name, std::move(value));
    }
    NodeRecord record;
    record.id = id;
    record.labels = labels.at(r);
    record.properties = std::move(properties);
    record.lsn = lsn;
    record.schema_version = schema_versions->Value(r);
    merge_node_version(map, id, lsn, std::move(record));
  }
  return {};
}

}  // namespace korvel::read
