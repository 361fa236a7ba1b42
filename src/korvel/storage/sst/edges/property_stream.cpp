/*
 * Stores one property column of an edge SST as an Arrow IPC stream of nullable strings, one row
 * per edge, and reads it back. The builder gathers values into record batches, sends them through
 * a spill buffer and can compress the result. For reading, EdgePropertyStream decodes a whole
 * stream at once, into shared texts or owned strings, while PropertyStreamReader walks it row by
 * row with one batch current at a time. Row position is the only link between a value and its
 * edge, so nulls occupy rows and the readers compare row counts with the edge count.
 */
#include "korvel/storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include <algorithm>

#include "korvel/core/hash.h"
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

// Lookups use one of two forms. Uncoded, the batches point into `buffer`, which must then stay at
// the same address with the same contents. Coded, `codes` and `distinct` hold everything, and the
// batches and buffer are gone. `starts` serves both forms.
struct PropertyTexts::Impl {
  // The decoded stream the batches view; empty for texts built from values.
  std::string buffer;
  std::vector<std::shared_ptr<arrow::StringArray>> batches;
  // First row of each batch, then the row count.
  std::vector<uint64_t> starts{0};
  // Bytes the batches hold outside `buffer`, kept only for memory_bytes.
  uint64_t extra_bytes = 0;
  // A stream of few distinct texts keeps one code per row instead (0 for a
  // null, else 1 + the text's place in `distinct`), and drops the buffer.
  std::vector<std::string> distinct;
  std::vector<uint16_t> codes;
  bool coded = false;

  // Works in local variables and changes the members only at the end, so an early return leaves
  // the batches fully usable.
  void try_to_code() {
    // Codes are 16 bits wide and 0 means null, which leaves 65535 values for texts.
    constexpr size_t kMaxDistinct = 65535;
    // Open addressing over codes (0 = empty slot), twice the most codes.
    constexpr size_t kSlots = size_t{1} << 17;
    std::vector<uint16_t> slots(kSlots, 0);
    std::vector<std::string_view> seen_texts;
    std::vector<uint16_t> out;
    out.reserve(static_cast<size_t>(starts.back()));
    uint64_t seen = 0;
    for (const auto& texts : batches) {
      for (int64_t i = 0; i < texts->length(); ++i, ++seen) {
        if (texts->IsNull(i)) {
          out.push_back(0);
          continue;
        }
        const std::string_view text = texts->GetView(i);
        // The mask works because kSlots is a power of two. At most 65535 of the 131072 slots are
        // ever filled, so the linear probe below always reaches either the same text or an empty
        // slot.
        size_t slot = static_cast<size_t>(xxh3_64(text)) & (kSlots - 1);
        while (slots[slot] != 0 && seen_texts[slots[slot] - 1] != text) slot = (slot + 1) & (kSlots - 1);
        // A new text is tested against the rows before it. At row 4096 with 511 texts known, 512 ×
        // 8 = 4096 is not above 4096 and the text is accepted; with 512 known, 4104 is, and coding
        // is abandoned. Before row 4096 only the limit on distinct texts applies.
        if (slots[slot] == 0) {
          // Many distinct texts early on: codes would not pay.
          if (seen_texts.size() == kMaxDistinct || (seen >= 4096 && (seen_texts.size() + 1) * 8 > seen))
            return;
          seen_texts.push_back(text);
          slots[slot] = static_cast<uint16_t>(seen_texts.size());
        }
        out.push_back(slots[slot]);
      }
    }
    // The views in seen_texts point into the batches, so the texts must be copied out before the
    // batches and buffer are released.
    distinct.assign(seen_texts.begin(), seen_texts.end());
    codes = std::move(out);
    coded = true;
    batches.clear();
    // Swapping with a temporary frees the allocation, which clear() could keep.
    std::string().swap(buffer);
    extra_bytes = 0;
  }

