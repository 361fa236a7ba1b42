// Thin wrappers over the POSIX file calls that the local-directory store
// needs: retried reads and writes, durable directory creation and flushing.
// Failures come back as errno values; callers attach their own store name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel::posix_fs {

// "No such file or directory (os error 2)": the operating-system error text.
std::string os_error_text(int err);

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR; errno on failure.
Result<Fd, int> open_file(const std::string& path, int flags, mode_t mode = 0644);

// Writes every byte (retrying short writes and EINTR).
Result<void, int> write_all(int fd, const uint8_t* data, size_t size);
// Reads up to `size` bytes at `offset`; stops early only at end of file.
Result<size_t, int> read_at(int fd, uint8_t* out, size_t size, uint64_t offset);
// Reads what of [offset, offset + size) the page cache already holds, from
// the start, without waiting for the device; a miss starts its read ahead.
// Returns the bytes read (0 where the system cannot read without waiting);
// faults are left for read_at to report.
size_t read_cached_at(int fd, uint8_t* out, size_t size, uint64_t offset);
// Asks the system to start reading [offset, offset + size) now; only a hint.
void will_need(int fd, uint64_t offset, uint64_t size);

// fsync(2) retried on EINTR.
Result<void, int> sync_fd(int fd);
// fdatasync(2) retried on EINTR: the data and the size, not the timestamps.
Result<void, int> sync_data(int fd);
// Flushes the directory so that entries created or replaced in it survive a
// crash.
Result<void, int> sync_directory(const std::string& path);

// One thing to flush: the data of an open file, the data of the file at a
// path, or the entries of the directory at a path. A path that no longer
// exists is skipped: what it named is gone, so there is nothing to keep.
struct SyncTarget {
  enum class Kind { Data, Directory };
  Kind kind = Kind::Data;
  std::string path;
  int fd = -1;  // used instead of `path` when set (Data only)
};
// Flushes every target and waits for all; returns the first failure. The
// calling thread flushes too, with up to four long-lived helper threads
// that sleep between calls: the flushes of different files overlap on the
// device, so the caller waits about as long as for one, without starting a
// thread per call (on a busy machine a new thread first waits for a core,
// for longer than the flush itself).
Result<void, int> sync_all(std::span<const SyncTarget> targets);

// How many fsync(2) and fdatasync(2) calls the wrappers above made in this
// process (directory flushes count as fsync), and how many times a caller
// waited for flushes (sync_all waits once for all its targets): tests pin
// what a write costs.
struct SyncCalls {
  uint64_t fsync = 0;
  uint64_t fdatasync = 0;
  uint64_t waits = 0;
};
SyncCalls sync_calls();

// Test hook: called with the descriptor after every successful fsync(2) or
// fdatasync(2), on the thread that made it, before the wrapper returns.
// Null (the default) turns it off.
using SyncObserver = void (*)(int fd);
void set_sync_observer(SyncObserver observer);

// Creates `path` and every missing parent. When `durable`, each directory it
// creates is flushed into its parent before the call returns.
Result<void, int> create_dir_all(const std::string& path, bool durable);

// The directory part of a "/"-separated path ("" when there is none).
std::string_view parent_of(std::string_view path);

}  // namespace korvel::posix_fs
