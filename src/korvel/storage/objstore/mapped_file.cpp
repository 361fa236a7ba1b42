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
  std::map<uintptr_t, size_t> ends;  // start -> end
};

LiveMaps& live_maps() {
  static LiveMaps* maps = new LiveMaps();  // outlives every map, even at exit
  return *maps;
}

struct Mapping {
  void* data;
  size_t size;
  Mapping(void* d, size_t n) : data(d), size(n) {
    LiveMaps& m = live_maps();
    std::lock_guard lk(m.mu);
    m.ends[reinterpret_cast<uintptr_t>(d)] = reinterpret_cast<uintptr_t>(d) + n;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    {
      LiveMaps& m = live_maps();
      std::lock_guard lk(m.mu);
      m.ends.erase(reinterpret_cast<uintptr_t>(data));
    }
    ::munmap(data, size);
  }
};

}  // namespace

Result<Bytes, IoError> map_read_only(int fd, uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()))
    return unexpected(IoError{"memory map length overflows isize", EOVERFLOW});
  void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    return unexpected(IoError{std::generic_category().message(err), err});
  }
  auto mapping = std::make_shared<const Mapping>(p, static_cast<size_t>(length));
  const auto* data = static_cast<const uint8_t*>(mapping->data);
  return Bytes(std::shared_ptr<const void>(std::move(mapping)), data, static_cast<size_t>(length));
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
  if (end > it->second) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace korvel
