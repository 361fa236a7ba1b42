// Running a call on a thread whose stack is sized for deep recursion. The
// Cypher front end, lowering, the optimiser passes and expression
// evaluation recurse over expression trees; a generated query may nest many
// thousands of operators, far more than a default thread stack holds.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel {

class ReadContext;

// Stack of the threads that run deep work: address space only, the pages
// are committed as the recursion touches them.
inline constexpr size_t kLargeStackBytes = size_t{1} << 30;

// Runs `fn` to completion on a new thread with a stack of `stack_bytes` and
// waits for it. An exception thrown by `fn` is rethrown here. If the thread
// cannot be started even with a quarter of that stack, `fn` runs on the
// calling thread. While it waits, the calling thread tests `ctx` every
// ReadContext::kPollSlice, so that a probe only that thread can answer is
// still asked; `fn` is expected to test the same context.
void run_on_large_stack(const std::function<void()>& fn, const ReadContext* ctx = nullptr,
                        size_t stack_bytes = kLargeStackBytes);

}  // namespace korvel
