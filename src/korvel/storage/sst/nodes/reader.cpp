#include "korvel/storage/sst/nodes/reader.h"

#include <algorithm>

#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>

#include "korvel/core/str_cat.h"
#include "korvel/storage/sst/nodes/page_read.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader_source.h"
#include "korvel/storage/sst/nodes/row_selection.h"
#include "korvel/storage/sst/nodes/scan_plan.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel {

using nodes::parquet_file::catching;
using nodes::parquet_file::stored_error;

struct NodeSstReader::Impl {
  std::string label;
  std::vector<PropertyDefRepr> properties;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<const Source> source;
  std::string path;  // the object's key, named by every error
};

namespace {

constexpr int64_t kBatchRows = 1024;

// A Parquet file opened for one read, with the source handle that can
// prefetch for it.
struct OpenFile {
  const NodeSstReader::Source* source = nullptr;
  std::string_view path;
  std::shared_ptr<arrow::io::RandomAccessFile> handle;
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::unique_ptr<parquet::arrow::FileReader> reader;
};

StorageError corrupted(std::string_view path, std::string_view prefix, std::string_view text) {
  return StorageError::corrupted(std::string(path), str_cat(prefix, ": ", text));
}

// Prefixes of one read's three steps.
struct Steps {
  std::string_view open;
  std::string_view build;
  std::string_view read;
};
constexpr Steps kScanSteps{"parquet open", "parquet build", "parquet read"};
constexpr Steps kRowGroupSteps{"parquet metadata reuse", "parquet build", "parquet read"};
constexpr Steps kOrdinalSteps{"parquet metadata reuse", "parquet ordinal batch build",
                              "parquet ordinal batch read"};
constexpr Steps kSparseSteps{"parquet metadata reuse", "parquet sparse batch build",
                             "parquet sparse batch read"};

Result<OpenFile, StorageError> arrow_reader(const NodeSstReader::Source& source,
                                            std::shared_ptr<parquet::FileMetaData> metadata,
                                            std::string_view path, std::string_view prefix) {
  OpenFile out;
  out.source = &source;
  out.path = path;
  out.handle = source.open_file();
  out.metadata = metadata;
  auto file = nodes::parquet_file::open_file(out.handle, std::move(metadata));
  if (!file) return unexpected(stored_error(path, prefix, file.error()));
  auto reader = nodes::parquet_file::arrow_reader(std::move(*file), kBatchRows);
  if (!reader) return unexpected(stored_error(path, prefix, reader.error()));
  out.reader = std::move(*reader);
  return out;
}

// The batches of whole row groups, failing unless they hold exactly the rows
// the footer declares for them: a damaged page header can make Parquet skip
// a page, or read fewer values, without an error of its own.
class CountedReader final : public arrow::RecordBatchReader {
 public:
  CountedReader(std::unique_ptr<arrow::RecordBatchReader> inner, int64_t declared)
      : inner_(std::move(inner)), declared_(declared) {}

  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    ARROW_RETURN_NOT_OK(inner_->ReadNext(batch));
    if (*batch != nullptr) {
      read_ += (*batch)->num_rows();
      if (read_ <= declared_) return arrow::Status::OK();
    } else if (read_ == declared_) {
      return arrow::Status::OK();
    }
    *batch = nullptr;
    return arrow::Status::IOError("row groups declare ", declared_, " rows, decoded ", read_);
  }

 private:
  std::unique_ptr<arrow::RecordBatchReader> inner_;
  int64_t declared_;
  int64_t read_ = 0;
};

