#include "korvel/storage/sst/nodes/page_read.h"

#include <arrow/io/memory.h>
#include <parquet/column_reader.h>
#include <parquet/page_index.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader_source.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::nodes {
namespace {

using parquet_file::catching;

// The stored bytes of one column's chosen page: its dictionary page (when
// the chunk has one) directly followed by the data page, so that a page
// reader over them sees a chunk of one data page.
struct PageSlice {
  ByteRange dictionary{};  // empty when the chunk has no dictionary
  ByteRange data{};
  int64_t first_row = 0;  // of the data page, within the row group
  int64_t end_row = 0;
};

// A row group whose column chunks hold only the slices given.
class SlicedRowGroup final : public parquet::RowGroupReader::Contents {
 public:
  SlicedRowGroup(std::unique_ptr<parquet::RowGroupMetaData> metadata, const parquet::ReaderProperties* props,
                 std::vector<std::shared_ptr<arrow::Buffer>> pages)
      : metadata_(std::move(metadata)), props_(props), pages_(std::move(pages)) {}

  std::unique_ptr<parquet::PageReader> GetColumnPageReader(int i) override {
    std::shared_ptr<arrow::Buffer> bytes;
    if (i >= 0 && static_cast<size_t>(i) < pages_.size()) bytes = pages_[static_cast<size_t>(i)];
    if (!bytes) bytes = std::make_shared<arrow::Buffer>(nullptr, 0);
    auto chunk = metadata_->ColumnChunk(i);
    // The page reader stops at the end of the slice.
    return parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(std::move(bytes)),
                                     chunk->num_values(), chunk->compression(), *props_,
                                     *metadata_->schema()->Column(i));
  }
  const parquet::RowGroupMetaData* metadata() const override { return metadata_.get(); }
  const parquet::ReaderProperties* properties() const override { return props_; }

 private:
  std::unique_ptr<parquet::RowGroupMetaData> metadata_;
  const parquet::ReaderProperties* props_;
  std::vector<std::shared_ptr<arrow::Buffer>> pages_;
};

class SlicedFile final : public parquet::ParquetFileReader::Contents {
 public:
  SlicedFile(std::shared_ptr<parquet::FileMetaData> metadata, int row_group,
             std::vector<std::shared_ptr<arrow::Buffer>> pages)
      : metadata_(std::move(metadata)), row_group_(row_group), pages_(std::move(pages)) {}

  void Close() override {}
  std::shared_ptr<parquet::RowGroupReader> GetRowGroup(int i) override {
    std::vector<std::shared_ptr<arrow::Buffer>> pages;
    if (i == row_group_) pages = pages_;
    return std::make_shared<parquet::RowGroupReader>(
        std::make_unique<SlicedRowGroup>(metadata_->RowGroup(i), &props_, std::move(pages)));
  }
  std::shared_ptr<parquet::FileMetaData> metadata() const override { return metadata_; }
  std::shared_ptr<parquet::PageIndexReader> GetPageIndexReader() override { return nullptr; }
  parquet::BloomFilterReader& GetBloomFilterReader() override {
    throw parquet::ParquetException("no bloom filters in a page slice");
  }

 private:
  std::shared_ptr<parquet::FileMetaData> metadata_;
  int row_group_;
  std::vector<std::shared_ptr<arrow::Buffer>> pages_;
  parquet::ReaderProperties props_ = parquet_file::reader_properties(metadata_);
};

// How many leading data pages of the chunk use its dictionary. The writer
// falls back to plain pages once the dictionary outgrows its limit and
// never returns, so the pages past that count need no dictionary page,
// which for a column of distinct texts is larger than the page itself.
// Without encoding statistics every page is taken to use it.
size_t dictionary_encoded_pages(const parquet::ColumnChunkMetaData& chunk, size_t page_count) {
  const std::vector<parquet::PageEncodingStats>& stats = chunk.encoding_stats();
  if (stats.empty()) return page_count;
  size_t count = 0;
  for (const parquet::PageEncodingStats& s : stats) {
    const bool data = s.page_type == parquet::PageType::DATA_PAGE || s.page_type == parquet::PageType::DATA_PAGE_V2;
    const bool dict = s.encoding == parquet::Encoding::RLE_DICTIONARY || s.encoding == parquet::Encoding::PLAIN_DICTIONARY;
    if (data && dict && s.count > 0) count += static_cast<size_t>(s.count);
  }
  return count;
}

