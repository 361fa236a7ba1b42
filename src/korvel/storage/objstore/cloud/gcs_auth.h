// Credentials of the GCS store: a service-account key exchanged for OAuth
// access tokens through a signed JWT (RS256), a ready bearer token, or none
// (the emulator). Tokens are cached until shortly before they expire.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/cloud/retry_policy.h"

namespace korvel::cloud {

inline constexpr std::string_view kGcsTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGcsScope = "https://www.googleapis.com/auth/devstorage.read_write";

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

// Reads the JSON key file of a service account. Errors name the file, never
// its contents.
Result<ServiceAccountKey, std::string> parse_service_account(std::string_view json, const std::string& path);
Result<ServiceAccountKey, std::string> read_service_account_file(const std::string& path);

// The signed assertion of the JWT bearer grant: base64url(header) "."
// base64url(claims) "." base64url(RS256 signature), valid for one hour.
Result<std::string, std::string> make_service_account_jwt(const ServiceAccountKey& key, std::string_view scope,
                                                          int64_t unix_now);

class GcsAuth {
 public:
  virtual ~GcsAuth() = default;
  // The Authorization header value, or nullopt when requests go unsigned.
  virtual Result<std::optional<std::string>, HttpError> authorization() = 0;
  // Secrets to keep out of error texts.
  virtual std::vector<std::string> secrets() const = 0;
};

std::unique_ptr<GcsAuth> make_anonymous_auth();
std::unique_ptr<GcsAuth> make_bearer_auth(std::string token);
std::unique_ptr<GcsAuth> make_service_account_auth(ServiceAccountKey key, std::shared_ptr<HttpTransport> transport,
                                                   RetryPolicy retry);

}  // namespace korvel::cloud