Result<std::unique_ptr<arrow::RecordBatchReader>, StorageError> batch_reader(
    OpenFile& file, const std::vector<int>& row_groups, const std::optional<std::vector<int>>& leaves,
    std::string_view prefix) {
  auto fetched = catching(
      [&] { return file.source->prefetch(*file.handle, *file.metadata, row_groups, leaves); });
  if (!fetched) return unexpected(stored_error(file.path, prefix, fetched.error()));
  if (!fetched->ok()) return unexpected(stored_error(file.path, prefix, *fetched));
  parquet::arrow::FileReader& reader = *file.reader;
  auto made = catching([&] {
    return leaves ? reader.GetRecordBatchReader(row_groups, *leaves)
                  : reader.GetRecordBatchReader(row_groups);
  });
  if (!made) return unexpected(stored_error(file.path, prefix, made.error()));
  if (!made->ok()) return unexpected(stored_error(file.path, prefix, made->status()));
  std::unique_ptr<arrow::RecordBatchReader> batches = std::move(*made).MoveValueUnsafe();
  // Without columns there is nothing whose rows could go missing.
  if (leaves && leaves->empty()) return batches;
  auto declared = catching([&] {
    int64_t rows = 0;
    for (int rg : row_groups) rows += file.metadata->RowGroup(rg)->num_rows();
    return rows;
  });
  if (!declared) return unexpected(stored_error(file.path, prefix, declared.error()));
  return std::make_unique<CountedReader>(std::move(batches), *declared);
}

Result<RecordBatchList, StorageError> drain(arrow::RecordBatchReader& reader, std::string_view path,
                                            std::string_view prefix) {
  RecordBatchList out;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = catching([&] { return reader.ReadNext(&batch); });
    if (!st) return unexpected(stored_error(path, prefix, st.error()));
    if (!st->ok()) return unexpected(stored_error(path, prefix, *st));
    if (batch == nullptr) return out;
    out.push_back(std::move(batch));
  }
}

// The leaf columns under the named top-level columns, in schema order.
template <class Root>
Result<std::vector<int>, StorageError> leaves_under(const parquet::SchemaDescriptor& schema,
                                                   std::span<const Root> roots, std::string_view path,
                                                   std::string_view step) {
  std::vector<int> leaves;
  auto listed = catching([&] {
    for (int i = 0; i < schema.num_columns(); ++i) {
      const std::string root = nodes::parquet_file::root_name(schema, i);
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) leaves.push_back(i);
    }
  });
  if (!listed) return unexpected(stored_error(path, step, listed.error()));
  return leaves;
}

// Every row of one row group, all columns or the given leaves.
Result<RecordBatchList, StorageError> read_group(OpenFile& file, int row_group,
                                                 const std::optional<std::vector<int>>& leaves,
                                                 const Steps& steps) {
  auto reader = KORVEL_TRY(batch_reader(file, {row_group}, leaves, steps.build));
  return drain(*reader, file.path, steps.read);
}

Result<int, StorageError> checked_row_group(const parquet::FileMetaData& metadata, uint64_t rg,
                                            std::string_view prefix) {
  if (rg >= static_cast<uint64_t>(metadata.num_row_groups())) {
    return unexpected(StorageError::invariant(str_cat(prefix, ": ", str_cat("row group ", rg, " out of range; the file has ",
                                                metadata.num_row_groups()))));
  }
  return static_cast<int>(rg);
}

// Rows [begin, end) of a row group relative to its first row.
struct RowRange {
  int64_t begin;
  int64_t end;
};

// Zero-copy slices of `batches` (one row group, in order) covering the
// ranges (ascending, disjoint), regrouped into batches of at most 1024 rows.
Result<RecordBatchList, StorageError> take_ranges(const RecordBatchList& batches,
                                                  const std::vector<RowRange>& ranges,
                                                  std::string_view path, std::string_view prefix) {
  RecordBatchList pieces;
  size_t r = 0;
  int64_t batch_start = 0;
  for (const std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    const int64_t batch_end = batch_start + batch->num_rows();
    while (r < ranges.size() && ranges[r].begin < batch_end) {
      const int64_t begin = std::max(ranges[r].begin, batch_start);
      const int64_t end = std::min(ranges[r].end, batch_end);
      if (end > begin) pieces.push_back(batch->Slice(begin - batch_start, end - begin));
      if (ranges[r].end > batch_end) break;
      ++r;
    }
    batch_start = batch_end;
  }
  RecordBatchList out;
  RecordBatchList group;
  int64_t group_rows = 0;
  const auto flush = [&]() -> Result<void, StorageError> {
    if (group.empty()) return {};
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
    } else {
      auto joined = arrow::ConcatenateRecordBatches(group);
      if (!joined.ok()) return unexpected(stored_error(path, prefix, joined.status()));
      out.push_back(std::move(*joined));
    }
    group.clear();
    group_rows = 0;
    return {};
  };
  for (std::shared_ptr<arrow::RecordBatch>& piece : pieces) {
    if (group_rows + piece->num_rows() > kBatchRows) KORVEL_TRY(flush());
    group_rows += piece->num_rows();
    group.push_back(std::move(piece));
  }
  KORVEL_TRY(flush());
  return out;
}

