/*
 * Checks that a value guarded by a mutex is reached through a callback whose result comes back
 * wrapped, and that an exception in the callback blocks later access.
 */
#include "korvel/core/poison_mutex.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace korvel {
namespace {

TEST(PoisonMutex, RunsUnderTheLockAndPassesResults) {
  PoisonMutex<std::vector<int>> m;
  EXPECT_TRUE(m.with([](std::vector<int>& v) { v.push_back(1); }).has_value());
  auto n = m.with([](const std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonMutex, AFailedHolderPoisonsEveryLaterAccess) {
  PoisonMutex<std::vector<int>> m(3, 7);
  // The return type is spelled out because the body only throws and would otherwise deduce void.
  auto failed = m.with([](std::vector<int>& v) -> int {
    v.push_back(8);  // half done
    throw std::bad_alloc();
  });
  EXPECT_EQ(failed, std::unexpected(LockPoisoned{}));
  EXPECT_TRUE(m.poisoned());
  // Stays false only if both refused calls skip their callback.
  bool ran = false;
  EXPECT_FALSE(m.with([&](std::vector<int>&) { ran = true; }).has_value());
  const auto& cm = m;
  EXPECT_FALSE(cm.with([&](const std::vector<int>&) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel
