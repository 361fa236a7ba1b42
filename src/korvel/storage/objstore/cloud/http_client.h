// HTTP transport of the cloud stores: one request in, one response out.
// The transport never follows redirects (a signed request must not travel to
// another host) and bounds every response body it buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"

namespace korvel::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE", "HEAD"
  std::string url;
  HeaderList headers;
  Bytes body;
  // A response body longer than this fails the request instead of growing
  // the buffer further.
  uint64_t max_response_bytes = 64ull << 20;

  const std::string* header(std::string_view name) const;  // case-insensitive
  void set_header(std::string name, std::string value);
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names in lower case
  Bytes body;

  const std::string* header(std::string_view lower_name) const;
};

// A request that got no complete HTTP response.
struct HttpError {
  enum class Kind { Connect, Timeout, Transfer, TooLarge, Setup };
  Kind kind = Kind::Transfer;
  std::string message;

  // Connection failures and timeouts may succeed when tried again; a body
  // over its bound or a request the transport cannot form will not.
  bool retryable() const { return kind == Kind::Connect || kind == Kind::Timeout || kind == Kind::Transfer; }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse, HttpError> send(const HttpRequest& request) = 0;
};

struct HttpTimeouts {
  uint32_t connect_ms = 5000;
  // A transfer slower than 1 byte/s for this long counts as stalled.
  uint32_t stall_ms = 30000;
};

// The libcurl transport; thread-safe, keeps idle connections for reuse.
std::shared_ptr<HttpTransport> make_curl_transport(HttpTimeouts timeouts = {});

}  // namespace korvel::cloud
