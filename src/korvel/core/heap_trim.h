// Giving the allocator's freed memory back at the end of a large build.
#pragma once

namespace korvel {

// Merges the free chunks of every allocator arena and returns what it can to
// the system. A build whose threads freed millions of small blocks would
// otherwise leave that merge to the next large allocation in those arenas,
// typically the first query after the build.
void trim_freed_heap();

}  // namespace korvel
