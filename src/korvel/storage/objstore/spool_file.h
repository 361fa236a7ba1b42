// SpoolFile: an anonymous temporary file that builders stream large output
// into instead of holding it in memory. It has no name on disk (O_TMPFILE,
// or mkstemp followed by unlink), is readable only by its owner (0600) and
// disappears when the object is destroyed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

class SpoolFile {
 public:
  // A new file in KORVEL_SPOOL_DIR (read on every call; empty counts as
  // unset) or else in the system's temporary directory.
  static Result<SpoolFile, StorageError> create();
  static Result<SpoolFile, StorageError> create_in(const std::string& dir);

  SpoolFile(SpoolFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        write_behind_(other.write_behind_),
        behind_(other.behind_),
        unhinted_(other.unhinted_) {}
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  Result<void, StorageError> write_all(std::span<const uint8_t> bytes);
  // The length the file system reports.
  Result<uint64_t, StorageError> file_size() const;
  // Flushes the data to stable storage.
  Result<void, StorageError> sync();
  Result<void, StorageError> rewind();
  // Moves the position to `offset` (past the end leaves a hole).
  Result<void, StorageError> seek(uint64_t offset);
  // Up to out.size() bytes from the current position; 0 at the end.
  Result<size_t, StorageError> read_some(std::span<uint8_t> out);
  // Writes `bytes` at `offset`, leaving the position alone.
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Up to out.size() bytes from `offset`, leaving the position alone.
  Result<size_t, StorageError> read_at(uint64_t offset, std::span<uint8_t> out) const;

  // Marks the file as the body of an object to be, which the store syncs
  // whole when it publishes it: from now on the bytes written are handed
  // to the device a few megabytes at a time, without waiting, so that sync
  // finds little left to write. Not for scratch files: their bytes would
  // go to the disk only to be thrown away.
  void write_behind() { write_behind_ = true; }
  // The same for bytes written through another descriptor of the file (a
  // duplicate shares its position): hands on what lies before the position.
  void write_behind_written();

  int fd() const { return fd_; }
  // Hands the descriptor over to the caller; the object is left empty.
  int release() && { return std::exchange(fd_, -1); }

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  void hand_on(uint64_t end);

  int fd_ = -1;
  bool write_behind_ = false;
  uint64_t behind_ = 0;    // where the bytes not yet handed to the device start
  uint64_t unhinted_ = 0;  // bytes written by write_all since then
};

}  // namespace korvel