// Batches of a projected scan that left `__overflow_json` unread: the column
// comes back all null at its place in the file's order (just before
// `__schema_version`), so every decoder sees the layout it checks for.
class NullOverflowReader final : public arrow::RecordBatchReader {
 public:
  explicit NullOverflowReader(std::unique_ptr<arrow::RecordBatchReader> inner) : inner_(std::move(inner)) {
    const std::shared_ptr<arrow::Schema> in = inner_->schema();
    at_ = in->GetFieldIndex(std::string(nodes::kSchemaVersionColumn));
    if (at_ < 0) at_ = in->num_fields();
    schema_ = in->AddField(at_, field_).ValueOr(in);
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    ARROW_RETURN_NOT_OK(inner_->ReadNext(batch));
    if (*batch == nullptr) return arrow::Status::OK();
    const int64_t rows = (*batch)->num_rows();
    if (nulls_ == nullptr || nulls_->length() < rows) {
      ARROW_ASSIGN_OR_RAISE(nulls_, arrow::MakeArrayOfNull(arrow::utf8(), std::max<int64_t>(rows, kBatchRows)));
    }
    ARROW_ASSIGN_OR_RAISE(*batch, (*batch)->AddColumn(at_, field_, nulls_->Slice(0, rows)));
    return arrow::Status::OK();
  }

 private:
  std::unique_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<arrow::Field> field_ = arrow::field(std::string(nodes::kOverflowJsonColumn), arrow::utf8());
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::Array> nulls_;
  int at_ = 0;
};

Result<std::shared_ptr<arrow::Schema>, StorageError> file_schema(OpenFile& file) {
  std::shared_ptr<arrow::Schema> schema;
  auto st = catching([&] { return file.reader->GetSchema(&schema); });
  if (!st) return unexpected(stored_error(file.path, "parquet open", st.error()));
  if (!st->ok()) return unexpected(stored_error(file.path, "parquet open", *st));
  return schema;
}

// The file's columns against the label's node SST schema: names and types,
// not nullability.
Result<void, StorageError> compare_with_label(const arrow::Schema& schema, const LabelDef& label,
                                              std::string_view path) {
  const std::shared_ptr<arrow::Schema> expected = nodes::node_sst_schema(label.properties);
  if (schema.num_fields() != expected->num_fields()) {
    return unexpected(StorageError::corrupted(
        std::string(path), str_cat("node SST has ", schema.num_fields(), " columns, expected ", expected->num_fields())));
  }
  for (int i = 0; i < schema.num_fields(); ++i) {
    const arrow::Field& got = *schema.field(i);
    const arrow::Field& want = *expected->field(i);
    if (got.name() != want.name() || !nodes::same_type(*got.type(), *want.type())) {
      return unexpected(StorageError::corrupted(
          std::string(path), str_cat("node SST column mismatch: got ", got.ToString(), ", want ", want.ToString())));
    }
  }
  return {};
}

}  // namespace

