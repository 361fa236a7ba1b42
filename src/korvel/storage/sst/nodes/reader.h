// NodeSstReader: a node SST opened against the label definition it must
// match, and the ways rows come out of it as Arrow record batches: a planned
// scan (statistics pruning and column projection), whole row groups, rows
// at given ordinals, and the rows of a set of node ids. The bytes are held
// in memory, or fetched by range through the object store when the reader
// comes from a NodeSstObjectReader; every read is synchronous and decodes
// from memory. Arrow and Parquet are only forward-declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/predicates.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow
namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace korvel {

// The batches of an opened scan, at most 1024 rows each, in file order.
class NodeBatchStream {
 public:
  NodeBatchStream(NodeBatchStream&&) noexcept;
  NodeBatchStream& operator=(NodeBatchStream&&) noexcept;
  ~NodeBatchStream();

  // The next batch, or nullptr once the scan is done; "parquet read: {}".
  Result<std::shared_ptr<arrow::RecordBatch>, StorageError> next();

 private:
  friend class NodeSstReader;
  struct State;
  explicit NodeBatchStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class NodeSstReader {
 public:
  const std::string& label_name() const;
  std::span<const PropertyDefRepr> properties() const;
  // The file's Arrow schema, as embedded in the file.
  const std::shared_ptr<arrow::Schema>& schema() const;
  const std::shared_ptr<parquet::FileMetaData>& metadata() const;

  // The planned scan (nodes::plan_scan) as a stream; "parquet build: {}".
  Result<NodeBatchStream, StorageError> open_scan(
      std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection) const;
  // Every column of the row groups from `first_row_group` on, in order (an
  // empty stream past the last); "parquet build: {}".
  Result<NodeBatchStream, StorageError> open_scan_from(uint64_t first_row_group) const;
  // The whole planned scan; no partial list on "parquet read: {}".
  Result<RecordBatchList, StorageError> read_all(
      std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection) const;

  // Every row, decoding only the columns whose root names are listed (in
  // file order; names the file lacks are left out): the readers of system
  // columns skip the property and overflow columns entirely.
  Result<RecordBatchList, StorageError> read_columns(std::span<const std::string_view> roots) const;

  // Each listed row group separately, in list order (repeats included), all
  // columns. `metadata` is the file's parsed footer (from the metadata
  // cache).
  Result<std::vector<DecodedRowGroup>, StorageError> read_row_groups(
      const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> row_groups) const;

  // The same, decoding only the columns whose root names are listed (names
  // the file lacks are left out).
  Result<std::vector<DecodedRowGroup>, StorageError> read_row_groups(
      const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> row_groups,
      std::span<const std::string> roots) const;

  // One row group, decoding only the listed root columns, handed to `take`
  // a batch at a time as it is decoded, so that a caller reducing each
  // batch never holds the whole group's decoded text; `take` returns false
  // to stop. Fails as read_row_groups does.
  using BatchTake = std::function<Result<bool, StorageError>(std::shared_ptr<arrow::RecordBatch>)>;
  Result<void, StorageError> read_row_group_batches(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                    uint64_t row_group, std::span<const std::string> roots,
                                                    const BatchTake& take) const;
  // The same, with the top-level text column `text_root` left out of the
  // batches: before a batch goes to `take`, its cells of that column go to
  // `cell` one by one in row order (row within the batch, the batch's rows,
  // the text or none for a null). A text view points into the decoded page
  // and lives only during the call, so the column's text is never copied;
  // `cell` returns false to stop. False, with nothing read, when the column
  // is not a top-level optional or required byte-array leaf.
  using CellTake = std::function<Result<bool, StorageError>(int64_t row, int64_t rows,
                                                            std::optional<std::string_view> text)>;
  Result<bool, StorageError> read_row_group_text_batches(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                         uint64_t row_group, std::span<const std::string> roots,
                                                         std::string_view text_root, const CellTake& cell,
                                                         const BatchTake& take) const;

  // Row ranges [begin, end) cutting one row group into at most `pieces`
  // runs of whole data pages of the top-level text column `text_root`,
  // near-equal in rows, in row order; empty when the file's page index
  // cannot tell where its pages start. They let several threads share the
  // decode of one large group.
  std::vector<std::pair<int64_t, int64_t>> text_page_ranges(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                            uint64_t row_group, std::string_view text_root,
                                                            size_t pieces) const;
  // read_row_group_text_batches over rows [begin, end) of the group (one of
  // its text_page_ranges), decoding only the pages that hold them. Nothing
  // when the page route cannot answer: the caller then drops what it was
  // handed and reads the whole group, which reports any fault.
  Result<std::optional<bool>, StorageError> read_rows_text_batches(
      const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t row_group, int64_t begin, int64_t end,
      std::span<const std::string> roots, std::string_view text_root, const CellTake& cell,
      const BatchTake& take) const;

  // Exactly the rows at the ordinals (over the whole file), each once, in
  // ascending ordinal order; all columns.
  Result<RecordBatchList, StorageError> read_ordinals(
      const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> ordinals) const;

  // The rows of the listed row groups whose node id is in `ids`, in file
  // order; node_id is decoded first and the other columns only for row
  // groups with a passing row.
  Result<RecordBatchList, StorageError> read_sparse(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                    std::span<const uint64_t> row_groups,
                                                    std::shared_ptr<const NodeIdSet> ids) const;

  // The row of `id` among the listed row groups (at most one row): through
  // the page index, decoding only the pages that hold it, where the file
  // allows; otherwise as read_sparse does.
  Result<RecordBatchList, StorageError> read_id(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                std::span<const uint64_t> row_groups, const NodeId& id) const;

  // Rows [begin, end) of one row group, all columns, through the page
  // index (only the pages that hold them); nothing when the file's page
  // index cannot serve the read, which the ordinary reads then make.
  Result<std::optional<std::shared_ptr<arrow::RecordBatch>>, StorageError> read_rows(
      const std::shared_ptr<parquet::FileMetaData>& metadata, int row_group, int64_t begin, int64_t end) const;

  // One node out of an SST held in memory, reading only the row groups
  // whose node_id statistics admit the id.
  static Result<NodeLookupResult, StorageError> read_node(
      const Bytes& sst, std::span<const PropertyDefRepr> properties, const NodeId& id,
      std::span<const std::string> dictionary, std::string_view fallback_label,
      std::string_view path = nodes::kInMemorySstPath);

  // Where reads get the file's bytes from: memory or ranged object reads.
  // Only this module defines and builds sources.
  struct Source;
  // Compares the file's Arrow schema (from `metadata`) with the label's, as
  // open_and_check_schema does. `path` is the object's key: every failure
  // to decode the file is Corrupted at it, "{step}: {cause}".
  static Result<NodeSstReader, StorageError> open(const LabelDef& label,
                                                  std::shared_ptr<const Source> source,
                                                  std::shared_ptr<parquet::FileMetaData> metadata,
                                                  const std::string& path);

 private:
  struct Impl;
  explicit NodeSstReader(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

namespace nodes {

// Checks and parses the footer (open_parquet) and compares the embedded
// Arrow schema with node_sst_schema of the label's properties: Corrupted
// at `path` (the object's key) with "parquet open: {}", "node SST has {}
// columns, expected {}" or "node SST column mismatch: got {}, want {}"
// (names and types compared, not nullability).
Result<NodeSstReader, StorageError> open_and_check_schema(const LabelDef& label, Bytes sst,
                                                          std::string_view path = kInMemorySstPath);

// The column check of open_and_check_schema against an already parsed
// footer, for reads that need no bytes of the file.
Result<void, StorageError> check_schema(const LabelDef& label,
                                        const std::shared_ptr<parquet::FileMetaData>& metadata,
                                        std::string_view path = kInMemorySstPath);

}  // namespace nodes
}  // namespace korvel