// The slice of `leaf` holding row `row` of the group, from its offset
// index; nothing when the index is missing or does not add up.
std::optional<PageSlice> slice_for_row(parquet::RowGroupPageIndexReader& index,
                                       const parquet::RowGroupMetaData& group, int leaf, int64_t row,
                                       uint64_t file_size, std::optional<size_t> page = std::nullopt) {
  std::shared_ptr<parquet::OffsetIndex> offsets = index.GetOffsetIndex(leaf);
  if (!offsets) return std::nullopt;
  const std::vector<parquet::PageLocation>& pages = offsets->page_locations();
  if (pages.empty() || pages.front().first_row_index != 0) return std::nullopt;
  size_t p = 0;
  if (page) {
    p = *page;
  } else {
    auto after = std::upper_bound(pages.begin(), pages.end(), row,
                                  [](int64_t r, const parquet::PageLocation& l) { return r < l.first_row_index; });
    p = static_cast<size_t>(after - pages.begin()) - 1;
  }
  if (p >= pages.size()) return std::nullopt;
  PageSlice s;
  s.first_row = pages[p].first_row_index;
  s.end_row = p + 1 < pages.size() ? pages[p + 1].first_row_index : group.num_rows();
  if (s.end_row <= s.first_row || row < s.first_row || row >= s.end_row) return std::nullopt;
  auto chunk = group.ColumnChunk(leaf);
  const int64_t chunk_start =
      chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0 ? chunk->dictionary_page_offset()
                                                                          : chunk->data_page_offset();
  const int64_t chunk_end = chunk_start + chunk->total_compressed_size();
  const int64_t start = pages[p].offset;
  const int64_t end = start + pages[p].compressed_page_size;
  if (chunk_start < 0 || pages[p].compressed_page_size <= 0 || start < chunk_start || end > chunk_end ||
      static_cast<uint64_t>(chunk_end) > file_size) {
    return std::nullopt;
  }
  s.data = {static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
  if (chunk->has_dictionary_page() && p < dictionary_encoded_pages(*chunk, pages.size())) {
    // The dictionary page lies ahead of the first data page.
    if (pages.front().offset <= chunk_start) return std::nullopt;
    s.dictionary = {static_cast<uint64_t>(chunk_start), static_cast<uint64_t>(pages.front().offset)};
  }
  return s;
}

// The slice of `leaf` holding rows [begin, end) of the group: the run of
// data pages that covers them (with the dictionary page when one of them
// uses it); nothing when the offset index is missing or does not add up.
std::optional<PageSlice> slice_for_rows(parquet::RowGroupPageIndexReader& index,
                                        const parquet::RowGroupMetaData& group, int leaf, int64_t begin,
                                        int64_t end, uint64_t file_size) {
  if (begin < 0 || end <= begin || end > group.num_rows()) return std::nullopt;
  std::optional<PageSlice> first = slice_for_row(index, group, leaf, begin, file_size);
  std::optional<PageSlice> last = slice_for_row(index, group, leaf, end - 1, file_size);
  if (!first || !last || last->data.start < first->data.start) return std::nullopt;
  PageSlice s = *first;
  s.end_row = last->end_row;
  s.data.end = last->data.end;
  // Any page of the run may use the dictionary when the last one does.
  if (s.dictionary.end == s.dictionary.start) s.dictionary = last->dictionary;
  return s;
}

// Fetches the slices' bytes (one request for all of them where the source
// can) and lays each out as dictionary page then data page.
arrow::Result<std::vector<std::shared_ptr<arrow::Buffer>>> fetch_slices(
    const NodeSstReader::Source& source, arrow::io::RandomAccessFile& file,
    const std::vector<std::optional<PageSlice>>& slices) {
  // A run that starts at the chunk's first data page lies right after the
  // dictionary: one read, and no copy of the (possibly long) run.
  const auto adjoining = [](const PageSlice& s) {
    return s.dictionary.end > s.dictionary.start && s.dictionary.end == s.data.start;
  };
  std::vector<ByteRange> ranges;
  for (const auto& s : slices) {
    if (!s) continue;
    if (adjoining(*s)) {
      ranges.push_back({s->dictionary.start, s->data.end});
      continue;
    }
    if (s->dictionary.end > s->dictionary.start) ranges.push_back(s->dictionary);
    ranges.push_back(s->data);
  }
  ARROW_RETURN_NOT_OK(source.prefetch_ranges(file, ranges));
  std::vector<std::shared_ptr<arrow::Buffer>> out(slices.size());
  const auto read = [&](ByteRange r) -> arrow::Result<std::shared_ptr<arrow::Buffer>> {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> bytes,
                          file.ReadAt(static_cast<int64_t>(r.start), static_cast<int64_t>(r.end - r.start)));
    if (bytes->size() != static_cast<int64_t>(r.end - r.start)) return arrow::Status::IOError("short page read");
    return bytes;
  };
  for (size_t i = 0; i < slices.size(); ++i) {
    if (!slices[i]) continue;
    const PageSlice& s = *slices[i];
    if (adjoining(s)) {
      ARROW_ASSIGN_OR_RAISE(out[i], read({s.dictionary.start, s.data.end}));
      continue;
    }
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, read(s.data));
    if (s.dictionary.end == s.dictionary.start) {
      out[i] = std::move(data);
      continue;
    }
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> dict, read(s.dictionary));
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> joined,
                          arrow::AllocateBuffer(dict->size() + data->size()));
    std::memcpy(joined->mutable_data(), dict->data(), static_cast<size_t>(dict->size()));
    std::memcpy(joined->mutable_data() + dict->size(), data->data(), static_cast<size_t>(data->size()));
    out[i] = std::move(joined);
  }
  return out;
}

