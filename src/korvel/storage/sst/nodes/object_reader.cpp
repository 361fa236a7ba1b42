/*
 * Reads Parquet node SSTs from an object store by byte ranges. get_metadata takes the footer from
 * the end of the object and, where the file carries a footer check, verifies it and attaches the
 * decoded page table to the metadata. open_reader hands that metadata and an ObjectSource to
 * NodeSstReader. The source opens ObjectFile views wrapped with the page table, and its prefetch
 * calls load ranges that later ReadAt calls on the same file are served from. Store reads go
 * through get_bytes or get_byte_ranges, which add to one shared byte counter.
 */
#include "korvel/storage/sst/nodes/object_reader.h"

#include <arrow/io/interfaces.h>

#include <algorithm>
#include <string_view>

#include "korvel/core/str_cat.h"
#include "korvel/storage/sst/nodes/footer_check.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader_source.h"

namespace korvel {
namespace {

using nodes::parquet_file::buffer_of;
using nodes::parquet_file::store_status;

StorageError footer_error(const std::string& path, std::string text) {
  return StorageError::corrupted(path, "parquet metadata: " + std::move(text));
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. Bytes 10 27 00 00 (hex) give 0x2710, which is 10000. The caller must have four readable
// bytes at p.
uint32_t u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The Parquet reader's view of the object. Before a read, the reader
// prefetches the column chunks it is about to decode with one multi-range
// request; reads inside them are served from memory, any other read goes
// to the store on its own.
class ObjectFile final : public nodes::parquet_file::BufferReadFile {
 public:
  explicit ObjectFile(NodeSstObjectReader reader) : reader_(std::move(reader)) {}

  arrow::Status Close() override {
    closed_ = true;
    fetched_.clear();
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(reader_.file_size()); }

  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
    const uint64_t size = reader_.file_size();
    // Both ends are clamped to the file, and comparing nbytes with size - start avoids an
    // overflowing position + nbytes. In a 1000-byte file, a read of 300 at 900 becomes [900,
    // 1000), and a read at 1200 becomes the empty [1000, 1000), answered without a store request.
    const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(position), size);
    const uint64_t end = start + std::min<uint64_t>(static_cast<uint64_t>(nbytes), size - start);
    if (start == end) return std::make_shared<arrow::Buffer>(nullptr, 0);
    for (const Fetched& f : fetched_) {
      // A single fetched range must hold the whole read. One that straddles two entries goes to
      // the store, which is why chunk_ranges joins touching chunks into one range.
      if (f.start <= start && end <= f.start + f.bytes.size()) {
        return buffer_of(f.bytes.slice(start - f.start, end - start));
      }
    }
    auto bytes = reader_.get_bytes({start, end});
    if (!bytes) return store_status(bytes.error());
    return buffer_of(*bytes);
  }

  // Replaces what was fetched before with the given ranges, read together.
  arrow::Status prefetch(const std::vector<ByteRange>& ranges) {
    // Cleared before the request, so after a failed prefetch no old ranges remain and reads fall
    // back to single store requests.
    fetched_.clear();
    if (ranges.empty()) return arrow::Status::OK();
    auto buffers = reader_.get_byte_ranges(ranges);
    if (!buffers) return store_status(buffers.error());
    for (size_t i = 0; i < ranges.size() && i < buffers->size(); ++i) {
      // Buffers are paired with ranges by position. The entry's extent comes from the bytes
      // received, so a short buffer only serves reads that it really holds.
      fetched_.push_back({ranges[i].start, std::move((*buffers)[i])});
    }
    return arrow::Status::OK();
  }

 private:
  struct Fetched {
    // File offset of the first byte in bytes.
    uint64_t start;
    Bytes bytes;
  };

