#include "korvel/core/huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace korvel {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void* allocate_huge(size_t bytes) {
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // A hint: where the kernel declines, the pages are ordinary ones.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void free_huge(void* p) { std::free(p); }

}  // namespace korvel
