// NodeSstReader::Source: how a reader reaches its file's bytes. Internal to
// the node SST readers (includes Arrow).
#pragma once

#include <arrow/io/interfaces.h>

#include <memory>

#include "korvel/core/bytes.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace korvel {

struct NodeSstReader::Source {
  virtual ~Source() = default;
  // A fresh file handle for one read.
  virtual std::shared_ptr<arrow::io::RandomAccessFile> open_file() const = 0;
  virtual nodes::parquet_file::Fetch fetch() const = 0;
};

namespace nodes {

class MemorySource final : public NodeSstReader::Source {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::shared_ptr<arrow::io::RandomAccessFile> open_file() const override {
    return parquet_file::memory_file(bytes_);
  }
  parquet_file::Fetch fetch() const override { return parquet_file::Fetch::Memory; }

 private:
  Bytes bytes_;
};

}  // namespace nodes
}  // namespace korvel
