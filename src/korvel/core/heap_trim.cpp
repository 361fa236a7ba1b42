/*
 * Asks glibc to release freed heap memory; elsewhere does nothing.
 */
#include "korvel/core/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel {

void trim_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace korvel