  // Batches of 1024 and 500 rows turn `starts` into 0, 1024, 1524. The array's buffers are
  // compared with the address range of `buffer`, so only those lying outside it are charged, along
  // with a flat 256 bytes per batch.
  void add(std::shared_ptr<arrow::StringArray> array) {
    starts.push_back(starts.back() + static_cast<uint64_t>(array->length()));
    const auto* lo = reinterpret_cast<const uint8_t*>(buffer.data());
    const auto* hi = lo + buffer.size();
    // Buffers Arrow copied (for alignment) are held beside the stream.
    for (const auto& b : array->data()->buffers) {
      if (b && !(b->data() >= lo && b->data() < hi)) extra_bytes += static_cast<uint64_t>(b->size());
    }
    extra_bytes += 256;
    batches.push_back(std::move(array));
  }
};

// An empty Impl rather than a null pointer, so size() is 0 and any row reads as none.
PropertyTexts::PropertyTexts() : impl_(std::make_shared<const Impl>()) {}
PropertyTexts::PropertyTexts(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
PropertyTexts::~PropertyTexts() = default;
// Copies share one Impl, which is const and so needs no copying of texts. A moved-from object has
// no Impl left and may only be assigned to or destroyed.
PropertyTexts::PropertyTexts(const PropertyTexts&) = default;
PropertyTexts& PropertyTexts::operator=(const PropertyTexts&) = default;
PropertyTexts::PropertyTexts(PropertyTexts&&) noexcept = default;
PropertyTexts& PropertyTexts::operator=(PropertyTexts&&) noexcept = default;

uint64_t PropertyTexts::size() const { return impl_->starts.back(); }

// A null and a row past the end both read as none, so compare with size() to tell them apart. The
// view points into the shared Impl and is valid while this object or a copy of it keeps that
// alive.
std::optional<std::string_view> PropertyTexts::operator[](uint64_t row) const {
  const auto& starts = impl_->starts;
  if (row >= starts.back()) return std::nullopt;
  if (impl_->coded) {
    const uint16_t code = impl_->codes[static_cast<size_t>(row)];
    if (code == 0) return std::nullopt;
    return std::optional<std::string_view>(impl_->distinct[code - 1]);
  }
  // With starts 0, 1024, 1524, row 1024 finds 1524 at index 2, and subtracting 1 gives batch 1
  // with local row 0. The bounds test above guarantees that a batch is found.
  const size_t batch =
      static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
  const arrow::StringArray& texts = *impl_->batches[batch];
  const int64_t i = static_cast<int64_t>(row - starts[batch]);
  if (texts.IsNull(i)) return std::nullopt;
  return std::optional<std::string_view>(texts.GetView(i));
}

// An estimate that works for both forms, since the members of the form not in use are empty and
// add nothing.
uint64_t PropertyTexts::memory_bytes() const {
  uint64_t distinct = 0;
  for (const std::string& d : impl_->distinct) distinct += 32 + d.capacity();
  return impl_->buffer.size() + impl_->extra_bytes + 8 * impl_->starts.size() +
         2 * impl_->codes.capacity() + distinct + 64;
}

namespace {

// The text column of a decoded batch. Stored buffers are untrusted: offsets
// and lengths are checked before any value is touched.
Result<std::shared_ptr<arrow::StringArray>, StorageError> batch_texts(const arrow::RecordBatch& batch,
                                                                      const std::string& column) {
  arrow::Status st = batch.ValidateFull();
  if (!st.ok()) return unexpected(arrow_error("property IPC batch", column, st));
  if (batch.num_columns() == 0)
    return unexpected(StorageError::invariant("property IPC batch (" + column + ") has no column"));
  // Only the first column is read. Its name is not compared with `column`, which serves the error
  // texts.
  const auto& array = batch.column(0);
  if (array->type_id() != arrow::Type::STRING)
    return unexpected(StorageError::invariant("property IPC column (" + column + ") is not Utf8"));
  // The cast depends on the type test above. Arrow's large strings have a different type id and
  // 64-bit offsets, and are refused there.
  return std::static_pointer_cast<arrow::StringArray>(array);
}

// A zstd-compressed stream decoded as Arrow reads it, so only the message
// being read is ever held decoded.
class ZstdInput : public arrow::io::InputStream {
 public:
  // The decoder reads from the span of `stored_`, so `stored_` has to be declared, and thereby
  // initialized, before `decoder_`.
  explicit ZstdInput(Bytes stored) : stored_(std::move(stored)), decoder_(stored_.span()) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    auto* dst = static_cast<uint8_t*>(out);
    int64_t got = 0;
    // The decoder may deliver less than was asked, so it is called until the request is filled or
    // it returns 0 at the end of the data. A short count is how Arrow learns that the stream has
    // ended.
    while (got < nbytes) {
      auto n = decoder_.read({dst + got, static_cast<size_t>(nbytes - got)});
      if (!n) return arrow::Status::IOError("zstd decode: ", n.error().to_string());
      if (*n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    position_ += got;
    // position_ is the total decoded so far, so the limit covers the whole stream and not a single
    // message. It is tested after decoding, so the total can pass it by at most one request.
    if (static_cast<uint64_t>(position_) > kMaxDecodedStreamBytes)
      return arrow::Status::IOError("decoded stream exceeds ", kMaxDecodedStreamBytes, " bytes");
    return got;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    // Grown as the data arrives, so a message that claims a huge length
    // costs only what actually decodes.
    constexpr int64_t kStep = int64_t{1} << 20;
    // A 5 MiB request that is fully backed by data grows through 1, 2, 4 and 5 MiB.
    ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(std::min(nbytes, kStep)));
    int64_t got = 0;
    while (got < nbytes) {
      if (got == buffer->size())
        ARROW_RETURN_NOT_OK(buffer->Resize(std::min(nbytes, std::max(2 * got, kStep)), false));
      ARROW_ASSIGN_OR_RAISE(int64_t n, Read(buffer->size() - got, buffer->mutable_data() + got));
      if (n == 0) break;
      got += n;
    }
    // Cuts the buffer to what was decoded, so its size never covers unwritten bytes. The false
    // argument keeps the allocation instead of shrinking it.
    ARROW_RETURN_NOT_OK(buffer->Resize(got, false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  Bytes stored_;
  zstd::Decompressor decoder_;
  int64_t position_ = 0;
  bool closed_ = false;
};

arrow::ipc::IpcReadOptions read_options() {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // A stored stream starts wherever its section does; buffers that land
  // misaligned for their type are copied rather than read unaligned.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  // Decoding stays on the calling thread.
  options.use_threads = false;
  return options;
}

// Checks and decodes the stream named `name` into `impl`; false when the SST
// has no such stream.
Result<bool, StorageError> decode_stream(const EdgeSstReader& reader, std::string_view name,
                                         PropertyTexts::Impl& impl) {
  // Both kind and name must match, and the first such entry is used.
  const SectionEntry* entry = nullptr;
  for (const SectionEntry& e : reader.sections())
    if (e.kind == static_cast<uint16_t>(SectionKind::PropertyStream) && e.name == name) {
      entry = &e;
      break;
    }
  if (!entry) return false;
  const std::string column(name);
  const Bytes stored = KORVEL_TRY(reader.verified_section_bytes(*entry));

  if (entry->codec == kCodecRaw) {
    // Copied, so the decoded stream never pins the whole object's bytes.
    impl.buffer.assign(reinterpret_cast<const char*>(stored.data()), stored.size());
  } else if (entry->codec == kCodecZstd) {
    auto out = zstd::decompress(stored.span(), kMaxDecodedStreamBytes);
    if (!out)
      return unexpected(StorageError::invariant("zstd decode (property stream " + column +
                                                "): " + out.error().to_string()));
    impl.buffer = std::move(*out);
  } else {
    return unexpected(corrupted("unknown codec " + std::to_string(entry->codec) +
                                " for property stream " + column));
  }
  // This Arrow buffer does not own its memory. From here on impl.buffer must not be resized or
  // moved, because the decoded arrays may point straight into it.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(impl.buffer.data()),
                                                static_cast<int64_t>(impl.buffer.size()));

  auto opened = arrow::ipc::RecordBatchStreamReader::Open(
      std::make_shared<arrow::io::BufferReader>(buffer), read_options());
  if (!opened.ok()) return unexpected(arrow_error("property IPC reader", column, opened.status()));
  std::shared_ptr<arrow::ipc::RecordBatchReader> stream = *opened;

  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = stream->ReadNext(&batch);
    if (!st.ok()) return unexpected(arrow_error("property IPC batch", column, st));
    if (!batch) break;
    auto texts = KORVEL_TRY(batch_texts(*batch, column));
    // Empty batches are dropped, so every batch kept has at least one row.
    if (texts->length() > 0) impl.add(std::move(texts));
  }
  // Catches both missing and surplus rows. Without it, a lookup by edge row could return none for
  // an edge that should have a value.
  if (impl.starts.back() != reader.edge_count())
    return unexpected(corrupted("property stream " + column + " row count " +
                                std::to_string(impl.starts.back()) + " != edge_count " +
                                std::to_string(reader.edge_count())));
  return true;
}

}  // namespace

Result<std::optional<PropertyTexts>, StorageError> EdgePropertyStream::decode_texts(
    const EdgeSstReader& reader, std::string_view name) {
  // Allocated before decoding so that the buffer keeps its address when the Impl is handed to
  // PropertyTexts.
  auto impl = std::make_shared<PropertyTexts::Impl>();
  if (!KORVEL_TRY(decode_stream(reader, name, *impl))) return std::optional<PropertyTexts>();
  impl->try_to_code();
  return std::optional<PropertyTexts>(PropertyTexts(std::move(impl)));
}

Result<std::optional<PropertyValues>, StorageError> EdgePropertyStream::decode(
    const EdgeSstReader& reader, std::string_view name) {
  // This Impl dies on return, so each text is copied into a string of its own. try_to_code is not
  // called, as it would clear the batches the loop below walks.
  PropertyTexts::Impl impl;
  if (!KORVEL_TRY(decode_stream(reader, name, impl))) return std::optional<PropertyValues>();
  PropertyValues values;
  values.reserve(static_cast<size_t>(impl.starts.back()));
  for (const auto& texts : impl.batches) {
    for (int64_t i = 0; i < texts->length(); ++i) {
      if (texts->IsNull(i))
        values.emplace_back();
      else
        values.emplace_back(std::string(texts->GetView(i)));
    }
  }
  return std::optional<PropertyValues>(std::move(values));
}

// `row` is the next unread row of `batch`, and `rows_read` counts the rows taken from the whole
// stream, for the error text.
struct PropertyStreamReader::Impl {
  std::string name;
  // The stored bytes the stream is read from stay alive with the reader.
  Bytes stored;
  std::shared_ptr<arrow::ipc::RecordBatchReader> stream;
  std::shared_ptr<arrow::StringArray> batch;
  int64_t row = 0;
  uint64_t rows_read = 0;
  uint64_t edge_count = 0;

  // A current batch with a row left to read: the finished batch goes
  // before the next is read; a stream that ends first is short.
  Result<void, StorageError> batch_with_rows() {
    if (batch && row < batch->length()) return {};
    batch.reset();
    batch = KORVEL_TRY(next_batch());
    row = 0;
    // Reached when a row is wanted but the stream has ended. Callers must stop after edge_count
    // rows, since asking for one more from a complete stream ends here too.
    if (!batch)
      return unexpected(corrupted("property stream " + name + " row count " + std::to_string(rows_read) +
                                  " != edge_count " + std::to_string(edge_count)));
    return {};
  }

  // The next batch with rows, or null at the end of the stream.
  Result<std::shared_ptr<arrow::StringArray>, StorageError> next_batch() {
    // Batches without rows are passed over, so a null result can only mean the end of the stream.
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> next;
      arrow::Status st = stream->ReadNext(&next);
      if (!st.ok()) return unexpected(arrow_error("property IPC batch", name, st));
      if (!next) return std::shared_ptr<arrow::StringArray>();
      auto texts = KORVEL_TRY(batch_texts(*next, name));
      if (texts->length() > 0) return texts;
    }
  }
};

PropertyStreamReader::PropertyStreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PropertyStreamReader::PropertyStreamReader(PropertyStreamReader&&) noexcept = default;
PropertyStreamReader& PropertyStreamReader::operator=(PropertyStreamReader&&) noexcept = default;
PropertyStreamReader::~PropertyStreamReader() = default;

Result<PropertyStreamReader, StorageError> PropertyStreamReader::open(std::string name, Bytes section,
                                                                      uint8_t codec, uint64_t edge_count) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  // Moved into the Impl first, because the raw input below is a non-owning view of these bytes and
  // must not outlive them.
  impl->stored = std::move(section);
  impl->edge_count = edge_count;
  std::shared_ptr<arrow::io::InputStream> input;
  if (codec == kCodecRaw) {
    input = std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
        impl->stored.data(), static_cast<int64_t>(impl->stored.size())));
  } else if (codec == kCodecZstd) {
    input = std::make_shared<ZstdInput>(impl->stored);
  } else {
    return unexpected(corrupted("unknown codec " + std::to_string(codec) + " for property stream " + impl->name));
  }
  // Opening reads the schema, so a malformed start fails here. The batches are decoded later, as
  // rows are asked for, and their errors appear then.
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(std::move(input), read_options());
  if (!opened.ok()) return unexpected(arrow_error("property IPC reader", impl->name, opened.status()));
  impl->stream = *opened;
  return PropertyStreamReader(std::move(impl));
}