// Decodes the fields whose slices are given, each covering its slice's rows.
arrow::Result<std::vector<std::shared_ptr<arrow::ChunkedArray>>> decode_slices(
    const std::shared_ptr<parquet::FileMetaData>& metadata, int row_group,
    std::vector<std::shared_ptr<arrow::Buffer>> pages) {
  std::vector<bool> wanted(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) wanted[i] = pages[i] != nullptr;
  auto file = std::make_unique<parquet::ParquetFileReader>();
  file->Open(std::make_unique<SlicedFile>(metadata, row_group, std::move(pages)));
  auto reader = parquet_file::arrow_reader(std::move(file));
  if (!reader) return reader.error();
  std::shared_ptr<parquet::arrow::RowGroupReader> group = (*reader)->RowGroup(row_group);
  std::vector<std::shared_ptr<arrow::ChunkedArray>> out(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i]) continue;
    ARROW_RETURN_NOT_OK(group->Column(static_cast<int>(i))->Read(&out[i]));
  }
  return out;
}

// Rows [offset, offset + count) of a decoded column as one array.
arrow::Result<std::shared_ptr<arrow::Array>> rows_of(const arrow::ChunkedArray& column, int64_t offset,
                                                     int64_t count) {
  if (offset < 0 || count < 1 || offset + count > column.length()) {
    return arrow::Status::IOError("page holds fewer rows than indexed");
  }
  std::shared_ptr<arrow::ChunkedArray> rows = column.Slice(offset, count);
  if (rows->num_chunks() == 1) return rows->chunk(0);
  return arrow::Concatenate(rows->chunks());
}

