// The node SST batch builder: a run of node row versions becomes one Arrow
// record batch in the node SST column layout of one label. Declared
// properties go into their typed prop_ columns under strict conversion
// rules (a value that does not fit its type stops the build), every other
// property into __overflow_json.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/nodes/sst_row.h"
#include "korvel/storage/wal/write_record.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace korvel {

using PendingNodeRow = NodeSstRow;

namespace flush {

// `schema` is nodes::node_sst_schema(declared). Row i of the batch is
// rows[i]; rows are neither sorted nor merged here.
Result<std::shared_ptr<arrow::RecordBatch>, StorageError> build_node_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDefRepr> declared,
    std::span<const PendingNodeRow> rows);

// build_node_batch over rows whose payloads a caller has decoded already:
// records[i] is rows[i]'s record, absent for a tombstone. A flush decodes
// each payload once for the batch and for its sidecar passes. With
// `overflow_texts` (one per row; only when nothing is declared), row i's
// other properties are stored as overflow_texts[i] (empty: none), the text
// of its payload's properties, which then need not be complete in
// records[i].
Result<std::shared_ptr<arrow::RecordBatch>, StorageError> build_node_batch_decoded(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDefRepr> declared,
    std::span<const PendingNodeRow> rows, std::span<const std::optional<NodeWriteRecord>> records,
    std::span<const std::string_view> overflow_texts = {});

}  // namespace flush
}  // namespace korvel
