// AWS Signature Version 4 over a request's method, path, query, headers and
// payload hash. The secret key stays inside the signer; the Authorization
// header is the only place its derived signature goes.
#pragma once

#include <string>
#include <string_view>

#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"

namespace korvel::cloud {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: none
};

// The signed parts of one request. canonical_uri is the path exactly as sent
// (already percent-encoded); query holds decoded names and values.
struct SigV4Input {
  std::string_view method;
  std::string_view canonical_uri;
  const QueryParams* query = nullptr;
  const HeaderList* headers = nullptr;  // every header sent, Host included
  std::string_view payload_sha256_hex;
};

class SigV4Signer {
 public:
  SigV4Signer(AwsCredentials credentials, std::string region, std::string service);

  static std::string canonical_query(const QueryParams& query);
  static std::string canonical_request(const SigV4Input& in, std::string* signed_headers);
  std::string string_to_sign(const std::string& canonical_request, std::string_view amz_datetime) const;
  std::string signature(const std::string& string_to_sign, std::string_view amz_datetime) const;
  // The Authorization header value for in at the given "YYYYMMDDTHHMMSSZ".
  std::string authorization(const SigV4Input& in, std::string_view amz_datetime) const;

  // Adds x-amz-date, x-amz-content-sha256, x-amz-security-token (with a
  // session token) and Authorization to request, whose headers must already
  // hold Host. canonical_uri and query describe request.url.
  void sign(HttpRequest& request, std::string_view canonical_uri, const QueryParams& query,
            std::string_view payload_sha256_hex, int64_t unix_seconds) const;

  const std::string& region() const { return region_; }

 private:
  AwsCredentials credentials_;
  std::string region_;
  std::string service_;
};

}  // namespace korvel::cloud
