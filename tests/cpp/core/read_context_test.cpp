#include "korvel/core/read_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvel/core/ticket_mutex.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Status = ReadContext::Status;

TEST(ReadContext, Check) {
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
  bool got = true;
  std::thread request([&] { got = writer.lock_until_stopped(ctx.stop_token()); });
  while (writer.waiters() == 0) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  request.join();
  EXPECT_FALSE(got);
  writer.unlock();
}

}  // namespace
}  // namespace korvel
