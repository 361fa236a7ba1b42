// run_on_large_stack: deep recursion that would overflow an ordinary thread
// stack completes, and an exception thrown inside reaches the caller.
#include <gtest/gtest.h>

#include <stdexcept>

#include "korvel/core/large_stack.h"

namespace korvel {
namespace {

// About 4 KiB of stack per level, kept from being optimised away.
[[gnu::noinline]] uint64_t descend(uint64_t n) {
  volatile char frame[4096];
  frame[n % sizeof frame] = static_cast<char>(n);
  if (n == 0) return frame[0];
  return descend(n - 1) + static_cast<unsigned char>(frame[n % sizeof frame]) % 2;
}

TEST(LargeStack, DeepRecursionCompletes) {
  uint64_t out = 0;
  // 64k levels of 4 KiB: 256 MiB, far past an 8 MiB default stack.
  run_on_large_stack([&] { out = descend(1 << 16); });
  EXPECT_GT(out, 0u);
}

TEST(LargeStack, ExceptionsReachTheCaller) {
  EXPECT_THROW(run_on_large_stack([] { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace korvel
