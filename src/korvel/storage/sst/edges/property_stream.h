// Edge property streams: one Arrow IPC stream per property column (one
// nullable Utf8 column, one row per edge row), optionally one zstd frame.
// The builder writes them 1024 rows per record batch; the decoder reads a
// named stream back into per-row texts. Arrow stays inside the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/spill_buffer.h"

namespace korvel::edges {

class EdgeSstReader;

// One value per edge row: absent for a null.
using PropertyValues = std::vector<std::optional<std::string>>;

// One decoded stream held compactly: as Arrow read it (record batches that
// view one decompressed buffer, so a row costs its text and a 4-byte offset
// rather than a string object), or, for few distinct texts, one 2-byte code
// per row. Copies share the cells.
class PropertyTexts {
 public:
  PropertyTexts();
  ~PropertyTexts();
  PropertyTexts(const PropertyTexts&);
  PropertyTexts& operator=(const PropertyTexts&);
  PropertyTexts(PropertyTexts&&) noexcept;
  PropertyTexts& operator=(PropertyTexts&&) noexcept;

  uint64_t size() const;
  // Row `row`'s text; absent for a null or a row past the end.
  std::optional<std::string_view> operator[](uint64_t row) const;
  // Bytes held: the decoded buffer, copies Arrow made and per-batch overhead.
  uint64_t memory_bytes() const;

  struct Impl;

 private:
  explicit PropertyTexts(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  friend struct EdgePropertyStream;
};

struct EdgePropertyStream {
  // The stream named `name`, checksummed and decoded; none when the SST has
  // no such stream (a missing column is all null).
  static Result<std::optional<PropertyValues>, StorageError> decode(const EdgeSstReader& reader,
                                                                    std::string_view name);
  // The same stream, checked the same way, kept as Arrow decoded it.
  static Result<std::optional<PropertyTexts>, StorageError> decode_texts(
      const EdgeSstReader& reader, std::string_view name);
};

// One stored stream read front to back a record batch at a time, so a pass
// over an SST's edges in order holds one decoded batch per stream rather
// than the stream. Errors are those of EdgePropertyStream::decode.
class PropertyStreamReader {
 public:
  // `section` is the stream's stored (checksummed) body with its codec;
  // the stream must hold exactly `edge_count` rows. Reads the schema.
  static Result<PropertyStreamReader, StorageError> open(std::string name, Bytes section,
                                                         uint8_t codec, uint64_t edge_count);
  PropertyStreamReader(PropertyStreamReader&&) noexcept;
  PropertyStreamReader& operator=(PropertyStreamReader&&) noexcept;
  ~PropertyStreamReader();

  // The next row's cell: its text when `copy` is set (none for a null),
  // none without copying otherwise. Every call consumes one row.
  Result<std::optional<std::string>, StorageError> next_value(bool copy);
  // The next row's cell as a view, valid until the next call; none for a null.
  Result<std::optional<std::string_view>, StorageError> next_view();
  // Passes over the next `rows` rows, a batch at a time.
  Result<void, StorageError> skip(uint64_t rows);
  // After the last edge: fails when the stream still has rows.
  Result<void, StorageError> finish();

 private:
  struct Impl;
  explicit PropertyStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class EdgePropertyStreamBuilder {
 public:
  // The stream stays in memory up to `spill_bytes` (SpillBuffer).
  explicit EdgePropertyStreamBuilder(std::string column,
                                     uint64_t spill_bytes = SpillBuffer::kDefaultSpillBytes);
  ~EdgePropertyStreamBuilder();
  EdgePropertyStreamBuilder(EdgePropertyStreamBuilder&&) noexcept;
  EdgePropertyStreamBuilder& operator=(EdgePropertyStreamBuilder&&) noexcept;

  const std::string& column() const;
  // Set once the column has received a non-null value.
  bool has_values() const;

  // Queues one row; a full batch of 1024 rows is written to the stream.
  Result<void, StorageError> push(std::optional<std::string_view> value);

  struct Finished {
    SpillBuffer bytes;
    uint8_t codec;
  };
  // The finished stream (one zstd frame at level 3 when `compress`), or none
  // when no row held a value. The stream is spilled to a file as it grows,
  // and compressed from there.
  Result<std::optional<Finished>, StorageError> finish(bool compress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::edges
