// Test support for node SSTs: ids, label definitions, rows, a writer run
// and a scoped environment variable.
#pragma once

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/scoped_env.h"

namespace korvel::testing {

// An id whose last eight bytes hold n big-endian (ids order like n).
inline NodeId node_id(uint64_t n, uint8_t first = 0) {
  NodeId id;
  id.bytes[0] = first;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

inline PropertyDef prop(std::string name, DataType type) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = type;
  return p;
}
inline DataType type_of(DataType::Kind k) { return DataType::of(k); }

inline LabelDef label(std::string name, std::vector<PropertyDef> properties = {}) {
  return LabelDef{std::move(name), std::move(properties)};
}

inline NodeSstRow live_row(const NodeId& id, uint64_t lsn, PropertyMap properties,
                           std::vector<uint32_t> labels = {}, uint64_t schema_version = 1) {
  NodeWriteRecord record;
  record.properties = std::move(properties);
  record.labels = std::move(labels);
  record.schema_version = schema_version;
  return NodeSstRow{record.to_json(), id, lsn};
}
inline NodeSstRow tombstone_row(const NodeId& id, uint64_t lsn) { return NodeSstRow{std::nullopt, id, lsn}; }

inline NodeSstWriterOptions options(uint64_t row_group_rows, uint64_t expected_rows = 16) {
  NodeSstWriterOptions o = NodeSstWriterOptions::standard(expected_rows);
  o.max_row_group_rows = row_group_rows;
  return o;
}

// Writes the rows through a writer, appending one by one.
inline NodeSstOutput write_sst(const LabelDef& def, const std::vector<NodeSstRow>& rows,
                               uint64_t row_group_rows = 131072, uint64_t batch_rows = 16384) {
  auto writer = NodeSstWriter::create(def, options(row_group_rows, rows.size()), batch_rows);
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  for (const NodeSstRow& row : rows) {
    auto appended = writer->append(row);
    EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
  }
  auto out = std::move(*writer).finish();
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return std::move(*out);
}

// An Arrow array from its JSON text (test data only).
inline std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// The whole file through Arrow's own reader, as an oracle.
inline std::shared_ptr<arrow::Table> read_table(const Bytes& sst) {
  auto input = std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(sst.data(), static_cast<int64_t>(sst.size())));
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
  return reader->ReadTable().ValueOrDie();
}

}  // namespace korvel::testing