struct NodeBatchStream::State {
  std::string path;
  OpenFile file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

NodeBatchStream::NodeBatchStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
NodeBatchStream::NodeBatchStream(NodeBatchStream&&) noexcept = default;
NodeBatchStream& NodeBatchStream::operator=(NodeBatchStream&&) noexcept = default;
NodeBatchStream::~NodeBatchStream() = default;

Result<std::shared_ptr<arrow::RecordBatch>, StorageError> NodeBatchStream::next() {
  std::shared_ptr<arrow::RecordBatch> batch;
  auto st = catching([&] { return state_->batches->ReadNext(&batch); });
  if (!st) return unexpected(stored_error(state_->path, "parquet read", st.error()));
  if (!st->ok()) return unexpected(stored_error(state_->path, "parquet read", *st));
  return batch;
}

NodeSstReader::NodeSstReader(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const std::string& NodeSstReader::label_name() const { return impl_->label; }
std::span<const PropertyDefRepr> NodeSstReader::properties() const { return impl_->properties; }
const std::shared_ptr<arrow::Schema>& NodeSstReader::schema() const { return impl_->schema; }
const std::shared_ptr<parquet::FileMetaData>& NodeSstReader::metadata() const { return impl_->metadata; }

Result<NodeSstReader, StorageError> NodeSstReader::open(const LabelDef& label,
                                                        std::shared_ptr<const Source> source,
                                                        std::shared_ptr<parquet::FileMetaData> metadata,
                                                        const std::string& path) {
  OpenFile file = KORVEL_TRY(arrow_reader(*source, metadata, path, "parquet open"));
  std::shared_ptr<arrow::Schema> schema = KORVEL_TRY(file_schema(file));
  KORVEL_TRY(compare_with_label(*schema, label, path));
  auto impl = std::make_shared<Impl>();
  impl->label = label.name;
  impl->properties = label.properties;
  impl->schema = std::move(schema);
  impl->metadata = std::move(metadata);
  impl->source = std::move(source);
  impl->path = path;
  return NodeSstReader(std::move(impl));
}

Result<NodeBatchStream, StorageError> NodeSstReader::open_scan(
    std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  auto state = std::make_unique<NodeBatchStream::State>();
  state->path = impl_->path;
  state->file = KORVEL_TRY(arrow_reader(*impl_->source, impl_->metadata, state->path, kScanSteps.open));
  auto plan = catching([&] {
    return nodes::plan_scan(*impl_->metadata, impl_->properties, predicates, projection);
  });
  if (!plan) return unexpected(stored_error(impl_->path, kScanSteps.open, plan.error()));
  state->batches = KORVEL_TRY(batch_reader(state->file, plan->row_groups, plan->leaves, kScanSteps.build));
  if (plan->overflow_elided) state->batches = std::make_unique<NullOverflowReader>(std::move(state->batches));
  return NodeBatchStream(std::move(state));
}

Result<NodeBatchStream, StorageError> NodeSstReader::open_scan_from(uint64_t first_row_group) const {
  auto state = std::make_unique<NodeBatchStream::State>();
  state->path = impl_->path;
  state->file = KORVEL_TRY(arrow_reader(*impl_->source, impl_->metadata, state->path, kScanSteps.open));
  std::vector<int> row_groups;
  const int groups = impl_->metadata->num_row_groups();
  for (int rg = static_cast<int>(std::min<uint64_t>(first_row_group, static_cast<uint64_t>(std::max(groups, 0))));
       rg < groups; ++rg) {
    row_groups.push_back(rg);
  }
  state->batches = KORVEL_TRY(batch_reader(state->file, row_groups, std::nullopt, kScanSteps.build));
  return NodeBatchStream(std::move(state));
}

Result<RecordBatchList, StorageError> NodeSstReader::read_all(
    std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) const {
  NodeBatchStream stream = KORVEL_TRY(open_scan(predicates, projection));
  return drain(*stream.state_->batches, impl_->path, kScanSteps.read);
}

Result<RecordBatchList, StorageError> NodeSstReader::read_columns(
    std::span<const std::string_view> roots) const {
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, impl_->metadata, impl_->path, kScanSteps.open));
  const parquet::SchemaDescriptor& schema = *impl_->metadata->schema();
  std::vector<int> leaves = KORVEL_TRY(leaves_under(schema, roots, impl_->path, kScanSteps.open));
  std::vector<int> row_groups(static_cast<size_t>(impl_->metadata->num_row_groups()));
  for (size_t i = 0; i < row_groups.size(); ++i) row_groups[i] = static_cast<int>(i);
  auto reader = KORVEL_TRY(batch_reader(file, row_groups, leaves, kScanSteps.build));
  return drain(*reader, impl_->path, kScanSteps.read);
}

Result<std::vector<DecodedRowGroup>, StorageError> NodeSstReader::read_row_groups(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> row_groups) const {
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kRowGroupSteps.open));
  std::vector<DecodedRowGroup> out;
  out.reserve(row_groups.size());
  for (uint64_t rg : row_groups) {
    const int index = KORVEL_TRY(checked_row_group(*metadata, rg, kRowGroupSteps.build));
    out.push_back(DecodedRowGroup{rg, KORVEL_TRY(read_group(file, index, std::nullopt, kRowGroupSteps))});
  }
  return out;
}

Result<std::vector<DecodedRowGroup>, StorageError> NodeSstReader::read_row_groups(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> row_groups,
    std::span<const std::string> roots) const {
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kRowGroupSteps.open));
  const parquet::SchemaDescriptor& schema = *metadata->schema();
  std::vector<int> leaves = KORVEL_TRY(leaves_under(schema, roots, impl_->path, kRowGroupSteps.open));
  std::vector<DecodedRowGroup> out;
  out.reserve(row_groups.size());
  for (uint64_t rg : row_groups) {
    const int index = KORVEL_TRY(checked_row_group(*metadata, rg, kRowGroupSteps.build));
    out.push_back(DecodedRowGroup{rg, KORVEL_TRY(read_group(file, index, leaves, kRowGroupSteps))});
  }
  return out;
}

Result<void, StorageError> NodeSstReader::read_row_group_batches(
    const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t row_group, std::span<const std::string> roots,
    const BatchTake& take) const {
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kRowGroupSteps.open));
  const parquet::SchemaDescriptor& schema = *metadata->schema();
  std::vector<int> leaves = KORVEL_TRY(leaves_under(schema, roots, impl_->path, kRowGroupSteps.open));
  const int index = KORVEL_TRY(checked_row_group(*metadata, row_group, kRowGroupSteps.build));
  auto reader = KORVEL_TRY(batch_reader(file, {index}, leaves, kRowGroupSteps.build));
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = catching([&] { return reader->ReadNext(&batch); });
    if (!st) return unexpected(stored_error(file.path, kRowGroupSteps.read, st.error()));
    if (!st->ok()) return unexpected(stored_error(file.path, kRowGroupSteps.read, *st));
    if (batch == nullptr) return {};
    if (!KORVEL_TRY(take(std::move(batch)))) return {};
  }
}

Result<bool, StorageError> NodeSstReader::read_row_group_text_batches(
    const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t row_group, std::span<const std::string> roots,
    std::string_view text_root, const CellTake& cell, const BatchTake& take) const {
  const parquet::SchemaDescriptor& schema = *metadata->schema();
  const std::optional<int> leaf = nodes::parquet_file::find_leaf(schema, text_root);
  if (!leaf) return false;
  const parquet::ColumnDescriptor& text_column = *schema.Column(*leaf);
  if (text_column.physical_type() != parquet::Type::BYTE_ARRAY || text_column.max_repetition_level() != 0 ||
      text_column.max_definition_level() > 1 || schema.GetColumnRoot(*leaf) != text_column.schema_node().get()) {
    return false;
  }
  const int16_t present = text_column.max_definition_level();
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kRowGroupSteps.open));
  std::vector<int> leaves = KORVEL_TRY(leaves_under(schema, roots, impl_->path, kRowGroupSteps.open));
  std::erase(leaves, *leaf);
  const int index = KORVEL_TRY(checked_row_group(*metadata, row_group, kRowGroupSteps.build));
  auto declared = catching([&] { return metadata->RowGroup(index)->num_rows(); });
  if (!declared) return unexpected(stored_error(file.path, kRowGroupSteps.build, declared.error()));
  auto batches = KORVEL_TRY(batch_reader(file, {index}, leaves, kRowGroupSteps.build));
  auto opened = catching([&] { return file.reader->parquet_reader()->RowGroup(index)->Column(*leaf); });
  if (!opened) return unexpected(stored_error(file.path, kRowGroupSteps.build, opened.error()));
  auto* text = dynamic_cast<parquet::ByteArrayReader*>(opened->get());
  if (text == nullptr) return unexpected(StorageError::invariant("text column reader of the wrong type"));

  const auto short_by = [&](int64_t decoded) {
    return corrupted(file.path, kRowGroupSteps.read,
                     str_cat("row groups declare ", *declared, " rows, decoded ", decoded));
  };
  std::vector<int16_t> levels(static_cast<size_t>(kBatchRows));
  std::vector<parquet::ByteArray> values(static_cast<size_t>(kBatchRows));
  int64_t cells = 0;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = catching([&] { return batches->ReadNext(&batch); });
    if (!st) return unexpected(stored_error(file.path, kRowGroupSteps.read, st.error()));
    if (!st->ok()) return unexpected(stored_error(file.path, kRowGroupSteps.read, *st));
    if (batch == nullptr) break;
    const int64_t rows = batch->num_rows();
    for (int64_t row = 0; row < rows;) {
      const int64_t want = std::min(rows - row, kBatchRows);
      int64_t values_read = 0;
      // A call reads within one page; its values point into that page (or
      // the chunk's dictionary) until the next call.
      auto got = catching([&] { return text->ReadBatch(want, levels.data(), nullptr, values.data(), &values_read); });
      if (!got) return unexpected(stored_error(file.path, kRowGroupSteps.read, got.error()));
      const int64_t n = *got;
      if (n <= 0) return unexpected(short_by(cells + row));
      if (n > want || values_read < 0 || values_read > n) {
        return unexpected(corrupted(file.path, kRowGroupSteps.read, "text column read more values than asked"));
      }
      int64_t v = 0;
      for (int64_t i = 0; i < n; ++i) {
        std::optional<std::string_view> cell_text;
        if (present == 0 || levels[static_cast<size_t>(i)] == present) {
          if (v >= values_read) {
            return unexpected(corrupted(file.path, kRowGroupSteps.read, "text column levels and values disagree"));
          }
          const parquet::ByteArray& b = values[static_cast<size_t>(v++)];
          cell_text = std::string_view(reinterpret_cast<const char*>(b.ptr), b.len);
        }
        if (!KORVEL_TRY(cell(row + i, rows, cell_text))) return true;
      }
      if (v != values_read) {
        return unexpected(corrupted(file.path, kRowGroupSteps.read, "text column levels and values disagree"));
      }
      row += n;
    }
    cells += rows;
    if (!KORVEL_TRY(take(std::move(batch)))) return true;
  }
  auto more = catching([&] { return text->HasNext(); });
  if (!more) return unexpected(stored_error(file.path, kRowGroupSteps.read, more.error()));
  if (*more) {
    return unexpected(corrupted(file.path, kRowGroupSteps.read,
                                str_cat("text column holds more than the ", *declared,
                                        " rows its row group declares")));
  }
  if (cells != *declared) return unexpected(short_by(cells));
  return true;
}

std::vector<std::pair<int64_t, int64_t>> NodeSstReader::text_page_ranges(
    const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t row_group, std::string_view text_root,
    size_t pieces) const {
  const std::optional<int> leaf = nodes::parquet_file::find_leaf(*metadata->schema(), text_root);
  if (!leaf || row_group >= static_cast<uint64_t>(metadata->num_row_groups())) return {};
  return nodes::leaf_page_ranges(*impl_->source, metadata, impl_->schema, static_cast<int>(row_group), *leaf,
                                 pieces);
}

