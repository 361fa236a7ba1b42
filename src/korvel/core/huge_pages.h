// Room for large tables probed at random (hash indexes of a million ids and
// more): on 2 MiB pages where the kernel allows it, so that a probe misses
// the TLB far less often than on 4 KiB pages.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace korvel {

// Below this, the default allocator: small tables stay in the caches anyway.
inline constexpr size_t kHugePageMinBytes = size_t{8} << 20;

void* allocate_huge(size_t bytes);
void free_huge(void* p);

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kHugePageMinBytes) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(allocate_huge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePageMinBytes) return std::allocator<T>{}.deallocate(p, n);
    free_huge(p);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace korvel
