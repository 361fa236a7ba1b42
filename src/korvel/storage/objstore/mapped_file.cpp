#include "korvel/storage/objstore/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

namespace korvel {

namespace {

struct Mapping {
  void* data;
  size_t size;
  Mapping(void* d, size_t n) : data(d), size(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(data, size); }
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

}  // namespace korvel
