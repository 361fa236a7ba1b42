// Row selections over a node SST: alternating skip/select runs for the row
// ordinals a node-locator sidecar gives, and the node-id row filter of
// sparse reads. Arrow and Parquet are only forward-declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/nodes/decode.h"

namespace arrow {
class Array;
}  // namespace arrow
namespace parquet {
class SchemaDescriptor;
}  // namespace parquet

namespace korvel {

// A run of rows from the start of the file: skipped or selected.
struct RowRun {
  bool select = false;
  uint64_t rows = 0;
  friend bool operator==(const RowRun&, const RowRun&) = default;
};
using RowSelection = std::vector<RowRun>;

// Rows pass when their node id is in `ids`; decoding reads the `leaf`
// (node_id) column alone first.
struct NodeIdRowFilter {
  int leaf = 0;
  std::shared_ptr<const NodeIdSet> ids;
};

namespace nodes {

// Sorts and deduplicates (a copy of) the ordinals.
std::vector<uint64_t> sorted_ordinals(std::span<const uint64_t> ordinals);

// Runs selecting exactly the given ordinals (sorted, distinct), nothing
// after the last one; Invariant "node locator row ordinal exceeds SST" when
// the largest is not below the row count.
Result<RowSelection, StorageError> ordinal_row_selection(uint64_t row_count,
                                                         std::span<const uint64_t> ordinals);

// Invariant "node_id column not in parquet schema" without a node_id leaf.
Result<NodeIdRowFilter, StorageError> node_id_row_filter(const parquet::SchemaDescriptor& schema,
                                                         std::shared_ptr<const NodeIdSet> ids);

// One flag per row of a node_id column: set when its width is 16, the set
// is not empty and the id is in it. A column that is not fixed-size binary
// fails with a text carrying "node_id sparse predicate expected
// FixedSizeBinary(16)".
Result<std::vector<uint8_t>, StorageError> node_id_filter_eval(const arrow::Array& node_ids,
                                                               const NodeIdSet& ids);

}  // namespace nodes
}  // namespace korvel
