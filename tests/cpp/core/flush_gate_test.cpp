#include "korvel/core/flush_gate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "core/test_probe.h"
#include "korvel/core/runtime.h"

namespace korvel::flush {
namespace {

TEST(FlushGate, AWaitWithAContextEndsWhenItStops) {
  FlushGate gate;
  testing::TestProbe probe(3);
  ReadContext ctx = probe.context();
  {
    auto free = gate.acquire(&ctx);  // a free permit is taken at once
    ASSERT_TRUE(free.has_value());
    EXPECT_EQ(probe.polls(), 0u);
    EXPECT_FALSE(gate.acquire(&ctx).has_value());  // held: the third poll gives up
    EXPECT_EQ(probe.polls(), 3u);
  }
  EXPECT_TRUE(gate.try_acquire().has_value());
}

TEST(FlushGate, OnePermitPerProcess) {
  FlushGate& gate = FlushGate::global();
  EXPECT_EQ(&gate, &FlushGate::global());
  {
    FlushPermit permit = gate.acquire();
    EXPECT_TRUE(permit.held());
    EXPECT_FALSE(gate.try_acquire().has_value());
  }
  auto again = gate.try_acquire();
  ASSERT_TRUE(again.has_value());
  again->release();
  EXPECT_FALSE(again->held());
  again->release();  // a second release gives nothing back twice
  auto one = gate.try_acquire();
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(gate.try_acquire().has_value());
}

TEST(FlushGate, PermitMovesIntoTheBuildTask) {
  FlushGate& gate = FlushGate::global();
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  FlushPermit permit = gate.acquire();
  auto build = rt.spawn_blocking([p = std::move(permit), &gate]() mutable {
    // Held by the task while it builds.
    const bool others_refused = !gate.try_acquire().has_value();
    p.release();
    return others_refused;
  });
  EXPECT_FALSE(permit.held());
  EXPECT_TRUE(build.get().value());
  auto after = gate.try_acquire();
  EXPECT_TRUE(after.has_value());
}

TEST(FlushGate, PermitReturnsWhenTheTaskFails) {
  FlushGate& gate = FlushGate::global();
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto build = rt.spawn_blocking([p = gate.acquire()]() -> int { throw std::runtime_error("x"); });
  EXPECT_FALSE(build.get().has_value());
  // The task's captures are dropped right after it settles.
  auto next = gate.acquire();
  EXPECT_TRUE(next.held());
}

TEST(FlushGate, MoveAssignmentReturnsTheOldPermit) {
  FlushGate& gate = FlushGate::global();
  FlushPermit a = gate.acquire();
  FlushPermit b = std::move(a);
  EXPECT_FALSE(a.held());
  b = std::move(a);  // b gives its permit back and holds nothing
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(gate.try_acquire().has_value());
}

}  // namespace
}  // namespace korvel::flush
