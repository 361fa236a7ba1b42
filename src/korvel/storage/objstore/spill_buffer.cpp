/*
 * Collects appended bytes in a string until an append would pass the spill bound, then moves them
 * to a spool file and keeps the string as a write buffer in front of it. From then on the content
 * is the file followed by buffer_, so overwrite, for_each_piece and finish flush before they touch
 * the file. The write-behind flag is read at the moment of spilling, so it has to be set before
 * that.
 */
#include "korvel/storage/objstore/spill_buffer.h"

#include <algorithm>

#include "korvel/storage/objstore/mapped_file.h"

namespace korvel {

namespace {

constexpr size_t kWriteBuffer = size_t{256} << 10;
constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

Result<void, StorageError> SpillBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  size_ += bytes.size();
  if (!spool_) {
    if (buffer_.size() + bytes.size() <= spill_at_) {
      buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    spool_.emplace(KORVEL_TRY(SpoolFile::create()));
    if (write_behind_) spool_->write_behind();
    // What memory held must reach the file before the new bytes, which then go on below like those
    // of a later append.
    KORVEL_TRY(flush());
    // The memory phase's buffer goes; only the write buffer stays.
    std::string().swap(buffer_);
  }
  if (buffer_.size() + bytes.size() > kWriteBuffer) KORVEL_TRY(flush());
  // For a piece this large the check above has already emptied buffer_, so writing past it keeps
  // the order.
  if (bytes.size() >= kWriteBuffer) return spool_->write_all(bytes);
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

Result<void, StorageError> SpillBuffer::overwrite(uint64_t offset, std::span<const uint8_t> bytes) {
  // Compared by subtraction, because offset plus length could wrap around.
  if (offset > size_ || bytes.size() > size_ - offset)
    return unexpected(StorageError::invariant("spill buffer overwrite past its end"));
  if (!spool_) {
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<ptrdiff_t>(offset));
    return {};
  }
  // The range may still lie in buffer_, and a later flush would put the old bytes over the new
  // ones.
  KORVEL_TRY(flush());
  return spool_->write_at(offset, bytes);
}

Result<void, StorageError> SpillBuffer::flush() {
  if (buffer_.empty()) return {};
  KORVEL_TRY(spool_->write_all({reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()}));
  buffer_.clear();
  return {};
}

Result<void, StorageError> SpillBuffer::for_each_piece(
    const std::function<Result<void, StorageError>(std::span<const uint8_t>)>& visit) {
  if (!spool_) {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer_.data());
    for (size_t at = 0; at < buffer_.size(); at += kPiece) {
      KORVEL_TRY(visit({data + at, std::min(kPiece, buffer_.size() - at)}));
    }
    return {};
  }
  KORVEL_TRY(flush());
  std::string piece(static_cast<size_t>(std::min<uint64_t>(kPiece, size_)), '\0');
  auto* out = reinterpret_cast<uint8_t*>(piece.data());
  for (uint64_t at = 0; at < size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - at));
    const size_t n = KORVEL_TRY(spool_->read_at(at, {out, want}));
    // Without this check a file shorter than size_ would keep the loop running forever.
    if (n == 0) return unexpected(StorageError::invariant("spill file ended before its length"));
    KORVEL_TRY(visit({out, n}));
    at += n;
  }
  return {};
}

Result<Bytes, StorageError> SpillBuffer::finish() && {
  if (!spool_) return Bytes(std::move(buffer_));
  KORVEL_TRY(flush());
  // The map keeps the file, so a local store can name it instead of copying.
  auto mapped = map_file_read_only(std::move(*spool_).release(), size_);
  spool_.reset();
  if (!mapped) return unexpected(StorageError(IoError{"map spill file: " + mapped.error().message, mapped.error().errno_value}));
  return std::move(*mapped);
}

}  // namespace korvel
