/*
 * Supplies the authorization value for GCS requests in three ways: none, a fixed bearer token, or
 * a token obtained with a service account. For the last, the key file is read and parsed into a
 * ServiceAccountKey, from which a signed JWT is made and posted to the key's token_uri. The access
 * token that comes back is cached and shared by callers under a mutex until it nears its expiry.
 * Each kind also lists its secrets, so that they can be kept out of error texts.
 */
#include "korvel/storage/objstore/cloud/gcs_auth.h"

#include <fstream>
#include <sstream>

#include "korvel/core/json_value.h"
#include "korvel/core/json_writer.h"
#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"

namespace korvel::cloud {
namespace {

// Used both for the JWT's own validity and as the token lifetime when the answer gives no usable
// one.
constexpr int64_t kJwtLifetimeSeconds = 3600;
// A token is renewed this long before its stated expiry.
constexpr int64_t kTokenRenewMarginSeconds = 120;
constexpr uint64_t kMaxKeyFileBytes = 1 << 20;
// Key files and token answers hold a handful of values; the cap bounds the
// tree a hostile one can grow.
constexpr size_t kMaxJsonValues = 500000;

using json::JsonValue;

// The JWT texts below insert the result without adding quotes, so it has to bring its own.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

class AnonymousAuth final : public GcsAuth {
 public:
  // An empty optional means success without a credential, which callers must tell apart from an
  // error.
  Result<std::optional<std::string>, HttpError> authorization() override { return std::optional<std::string>(); }
  std::vector<std::string> secrets() const override { return {}; }
};

class BearerAuth final : public GcsAuth {
 public:
  // The token is used as given and is not renewed, so it has to stay valid for as long as the
  // store is in use.
  explicit BearerAuth(std::string token) : token_(std::move(token)) {}
  Result<std::optional<std::string>, HttpError> authorization() override {
    return std::optional<std::string>("Bearer " + token_);
  }
  std::vector<std::string> secrets() const override { return {token_}; }

 private:
  std::string token_;
};

class ServiceAccountAuth final : public GcsAuth {
 public:
  ServiceAccountAuth(ServiceAccountKey key, std::shared_ptr<HttpTransport> transport, RetryPolicy retry)
      : key_(std::move(key)), transport_(std::move(transport)), retry_(retry) {}

  Result<std::optional<std::string>, HttpError> authorization() override {
    // The lock is held through the token exchange, so concurrent callers wait for one refresh and
    // then share its token instead of each starting their own. secrets() waits on the same lock.
    std::lock_guard lock(mu_);
    const int64_t now = unix_now_seconds();
    // A token fetched at 1000 with a lifetime of 3600 expires at 4600 and is renewed from 4480 on.
    // One that lives 120 seconds or less is renewed on each call.
    if (token_.empty() || now + kTokenRenewMarginSeconds >= expires_at_) KORVEL_TRY(refresh(now));
    return std::optional<std::string>("Bearer " + token_);
  }

  std::vector<std::string> secrets() const override {
    std::lock_guard lock(mu_);
    return {key_.private_key, token_};
  }

 private:
  static HttpError fail(std::string what) { return HttpError{HttpError::Kind::Setup, "GCS token exchange: " + what}; }

  // Must be called with mu_ held. token_ and expires_at_ change only after the whole answer has
  // been checked, so a failed exchange leaves them as they were and the next call that finds
  // renewal due tries again.
  Result<void, HttpError> refresh(int64_t now) {
    auto jwt = make_service_account_jwt(key_, kGcsScope, now);
    if (!jwt) return unexpected(fail(jwt.error()));
    // The assertion is signed once, outside the retry lambda, so all attempts send the same form;
    // its hour of validity starts at now.
    const std::string form = encode_query({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}});
    auto r = send_with_retry(*transport_, retry_, [&]() -> Result<HttpRequest, HttpError> {
      HttpRequest req;
      req.method = "POST";
      req.url = key_.token_uri;
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.body = Bytes::copy_of(form);
      req.max_response_bytes = 1 << 20;
      return req;
    });
    if (!r) return unexpected(fail(r.error().message));
    if (r->status != 200) {
      // Only the answer's "error" member is quoted, cut to 100 characters. A body that is not JSON
      // leaves just the HTTP status in the message.
      std::string reason;
      if (auto doc = json::value_from_slice(r->body.view(), kMaxJsonValues))
        reason = doc->member_text("error").value_or("");
      return unexpected(fail("HTTP " + std::to_string(r->status) + (reason.empty() ? "" : " " + reason.substr(0, 100))));
    }
    auto doc = json::value_from_slice(r->body.view(), kMaxJsonValues);
    if (!doc) return unexpected(fail("malformed answer"));
    auto token = doc->member_text("access_token");
    if (!token || token->empty()) return unexpected(fail("the answer holds no access_token"));
    // The hour stands unless expires_in parses to a number below 1000000: "1800" gives 1800,
    // "2000000" keeps 3600. The bound also keeps the cast and the sum below from overflowing.
    int64_t lifetime = kJwtLifetimeSeconds;
    if (auto e = parse_decimal_u64(doc->member_text("expires_in").value_or("")); e && *e < 1000000)
      lifetime = static_cast<int64_t>(*e);
    token_ = std::move(*token);
    // now was read before the request went out, so the time the exchange took makes the token
    // count as expired slightly early, not late.
    expires_at_ = now + lifetime;
    return {};
  }

