// Azure Storage Shared Key authorization: the string-to-sign of the Blob
// service (version 2015-02-21 and later) and its HMAC-SHA256 signature
// under the account key.
#pragma once

#include <string>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"

namespace korvel::cloud {

class AzureSharedKeySigner {
 public:
  // key_base64 is the account key as the portal shows it. The error text
  // never quotes the key.
  static Result<AzureSharedKeySigner, std::string> create(std::string account, std::string_view key_base64);

  // url_path is the request path exactly as sent (percent-encoded, with the
  // account segment first for emulator-style URLs); query holds decoded
  // names and values.
  std::string string_to_sign(const HttpRequest& request, std::string_view url_path, const QueryParams& query) const;
  std::string signature(const std::string& string_to_sign) const;

  // Adds x-ms-date and Authorization to request.
  void sign(HttpRequest& request, std::string_view url_path, const QueryParams& query, int64_t unix_seconds) const;

  const std::string& account() const { return account_; }

 private:
  AzureSharedKeySigner(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}
  std::string account_;
  std::string key_;  // decoded bytes
};

}  // namespace korvel::cloud