Result<std::optional<bool>, StorageError> NodeSstReader::read_rows_text_batches(
    const std::shared_ptr<parquet::FileMetaData>& metadata, uint64_t row_group, int64_t begin, int64_t end,
    std::span<const std::string> roots, std::string_view text_root, const CellTake& cell,
    const BatchTake& take) const {
  const parquet::SchemaDescriptor& schema = *metadata->schema();
  const std::optional<int> leaf = nodes::parquet_file::find_leaf(schema, text_root);
  if (!leaf) return std::optional<bool>();
  std::vector<int> leaves = KORVEL_TRY(leaves_under(schema, roots, impl_->path, kRowGroupSteps.open));
  std::erase(leaves, *leaf);
  const int index = KORVEL_TRY(checked_row_group(*metadata, row_group, kRowGroupSteps.build));
  return nodes::read_rows_text_by_pages(*impl_->source, metadata, impl_->schema, index, begin, end, leaves, *leaf,
                                        cell, take);
}

Result<RecordBatchList, StorageError> NodeSstReader::read_ordinals(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> ordinals) const {
  const std::vector<uint64_t> sorted = nodes::sorted_ordinals(ordinals);
  const uint64_t row_count = static_cast<uint64_t>(std::max<int64_t>(metadata->num_rows(), 0));
  const RowSelection selection = KORVEL_TRY(nodes::ordinal_row_selection(row_count, sorted));
  RecordBatchList out;
  if (selection.empty()) return out;
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kOrdinalSteps.open));

  // Selected runs, as [begin, end) over the whole file.
  std::vector<RowRange> runs;
  uint64_t cursor = 0;
  for (const RowRun& run : selection) {
    if (run.select) runs.push_back({static_cast<int64_t>(cursor), static_cast<int64_t>(cursor + run.rows)});
    cursor += run.rows;
  }
  // Only the row groups a run touches are decoded.
  size_t r = 0;
  int64_t group_start = 0;
  for (int rg = 0; rg < metadata->num_row_groups() && r < runs.size(); ++rg) {
    auto rows = catching([&] { return metadata->RowGroup(rg)->num_rows(); });
    if (!rows) return unexpected(stored_error(impl_->path, kOrdinalSteps.build, rows.error()));
    const int64_t group_end = group_start + std::max<int64_t>(*rows, 0);
    std::vector<RowRange> local;
    while (r < runs.size() && runs[r].begin < group_end) {
      local.push_back({std::max(runs[r].begin, group_start) - group_start,
                       std::min(runs[r].end, group_end) - group_start});
      if (runs[r].end > group_end) break;
      ++r;
    }
    if (!local.empty()) {
      RecordBatchList batches = KORVEL_TRY(read_group(file, rg, std::nullopt, kOrdinalSteps));
      for (auto& b : KORVEL_TRY(take_ranges(batches, local, file.path, kOrdinalSteps.read))) out.push_back(std::move(b));
    }
    group_start = group_end;
  }
  return out;
}

Result<RecordBatchList, StorageError> NodeSstReader::read_sparse(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const uint64_t> row_groups,
    std::shared_ptr<const NodeIdSet> ids) const {
  OpenFile file = KORVEL_TRY(arrow_reader(*impl_->source, metadata, impl_->path, kSparseSteps.open));
  const NodeIdRowFilter filter = KORVEL_TRY(nodes::node_id_row_filter(*metadata->schema(), std::move(ids)));
  RecordBatchList out;
  for (uint64_t rg : row_groups) {
    const int index = KORVEL_TRY(checked_row_group(*metadata, rg, kSparseSteps.build));
    const RecordBatchList id_batches =
        KORVEL_TRY(read_group(file, index, std::vector<int>{filter.leaf}, kSparseSteps));
    std::vector<RowRange> passing;
    int64_t start = 0;
    for (const std::shared_ptr<arrow::RecordBatch>& b : id_batches) {
      if (b->num_columns() != 1) {
        return unexpected(corrupted(impl_->path, kSparseSteps.read, "node_id column missing from the filter batch"));
      }
      auto pass = nodes::node_id_filter_eval(*b->column(0), *filter.ids);
      if (!pass) {
        const auto* cause = pass.error().get_if<StorageError::Invariant>();
        return unexpected(corrupted(impl_->path, kSparseSteps.read, cause ? cause->message : pass.error().to_string()));
      }
      for (size_t i = 0; i < pass->size(); ++i) {
        if (!(*pass)[i]) continue;
        const int64_t row = start + static_cast<int64_t>(i);
        if (!passing.empty() && passing.back().end == row) {
          passing.back().end = row + 1;
        } else {
          passing.push_back({row, row + 1});
        }
      }
      start += b->num_rows();
    }
    if (passing.empty()) continue;
    const RecordBatchList batches = KORVEL_TRY(read_group(file, index, std::nullopt, kSparseSteps));
    for (auto& b : KORVEL_TRY(take_ranges(batches, passing, file.path, kSparseSteps.read))) out.push_back(std::move(b));
  }
  return out;
}