// The row (within the group) of `id`, from the node_id pages whose bounds
// admit it; -1 when none holds it.
arrow::Result<std::optional<int64_t>> find_row(const NodeSstReader::Source& source,
                                               arrow::io::RandomAccessFile& file,
                                               const std::shared_ptr<parquet::FileMetaData>& metadata,
                                               parquet::RowGroupPageIndexReader& index,
                                               const parquet::RowGroupMetaData& group, int row_group, int leaf,
                                               size_t leaves, const NodeId& id, uint64_t file_size) {
  std::shared_ptr<parquet::OffsetIndex> offsets = index.GetOffsetIndex(leaf);
  std::shared_ptr<parquet::ColumnIndex> bounds = index.GetColumnIndex(leaf);
  if (!offsets || !bounds) return std::nullopt;
  const size_t page_count = offsets->page_locations().size();
  const auto& mins = bounds->encoded_min_values();
  const auto& maxes = bounds->encoded_max_values();
  const auto& nulls = bounds->null_pages();
  if (mins.size() != page_count || maxes.size() != page_count || nulls.size() != page_count) {
    return std::nullopt;
  }
  const std::string_view key(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  for (size_t p = 0; p < page_count; ++p) {
    if (nulls[p] || mins[p].size() != key.size() || maxes[p].size() != key.size()) return std::nullopt;
    // Ids compare as unsigned bytes, as string_view does.
    if (key < std::string_view(mins[p]) || std::string_view(maxes[p]) < key) continue;
    std::vector<std::optional<PageSlice>> slices(leaves);
    const int64_t first = offsets->page_locations()[p].first_row_index;
    slices[static_cast<size_t>(leaf)] = slice_for_row(index, group, leaf, first, file_size, p);
    if (!slices[static_cast<size_t>(leaf)]) return std::nullopt;
    ARROW_ASSIGN_OR_RAISE(auto pages, fetch_slices(source, file, slices));
    ARROW_ASSIGN_OR_RAISE(auto columns, decode_slices(metadata, row_group, std::move(pages)));
    const arrow::ChunkedArray& ids = *columns[static_cast<size_t>(leaf)];
    const PageSlice& s = *slices[static_cast<size_t>(leaf)];
    if (ids.length() != s.end_row - s.first_row) return std::nullopt;
    int64_t base = 0;
    for (const std::shared_ptr<arrow::Array>& chunk : ids.chunks()) {
      if (chunk->type_id() != arrow::Type::FIXED_SIZE_BINARY) return std::nullopt;
      const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*chunk);
      if (values.byte_width() != static_cast<int32_t>(key.size())) return std::nullopt;
      for (int64_t i = 0; i < values.length(); ++i) {
        if (std::memcmp(values.GetValue(i), key.data(), key.size()) == 0) return s.first_row + base + i;
      }
      base += chunk->length();
    }
  }
  return std::optional<int64_t>(-1);
}

// One row group's page index and the file it came from.
struct PagedGroup {
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  uint64_t file_size = 0;
  size_t leaves = 0;
  std::shared_ptr<parquet::RowGroupPageIndexReader> index;
  std::unique_ptr<parquet::RowGroupMetaData> group;
};

// Nothing when the group is not in the file, a field is not a single leaf
// (the column of a field is then not the pages of one leaf), or the file
// has no page index for the group.
arrow::Result<std::optional<PagedGroup>> open_paged_group(const NodeSstReader::Source& source,
                                                          const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                          int row_group) {
  const parquet::SchemaDescriptor& descr = *metadata->schema();
  PagedGroup out;
  out.leaves = static_cast<size_t>(descr.num_columns());
  if (row_group < 0 || row_group >= metadata->num_row_groups() ||
      out.leaves != static_cast<size_t>(schema->num_fields())) {
    return std::nullopt;
  }
  for (int i = 0; i < descr.num_columns(); ++i) {
    if (descr.GetColumnRoot(i) != descr.group_node()->field(i).get()) return std::nullopt;
  }
  out.file = source.open_file();
  ARROW_ASSIGN_OR_RAISE(int64_t file_size, out.file->GetSize());
  out.file_size = static_cast<uint64_t>(file_size);
  std::unique_ptr<parquet::ParquetFileReader::Contents> real =
      parquet::ParquetFileReader::Contents::Open(out.file, parquet_file::reader_properties(metadata), metadata);
  std::shared_ptr<parquet::PageIndexReader> page_index = real->GetPageIndexReader();
  if (!page_index) return std::nullopt;
  out.index = page_index->RowGroup(row_group);
  if (!out.index) return std::nullopt;
  out.group = metadata->RowGroup(row_group);
  return out;
}

