#include "korvel/storage/objstore/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace korvel {

namespace {

// The live maps by start address: only their pages may be released, since
// dropping pages of private or anonymous memory would lose its contents.
struct LiveMaps {
  std::mutex mu;
  struct Entry {
    uintptr_t end;
    int fd;  // the mapped file's descriptor when the map keeps one, else -1
  };
  std::map<uintptr_t, Entry> ends;  // by start
};

LiveMaps& live_maps() {
  static LiveMaps* maps = new LiveMaps();  // outlives every map, even at exit
  return *maps;
}

struct Mapping {
  void* data;
  size_t size;
  // The kept descriptor, if any, lives in the registry: it may be closed
  // before the map goes.
  Mapping(void* d, size_t n, int kept_fd) : data(d), size(n) {
    LiveMaps& m = live_maps();
    std::lock_guard lk(m.mu);
    m.ends[reinterpret_cast<uintptr_t>(d)] = {reinterpret_cast<uintptr_t>(d) + n, kept_fd};
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    int kept = -1;
    {
      LiveMaps& m = live_maps();
      std::lock_guard lk(m.mu);
      auto it = m.ends.find(reinterpret_cast<uintptr_t>(data));
      if (it != m.ends.end()) {
        kept = it->second.fd;
        m.ends.erase(it);
      }
    }
    ::munmap(data, size);
    if (kept >= 0) ::close(kept);
  }
};

Result<Bytes, IoError> map_with(int fd, uint64_t length, bool keep_fd) {
  if (length > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()))
    return unexpected(IoError{"memory map length overflows isize", EOVERFLOW});
  void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    return unexpected(IoError{std::generic_category().message(err), err});
  }
  auto mapping = std::make_shared<const Mapping>(p, static_cast<size_t>(length), keep_fd ? fd : -1);
  const auto* data = static_cast<const uint8_t*>(mapping->data);
  return Bytes(std::shared_ptr<const void>(std::move(mapping)), data, static_cast<size_t>(length));
}

}  // namespace

Result<Bytes, IoError> map_read_only(int fd, uint64_t length) { return map_with(fd, length, false); }

Result<Bytes, IoError> map_file_read_only(int fd, uint64_t length) {
  auto mapped = map_with(fd, length, true);
  if (!mapped) ::close(fd);
  return mapped;
}

int mapped_file_of(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return -1;
  LiveMaps& m = live_maps();
  std::lock_guard lk(m.mu);
  auto it = m.ends.find(reinterpret_cast<uintptr_t>(bytes.data()));
  if (it == m.ends.end() || it->second.end - it->first != bytes.size()) return -1;
  return it->second.fd;
}

void forget_mapped_file(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  LiveMaps& m = live_maps();
  std::lock_guard lk(m.mu);
  auto it = m.ends.find(reinterpret_cast<uintptr_t>(bytes.data()));
  if (it == m.ends.end() || it->second.end - it->first != bytes.size() || it->second.fd < 0) return;
  ::close(it->second.fd);
  it->second.fd = -1;
}

void release_mapped_pages(std::span<const uint8_t> bytes) noexcept {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (bytes.empty() || end <= begin) return;
  LiveMaps& m = live_maps();
  // Held across the call so that the map cannot go, and its addresses be
  // reused by other memory, in between.
  std::lock_guard lk(m.mu);
  auto it = m.ends.upper_bound(begin);
  if (it == m.ends.begin()) return;
  --it;
  if (end > it->second.end) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace korvel
