// Row groups of a node SST: which row groups can hold given node ids (by the
// node_id chunk statistics), the footer of an SST held in memory, and the
// cutting of decoded batches back into their row groups. Parquet and Arrow
// are only forward-declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/error.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow
namespace parquet {
class FileMetaData;
class SchemaDescriptor;
}  // namespace parquet

namespace korvel {

// The batches of one row group (0-based position in the footer), in file
// order.
struct DecodedRowGroup {
  uint64_t row_group = 0;
  RecordBatchList batches;
};

namespace nodes {

// The path errors name when the caller gives no object key (bytes that
// were never stored).
inline constexpr std::string_view kInMemorySstPath = "<in-memory>";


// The first leaf named "node_id"; Invariant "node_id column not in parquet
// schema" when there is none.
Result<int, StorageError> node_id_column_index(const parquet::SchemaDescriptor& schema);

// The row count of each row group, in file order (negative counts as 0);
// none when the footer's row groups do not decode.
std::vector<int64_t> row_group_row_counts(const parquet::FileMetaData& metadata);

// An id against a statistics value: the first min(16, length) bytes
// unsigned, then the shorter is the smaller. Negative, zero or positive.
int compare_id_with_stat(const NodeId& id, std::string_view stat);

// Ascending positions of the row groups that may hold one of the ids
// (sorted ascending): those whose node_id chunk has no usable bounds, and
// those whose [min, max] contains an id.
Result<std::vector<uint64_t>, StorageError> row_groups_for_ids(const parquet::FileMetaData& metadata,
                                                               std::span<const NodeId> sorted_ids);
// The same, with the bounds of every group read from the footer once per
// footer object and kept while it lives: point reads ask this per lookup,
// and decoding a footer's statistics costs far more than comparing them.
Result<std::vector<uint64_t>, StorageError> row_groups_for_ids(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const NodeId> sorted_ids);

// The footer of an SST held in memory, after its footer check (when the
// file has one), carrying the file's page check (page_check.h) that its
// readers apply to every page; Corrupted at `path` (the object's key)
// "parquet open: {}" or with the check's failure.
Result<std::shared_ptr<parquet::FileMetaData>, StorageError> open_parquet(
    const Bytes& sst, std::string_view path = kInMemorySstPath);

// Cuts batches decoded from exactly the selected row groups (in selection
// order) at the row counts the footer declares; slices share the batches'
// buffers. Row groups of no rows get empty lists, at the end of the
// selection too.
Result<std::vector<DecodedRowGroup>, StorageError> split_row_group(
    std::span<const uint64_t> selection, const parquet::FileMetaData& metadata,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace nodes
}  // namespace korvel
