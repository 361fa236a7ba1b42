// Opening node SST Parquet files for this module's readers: byte buffers as
// Arrow buffers without copies, footer parsing, Arrow readers over parsed
// metadata, and leaf-column lookup. Internal: includes Arrow and Parquet,
// so only this module's sources include it.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store_error.h"

namespace korvel::nodes::parquet_file {

// An Arrow buffer over the bytes; it keeps their owner alive.
std::shared_ptr<arrow::Buffer> buffer_of(const Bytes& bytes);
// Bytes over an Arrow buffer; they keep the buffer alive.
Bytes bytes_of(std::shared_ptr<arrow::Buffer> buffer);
std::shared_ptr<arrow::io::RandomAccessFile> memory_file(const Bytes& bytes);

// A file whose reads all come from ReadAt(position, nbytes), the one read a
// subclass answers; it keeps the stream position for Read and Seek.
class BufferReadFile : public arrow::io::RandomAccessFile {
 public:
  using arrow::io::RandomAccessFile::ReadAt;
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Seek(int64_t position) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;

 private:
  int64_t position_ = 0;
};

// An object-store failure met while Parquet reads through the store; it
// travels inside the Arrow status so that the caller gets it back unchanged.
class StoreErrorDetail final : public arrow::StatusDetail {
 public:
  explicit StoreErrorDetail(ObjectStoreError error) : error_(std::move(error)) {}
  const char* type_id() const override { return "korvel::ObjectStoreError"; }
  std::string ToString() const override;
  const ObjectStoreError& error() const { return error_; }

 private:
  ObjectStoreError error_;
};

arrow::Status store_status(const ObjectStoreError& error);

// The step's Invariant "{prefix}: {status text}", or the object-store error
// the status carries, unchanged.
StorageError status_error(std::string_view prefix, const arrow::Status& status);

// A failure to decode the stored object at `path` (its object key):
// Corrupted "{prefix}: {status text}", or the object-store error the status
// carries, unchanged.
StorageError stored_error(std::string_view path, std::string_view prefix, const arrow::Status& status);

// The pool every node SST read decodes into.
arrow::MemoryPool* read_pool();

// The reader properties of every node SST read: page checksums are checked
// where the writer stored them (pages without one are read as they are),
// unless the file's page check (page_check.h) has already covered every
// byte Parquet reads.
const parquet::ReaderProperties& reader_properties(const std::shared_ptr<parquet::FileMetaData>& metadata);

// Runs f, turning Parquet's and Arrow's exceptions into statuses.
template <class F>
auto catching(F&& f) -> Result<std::invoke_result_t<F>, arrow::Status> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const parquet::ParquetStatusException& e) {
    return unexpected(e.status());
  } catch (const std::exception& e) {
    return unexpected(arrow::Status::IOError(e.what()));
  }
}

// The file's footer, parsed.
Result<std::shared_ptr<parquet::FileMetaData>, arrow::Status> parse_footer(const Bytes& bytes);

// A Parquet reader over `file` that uses `metadata` instead of reading the
// footer again.
Result<std::unique_ptr<parquet::ParquetFileReader>, arrow::Status> open_file(
    std::shared_ptr<arrow::io::RandomAccessFile> file, std::shared_ptr<parquet::FileMetaData> metadata);

// The Arrow view of a Parquet reader: batches of at most `batch_size` rows,
// no threads, no read-ahead of its own.
Result<std::unique_ptr<parquet::arrow::FileReader>, arrow::Status> arrow_reader(
    std::unique_ptr<parquet::ParquetFileReader> file, int64_t batch_size = 1024);

// The first leaf column whose own name is `name`.
std::optional<int> find_leaf(const parquet::SchemaDescriptor& schema, std::string_view name);
// The name of the top-level column a leaf belongs to.
std::string root_name(const parquet::SchemaDescriptor& schema, int leaf);

}  // namespace korvel::nodes::parquet_file
