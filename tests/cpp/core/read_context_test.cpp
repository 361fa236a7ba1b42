/*
 * Checks when a ReadContext tells a read to stop: its own cancel flag, a passed deadline, or a
 * stop that reaches it from an interrupt probe or a parent context. A check() asks for the state
 * at that moment, while stop_token() lets a blocked wait end as soon as cancel() is called. The
 * flag outranks the other sources.
 */
#include "korvel/core/read_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvel/core/ticket_mutex.h"
#include "core/test_probe.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Status = ReadContext::Status;

TEST(ReadContext, Check) {
  // A null context means no limits, so callers without one can still use the static check.
  EXPECT_EQ(ReadContext::check(nullptr), Status::Ok);

  ReadContext unlimited;
  EXPECT_FALSE(unlimited.deadline().has_value());
  EXPECT_EQ(ReadContext::check(&unlimited), Status::Ok);

  ReadContext later = ReadContext::with_timeout(1h);
  EXPECT_EQ(later.check(), Status::Ok);

  ReadContext passed(ReadContext::Clock::now() - 1ms);
  EXPECT_EQ(passed.check(), Status::DeadlinePassed);

  unlimited.cancel();
  EXPECT_TRUE(unlimited.cancelled());
  EXPECT_EQ(ReadContext::check(&unlimited), Status::Cancelled);

  // Cancellation is reported ahead of an expired deadline.
  passed.cancel();
  EXPECT_EQ(passed.check(), Status::Cancelled);
}

TEST(ReadContext, ATrippedProbeStopsTheContextAndEveryScopeInsideIt) {
  // The polls are counted across both contexts: outer's check is the first, and inner's two checks
  // reach the same probe through its parent as the second and third.
  testing::TestProbe probe(3);
  ReadContext outer = ReadContext::with_timeout(1h);
  outer.set_interrupt(&probe);
  ReadContext inner;
  inner.set_parent(&outer);
  EXPECT_EQ(outer.check(), Status::Ok);
  EXPECT_EQ(inner.check(), Status::Ok);
  EXPECT_EQ(inner.check(), Status::Cancelled);  // the third poll trips it
  EXPECT_EQ(outer.check(), Status::Cancelled);
  EXPECT_FALSE(outer.cancelled());  // the probe is not the cancel flag
  // Its own cancel flag answers first, without asking the probe.
  const uint64_t polls = probe.polls();
  outer.cancel();
  EXPECT_EQ(outer.check(), Status::Cancelled);
  EXPECT_EQ(probe.polls(), polls);
}

TEST(ReadContext, CancelFromAnotherThread) {
  ReadContext ctx = ReadContext::with_timeout(1h);
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  EXPECT_EQ(ctx.check(), Status::Cancelled);
}

TEST(ReadContext, CancelEndsAWaitForTheWriterMutex) {
  TicketMutex writer;
  ReadContext ctx;
  writer.lock();
  // Starts as true so that the final check passes only if the wait itself returned false.
  bool got = true;
  std::thread request([&] { got = writer.lock_until_stopped(ctx.stop_token()); });
  while (writer.waiters() == 0) std::this_thread::sleep_for(1ms);
  // The loop above has seen the request queued, so this ends a wait already under way. The mutex
  // is still held here, so the request cannot have won it instead.
  ctx.cancel();
  request.join();
  EXPECT_FALSE(got);
  writer.unlock();
}

}  // namespace
}  // namespace korvel
