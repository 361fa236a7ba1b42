// One node's row out of a node SST row group through the file's page index:
// the node_id page whose bounds admit the id is decoded to find the row,
// then every column decodes only the data page that holds that row (with
// its dictionary page). A point read then costs a few pages instead of a
// whole row group, whose decoded size grows with the group's rows.
// Internal to the node SST readers (includes Arrow).
#pragma once

#include <memory>
#include <optional>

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

}  // namespace korvel::nodes
