// Helpers shared by the node SST reader's tests and its randomised test.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using testing::tombstone_row;
using testing::type_of;
using K = DataType::Kind;

// Wraps the steps that the reader tests share: open checks an SST held in memory against its
// label, read_all fetches batches, and fold or ids_of turns those into values to compare. Failures
// are reported through non-fatal expectations. Label ids in test rows are positions in this
// dictionary, so its order matters.
const std::vector<std::string> kDictionary{"Person", "City", "Robot"};

// Everything a batched read folds from the batches.
inline NodeVersionMap fold(const RecordBatchList& batches, const LabelDef& def) {
  NodeVersionMap versions;
  // The label name serves as the fallback for rows that carry no label ids.
  auto folded = nodes::decode_batch_records(batches, def.properties, kDictionary, def.name, {}, versions);
  EXPECT_TRUE(folded.has_value()) << folded.error().to_string();
  return versions;
}

inline RecordBatchList read_all(const NodeSstReader& reader, std::span<const PropertyPredicate> predicates = {},
                                const std::optional<std::vector<std::string>>& projection = std::nullopt) {
  auto batches = reader.read_all(predicates, projection);
  EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
  // After a failed read the test carries on with an empty list.
  return batches.value_or(RecordBatchList{});
}

inline NodeSstReader open(const LabelDef& def, const Bytes& bytes) {
  auto reader = nodes::open_and_check_schema(def, bytes);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::move(*reader);
}

// Keeps batch and row order as well as repeats, so tests can check the order of a read too.
inline std::vector<NodeId> ids_of(const RecordBatchList& batches) {
  std::vector<NodeId> out;
  for (const auto& b : batches) {
    // The cast is unchecked and relies on node_id being a fixed-size binary column.
    auto column = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b->GetColumnByName("node_id"));
    for (int64_t i = 0; i < column->length(); ++i) out.push_back(NodeId::from_bytes(column->GetValue(i)));
  }
  return out;
}

}  // namespace
}  // namespace korvel
