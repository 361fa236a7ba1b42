/*
 * Tests the process-wide table of named timings: spans that record their elapsed time when they
 * end, direct records, and the environment switch that turns spans on. The switch value is cached
 * at first use, so tests change it through a helper that also clears the cache. The table outlives
 * a single test, so most checks compare against a count taken beforehand.
 */
#include "korvel/core/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

namespace korvel {
namespace {

// Returns a copy, since the snapshot dies with this call. A name not yet recorded reads as all
// zeros, which lets callers take a baseline before its first use.
SpanStats stats_of(std::string_view name) {
  auto snap = profile_snapshot();
  auto it = snap.find(name);
  return it == snap.end() ? SpanStats{} : it->second;
}

void set_switch_env(const char* value) {
  if (value == nullptr) {
    unsetenv("KORVEL_PROFILE_DUMP");
  } else {
    setenv("KORVEL_PROFILE_DUMP", value, 1);
  }
  // Without the reset, a value cached by an earlier call would hide the new setting.
  profile_reset_switch_for_testing();
}

class Profile : public ::testing::Test {
 protected:
  // Removes the variable after each test, so that one test's setting does not reach the next.
  void TearDown() override { set_switch_env(nullptr); }
};

TEST_F(Profile, SwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false},    {"0", false}, {"true", false},
                        {"1 ", false},    {" 1", false},  {"10", false}, {"1", true}};
  for (const auto& c : cases) {
    set_switch_env(c.value);
    EXPECT_EQ(profile_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(Profile, SwitchIsReadOnce) {
  set_switch_env("1");
  EXPECT_TRUE(profile_enabled());
  // Changes the variable without the reset, so the cached answer has to stand until set_switch_env
  // clears it.
  setenv("KORVEL_PROFILE_DUMP", "0", 1);
  EXPECT_TRUE(profile_enabled());
  set_switch_env(nullptr);
  EXPECT_FALSE(profile_enabled());
  setenv("KORVEL_PROFILE_DUMP", "1", 1);
  EXPECT_FALSE(profile_enabled());
}

TEST_F(Profile, CountersRecordWhenOffButSpansDoNot) {
  set_switch_env(nullptr);
  const SpanStats counter_before = stats_of("test::off.l1_hit");
  {
    ProfileSpan span("test::off");
    EXPECT_FALSE(span.started());
    // A duration of 0 raises the count by one and leaves the total as it was.
    profile_record("test::off.l1_hit", 0);
  }
  EXPECT_EQ(stats_of("test::off.l1_hit").count, counter_before.count + 1);
  EXPECT_EQ(stats_of("test::off.l1_hit").total_nanos, counter_before.total_nanos);
  EXPECT_EQ(profile_snapshot().count("test::off"), 0u);
}

TEST_F(Profile, SpanRecordsOnceOnEveryExitPath) {
  set_switch_env("1");
  constexpr std::string_view kName = "test::span";
  // Carries the running count through the blocks below; each block must add exactly one, whichever
  // way its span ends.
  uint64_t expected = stats_of(kName).count;

  { ProfileSpan span(kName); }  // scope exit
  EXPECT_EQ(stats_of(kName).count, ++expected);

  {
    ProfileSpan span(kName);
    // Finishing by hand records at once, and the second call and the destructor then add nothing.
    profile_span_finish(span);
    EXPECT_EQ(stats_of(kName).count, ++expected);
    profile_span_finish(span);
  }  // finished spans do not record again
  EXPECT_EQ(stats_of(kName).count, expected);

  try {
    ProfileSpan span(kName);
    throw std::runtime_error("failed operation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stats_of(kName).count, ++expected);

  {
    ProfileSpan span(kName);
    // The move hands the running measurement over, so two destructors produce a single record.
    ProfileSpan moved(std::move(span));
    EXPECT_FALSE(span.started());
    EXPECT_TRUE(moved.started());
  }
  EXPECT_EQ(stats_of(kName).count, ++expected);
}

TEST_F(Profile, AbandonedOperationRecordsElapsedTime) {
  set_switch_env("1");
  constexpr std::string_view kName = "test::abandoned";
  const SpanStats before = stats_of(kName);
  // The operation's state owns the span; dropping it before completion
  // still records the time spent so far.
  auto state = std::make_shared<ProfileSpan>(kName);
  // The closure holds its own reference, so after state.reset() it alone keeps the span alive.
  std::function<void()> pending = [state] {};
  state.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stats_of(kName).count, before.count);
  // Dropping the closure destroys the span, which records at least the millisecond slept, or
  // 1,000,000 ns.
  pending = nullptr;
  const SpanStats after = stats_of(kName);
  EXPECT_EQ(after.count, before.count + 1);
  EXPECT_GE(after.total_nanos - before.total_nanos, 1'000'000u);
}

TEST_F(Profile, NamesCompareByContent) {
  // Built at run time, so its characters lie at another address than the literal's; a table keyed
  // by pointer would split the count.
  static const std::string other_copy = std::string("test::") + "shared";
  const uint64_t before = stats_of("test::shared").count;
  profile_record("test::shared", 5);
  profile_record(other_copy, 7);
  EXPECT_EQ(stats_of("test::shared").count, before + 2);
}

TEST_F(Profile, ConcurrentRecordsAllCount) {
  constexpr std::string_view kName = "test::threads";
  const uint64_t before = stats_of(kName).count;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) profile_record(kName, 1);
    });
  for (auto& th : threads) th.join();
  // Four threads add 1000 records each; a lost update would leave the sum below 4000.
  EXPECT_EQ(stats_of(kName).count, before + 4000);
}

TEST(SpanStats, Saturates) {
  constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();
  constexpr unsigned __int128 kMaxNanos = ~static_cast<unsigned __int128>(0);
  SpanStats s{kMaxCount - 1, kMaxNanos - 5};
  // The nanoseconds reach the maximum exactly, as max - 5 + 5, and the count goes from max - 1 to
  // max; the next add must leave both there instead of wrapping to zero.
  s.add(5);
  EXPECT_EQ(s, (SpanStats{kMaxCount, kMaxNanos}));
  s.add(1);
  EXPECT_EQ(s, (SpanStats{kMaxCount, kMaxNanos}));
  SpanStats t{0, 10};
  t.add(kMaxNanos);
  EXPECT_EQ(t, (SpanStats{1, kMaxNanos}));
  SpanStats u;
  u.add(3);
  u.add(0);
  EXPECT_EQ(u, (SpanStats{2, 3}));
}

}  // namespace
}  // namespace korvel
