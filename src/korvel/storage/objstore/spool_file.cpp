/*
 * Wraps the descriptor of a temporary file without a name and closes it on destruction unless it
 * was moved away or released. write_all, read_some and seek share the descriptor's position, while
 * write_at and read_at take an offset and leave the position alone. With write-behind on,
 * write_all counts its bytes and, once 8 MiB have gathered, passes the position through
 * write_behind_written to hand_on, which asks the kernel to start writing the range since the last
 * hint.
 */
#include "korvel/storage/objstore/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace korvel {

namespace {

// Large enough that the hints cost nothing beside the writes, small enough
// that the device starts early.
constexpr uint64_t kWriteBehindBytes = uint64_t{8} << 20;

StorageError io_error(const std::string& context, int err) {
  return IoError::from_errno(context, err);
}

std::string spool_dir() {
  if (const char* dir = std::getenv("KORVEL_SPOOL_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  // The error_code overload does not throw when no temporary directory is found; /tmp is used
  // then.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

}  // namespace

Result<SpoolFile, StorageError> SpoolFile::create() { return create_in(spool_dir()); }

Result<SpoolFile, StorageError> SpoolFile::create_in(const std::string& dir) {
#ifdef O_TMPFILE
  // With O_TMPFILE the path names the directory and no entry appears in it, so there is nothing to
  // unlink afterwards.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpoolFile(fd);
  // File systems without unnamed temporary files answer EOPNOTSUPP (or
  // EISDIR on old kernels); fall back to a named file removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return unexpected(io_error("create spool file in " + dir, errno));
#endif
  // mkostemp writes the name it chose over the X's, so the unlink below finds the file through the
  // same string.
  std::string templ = dir + "/korvel-spool-XXXXXX";
  int named = ::mkostemp(templ.data(), O_CLOEXEC);
  if (named < 0) return unexpected(io_error("create spool file in " + dir, errno));
  // The object owns the descriptor before the unlink, so the error return closes it too.
  SpoolFile file(named);
  if (::unlink(templ.c_str()) != 0)
    return unexpected(io_error("unlink spool file " + templ, errno));
  return file;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    // The file held so far has to be closed first, or its descriptor and disk space would stay
    // taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    write_behind_ = other.write_behind_;
    behind_ = other.behind_;
    unhinted_ = other.unhinted_;
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, StorageError> SpoolFile::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error("write spool file", errno));
    }
    // write may accept fewer bytes than asked, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(n));
    unhinted_ += static_cast<uint64_t>(n);
  }
  // Checked once per call, after the whole span: a single write of 20 MiB leads to one hint, not
  // two.
  if (write_behind_ && unhinted_ >= kWriteBehindBytes) write_behind_written();
  return {};
}

void SpoolFile::write_behind_written() {
  unhinted_ = 0;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at >= 0) hand_on(static_cast<uint64_t>(at));
}

void SpoolFile::hand_on(uint64_t end) {
  // After a seek back the next range starts there.
  if (end < behind_) behind_ = end;
  // A short range waits for a later call: with behind_ at 8 MiB and end at 12 MiB nothing is sent,
  // and at 16 MiB the hint covers all 8 MiB since behind_.
  if (end - behind_ < kWriteBehindBytes) return;
  // Only a hint: where it fails, the final sync writes the bytes itself.
  (void)::sync_file_range(fd_, static_cast<off_t>(behind_), static_cast<off_t>(end - behind_),
                          SYNC_FILE_RANGE_WRITE);
  behind_ = end;
}

Result<uint64_t, StorageError> SpoolFile::file_size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return unexpected(io_error("stat spool file", errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void, StorageError> SpoolFile::sync() {
  if (::fdatasync(fd_) != 0) return unexpected(io_error("sync spool file", errno));
  return {};
}

Result<void, StorageError> SpoolFile::rewind() { return seek(0); }

Result<void, StorageError> SpoolFile::seek(uint64_t offset) {
  // A larger value would turn negative in the cast to off_t.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return unexpected(io_error("seek spool file", EOVERFLOW));
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return unexpected(io_error("seek spool file", errno));
  return {};
}

Result<size_t, StorageError> SpoolFile::read_some(std::span<uint8_t> out) {
  for (;;) {
    // A short read is returned as it is, so a caller that needs more has to call again until it
    // gets 0.
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(io_error("read spool file", errno));
  }
}

Result<void, StorageError> SpoolFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error("write spool file", errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    // After a partial pwrite the offset must move along with the span, as the descriptor's
    // position plays no part here.
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t, StorageError> SpoolFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(io_error("read spool file", errno));
  }
}

}  // namespace korvel
