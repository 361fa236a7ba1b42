// A transport that records every request and answers from a script, so the
// stores' requests and error mapping can be checked without a network.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "korvel/storage/objstore/cloud/http_client.h"

namespace korvel::cloud::testing {

class ScriptedTransport final : public HttpTransport {
 public:
  Result<HttpResponse, HttpError> send(const HttpRequest& request) override {
    sent.push_back(request);
    if (answers.empty()) return HttpResponse{599, {}, Bytes::copy_of(std::string_view("script ran out"))};
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }

  void answer(long status, std::string body = "", HeaderList headers = {}) {
    answers.push_back(HttpResponse{status, std::move(headers), Bytes(std::move(body))});
  }
  void fail(HttpError::Kind kind, std::string message) { answers.push_back(unexpected(HttpError{kind, std::move(message)})); }

  std::vector<HttpRequest> sent;
  std::deque<Result<HttpResponse, HttpError>> answers;
};

inline RetryPolicy no_wait_retry(uint32_t max_retries = 2) {
  RetryPolicy r;
  r.max_retries = max_retries;
  r.base_delay = std::chrono::milliseconds(0);
  r.max_delay = std::chrono::milliseconds(0);
  return r;
}

}  // namespace korvel::cloud::testing
