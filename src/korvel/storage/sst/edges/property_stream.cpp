#include "korvel/storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include <algorithm>

#include "korvel/core/zstd_codec.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel::edges {

namespace {

// A stream never decompresses past this, so a hostile frame cannot take all
// memory; the writer's streams stay far below it.
constexpr size_t kMaxDecodedStreamBytes = size_t{4} << 30;

StorageError arrow_error(std::string_view what, std::string_view column, const arrow::Status& st) {
  return StorageError::invariant(std::string(what) + " (" + std::string(column) +
                                 "): " + st.ToString());
}

}  // namespace

Result<std::optional<PropertyValues>, StorageError> EdgePropertyStream::decode(
    const EdgeSstReader& reader, std::string_view name) {
  const SectionEntry* entry = nullptr;
  for (const SectionEntry& e : reader.sections())
    if (e.kind == static_cast<uint16_t>(SectionKind::PropertyStream) && e.name == name) {
      entry = &e;
      break;
    }
  if (!entry) return std::optional<PropertyValues>();
  const std::string column(name);
  const Bytes stored = KORVEL_TRY(reader.verified_section_bytes(*entry));

  std::shared_ptr<arrow::Buffer> buffer;
  std::string decompressed;
  if (entry->codec == kCodecRaw) {
    // Borrowed: `stored` outlives every Arrow object below.
    buffer = std::make_shared<arrow::Buffer>(stored.data(), static_cast<int64_t>(stored.size()));
  } else if (entry->codec == kCodecZstd) {
    auto out = zstd::decompress(stored.span(), kMaxDecodedStreamBytes);
    if (!out)
      return unexpected(StorageError::invariant("zstd decode (property stream " + column +
                                                "): " + out.error().to_string()));
    decompressed = std::move(*out);
    buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(decompressed.data()),
                                             static_cast<int64_t>(decompressed.size()));
  } else {
    return unexpected(corrupted("unknown codec " + std::to_string(entry->codec) +
                                " for property stream " + column));
  }

  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // A stored stream starts wherever its section does; buffers that land
  // misaligned for their type are copied rather than read unaligned.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  options.use_threads = false;
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(
      std::make_shared<arrow::io::BufferReader>(buffer), options);
  if (!opened.ok()) return unexpected(arrow_error("property IPC reader", column, opened.status()));
  std::shared_ptr<arrow::ipc::RecordBatchReader> stream = *opened;

  PropertyValues values;
  // Each row takes at least a 4-byte offset in the stream, which bounds the
  // reservation by the bytes present.
  values.reserve(static_cast<size_t>(
      std::min<uint64_t>(reader.edge_count(), static_cast<uint64_t>(buffer->size()) / 4)));
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = stream->ReadNext(&batch);
    if (!st.ok()) return unexpected(arrow_error("property IPC batch", column, st));
    if (!batch) break;
    // Stored buffers are untrusted: offsets and lengths are checked before
    // any value is touched.
    st = batch->ValidateFull();
    if (!st.ok()) return unexpected(arrow_error("property IPC batch", column, st));
    if (batch->num_columns() == 0)
      return unexpected(
          StorageError::invariant("property IPC batch (" + column + ") has no column"));
    const auto& array = batch->column(0);
    if (array->type_id() != arrow::Type::STRING)
      return unexpected(StorageError::invariant("property IPC column (" + column + ") is not Utf8"));
    const auto& texts = static_cast<const arrow::StringArray&>(*array);
    for (int64_t i = 0; i < texts.length(); ++i) {
      if (texts.IsNull(i))
        values.emplace_back();
      else
        values.emplace_back(std::string(texts.GetView(i)));
    }
  }
  if (values.size() != reader.edge_count())
    return unexpected(corrupted("property stream " + column + " row count " +
                                std::to_string(values.size()) + " != edge_count " +
                                std::to_string(reader.edge_count())));
  return std::optional<PropertyValues>(std::move(values));
}