  NodeSstObjectReader reader_;
  std::vector<Fetched> fetched_;
  bool closed_ = false;
};

// The byte ranges of the column chunks of the given row groups and leaves,
// ascending, with ranges that touch or overlap merged.
std::vector<ByteRange> chunk_ranges(const parquet::FileMetaData& metadata, const std::vector<int>& row_groups,
                                    const std::optional<std::vector<int>>& leaves, uint64_t file_size) {
  std::vector<ByteRange> ranges;
  for (int rg : row_groups) {
    // Indexes out of range are skipped, not reported: prefetching only saves requests, and a chunk
    // left out can still be read through ReadAt.
    if (rg < 0 || rg >= metadata.num_row_groups()) continue;
    auto group = metadata.RowGroup(rg);
    const auto add = [&](int leaf) {
      if (leaf < 0 || leaf >= group->num_columns()) return;
      auto chunk = group->ColumnChunk(leaf);
      int64_t start = chunk->data_page_offset();
      if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
        // The compressed size includes the dictionary page, so the range has to start at whichever
        // page comes first. With the dictionary at 400, data pages at 500 and a size of 300, the
        // chunk is [400, 700); starting at 500 would miss the dictionary and run 100 bytes too
        // far.
        start = std::min(start, chunk->dictionary_page_offset());
      }
      const int64_t length = chunk->total_compressed_size();
      if (start < 0 || length <= 0) return;
      const uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(start), file_size);
      const uint64_t end = begin + std::min<uint64_t>(static_cast<uint64_t>(length), file_size - begin);
      if (end > begin) ranges.push_back({begin, end});
    };
    // No list means every leaf of the row group, while an empty list means none.
    if (leaves) {
      for (int leaf : *leaves) add(leaf);
    } else {
      for (int leaf = 0; leaf < group->num_columns(); ++leaf) add(leaf);
    }
  }
  // Sorted by start, so the merge below needs to compare each range with the last merged one only.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end) {
      // The max matters when a range lies inside the previous one: [100, 500) followed by [200,
      // 300) must keep its end at 500. Touching ranges join too, so [0, 100) and [100, 250) become
      // [0, 250).
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Makes the files a NodeSstReader reads from. Each open_file call builds a new ObjectFile with its
// own prefetched ranges, from a copy of the reader that shares the byte counter. The page table is
// null for a file without a footer check.
class ObjectSource final : public NodeSstReader::Source {
 public:
  ObjectSource(NodeSstObjectReader reader, std::shared_ptr<const nodes::page_check::PageTable> pages)
      : reader_(std::move(reader)), pages_(std::move(pages)) {}
  std::shared_ptr<arrow::io::RandomAccessFile> open_file() const override {
    return nodes::page_check::checked(std::make_shared<ObjectFile>(reader_), pages_);
  }
  arrow::Status prefetch(arrow::io::RandomAccessFile& file, const parquet::FileMetaData& metadata,
                         const std::vector<int>& row_groups,
                         const std::optional<std::vector<int>>& leaves) const override {
    // Parquet metadata accessors can throw; catching turns that into an error that is returned as
    // a status.
    auto ranges = nodes::parquet_file::catching(
        [&] { return chunk_ranges(metadata, row_groups, leaves, reader_.file_size()); });
    if (!ranges) return ranges.error();
    // The cast is unchecked: file must come from this class's open_file, whose page_check wrapper
    // is taken off first to reach the ObjectFile.
    return static_cast<ObjectFile&>(nodes::page_check::unchecked(file)).prefetch(*ranges);
  }
  arrow::Status prefetch_ranges(arrow::io::RandomAccessFile& file,
                                const std::vector<ByteRange>& ranges) const override {
    return static_cast<ObjectFile&>(nodes::page_check::unchecked(file)).prefetch(ranges);
  }

 private:
  NodeSstObjectReader reader_;
  std::shared_ptr<const nodes::page_check::PageTable> pages_;
};

}  // namespace

// metadata may be null, in which case get_metadata reads it from the object. A null bytes_read
// turns counting off.
NodeSstObjectReader::NodeSstObjectReader(std::string path, ObjectStorePtr store, uint64_t file_size,
                                         std::shared_ptr<parquet::FileMetaData> metadata,
                                         std::shared_ptr<std::atomic<uint64_t>> bytes_read)
    : path_(std::move(path)),
      store_(std::move(store)),
      file_size_(file_size),
      metadata_(std::move(metadata)),
      bytes_read_(std::move(bytes_read)) {}

void NodeSstObjectReader::count(uint64_t n) const {
  if (bytes_read_ == nullptr) return;
  // Saturates instead of wrapping.
  uint64_t seen = bytes_read_->load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the sum is recomputed from the current value and concurrent
  // additions are not lost. Testing seen > UINT64_MAX - n detects the overflow without performing
  // it.
  while (!bytes_read_->compare_exchange_weak(seen, seen > UINT64_MAX - n ? UINT64_MAX : seen + n,
                                             std::memory_order_relaxed)) {
  }
}

StoreResult<Bytes> NodeSstObjectReader::get_bytes(ByteRange range) const {
  StoreResult<Bytes> bytes = store_->get_range(path_, range);
  // Counts the bytes received, not those requested; a failed read adds nothing.
  if (bytes) count(bytes->size());
  return bytes;
}

StoreResult<std::vector<Bytes>> NodeSstObjectReader::get_byte_ranges(
    const std::vector<ByteRange>& ranges) const {
  StoreResult<std::vector<Bytes>> buffers = store_->get_ranges(path_, ranges);
  if (buffers) {
    uint64_t total = 0;
    for (const Bytes& b : *buffers) total = total > UINT64_MAX - b.size() ? UINT64_MAX : total + b.size();
    count(total);
  }
  return buffers;
}

// Returns the metadata given at construction, or else reads and parses the footer. The result is
// not kept in metadata_, so without given metadata each call reads the store again.
Result<std::shared_ptr<parquet::FileMetaData>, StorageError> NodeSstObjectReader::get_metadata() const {
  if (metadata_ != nullptr) return metadata_;
  if (file_size_ < kParquetTrailerBytes) {
    return unexpected(footer_error(path_, str_cat("file size of ", file_size_, " bytes is less than the ",
                                           kParquetTrailerBytes, "-byte Parquet footer")));
  }
  const uint64_t suffix_start = file_size_ > kFooterPrefetchBytes ? file_size_ - kFooterPrefetchBytes : 0;
  auto suffix = get_bytes({suffix_start, file_size_});
  if (!suffix) return unexpected(StorageError(std::move(suffix).error()));
  // Later offsets into these bytes are computed from suffix_start, so a short read would shift all
  // of them and has to stop here.
  if (suffix->size() != file_size_ - suffix_start) {
    return unexpected(footer_error(path_, str_cat("read ", suffix->size(), " bytes of a ",
                                           file_size_ - suffix_start, "-byte file suffix")));
  }
  // The trailer is a four-byte little-endian footer length followed by the four-byte magic.
  const uint8_t* tail = suffix->data() + suffix->size() - kParquetTrailerBytes;
  if (std::string_view(reinterpret_cast<const char*>(tail) + 4, 4) != "PAR1") {
    return unexpected(footer_error(path_, "the file does not end with the Parquet magic"));
  }
  const uint64_t length = u32_le(tail);
  // length is 64 bits wide, so this sum cannot wrap. Passing the test also keeps the footer_start
  // subtraction below from going under zero.
  if (length + kParquetTrailerBytes > file_size_) {
    return unexpected(footer_error(path_, str_cat("metadata of ", length, " bytes does not fit a ", file_size_,
                                           "-byte file")));
  }
  // What is held of the file's end grows backwards, one read per step: to
  // the footer check's block (just before the footer), then to the start of
  // what the check covers.
  Bytes held = std::move(*suffix);
  // Invariant: held is the file from held_start to its end, so file offset x is at x - held_start
  // in held.
  uint64_t held_start = suffix_start;
  // Reads only the missing part: with held_start at 60000, extending to 40000 fetches [40000,
  // 60000) and puts it in front. A start already held costs no request. Both held and held_start
  // change, so spans are taken anew after each call.
  const auto extend_to = [&](uint64_t start) -> Result<void, StorageError> {
    if (start >= held_start) return {};
    auto fetched = get_bytes({start, held_start});
    if (!fetched) return unexpected(StorageError(std::move(fetched).error()));
    if (fetched->size() != held_start - start) {
      return unexpected(footer_error(path_, str_cat("read ", fetched->size(), " of ", held_start - start,
                                                    " bytes before the file suffix")));
    }
    std::string joined;
    joined.reserve(fetched->size() + held.size());
    joined.append(reinterpret_cast<const char*>(fetched->data()), fetched->size());
    joined.append(reinterpret_cast<const char*>(held.data()), held.size());
    held = Bytes(std::move(joined));
    held_start = start;
    return {};
  };
  namespace check = nodes::footer_check;
  std::shared_ptr<const nodes::page_check::PageTable> table;
  // For a 10000-byte file with an 8-byte trailer and a length of 1500, the footer starts at 8492.
  const uint64_t footer_start = file_size_ - kParquetTrailerBytes - length;
  if (footer_start >= check::kBlockBytes) {
    const uint64_t block_start = footer_start - check::kBlockBytes;
    KORVEL_TRY(extend_to(block_start));
    const std::optional<uint64_t> covered =
        check::covered_start(held.span().subspan(block_start - held_start, check::kBlockBytes));
    // A file written without the check reads as before.
    if (covered) {
      // Also guards the block_start - *covered length below, which would wrap if the covered start
      // lay past the block.
      if (*covered > block_start) {
        return unexpected(StorageError::corrupted(
            path_, str_cat("node SST footer check covers from ", *covered, ", past its own block at ", block_start)));
      }
      KORVEL_TRY(extend_to(*covered));
      // Verification runs over everything from the covered start to the end of the file, before
      // the page table is decoded or the footer parsed.
      if (auto checked = check::verify(held.span().subspan(*covered - held_start)); !checked) {
        return unexpected(StorageError::corrupted(path_, std::move(checked).error()));
      }
      // The page table occupies the bytes between the covered start and the check block.
      auto decoded = nodes::page_check::decode(held.span().subspan(*covered - held_start, block_start - *covered),
                                               *covered);
      if (!decoded) return unexpected(StorageError::corrupted(path_, std::move(decoded).error()));
      table = std::move(*decoded);
    }
  } else {
    // Too little precedes the footer to hold a check block, so only the footer itself is loaded
    // and table stays null.
    KORVEL_TRY(extend_to(footer_start));
  }
  const Bytes serialized = held.slice(footer_start - held_start, length);
  auto metadata = nodes::parquet_file::catching([&] {
    return parquet::FileMetaData::Make(serialized.data(), static_cast<int64_t>(length));
  });
  if (!metadata) return unexpected(footer_error(path_, metadata.error().ToString()));
  return nodes::page_check::with_table(std::move(*metadata), std::move(table));
}

Result<NodeSstReader, StorageError> NodeSstObjectReader::open_reader(const LabelDef& label) const {
  std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(get_metadata());
  // The table is taken from the metadata before the next line moves the metadata away. The source
  // holds a copy of this reader, so it does not depend on this object's lifetime.
  auto source = std::make_shared<ObjectSource>(*this, nodes::page_check::table_of(metadata));
  return NodeSstReader::open(label, std::move(source), std::move(metadata), path_);
}

}  // namespace korvel