  ServiceAccountKey key_;
  std::shared_ptr<HttpTransport> transport_;
  RetryPolicy retry_;
  mutable std::mutex mu_;
  std::string token_;
  int64_t expires_at_ = 0;
};

}  // namespace

// path serves only the error texts; the content comes from json. The private key is merely checked
// for being present here, so a broken PEM first shows when a JWT is signed.
Result<ServiceAccountKey, std::string> parse_service_account(std::string_view json, const std::string& path) {
  auto doc = json::value_from_slice(json, kMaxJsonValues);
  if (!doc || doc->kind() != JsonValue::Kind::Object)
    return unexpected("service account file '" + path + "' is not a JSON object");
  ServiceAccountKey key;
  key.client_email = doc->member_text("client_email").value_or("");
  key.private_key = doc->member_text("private_key").value_or("");
  key.private_key_id = doc->member_text("private_key_id").value_or("");
  key.token_uri = doc->member_text("token_uri").value_or(std::string(kGcsTokenUri));
  if (key.client_email.empty()) return unexpected("service account file '" + path + "' has no client_email");
  if (key.private_key.empty()) return unexpected("service account file '" + path + "' has no private_key");
  // The signed assertion is a credential for an hour: it must not travel in
  // clear text.
  if (!key.token_uri.starts_with("https://"))
    return unexpected("service account file '" + path + "' names a token_uri that is not https");
  return key;
}

Result<ServiceAccountKey, std::string> read_service_account_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("cannot read service account file '" + path + "'");
  std::string text;
  char buf[8192];
  // The last read usually comes up short and fails, yet its bytes still count, hence the gcount()
  // test. A file of 10000 bytes arrives as 8192 and then 1808, and the next round reads none and
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checking after each block stops an oversized file at most one buffer past the limit, without
    // relying on a size reported beforehand.
    if (text.size() > kMaxKeyFileBytes) return unexpected("service account file '" + path + "' is too large");
  }
  return parse_service_account(text, path);
}

// A JWT is three base64url segments joined by dots: header, claims and signature. The caller
// passes the time in, so the result depends on the arguments alone.
Result<std::string, std::string> make_service_account_jwt(const ServiceAccountKey& key, std::string_view scope,
                                                          int64_t unix_now) {
  std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\"";
  // "kid" tells the service which of the account's keys signed; it is left out when the key file
  // names none.
  if (!key.private_key_id.empty()) header += ",\"kid\":" + quoted(key.private_key_id);
  header += "}";
  // The audience is the same token_uri the assertion is posted to. With unix_now 1000, "iat" is
  // 1000 and "exp" is 4600.
  const std::string claims = "{\"iss\":" + quoted(key.client_email) + ",\"scope\":" + quoted(scope) +
                             ",\"aud\":" + quoted(key.token_uri) + ",\"iat\":" + std::to_string(unix_now) +
                             ",\"exp\":" + std::to_string(unix_now + kJwtLifetimeSeconds) + "}";
  // The signature covers the encoded text, not the JSON, so the very same string has to be sent in
  // front of it.
  const std::string signing_input = base64url_encode(header) + "." + base64url_encode(claims);
  auto sig = rs256_sign(key.private_key, signing_input);
  if (!sig) return unexpected(std::move(sig).error());
  return signing_input + "." + base64url_encode(*sig);
}

std::unique_ptr<GcsAuth> make_anonymous_auth() { return std::make_unique<AnonymousAuth>(); }
std::unique_ptr<GcsAuth> make_bearer_auth(std::string token) { return std::make_unique<BearerAuth>(std::move(token)); }
// No exchange happens here: the first authorization() call fetches the token, and problems with
// the key or the network surface there.
std::unique_ptr<GcsAuth> make_service_account_auth(ServiceAccountKey key, std::shared_ptr<HttpTransport> transport,
                                                   RetryPolicy retry) {
  return std::make_unique<ServiceAccountAuth>(std::move(key), std::move(transport), retry);
}

}  // namespace korvel::cloud