// Rows [begin, begin + count) of the group, from every leaf's slice; nothing
// when a decoded slice does not hold the rows its index promised.
arrow::Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> rows_from_slices(
    const NodeSstReader::Source& source, const PagedGroup& paged,
    const std::shared_ptr<parquet::FileMetaData>& metadata, const std::shared_ptr<arrow::Schema>& schema,
    int row_group, const std::vector<std::optional<PageSlice>>& slices, int64_t begin, int64_t count) {
  ARROW_ASSIGN_OR_RAISE(auto pages, fetch_slices(source, *paged.file, slices));
  ARROW_ASSIGN_OR_RAISE(auto columns, decode_slices(metadata, row_group, std::move(pages)));
  std::vector<std::shared_ptr<arrow::Array>> cells;
  cells.reserve(paged.leaves);
  for (size_t leaf = 0; leaf < paged.leaves; ++leaf) {
    const PageSlice& slice = *slices[leaf];
    if (columns[leaf]->length() != slice.end_row - slice.first_row) return std::nullopt;
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> cell, rows_of(*columns[leaf], begin - slice.first_row, count));
    if (!cell->type()->Equals(*schema->field(static_cast<int>(leaf))->type())) return std::nullopt;
    cells.push_back(std::move(cell));
  }
  return std::optional<std::shared_ptr<arrow::RecordBatch>>(arrow::RecordBatch::Make(schema, count, std::move(cells)));
}

}  // namespace

Result<std::optional<RecordBatchList>, StorageError> read_id_row_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, const NodeId& id) {
  auto attempt = [&]() -> arrow::Result<std::optional<RecordBatchList>> {
    ARROW_ASSIGN_OR_RAISE(std::optional<PagedGroup> paged, open_paged_group(source, metadata, schema, row_group));
    if (!paged) return std::nullopt;
    const std::optional<int> id_leaf = parquet_file::find_leaf(*metadata->schema(), kNodeIdColumn);
    if (!id_leaf) return std::nullopt;
    ARROW_ASSIGN_OR_RAISE(std::optional<int64_t> row,
                          find_row(source, *paged->file, metadata, *paged->index, *paged->group, row_group, *id_leaf,
                                   paged->leaves, id, paged->file_size));
    if (!row) return std::nullopt;
    if (*row < 0) return RecordBatchList{};
    std::vector<std::optional<PageSlice>> slices(paged->leaves);
    for (size_t leaf = 0; leaf < paged->leaves; ++leaf) {
      slices[leaf] = slice_for_row(*paged->index, *paged->group, static_cast<int>(leaf), *row, paged->file_size);
      if (!slices[leaf]) return std::nullopt;
    }
    ARROW_ASSIGN_OR_RAISE(auto batch, rows_from_slices(source, *paged, metadata, schema, row_group, slices, *row, 1));
    if (!batch) return std::nullopt;
    return RecordBatchList{std::move(*batch)};
  };
  auto done = catching(attempt);
  // Any failure here falls back to the ordinary read, which names it.
  if (!done || !done->ok()) return std::optional<RecordBatchList>();
  return std::move(*done).MoveValueUnsafe();
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>, StorageError> read_rows_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, int64_t begin, int64_t end) {
  using Batch = std::shared_ptr<arrow::RecordBatch>;
  auto attempt = [&]() -> arrow::Result<std::optional<Batch>> {
    ARROW_ASSIGN_OR_RAISE(std::optional<PagedGroup> paged, open_paged_group(source, metadata, schema, row_group));
    if (!paged) return std::nullopt;
    std::vector<std::optional<PageSlice>> slices(paged->leaves);
    for (size_t leaf = 0; leaf < paged->leaves; ++leaf) {
      slices[leaf] = slice_for_rows(*paged->index, *paged->group, static_cast<int>(leaf), begin, end, paged->file_size);
      if (!slices[leaf]) return std::nullopt;
    }
    return rows_from_slices(source, *paged, metadata, schema, row_group, slices, begin, end - begin);
  };
  auto done = catching(attempt);
  // Any failure here falls back to the ordinary read, which names it.
  if (!done || !done->ok()) return std::optional<Batch>();
  return std::move(*done).MoveValueUnsafe();
}

