#include "korvel/storage/objstore/cloud/retry_policy.h"

#include <gtest/gtest.h>

#include "storage/objstore/cloud/scripted_transport.h"

namespace korvel::cloud {
namespace {

using testing::ScriptedTransport;

TEST(RetryPolicy, CeilingDoublesUpToTheCapAndJitterStaysBelowIt) {
  RetryPolicy p;
  p.base_delay = std::chrono::milliseconds(100);
  p.max_delay = std::chrono::milliseconds(1000);
  const std::pair<uint32_t, int64_t> table[] = {{0, 100}, {1, 200}, {2, 400}, {3, 800}, {4, 1000}, {60, 1000}};
  for (auto [retry, ms] : table) {
    EXPECT_EQ(p.ceiling(retry).count(), ms) << retry;
    for (int i = 0; i < 20; ++i) {
      const auto j = p.jittered(retry).count();
      EXPECT_GE(j, 0);
      EXPECT_LE(j, ms);
    }
  }
}

TEST(RetryPolicy, RetriesOnlyWhatMayPassOnASecondTry) {
  struct Case {
    std::string name;
    std::vector<long> statuses;  // 0: a timeout; -1: an oversized body
    size_t expected_sends;
    long final_status;  // 0: ends in a transport error
  };
  const Case cases[] = {
      {"5xx then success", {503, 500, 200}, 3, 200},
      {"throttled", {429, 200}, 2, 200},
      {"request timeout", {408, 204}, 2, 204},
      {"timeout then success", {0, 200}, 2, 200},
      {"precondition failed", {412, 200}, 1, 412},
      {"conflict", {409, 200}, 1, 409},
      {"not found", {404, 200}, 1, 404},
      {"forbidden", {403, 200}, 1, 403},
      {"oversized body", {-1, 200}, 1, 0},
      {"retries run out", {500, 502, 503, 200}, 3, 503},
      {"timeouts run out", {0, 0, 0, 200}, 3, 0},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    for (long s : c.statuses) {
      if (s == 0) t.fail(HttpError::Kind::Timeout, "timed out");
      else if (s == -1) t.fail(HttpError::Kind::TooLarge, "too large");
      else t.answer(s);
    }
    int builds = 0;
    auto r = send_with_retry(t, testing::no_wait_retry(2), [&]() -> Result<HttpRequest, HttpError> {
      ++builds;
      return HttpRequest{"GET", "http://h/k", {}, Bytes()};
    });
    EXPECT_EQ(t.sent.size(), c.expected_sends) << c.name;
    EXPECT_EQ(static_cast<size_t>(builds), c.expected_sends) << c.name << ": every attempt is built afresh";
    if (c.final_status == 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->status, c.final_status) << c.name;
    }
  }
}

TEST(RetryPolicy, ABuildFailureIsReturnedAtOnce) {
  ScriptedTransport t;
  auto r = send_with_retry(t, testing::no_wait_retry(), [&]() -> Result<HttpRequest, HttpError> {
    return unexpected(HttpError{HttpError::Kind::Setup, "no token"});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no token");
  EXPECT_TRUE(t.sent.empty());
}

}  // namespace
}  // namespace korvel::cloud
