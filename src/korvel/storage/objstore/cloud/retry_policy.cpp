/*
 * Sends a request until it succeeds, fails for good or runs out of retries, sleeping a random time
 * between attempts. send_with_retry drives the loop, and RetryPolicy supplies the waits.
 */
#include "korvel/storage/objstore/cloud/retry_policy.h"

#include <algorithm>
#include <random>
#include <thread>

namespace korvel::cloud {

std::chrono::milliseconds RetryPolicy::ceiling(uint32_t retry) const {
  const int64_t base = std::max<int64_t>(0, base_delay.count());
  const int64_t cap = std::max<int64_t>(0, max_delay.count());
  int64_t d = base;
  // With the defaults the ceilings run 50, 100, 200 and so on to 3200, then 5000. Stopping at the
  // cap also keeps a large retry number from doubling on toward overflow.
  for (uint32_t i = 0; i < retry && d < cap; ++i) d *= 2;
  return std::chrono::milliseconds(std::min(d, cap));
}

std::chrono::milliseconds RetryPolicy::jittered(uint32_t retry) const {
  // One generator per thread, so threads sharing a policy need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const int64_t c = ceiling(retry).count();
  if (c <= 0) return std::chrono::milliseconds(0);
  std::uniform_int_distribution<int64_t> dist(0, c);
  return std::chrono::milliseconds(dist(rng));
}

bool is_retryable_status(long status) { return status >= 500 || status == 429 || status == 408; }

Result<HttpResponse, HttpError> send_with_retry(HttpTransport& transport, const RetryPolicy& policy,
                                                const std::function<Result<HttpRequest, HttpError>()>& build) {
  for (uint32_t attempt = 0;; ++attempt) {
    auto request = build();
    if (!request) return unexpected(std::move(request).error());
    auto response = transport.send(*request);
    // attempt counts from 0, so max_retries = 5 allows six sends.
    const bool last = attempt >= policy.max_retries;
    if (response) {
      if (last || !is_retryable_status(response->status)) return response;
    } else if (last || !response.error().retryable()) {
      return response;
    }
    std::this_thread::sleep_for(policy.jittered(attempt));
  }
}

}  // namespace korvel::cloud