std::vector<std::pair<int64_t, int64_t>> leaf_page_ranges(const NodeSstReader::Source& source,
                                                          const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                          int row_group, int leaf, size_t pieces) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  auto attempt = [&]() -> arrow::Result<Ranges> {
    ARROW_ASSIGN_OR_RAISE(std::optional<PagedGroup> paged, open_paged_group(source, metadata, schema, row_group));
    if (!paged || leaf < 0 || static_cast<size_t>(leaf) >= paged->leaves) return Ranges{};
    std::shared_ptr<parquet::OffsetIndex> offsets = paged->index->GetOffsetIndex(leaf);
    if (!offsets) return Ranges{};
    const std::vector<parquet::PageLocation>& pages = offsets->page_locations();
    const int64_t rows = paged->group->num_rows();
    if (pages.empty() || pages.front().first_row_index != 0 || rows <= 0) return Ranges{};
    for (size_t p = 1; p < pages.size(); ++p) {
      if (pages[p].first_row_index <= pages[p - 1].first_row_index || pages[p].first_row_index >= rows) {
        return Ranges{};
      }
    }
    const size_t n = std::clamp<size_t>(pieces, 1, pages.size());
    Ranges out;
    int64_t begin = 0;
    size_t p = 0;
    for (size_t k = 1; k < n; ++k) {
      // Each cut falls on the first page that starts at or past its share.
      const int64_t target = static_cast<int64_t>(static_cast<uint64_t>(rows) / n * k);
      while (p < pages.size() && pages[p].first_row_index < target) ++p;
      if (p == pages.size()) break;
      if (pages[p].first_row_index > begin) {
        out.emplace_back(begin, pages[p].first_row_index);
        begin = pages[p].first_row_index;
      }
    }
    out.emplace_back(begin, rows);
    return out;
  };
  auto done = catching(attempt);
  if (!done || !done->ok()) return {};
  return std::move(*done).MoveValueUnsafe();
}

