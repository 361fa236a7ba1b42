// One node's row out of a node SST row group through the file's page index:
// the node_id page whose bounds admit the id is decoded to find the row,
// then every column decodes only the data page that holds that row (with
// its dictionary page). A point read then costs a few pages instead of a
// whole row group, whose decoded size grows with the group's rows.
// Internal to the node SST readers (includes Arrow).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace korvel::nodes {

// The row of `id` in `row_group` as one single-row batch in the file's
// schema, or an empty list when the group does not hold the id. Nothing
// when the page route cannot answer (no page index for the group, bounds
// or page sizes that do not add up, a page that fails to decode): the
// caller then reads the group the ordinary way, which reports real faults.
Result<std::optional<RecordBatchList>, StorageError> read_id_row_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, const NodeId& id);

// Rows [begin, end) of `row_group` as one batch in the file's schema,
// decoding only the data pages that hold them (with their dictionary
// pages), so that the first rows of a group cost a few pages. Nothing when
// the page route cannot answer, as above.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>, StorageError> read_rows_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, int64_t begin, int64_t end);

// Row ranges [begin, end) that cut `row_group` into at most `pieces` runs
// of whole data pages of the single-leaf column `leaf`, near-equal in rows,
// in row order and covering the group. Empty when the file's page index
// cannot tell where the leaf's pages start.
std::vector<std::pair<int64_t, int64_t>> leaf_page_ranges(const NodeSstReader::Source& source,
                                                          const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                          int row_group, int leaf, size_t pieces);

// Rows [begin, end) of `row_group` handed out as
// NodeSstReader::read_row_group_text_batches hands out a whole group: the
// cells of the byte-array leaf `text_leaf` one by one to `cell`, a batch of
// the `leaves` (in file order, one leaf per field) at a time to `take`.
// Only the pages that hold the rows are decoded; [begin, end) must be a run
// of whole pages of `text_leaf` (leaf_page_ranges). Nothing when the page
// route cannot answer (no page index, bounds or pages that do not add up, a
// page that fails to decode): the caller then drops what it was handed and
// reads the group the ordinary way, which reports real faults. Errors of
// `cell` and `take` come back as they are; false when one of them stopped.
Result<std::optional<bool>, StorageError> read_rows_text_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, int64_t begin, int64_t end,
    std::span<const int> leaves, int text_leaf, const NodeSstReader::CellTake& cell,
    const NodeSstReader::BatchTake& take);

}  // namespace korvel::nodes
