// Large tables read at random (vector rows and neighbour rows of graph
// builds and searches, hash indexes of a million node ids) on 2 MiB pages
// where the system grants them: fewer TLB misses per random probe. A hint
// only; contents and results never change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace korvel {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes)
// (before those pages are first touched, so that they are faulted in huge).
void advise_huge_pages(void* data, size_t bytes);

// Room for n elements in v, the part past its elements advised before its
// first touch.
template <class T>
void reserve_huge_pages(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// A vector of n copies of value whose storage was advised before its first
// touch.
template <class T>
std::vector<T> huge_page_vector(size_t n, const T& value) {
  std::vector<T> out;
  reserve_huge_pages(out, n);
  out.assign(n, value);
  return out;
}

// Moves v's contents into storage advised before its first touch.
template <class T>
void move_to_huge_pages(std::vector<T>& v) {
  std::vector<T> fresh;
  reserve_huge_pages(fresh, v.size());
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

// n zeroed values of T (trivial) on storage that starts on a 2 MiB boundary
// (64 bytes for tables under 4 MiB), advised before its first touch, so
// that rows of whole cache lines load as exactly those lines. Throws
// std::bad_alloc when the storage is refused.
template <class T>
std::unique_ptr<T, void (*)(void*)> aligned_zeroed(size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = std::max<size_t>(1, n * sizeof(T));
  const size_t align = bytes >= 2 * kHuge ? kHuge : 64;
  const size_t size = (bytes + align - 1) / align * align;
  std::unique_ptr<T, void (*)(void*)> out(static_cast<T*>(std::aligned_alloc(align, size)), std::free);
  if (out == nullptr) throw std::bad_alloc();
  advise_huge_pages(out.get(), size);
  std::memset(static_cast<void*>(out.get()), 0, size);
  return out;
}

// An allocator whose large blocks start on a 2 MiB boundary and are advised
// before their first touch; small ones come from the default allocator.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kMinBytes = size_t{8} << 20;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kMinBytes) return std::allocator<T>{}.allocate(n);
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t size = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, size);
    if (p == nullptr) throw std::bad_alloc();
    advise_huge_pages(p, size);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kMinBytes) return std::allocator<T>{}.deallocate(p, n);
    std::free(p);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace korvel
