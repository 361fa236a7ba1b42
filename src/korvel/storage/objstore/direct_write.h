// Writes a new file around the page cache. Bytes that nothing reads back
// soon (WAL segments) cost several times more CPU copied into the cache and
// written back later than sent to the device at once; the file's bytes and
// the flushes that make them durable are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "korvel/core/result.h"

namespace korvel::posix_fs {

// Gathers the bytes written to an empty file in an aligned buffer and writes
// whole blocks with O_DIRECT; the last partial block goes through the cache.
// Where the file system or the device refuses direct I/O, the rest of the
// file is written as plain writes. Failures come back as errno values.
class DirectWriter {
 public:
  // Blocks of `align` bytes (a power of two; what the device's logical block
  // size divides) at offsets that are multiples of it.
  explicit DirectWriter(int fd, size_t align = 4096);
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  ~DirectWriter();

  Result<void, int> write(const uint8_t* data, size_t size);
  // Writes what is gathered; the file then holds every byte written.
  Result<void, int> finish();
  // Whether the bytes still go around the cache.
  bool direct() const { return direct_; }

 private:
  Result<void, int> drain(size_t n);
  void fall_back();

  struct Free {
    void operator()(uint8_t* p) const;
  };

  int fd_;
  size_t align_;
  bool direct_ = false;
  uint64_t offset_ = 0;
  std::unique_ptr<uint8_t, Free> buffer_;
  size_t used_ = 0;
};

}  // namespace korvel::posix_fs
