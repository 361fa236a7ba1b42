#include "korvel/storage/sst/nodes/parquet_file.h"

#include <arrow/io/memory.h>

#include <cstring>

#include "korvel/storage/sst/nodes/page_check.h"

namespace korvel::nodes::parquet_file {
namespace {

class BytesBuffer final : public arrow::Buffer {
 public:
  explicit BytesBuffer(Bytes bytes)
      : arrow::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())), bytes_(std::move(bytes)) {}

 private:
  Bytes bytes_;
};

}  // namespace

arrow::Status BufferReadFile::Seek(int64_t position) {
  if (position < 0) return arrow::Status::Invalid("negative seek position");
  position_ = position;
  return arrow::Status::OK();
}

arrow::Result<int64_t> BufferReadFile::ReadAt(int64_t position, int64_t nbytes, void* out) {
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, ReadAt(position, nbytes));
  if (buffer->size() > 0) std::memcpy(out, buffer->data(), static_cast<size_t>(buffer->size()));
  return buffer->size();
}

arrow::Result<std::shared_ptr<arrow::Buffer>> BufferReadFile::Read(int64_t nbytes) {
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, ReadAt(position_, nbytes));
  position_ += buffer->size();
  return buffer;
}

arrow::Result<int64_t> BufferReadFile::Read(int64_t nbytes, void* out) {
  ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(position_, nbytes, out));
  position_ += n;
  return n;
}

std::string StoreErrorDetail::ToString() const { return error_.to_string(); }

arrow::Status store_status(const ObjectStoreError& error) {
  return arrow::Status(arrow::StatusCode::IOError, error.to_string(),
                       std::make_shared<StoreErrorDetail>(error));
}

StorageError status_error(std::string_view prefix, const arrow::Status& status) {
  if (const auto* detail = dynamic_cast<const StoreErrorDetail*>(status.detail().get())) {
    return StorageError(detail->error());
  }
  std::string text(prefix);
  text += ": ";
  text += status.ToString();
  return StorageError::invariant(std::move(text));
}

StorageError stored_error(std::string_view path, std::string_view prefix, const arrow::Status& status) {
  if (const auto* detail = dynamic_cast<const StoreErrorDetail*>(status.detail().get())) {
    return StorageError(detail->error());
  }
  std::string text(prefix);
  text += ": ";
  text += status.ToString();
  return StorageError::corrupted(std::string(path), std::move(text));
}

arrow::MemoryPool* read_pool() {
  // Arrow's default pool hands freed pages back to the kernel soon after a
  // free, so every page and column chunk of a large scan was faulted in and
  // zeroed again (a third of a first whole-label query's CPU); the system
  // allocator keeps what a read frees for the next one.
  return arrow::system_memory_pool();
}

const parquet::ReaderProperties& reader_properties(const std::shared_ptr<parquet::FileMetaData>& metadata) {
  static const auto props = [](bool crcs) {
    parquet::ReaderProperties p(read_pool());
    p.set_page_checksum_verification(crcs);
    return p;
  };
  static const parquet::ReaderProperties with_crcs = props(true);
  static const parquet::ReaderProperties without_crcs = props(false);
  return page_check::table_of(metadata) ? without_crcs : with_crcs;
}

std::shared_ptr<arrow::Buffer> buffer_of(const Bytes& bytes) {
  return std::make_shared<BytesBuffer>(bytes);
}

Bytes bytes_of(std::shared_ptr<arrow::Buffer> buffer) {
  const uint8_t* data = buffer->data();
  const size_t size = static_cast<size_t>(buffer->size());
  return Bytes(std::shared_ptr<const void>(std::move(buffer)), data, size);
}

std::shared_ptr<arrow::io::RandomAccessFile> memory_file(const Bytes& bytes) {
  return std::make_shared<arrow::io::BufferReader>(buffer_of(bytes));
}

Result<std::shared_ptr<parquet::FileMetaData>, arrow::Status> parse_footer(const Bytes& bytes) {
  return catching([&] {
    auto reader = parquet::ParquetFileReader::Open(memory_file(bytes));
    return reader->metadata();
  });
}

Result<std::unique_ptr<parquet::ParquetFileReader>, arrow::Status> open_file(
    std::shared_ptr<arrow::io::RandomAccessFile> file, std::shared_ptr<parquet::FileMetaData> metadata) {
  return catching([&] {
    const parquet::ReaderProperties& props = reader_properties(metadata);
    return parquet::ParquetFileReader::Open(std::move(file), props, std::move(metadata));
  });
}

Result<std::unique_ptr<parquet::arrow::FileReader>, arrow::Status> arrow_reader(
    std::unique_ptr<parquet::ParquetFileReader> file, int64_t batch_size) {
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch_size);
  props.set_use_threads(false);
  // Ranged sources prefetch the chunks of a read themselves.
  props.set_pre_buffer(false);
  auto made = catching([&] {
    return parquet::arrow::FileReader::Make(read_pool(), std::move(file), props);
  });
  if (!made) return unexpected(std::move(made).error());
  if (!made->ok()) return unexpected(made->status());
  return std::move(*made).MoveValueUnsafe();
}

std::optional<int> find_leaf(const parquet::SchemaDescriptor& schema, std::string_view name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    if (schema.Column(i)->name() == name) return i;
  }
  return std::nullopt;
}

std::string root_name(const parquet::SchemaDescriptor& schema, int leaf) {
  return schema.GetColumnRoot(leaf)->name();
}

}  // namespace korvel::nodes::parquet_file
