// Bulk loads of a local Parquet file of nodes or of edges into the writer
// session's batch, read as Arrow record batches with no per-row work beyond
// the row's property map. Every other column becomes a property; commits
// fall only on batch boundaries and never at the end of the file, so rows
// after the last commit wait for the session's next one. A failure rolls
// nothing back: earlier commits stay durable and staged rows stay staged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace arrow {
class Array;
class FixedSizeBinaryArray;
class Field;
class RecordBatch;
}  // namespace arrow

namespace korvel {

class ReadContext;
class WriterSession;

namespace parquet_loader {

// Rows per record batch: commit_every when it is 1..8192, else 8192.
inline constexpr uint64_t kMaxBatchRows = 8192;
uint64_t batch_size_for(uint64_t commit_every);

// Both return the number of rows staged by the call. Nodes carry the one
// label; when the label falls under a uniqueness rule each row is checked
// first (its own id excluded) and a breach fails the load as a
// Precondition with the constraint's message. `ctx` is tested before each
// record batch is staged: a stopped load fails with kLoadCancelled between
// two batches, every row before them staged whole.
Result<uint64_t, StorageError> load_parquet_nodes(WriterSession& session, std::string_view label,
                                                  const std::string& path, uint64_t commit_every,
                                                  const ReadContext* ctx = nullptr);
Result<uint64_t, StorageError> load_parquet_edges(WriterSession& session,
                                                  std::string_view edge_type,
                                                  const std::string& path, uint64_t commit_every,
                                                  const ReadContext* ctx = nullptr);

// The invariant text of a load its caller stopped.
inline constexpr const char* kLoadCancelled = "parquet load cancelled";

struct RequiredColumn {
  int index = 0;
  std::shared_ptr<arrow::FixedSizeBinaryArray> array;
};

// The first column named `name`, which must be FixedSizeBinary(16).
Result<RequiredColumn, StorageError> require_column(const arrow::RecordBatch& batch,
                                                    std::string_view name);

// (column index, column name) of every property column, in schema order.
using PropertyColumn = std::pair<int, std::string>;

// Every column but the required ones; "lsn" and "tombstone" are refused,
// and so is a name that is not UTF-8.
Result<std::vector<PropertyColumn>, StorageError> check_engine_columns(
    std::span<const std::shared_ptr<arrow::Field>> fields, std::span<const int> required);

// The row's properties; a null cell gives no property.
Result<PropertyMap, StorageError> arrow_value_to_property(
    std::span<const std::shared_ptr<arrow::Array>> columns, std::span<const PropertyColumn> properties,
    int64_t row);

}  // namespace parquet_loader
}  // namespace korvel
