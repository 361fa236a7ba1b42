// Handing the allocator's free pages back to the system after a bulk step.
#pragma once

namespace korvel {

// glibc keeps what is freed inside a thread's arena resident until that
// arena's top is free; after a bulk commit or flush frees gigabytes from the
// middle of several arenas, they would stay resident and add to the peak of
// whatever comes next. Costs a walk of the free lists: call it off the
// writer's path and only after large frees. It also merges the free chunks a
// build's threads left behind, which the next large allocation in those arenas
// (typically the first query after the build) would otherwise pay for. Does
// nothing on other C libraries.
void release_free_memory() noexcept;

}  // namespace korvel
