// run_on_large_stack: deep recursion that would overflow an ordinary thread
// stack completes, and an exception thrown inside reaches the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/test_probe.h"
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

// The caller's probe may answer on the caller's thread only: that thread
// asks it while it waits, and the work sees the stop through the context.
TEST(LargeStack, TheWaitingThreadPollsTheContext) {
  testing::TestProbe probe;
  ReadContext ctx = probe.context();
  bool stopped = false;
  run_on_large_stack([&] {
    for (int i = 0; i < 10'000 && probe.owner_polls() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    probe.trip();
    stopped = ctx.check() == ReadContext::Status::Cancelled;
  }, &ctx);
  EXPECT_GE(probe.owner_polls(), 2u);
  EXPECT_TRUE(stopped);
}

TEST(LargeStack, ExceptionsReachTheCaller) {
  EXPECT_THROW(run_on_large_stack([] { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace korvel
