/*
 * Checks the count of reads in flight and the pacer that makes freeing work yield to them. A mark
 * raises a process-wide count while held; the pacer runs at full speed when that count is zero or
 * its owner is in a hurry, and otherwise waits on some steps. The timing checks depend on no other
 * reads running.
 */
#include "korvel/core/paced_free.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ReadMark, CountsWhileHeldAndMovesWithItsOwner) {
  const uint64_t before = ReadMark::in_flight();
  {
    ReadMark a = ReadMark::start();
    EXPECT_EQ(ReadMark::in_flight(), before + 1);
    ReadMark b = std::move(a);
    EXPECT_EQ(ReadMark::in_flight(), before + 1);
    ReadMark c = ReadMark::start();
    b = std::move(c);  // b's own mark ends here
    EXPECT_EQ(ReadMark::in_flight(), before + 1);
    ReadMark idle;
    // The default mark holds no count, so assigning it only ends the one b held.
    b = std::move(idle);
    EXPECT_EQ(ReadMark::in_flight(), before);
  }
  EXPECT_EQ(ReadMark::in_flight(), before);
}

TEST(FreePacer, RunsFreelyWithoutReadsAndYieldsButProgressesWithThem) {
  ASSERT_EQ(ReadMark::in_flight(), 0u);
  FreePacer free_run;
  auto t0 = Clock::now();
  for (int i = 0; i < 100000; ++i) free_run();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(free_run.forced_runs(), 0u);

  // A read that never ends: one step in kForcedLeaves + 1 waits kMaxWaitNs.
  const ReadMark read = ReadMark::start();
  FreePacer paced;
  // The first step already waits, then one in each further kForcedLeaves + 1. Three full rounds
  // plus one step therefore give four forced runs.
  const uint32_t steps = 3 * (FreePacer::kForcedLeaves + 1) + 1;
  t0 = Clock::now();
  for (uint32_t i = 0; i < steps; ++i) paced();
  EXPECT_GE(Clock::now() - t0, std::chrono::nanoseconds(4 * FreePacer::kMaxWaitNs));
  EXPECT_EQ(paced.forced_runs(), 4u);

  // An owner that is closing does not wait for the reads.
  std::atomic<bool> hurry{false};
  FreePacer closing(&hurry);
  closing();
  EXPECT_EQ(closing.forced_runs(), 1u);
  // The pacer keeps a pointer to the flag, so setting it affects a pacer already in use.
  hurry = true;
  t0 = Clock::now();
  for (uint32_t i = 0; i < steps; ++i) closing();
  EXPECT_LT(Clock::now() - t0, std::chrono::nanoseconds(FreePacer::kMaxWaitNs));
  EXPECT_EQ(closing.forced_runs(), 1u);
}

}  // namespace
}  // namespace korvel