struct EdgePropertyStreamBuilder::Impl {
  std::string column;
  bool has_values = false;
  size_t pending = 0;
  arrow::StringBuilder texts;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::io::BufferOutputStream> sink;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;

  Result<void, StorageError> write_pending() {
    std::shared_ptr<arrow::Array> array;
    arrow::Status st = texts.Finish(&array);
    if (!st.ok()) return unexpected(arrow_error("property batch", column, st));
    const int64_t rows = static_cast<int64_t>(pending);
    pending = 0;
    if (!writer) {
      auto created = arrow::io::BufferOutputStream::Create();
      if (!created.ok()) return unexpected(arrow_error("ipc writer", column, created.status()));
      sink = *created;
      auto made = arrow::ipc::MakeStreamWriter(sink, schema);
      if (!made.ok()) return unexpected(arrow_error("ipc writer", column, made.status()));
      writer = *made;
    }
    auto batch = arrow::RecordBatch::Make(schema, rows, {array});
    st = writer->WriteRecordBatch(*batch);
    if (!st.ok()) return unexpected(arrow_error("ipc write", column, st));
    return {};
  }
};

EdgePropertyStreamBuilder::EdgePropertyStreamBuilder(std::string column)
    : impl_(std::make_unique<Impl>()) {
  impl_->schema = arrow::schema({arrow::field(column, arrow::utf8(), /*nullable=*/true)});
  impl_->column = std::move(column);
}

EdgePropertyStreamBuilder::~EdgePropertyStreamBuilder() = default;
EdgePropertyStreamBuilder::EdgePropertyStreamBuilder(EdgePropertyStreamBuilder&&) noexcept =
    default;
EdgePropertyStreamBuilder& EdgePropertyStreamBuilder::operator=(
    EdgePropertyStreamBuilder&&) noexcept = default;

const std::string& EdgePropertyStreamBuilder::column() const { return impl_->column; }
bool EdgePropertyStreamBuilder::has_values() const { return impl_->has_values; }

Result<void, StorageError> EdgePropertyStreamBuilder::push(std::optional<std::string_view> value) {
  Impl& s = *impl_;
  // A batch past 2^31 - 1 bytes of text cannot be held by 32-bit offsets;
  // the builder refuses the append and the build fails here.
  arrow::Status st = value ? s.texts.Append(*value) : s.texts.AppendNull();
  if (!st.ok()) return unexpected(arrow_error("property batch", s.column, st));
  if (value) s.has_values = true;
  if (++s.pending == kPropertyBatchRows) KORVEL_TRY(s.write_pending());
  return {};
}

Result<std::optional<EdgePropertyStreamBuilder::Finished>, StorageError>
EdgePropertyStreamBuilder::finish(bool compress) {
  Impl& s = *impl_;
  if (!s.has_values) return std::optional<Finished>();
  if (s.pending > 0) KORVEL_TRY(s.write_pending());
  if (!s.writer)
    return unexpected(
        StorageError::invariant("property stream " + s.column + " had records but no writer"));
  arrow::Status st = s.writer->Close();
  if (!st.ok()) return unexpected(arrow_error("ipc finish", s.column, st));
  auto finished = s.sink->Finish();
  if (!finished.ok()) return unexpected(arrow_error("ipc into_inner", s.column, finished.status()));
  const std::shared_ptr<arrow::Buffer>& buf = *finished;
  std::span<const uint8_t> stream(buf->data(), static_cast<size_t>(buf->size()));
  s.writer.reset();
  s.sink.reset();
  if (!compress)
    return std::optional<Finished>(Finished{
        std::string(reinterpret_cast<const char*>(stream.data()), stream.size()), kCodecRaw});
  auto packed = zstd::compress(stream, kStreamZstdLevel);
  if (!packed)
    return unexpected(StorageError::invariant("zstd encode (" + s.column +
                                              "): " + packed.error().to_string()));
  return std::optional<Finished>(Finished{std::move(*packed), kCodecZstd});
}

}  // namespace korvel::edges