// The row is consumed whether or not it is copied. With `copy` false the result is none even for a
// present text, so it says nothing about the cell.
Result<std::optional<std::string>, StorageError> PropertyStreamReader::next_value(bool copy) {
  const std::optional<std::string_view> cell = KORVEL_TRY(next_view());
  if (!copy || !cell) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*cell));
}

// The view points into the current batch, which a later next_view, skip or finish may release, so
// use or copy the text before the next call.
Result<std::optional<std::string_view>, StorageError> PropertyStreamReader::next_view() {
  Impl& s = *impl_;
  KORVEL_TRY(s.batch_with_rows());
  // The position advances before the null test, because a null cell is a row too.
  const int64_t i = s.row++;
  ++s.rows_read;
  if (s.batch->IsNull(i)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s.batch->GetView(i));
}

// Moves by whole runs instead of single cells. At row 1000 of a 1024-row batch, skipping 100 takes
// 24 rows there and 76 from the next batch. Batches passed over are still decoded and validated.
Result<void, StorageError> PropertyStreamReader::skip(uint64_t rows) {
  Impl& s = *impl_;
  while (rows > 0) {
    KORVEL_TRY(s.batch_with_rows());
    const uint64_t step = std::min<uint64_t>(rows, static_cast<uint64_t>(s.batch->length() - s.row));
    s.row += static_cast<int64_t>(step);
    s.rows_read += step;
    rows -= step;
  }
  return {};
}

// Call it after the last expected row: it looks only for surplus rows. A stream that is too short
// shows up earlier, when the missing row is read or skipped.
Result<void, StorageError> PropertyStreamReader::finish() {
  Impl& s = *impl_;
  // The stream is read further only if the current batch is used up. next_batch ignores empty
  // batches, so trailing ones do not count as surplus.
  const bool more = (s.batch && s.row < s.batch->length()) || KORVEL_TRY(s.next_batch()) != nullptr;
  s.batch.reset();
  if (more)
    return unexpected(corrupted("property stream " + s.name + " carries more than edge_count " +
                                std::to_string(s.edge_count) + " rows"));
  return {};
}

namespace {

// The IPC writer's output, appended to a spill buffer.
class SpillOutput : public arrow::io::OutputStream {
 public:
  explicit SpillOutput(uint64_t spill_bytes) : bytes(spill_bytes) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(bytes.size()); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    // A spill failure has to pass through Arrow as a status. It comes back out of the IPC writer's
    // calls, where it is turned into a StorageError again.
    auto written = bytes.append({static_cast<const uint8_t*>(data), static_cast<size_t>(nbytes)});
    if (!written) return arrow::Status::IOError(written.error().to_string());
    return arrow::Status::OK();
  }

  // Public so that the builder's finish can move the written bytes out.
  SpillBuffer bytes;

