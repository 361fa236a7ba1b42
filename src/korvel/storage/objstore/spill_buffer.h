// SpillBuffer: output that grows in memory up to a bound and past it in an
// unnamed spool file behind a small write buffer, so a builder of an object
// of any size holds about a megabyte per buffer while small objects never
// touch the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/spool_file.h"

namespace korvel {

class SpillBuffer {
 public:
  static constexpr uint64_t kDefaultSpillBytes = uint64_t{1} << 20;

  explicit SpillBuffer(uint64_t spill_at = kDefaultSpillBytes) : spill_at_(spill_at) {}
  SpillBuffer(SpillBuffer&&) noexcept = default;
  SpillBuffer& operator=(SpillBuffer&&) noexcept = default;

  Result<void, StorageError> append(std::span<const uint8_t> bytes);
  Result<void, StorageError> append(std::string_view bytes) {
    return append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  // Replaces bytes already appended, from `offset` (a header written last).
  Result<void, StorageError> overwrite(uint64_t offset, std::span<const uint8_t> bytes);
  // The content becomes an object's body: once spilled, its file hands
  // its bytes to the device as they come (SpoolFile::write_behind).
  void write_behind() { write_behind_ = true; }
  uint64_t size() const { return size_; }
  bool spilled() const { return spool_.has_value(); }

  // The content in order, in pieces of at most 1 MiB (a spilled buffer is
  // read back from its file); stops at the first error `visit` returns.
  Result<void, StorageError> for_each_piece(
      const std::function<Result<void, StorageError>(std::span<const uint8_t>)>& visit);
  // The whole content as one Bytes: the memory as it is, or the file mapped
  // read-only (the map keeps the unnamed file alive).
  Result<Bytes, StorageError> finish() &&;

 private:
  Result<void, StorageError> flush();

  uint64_t spill_at_;
  std::string buffer_;
  std::optional<SpoolFile> spool_;
  uint64_t size_ = 0;
  bool write_behind_ = false;
};

}  // namespace korvel
