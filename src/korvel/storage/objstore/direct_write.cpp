#include "korvel/storage/objstore/direct_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvel::posix_fs {

namespace {

// Large enough that each write keeps the device busy, small enough to stay
// out of the way of the caller's own memory.
constexpr size_t kBufferBytes = size_t{4} << 20;

Result<void, int> pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

void DirectWriter::Free::operator()(uint8_t* p) const { std::free(p); }

DirectWriter::DirectWriter(int fd, size_t align) : fd_(fd), align_(align) {
  void* p = nullptr;
  if (::posix_memalign(&p, std::max<size_t>(align_, alignof(std::max_align_t)), kBufferBytes) != 0) return;
  buffer_.reset(static_cast<uint8_t*>(p));
  const int flags = ::fcntl(fd_, F_GETFL);
  direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

DirectWriter::~DirectWriter() {
  if (direct_) fall_back();
}

void DirectWriter::fall_back() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
  direct_ = false;
}

Result<void, int> DirectWriter::drain(size_t n) {
  if (n == 0) return {};
  size_t done = 0;
  while (direct_ && done < n) {
    ssize_t w = ::pwrite(fd_, buffer_.get() + done, n - done, static_cast<off_t>(offset_ + done));
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // Refused (EINVAL: alignment or no direct I/O here) or cut short: what
    // is left goes through the cache, where the error, if any, is real.
    fall_back();
  }
  auto rest = pwrite_all(fd_, buffer_.get() + done, n - done, offset_ + done);
  if (!rest) return rest;
  offset_ += n;
  std::memmove(buffer_.get(), buffer_.get() + n, used_ - n);
  used_ -= n;
  return {};
}

Result<void, int> DirectWriter::write(const uint8_t* data, size_t size) {
  if (!direct_) {
    KORVEL_TRY(drain(used_));
    auto r = pwrite_all(fd_, data, size, offset_);
    if (r) offset_ += size;
    return r;
  }
  while (size > 0) {
    const size_t n = std::min(size, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    if (used_ == kBufferBytes) KORVEL_TRY(drain(used_));
  }
  return {};
}

Result<void, int> DirectWriter::finish() {
  KORVEL_TRY(drain(used_ - used_ % align_));
  if (direct_) fall_back();
  return drain(used_);
}

}  // namespace korvel::posix_fs
