// NodeSstReader::Source: how a reader reaches its file's bytes. Internal to
// the node SST readers (includes Arrow).
#pragma once

#include <arrow/io/interfaces.h>

#include <memory>
#include <optional>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace korvel {

struct NodeSstReader::Source {
  virtual ~Source() = default;
  // A fresh file handle for one read.
  virtual std::shared_ptr<arrow::io::RandomAccessFile> open_file() const = 0;
  // Announces the column chunks (row groups, and leaves or all columns) the
  // next read of `file` decodes, so that a ranged source fetches them
  // together.
  virtual arrow::Status prefetch(arrow::io::RandomAccessFile& file, const parquet::FileMetaData& metadata,
                                 const std::vector<int>& row_groups,
                                 const std::optional<std::vector<int>>& leaves) const {
    (void)file, (void)metadata, (void)row_groups, (void)leaves;
    return arrow::Status::OK();
  }
  // Announces the byte ranges the next reads of `file` need (single pages),
  // so that a ranged source fetches them with one request.
  virtual arrow::Status prefetch_ranges(arrow::io::RandomAccessFile& file,
                                        const std::vector<ByteRange>& ranges) const {
    (void)file, (void)ranges;
    return arrow::Status::OK();
  }
};

namespace nodes {

// The file's bytes in memory; every read checked against the page check
// of `metadata` (the file's footer, from open_parquet) when it has one.
class MemorySource final : public NodeSstReader::Source {
 public:
  MemorySource(Bytes bytes, const std::shared_ptr<parquet::FileMetaData>& metadata)
      : bytes_(std::move(bytes)), pages_(page_check::table_of(metadata)) {}
  std::shared_ptr<arrow::io::RandomAccessFile> open_file() const override {
    return page_check::checked(parquet_file::memory_file(bytes_), pages_);
  }

 private:
  Bytes bytes_;
  std::shared_ptr<const page_check::PageTable> pages_;
};

}  // namespace nodes
}  // namespace korvel