 private:
  bool closed_ = false;
};

}  // namespace

struct EdgePropertyStreamBuilder::Impl {
  std::string column;
  uint64_t spill_bytes = SpillBuffer::kDefaultSpillBytes;
  bool has_values = false;
  // Rows appended to `texts` since the last batch was written.
  size_t pending = 0;
  arrow::StringBuilder texts;
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<SpillOutput> sink;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;

  // Finish hands the gathered rows over as an array and resets `texts` for the next batch. The
  // sink and the IPC writer are created with the first batch, so a builder that never fills or
  // flushes one creates neither.
  Result<void, StorageError> write_pending() {
    std::shared_ptr<arrow::Array> array;
    arrow::Status st = texts.Finish(&array);
    if (!st.ok()) return unexpected(arrow_error("property batch", column, st));
    const int64_t rows = static_cast<int64_t>(pending);
    pending = 0;
    if (!writer) {
      sink = std::make_shared<SpillOutput>(spill_bytes);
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

EdgePropertyStreamBuilder::EdgePropertyStreamBuilder(std::string column, uint64_t spill_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->spill_bytes = spill_bytes;
  // The schema must be built before the next line moves `column` away.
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

// Call once per edge, in edge order, passing none where the edge lacks the property; a skipped
// call would shift every later value to the wrong edge.
Result<void, StorageError> EdgePropertyStreamBuilder::push(std::optional<std::string_view> value) {
  Impl& s = *impl_;
  // A batch past 2^31 - 1 bytes of text cannot be held by 32-bit offsets;
  // the builder refuses the append and the build fails here.
  arrow::Status st = value ? s.texts.Append(*value) : s.texts.AppendNull();
  if (!st.ok()) return unexpected(arrow_error("property batch", s.column, st));
  if (value) s.has_values = true;
  // 2500 pushes write two batches of 1024 rows here and leave 452 for finish.
  if (++s.pending == kPropertyBatchRows) KORVEL_TRY(s.write_pending());
  return {};
}

Result<std::optional<EdgePropertyStreamBuilder::Finished>, StorageError>
EdgePropertyStreamBuilder::finish(bool compress) {
  Impl& s = *impl_;
  // A column of nothing but nulls gives no stream, even if full batches of nulls were already
  // written.
  if (!s.has_values) return std::optional<Finished>();
  if (s.pending > 0) KORVEL_TRY(s.write_pending());
  if (!s.writer)
    return unexpected(
        StorageError::invariant("property stream " + s.column + " had records but no writer"));
  // Close writes the end-of-stream marker, so it must come before the bytes are taken from the
  // sink. The writer is then released before the sink it writes to.
  arrow::Status st = s.writer->Close();
  if (!st.ok()) return unexpected(arrow_error("ipc finish", s.column, st));
  s.writer.reset();
  SpillBuffer stream = std::move(s.sink->bytes);
  s.sink.reset();
  if (!compress) return std::optional<Finished>(Finished{std::move(stream), kCodecRaw});
  // Compression needs the raw stream as one contiguous span, while its output goes piece by piece
  // into a second spill buffer with the same threshold.
  const Bytes raw = KORVEL_TRY(std::move(stream).finish());
  SpillBuffer packed(s.spill_bytes);
  // Carries a spill error out of the callback, which can only answer false to stop. It is tested
  // before `done`, so the caller sees the storage error itself and not the compressor's report of
  // having been stopped.
  std::optional<StorageError> refused;
  auto done = zstd::compress_to(raw.span(), kStreamZstdLevel, [&](std::span<const uint8_t> piece) {
    auto appended = packed.append(piece);
    if (!appended) refused = std::move(appended).error();
    return !refused;
  });
  if (refused) return unexpected(std::move(*refused));
  if (!done)
    return unexpected(StorageError::invariant("zstd encode (" + s.column + "): " + done.error().to_string()));
  return std::optional<Finished>(Finished{std::move(packed), kCodecZstd});
}

}  // namespace korvel::edges
