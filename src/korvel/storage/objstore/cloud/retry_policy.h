// Retries of cloud requests: capped exponential backoff with full jitter for
// failures that may pass on a second try (5xx, 429, 408, timeouts, broken
// connections). Answers that state a fact about the object (404, 409, 412,
// other 4xx) are returned at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/http_client.h"

namespace korvel::cloud {

struct RetryPolicy {
  uint32_t max_retries = 5;
  std::chrono::milliseconds base_delay{50};
  std::chrono::milliseconds max_delay{5000};

  // The delay ceiling before retry number `retry` (0-based): base * 2^retry,
  // capped at max_delay. The actual wait is uniform in [0, ceiling].
  std::chrono::milliseconds ceiling(uint32_t retry) const;
  std::chrono::milliseconds jittered(uint32_t retry) const;
};

bool is_retryable_status(long status);

// Builds the request afresh for every attempt (signatures carry the time),
// sends it, and retries as the policy allows. The last response or error is
// returned when the retries run out.
Result<HttpResponse, HttpError> send_with_retry(HttpTransport& transport, const RetryPolicy& policy,
                                                const std::function<Result<HttpRequest, HttpError>()>& build);

}  // namespace korvel::cloud
