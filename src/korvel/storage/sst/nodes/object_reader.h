// NodeSstObjectReader: a node SST read piecemeal straight from the object
// store. It answers the Parquet reader's three requests (one byte range,
// several byte ranges, the file's metadata) with store reads and caches
// nothing; callers that already hold the decoded footer (the SST-metadata
// cache) pass it in, and opening then costs no read. Parquet is only
// forward-declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace korvel {

// The first metadata request reads this much of the file's end, which
// usually holds the whole footer.
inline constexpr uint64_t kFooterPrefetchBytes = 262144;
// The Parquet trailer: u32 metadata length and "PAR1".
inline constexpr uint64_t kParquetTrailerBytes = 8;

class NodeSstObjectReader {
 public:
  // `file_size` is the object's length (the descriptor's size_bytes);
  // `bytes_read`, when given, counts every byte a successful read returns.
  NodeSstObjectReader(std::string path, ObjectStorePtr store, uint64_t file_size,
                      std::shared_ptr<parquet::FileMetaData> metadata = nullptr,
                      std::shared_ptr<std::atomic<uint64_t>> bytes_read = nullptr);

  const std::string& path() const { return path_; }
  uint64_t file_size() const { return file_size_; }

  // Exactly the bytes [start, end) in one buffer.
  StoreResult<Bytes> get_bytes(ByteRange range) const;
  // One buffer per range, in the order asked, through one multi-range read.
  StoreResult<std::vector<Bytes>> get_byte_ranges(const std::vector<ByteRange>& ranges) const;

  // The given metadata at once; else the footer, read from a 256 KiB suffix
  // of the file (plus one more read when the metadata, or the tail its
  // footer check covers, is longer), checked before it is parsed, carrying
  // the file's page check (page_check.h) that open_reader's reads apply to
  // every page. Store failures come back unchanged; a malformed footer is
  // Corrupted at the object's key, "parquet metadata: {}", a failed check
  // likewise.
  Result<std::shared_ptr<parquet::FileMetaData>, StorageError> get_metadata() const;

  // A reader whose row-group, ordinal and sparse reads fetch the column
  // chunks they need through this object reader (coalesced into one
  // multi-range read per read), after the column check of
  // open_and_check_schema (Corrupted errors name this object's path).
  Result<NodeSstReader, StorageError> open_reader(const LabelDef& label) const;

 private:
  void count(uint64_t n) const;

  std::string path_;
  ObjectStorePtr store_;
  uint64_t file_size_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read_;
};

}  // namespace korvel