Result<RecordBatchList, StorageError> NodeSstReader::read_id(const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                             std::span<const uint64_t> row_groups,
                                                             const NodeId& id) const {
  for (uint64_t rg : row_groups) {
    const int index = KORVEL_TRY(checked_row_group(*metadata, rg, kSparseSteps.build));
    std::optional<RecordBatchList> row =
        KORVEL_TRY(nodes::read_id_row_by_pages(*impl_->source, metadata, impl_->schema, index, id));
    if (!row) {
      const uint64_t one[] = {rg};
      row = KORVEL_TRY(read_sparse(metadata, one, std::make_shared<const NodeIdSet>(NodeIdSet{id})));
    }
    if (!row->empty()) return std::move(*row);
  }
  return RecordBatchList{};
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>, StorageError> NodeSstReader::read_rows(
    const std::shared_ptr<parquet::FileMetaData>& metadata, int row_group, int64_t begin, int64_t end) const {
  return nodes::read_rows_by_pages(*impl_->source, metadata, impl_->schema, row_group, begin, end);
}

Result<NodeLookupResult, StorageError> NodeSstReader::read_node(const Bytes& sst,
                                                                std::span<const PropertyDefRepr> properties,
                                                                const NodeId& id,
                                                                std::span<const std::string> dictionary,
                                                                std::string_view fallback_label,
                                                                std::string_view path) {
  const std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(nodes::open_parquet(sst, path));
  const std::vector<uint64_t> selected = KORVEL_TRY(nodes::row_groups_for_ids(*metadata, {&id, 1}));
  RecordBatchList batches;
  if (!selected.empty()) {
    const nodes::MemorySource source(sst, metadata);
    OpenFile file = KORVEL_TRY(arrow_reader(source, metadata, path, "parquet open"));
    std::vector<int> groups(selected.begin(), selected.end());
    auto reader = KORVEL_TRY(batch_reader(file, groups, std::nullopt, "parquet build"));
    batches = KORVEL_TRY(drain(*reader, path, "parquet read"));
  }
  return nodes::decode_node_row(batches, properties, id, dictionary, fallback_label);
}

namespace nodes {

Result<void, StorageError> check_schema(const LabelDef& label,
                                        const std::shared_ptr<parquet::FileMetaData>& metadata,
                                        std::string_view path) {
  // The same Arrow schema a reader over the file would report, without the
  // file's bytes.
  std::shared_ptr<arrow::Schema> schema;
  auto st = catching([&] {
    return parquet::arrow::FromParquetSchema(metadata->schema(), parquet::ArrowReaderProperties(),
                                             metadata->key_value_metadata(), &schema);
  });
  if (!st) return unexpected(stored_error(path, "parquet open", st.error()));
  if (!st->ok()) return unexpected(stored_error(path, "parquet open", *st));
  return compare_with_label(*schema, label, path);
}

Result<NodeSstReader, StorageError> open_and_check_schema(const LabelDef& label, Bytes sst,
                                                          std::string_view path) {
  std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(open_parquet(sst, path));
  auto source = std::make_shared<MemorySource>(std::move(sst), metadata);
  return NodeSstReader::open(label, std::move(source), std::move(metadata), std::string(path));
}

}  // namespace nodes
}  // namespace korvel
