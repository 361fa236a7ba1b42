// NodeSstWriter: writes one node SST from node rows in strictly ascending
// id order. Rows are buffered, turned into Arrow record batches of
// batch_rows rows, checked (schema, system columns, id order), folded into
// the running bounds, counts, bloom filter and per-column sketches, and
// streamed into a Parquet file on an anonymous spool file, every page with
// its CRC; finish() places the page check (page_check.h) and the footer
// check (footer_check.h) before the footer and hands the file out as a
// read-only memory map, with its descriptor summary.
// Arrow and Parquet are only forward-declared here (arrow/type_fwd.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/stats.h"
#include "korvel/storage/sst/bloom.h"
#include "korvel/storage/sst/nodes/sst_row.h"

namespace parquet::arrow {
class FileWriter;
}  // namespace parquet::arrow

namespace korvel {

// A file shorter than this is handed out without its bloom filter.
inline constexpr uint64_t kNodeSstBloomMinBytes = 262144;

struct NodeSstCompression {
  enum class Codec : uint8_t { Uncompressed, Snappy, Gzip, Brotli, Lz4, Zstd };
  Codec codec = Codec::Zstd;
  int level = 6;
};

// zstd's fastest standard level.
inline constexpr int kLevelZeroZstdLevel = 1;

struct NodeSstWriterOptions {
  NodeSstCompression compression;
  uint64_t max_row_group_rows = 131072;  // at least 1
  uint64_t data_page_size_limit = 1048576;
  uint64_t write_batch_size = 8192;
  uint64_t expected_rows = 0;  // keys the bloom filter is sized for
  uint8_t bloom_bits_per_key = 10;

  // What compaction passes: zstd level 6, nodes::row_group_rows(),
  // 1 MiB pages, 8192 values per write batch, 10 bloom bits per key.
  static NodeSstWriterOptions standard(uint64_t expected_rows);
  // What a flush passes: standard() with pages at zstd level 1. A flush
  // writes level 0, which a compaction merging it rewrites at level 6 (a
  // lone level-0 SST is kept as written); the level is the compressor's
  // choice, not part of the file, and level 6's matcher was most of a bulk
  // load's flush.
  static NodeSstWriterOptions level_zero(uint64_t expected_rows);
};

struct NodeSstOutput {
  std::vector<PropertyColumnStats> property_stats;  // one per declared property
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  NodeId min_key;  // all zero without rows
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::optional<BloomFilter> bloom;  // absent below kNodeSstBloomMinBytes
  Bytes bytes;                        // the file, memory-mapped
};

class NodeSstWriter {
 public:
  // Checks the declared property names ("label '{}' contains invalid
  // property '{}': {}"), creates the spool file ("node SST spool create:
  // {}") and opens the Parquet writer on it ("parquet writer init: {}").
  // batch_rows 0 counts as 1.
  static Result<NodeSstWriter, StorageError> create(const LabelDef& label,
                                                    const NodeSstWriterOptions& options,
                                                    uint64_t batch_rows);

  NodeSstWriter(NodeSstWriter&&) noexcept;
  NodeSstWriter& operator=(NodeSstWriter&&) noexcept;
  // Dropping an unfinished writer discards its rows and spool file.
  ~NodeSstWriter();

  // The pending rows; callers push onto it and call write_batch once it
  // holds batch_rows() rows.
  std::vector<NodeSstRow>& rows();
  uint64_t batch_rows() const;
  // Pushes the row, then writes the pending rows when there are batch_rows.
  Result<void, StorageError> append(NodeSstRow row);

  // Writes every pending row as one record batch (flush::build_node_batch),
  // then clears them. After an error the writer is unusable.
  Result<void, StorageError> write_batch();
  // Writes a batch built elsewhere: it must have the writer's schema
  // exactly ("node SST batch schema mismatch: expected {}, got {}") and
  // pass the system-column and row-order checks.
  Result<void, StorageError> write_arrow_batch(const arrow::RecordBatch& batch);

  // Writes what is pending, closes the file and returns it with its
  // summary. Consumes the writer.
  Result<NodeSstOutput, StorageError> finish() &&;

 private:
  struct State;
  explicit NodeSstWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace nodes {

// The system columns the writer folds, found by name in this order, each
// checked for presence ("missing node_id column") and then array type
// ("node_id column has wrong array type"), likewise tombstone, lsn and
// __schema_version.
struct BatchSystemColumns {
  const arrow::FixedSizeBinaryArray* node_id = nullptr;
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
};
Result<BatchSystemColumns, StorageError> batch_system_columns(const arrow::RecordBatch& batch);

// Writes the batch into the open row group, closing it and starting the
// next whenever it holds max_rows rows, so every row group but the last
// holds exactly max_rows rows whatever the batch sizes. `open_rows` is the
// row count of the open row group (0 before the first row) and is kept up
// to date. An empty batch writes nothing.
//
// The Parquet writer checks its page and dictionary limits only between
// write batches, so 8192 values of a wide column (the JSON of undeclared
// properties runs to a kilobyte a row) made pages and dictionaries of
// several megabytes, which every point or limited read then decompressed
// whole. The batch goes in pieces of at most about `piece_bytes` of its
// widest column, so pages stay near their limit.
arrow::Status write_batch_in_row_groups(parquet::arrow::FileWriter& writer,
                                        const arrow::RecordBatch& batch, uint64_t max_rows,
                                        uint64_t& open_rows, uint64_t piece_bytes);
// Rows of `batch` per write: all of them, or as many as keep its widest
// column to about `piece_bytes`; at least one.
uint64_t rows_per_write(const arrow::RecordBatch& batch, uint64_t piece_bytes);

// Invariant "parquet write: {}".
StorageError parquet_write_error(const arrow::Status& status);

}  // namespace nodes
}  // namespace korvel
