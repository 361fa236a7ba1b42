/*
 * Asks glibc to return free heap memory, with no padding kept.
 */
#include "korvel/core/release_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace korvel
