// The columns of a node SST record batch that every scan reads, found by
// name. Included only by the .cpp files that decode batches (it pulls in
// Arrow's headers).
#pragma once

#include <arrow/api.h>

#include <string>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel::read {

// The first column whose field name is exactly `name`, or null. (A schema
// lookup by name gives up when two fields share the name.)
inline const arrow::Array* column_named(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return batch.column(i).get();
  }
  return nullptr;
}

template <class ArrayT>
Result<const ArrayT*, StorageError> system_column(const arrow::RecordBatch& batch, std::string_view name,
                                                 arrow::Type::type type) {
  const arrow::Array* a = column_named(batch, name);
  if (a == nullptr || a->type_id() != type) {
    return unexpected(StorageError::invariant(std::string(name) + " column missing"));
  }
  return static_cast<const ArrayT*>(a);
}

struct ScanSystemColumns {
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  const arrow::BooleanArray* tombstones = nullptr;
  const arrow::UInt64Array* lsns = nullptr;
  const arrow::UInt64Array* schema_versions = nullptr;
  const arrow::StringArray* overflow = nullptr;
};

inline Result<ScanSystemColumns, StorageError> scan_system_columns(const arrow::RecordBatch& batch) {
  ScanSystemColumns c;
  c.ids = KORVEL_TRY(
      system_column<arrow::FixedSizeBinaryArray>(batch, "node_id", arrow::Type::FIXED_SIZE_BINARY));
  c.tombstones = KORVEL_TRY(system_column<arrow::BooleanArray>(batch, "tombstone", arrow::Type::BOOL));
  c.lsns = KORVEL_TRY(system_column<arrow::UInt64Array>(batch, "lsn", arrow::Type::UINT64));
  c.schema_versions =
      KORVEL_TRY(system_column<arrow::UInt64Array>(batch, "__schema_version", arrow::Type::UINT64));
  c.overflow = KORVEL_TRY(system_column<arrow::StringArray>(batch, "__overflow_json", arrow::Type::STRING));
  return c;
}

}  // namespace korvel::read