Result<std::optional<bool>, StorageError> read_rows_text_by_pages(
    const NodeSstReader::Source& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    const std::shared_ptr<arrow::Schema>& schema, int row_group, int64_t begin, int64_t end,
    std::span<const int> leaves, int text_leaf, const NodeSstReader::CellTake& cell,
    const NodeSstReader::BatchTake& take) {
  constexpr int64_t kRowsPerBatch = 1024;
  // What `cell` or `take` answered when one failed or stopped the read.
  std::optional<StorageError> failure;
  bool stopped = false;
  // False when the page route cannot answer.
  auto attempt = [&]() -> arrow::Result<bool> {
    ARROW_ASSIGN_OR_RAISE(std::optional<PagedGroup> paged, open_paged_group(source, metadata, schema, row_group));
    const int64_t count = end - begin;
    if (!paged || count <= 0 || text_leaf < 0 || static_cast<size_t>(text_leaf) >= paged->leaves) return false;
    const parquet::ColumnDescriptor& text_column = *metadata->schema()->Column(text_leaf);
    if (text_column.physical_type() != parquet::Type::BYTE_ARRAY || text_column.max_repetition_level() != 0 ||
        text_column.max_definition_level() > 1) {
      return false;
    }
    std::vector<std::optional<PageSlice>> slices(paged->leaves);
    for (int leaf : leaves) {
      if (leaf < 0 || static_cast<size_t>(leaf) >= paged->leaves || leaf == text_leaf) return false;
      slices[static_cast<size_t>(leaf)] =
          slice_for_rows(*paged->index, *paged->group, leaf, begin, end, paged->file_size);
      if (!slices[static_cast<size_t>(leaf)]) return false;
    }
    std::vector<std::optional<PageSlice>> text_slices(paged->leaves);
    std::optional<PageSlice>& text_slice = text_slices[static_cast<size_t>(text_leaf)];
    text_slice = slice_for_rows(*paged->index, *paged->group, text_leaf, begin, end, paged->file_size);
    // The text reader starts at the range's first row: no rows to skip.
    if (!text_slice || text_slice->first_row != begin || text_slice->end_row != end) return false;

    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    if (!leaves.empty()) {
      ARROW_ASSIGN_OR_RAISE(auto pages, fetch_slices(source, *paged->file, slices));
      ARROW_ASSIGN_OR_RAISE(auto decoded, decode_slices(metadata, row_group, std::move(pages)));
      for (int leaf : leaves) {
        const PageSlice& s = *slices[static_cast<size_t>(leaf)];
        const arrow::ChunkedArray& column = *decoded[static_cast<size_t>(leaf)];
        if (column.length() != s.end_row - s.first_row) return false;
        ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> rows, rows_of(column, begin - s.first_row, count));
        std::shared_ptr<arrow::Field> field = schema->field(leaf);
        if (!rows->type()->Equals(*field->type())) return false;
        fields.push_back(std::move(field));
        columns.push_back(std::move(rows));
      }
    }
    const std::shared_ptr<arrow::Schema> batch_schema = arrow::schema(std::move(fields));

    ARROW_ASSIGN_OR_RAISE(auto text_pages, fetch_slices(source, *paged->file, text_slices));
    auto file = std::make_unique<parquet::ParquetFileReader>();
    file->Open(std::make_unique<SlicedFile>(metadata, row_group, std::move(text_pages)));
    std::shared_ptr<parquet::ColumnReader> column = file->RowGroup(row_group)->Column(text_leaf);
    auto* text = dynamic_cast<parquet::ByteArrayReader*>(column.get());
    if (text == nullptr) return false;
    const int16_t present = text_column.max_definition_level();
    std::vector<int16_t> levels(static_cast<size_t>(kRowsPerBatch));
    std::vector<parquet::ByteArray> values(static_cast<size_t>(kRowsPerBatch));
    for (int64_t at = 0; at < count;) {
      const int64_t rows = std::min(count - at, kRowsPerBatch);
      for (int64_t row = 0; row < rows;) {
        int64_t values_read = 0;
        // A call reads within one page; its values point into that page (or
        // the dictionary) until the next call.
        const int64_t n = text->ReadBatch(rows - row, levels.data(), nullptr, values.data(), &values_read);
        if (n <= 0 || n > rows - row || values_read < 0 || values_read > n) return false;
        int64_t v = 0;
        for (int64_t i = 0; i < n; ++i) {
          std::optional<std::string_view> cell_text;
          if (present == 0 || levels[static_cast<size_t>(i)] == present) {
            if (v >= values_read) return false;
            const parquet::ByteArray& b = values[static_cast<size_t>(v++)];
            cell_text = std::string_view(reinterpret_cast<const char*>(b.ptr), b.len);
          }
          auto took = cell(row + i, rows, cell_text);
          if (!took) {
            failure = std::move(took.error());
            return true;
          }
          if (!*took) {
            stopped = true;
            return true;
          }
        }
        if (v != values_read) return false;
        row += n;
      }
      std::vector<std::shared_ptr<arrow::Array>> part;
      part.reserve(columns.size());
      // A copy of the rows alone: a cached batch must not hold (and weigh)
      // the whole range's buffers.
      for (const std::shared_ptr<arrow::Array>& c : columns) {
        ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> own, arrow::Concatenate({c->Slice(at, rows)}));
        part.push_back(std::move(own));
      }
      auto took = take(arrow::RecordBatch::Make(batch_schema, rows, std::move(part)));
      if (!took) {
        failure = std::move(took.error());
        return true;
      }
      if (!*took) {
        stopped = true;
        return true;
      }
      at += rows;
    }
    // The slice ends at the range's last page.
    return !text->HasNext();
  };
  auto done = catching(attempt);
  if (failure) return unexpected(std::move(*failure));
  if (stopped) return std::optional<bool>(false);
  if (!done || !done->ok() || !done->ValueUnsafe()) return std::optional<bool>();
  return std::optional<bool>(true);
}

}  // namespace korvel::nodes
