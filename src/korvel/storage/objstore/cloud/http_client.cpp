/*
 * Sends HTTP requests through libcurl and collects each answer in memory. CurlTransport::send
 * takes a handle from a pool or creates one, perform configures it and runs the transfer, and the
 * handle goes back. Meanwhile libcurl calls on_header and on_body, which fill a Transfer on the
 * stack of perform. Any HTTP status counts as a response; an HttpError means that the exchange
 * itself failed. Concurrent sends share the pool under a mutex, but never a handle.
 */
#include "korvel/storage/objstore/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "korvel/storage/objstore/cloud/ascii_text.h"

namespace korvel::cloud {
namespace {

// Returns a view into the caller's text, valid only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Caps the memory reserved on the strength of a Content-Length alone, before a byte of the body
// has arrived.
constexpr uint64_t kMaxReserve = 64ull << 20;

// The state of one request, reached by the callbacks through their user pointer; it must outlive
// curl_easy_perform.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::string body;
  bool too_large = false;
};

// Gets one complete header line per call, not null-terminated, hence the explicit length.
// Returning anything but n makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue"): the previous headers are void.
    t->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and lands here.
  if (colon == std::string_view::npos) return n;
  std::string name = ascii_lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length") {
    // The announced length is a hint from the peer: reserve at most a bounded
    // amount up front and let the buffer grow as bytes actually arrive.
    if (auto len = parse_decimal_u64(value))
      t->body.reserve(static_cast<size_t>(std::min({*len, t->request->max_response_bytes, kMaxReserve})));
  }
  // Names are stored in lower case, so "Location: x" is found as "location". Repeated headers are
  // all kept, and HttpResponse::header returns the first.
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, 2 more pass and 3 stop the transfer.
  if (t->body.size() + n > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpTimeouts timeouts) : timeouts_(timeouts) {
    // The global setup must run once per process and before the first handle, however many
    // transports are created.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~CurlTransport() override {
    // Frees only idle handles, so no send may still be running.
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<HttpResponse, HttpError> send(const HttpRequest& request) override {
    CURL* h = acquire();
    if (h == nullptr) return unexpected(HttpError{HttpError::Kind::Setup, "cannot create an HTTP handle"});
    auto result = perform(h, request);
    release(h);
    return result;
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        // Clears the options, which still point to data of the previous request, but keeps the
        // open connections for reuse.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(mu_);
    // Caps the idle handles, not the parallel requests: a 65th concurrent send gets a handle,
    // which is destroyed afterwards if the pool is full.
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  Result<HttpResponse, HttpError> perform(CURL* h, const HttpRequest& request) {
    Transfer t;
    t.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (ascii_iequals(name, "content-type")) has_content_type = true;
      std::string line = name + ": " + value;
      // libcurl copies the line, so the temporary string may go.
      headers = curl_slist_append(headers, line.c_str());
    }
    // libcurl would otherwise add headers of its own that the signature does
    // not cover.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // A name with a colon and no value tells libcurl to leave that header out.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects reach the caller as plain statuses. The resumable upload depends on this, as it
    // reads 308 as progress.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect_ms));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Gives up after this many seconds below 1 byte per second, so a long transfer that keeps
    // moving is not cut off. 2500 ms become 2 s; 500 ms would round to 0, which turns the check
    // off, hence the minimum of 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<uint32_t>(1, timeouts_.stall_ms / 1000)));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS sends the body (possibly empty, with its Content-Length)
      // for every method; CUSTOMREQUEST names the method.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // libcurl does not copy the body, so the request must stay alive until the transfer ends. An
      // empty body needs "" because a null pointer would make libcurl ask a read callback for
      // data.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                       request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    // The handle only points to this list, so it cannot be freed before the transfer is over.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
      // Comes before the mapping of rc, which here is merely the write error that on_body
      // provoked.
      if (t.too_large)
        return unexpected(HttpError{HttpError::Kind::TooLarge,
                                    "response body exceeds " + std::to_string(request.max_response_bytes) + " bytes"});
      // Transfer is the default, for failures after which the peer may already have acted on the
      // request; Connect means that it was never reached.
      HttpError::Kind kind = HttpError::Kind::Transfer;
      switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
          kind = HttpError::Kind::Connect;
          break;
        case CURLE_OPERATION_TIMEDOUT:
          kind = HttpError::Kind::Timeout;
          break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_OUT_OF_MEMORY:
          kind = HttpError::Kind::Setup;
          break;
        default:
          break;
      }
      return unexpected(HttpError{kind, std::move(text)});
    }
    // Must be a long, because libcurl writes through the pointer as that type.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    t.response.body = Bytes(std::move(t.body));
    return std::move(t.response);
  }

  static constexpr size_t kMaxIdleHandles = 64;
  HttpTimeouts timeouts_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  // Request names keep the caller's spelling, so they are compared without regard to case.
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

// Replaces the first match in place, keeping its spelling and position; otherwise appends, which
// can invalidate pointers obtained from header().
void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpResponse::header(std::string_view lower_name) const {
  // An exact comparison: asking for "Location" finds nothing, since on_header stores lower-case
  // names.
  for (const auto& [n, v] : headers)
    if (n == lower_name) return &v;
  return nullptr;
}

std::shared_ptr<HttpTransport> make_curl_transport(HttpTimeouts timeouts) {
  return std::make_shared<CurlTransport>(timeouts);
}

}  // namespace korvel::cloud
