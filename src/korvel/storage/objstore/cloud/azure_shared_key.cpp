/*
 * Signs HTTP requests with an Azure storage account key: string_to_sign writes method, headers,
 * path and query in one canonical form, signature runs HMAC-SHA256 over it, and sign puts the
 * result into the Authorization header. The service rebuilds the same text from what it receives,
 * so changing the path, the query or a signed header after sign invalidates the signature.
 */
#include "korvel/storage/objstore/cloud/azure_shared_key.h"

#include <algorithm>
#include <array>
#include <map>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/http_time.h"

namespace korvel::cloud {
namespace {

std::string trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

Result<AzureSharedKeySigner, std::string> AzureSharedKeySigner::create(std::string account,
                                                                       std::string_view key_base64) {
  auto key = base64_decode(key_base64);
  // Text that decodes to zero bytes is refused too, so no signer is made with an empty key.
  if (!key || key->empty()) return unexpected(std::string("the Azure storage account key is not valid base64"));
  return AzureSharedKeySigner(std::move(account), std::move(*key));
}

std::string AzureSharedKeySigner::string_to_sign(const HttpRequest& request, std::string_view url_path,
                                                 const QueryParams& query) const {
  static constexpr std::array<const char*, 11> kStandard = {
      "Content-Encoding", "Content-Language", "Content-Length",      "Content-MD5", "Content-Type", "Date",
      "If-Modified-Since", "If-Match",        "If-None-Match",       "If-Unmodified-Since", "Range"};
  std::string out = request.method + "\n";
  // An absent header still adds its newline, because the service tells the values apart by
  // position.
  for (const char* name : kStandard) {
    if (std::string_view(name) == "Content-Length") {
      // Since 2015-02-21 a zero length is signed as the empty string.
      if (!request.body.empty()) out += std::to_string(request.body.size());
    } else if (const std::string* v = request.header(name)) {
      out += *v;
    }
    out += '\n';
  }
  std::map<std::string, std::string> ms;
  for (const auto& [n, v] : request.headers) {
    // Lowercasing comes before the prefix test, and the map then sorts by that name; a name given
    // twice keeps its last value.
    std::string name = ascii_lower(n);
    if (name.starts_with("x-ms-")) ms[name] = trimmed(v);
  }
  for (const auto& [n, v] : ms) out += n + ":" + v + "\n";
  // An emulator-style path repeats the account: acct with path /acct/box gives /acct/acct/box.
  out += "/" + account_ + std::string(url_path);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : query) params[ascii_lower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    out += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) out.push_back(',');
      out += vs[i];
    }
  }
  return out;
}

std::string AzureSharedKeySigner::signature(const std::string& string_to_sign) const {
  const Digest256 mac = hmac_sha256(key_, string_to_sign);
  return base64_encode(as_view(mac));
}

void AzureSharedKeySigner::sign(HttpRequest& request, std::string_view url_path, const QueryParams& query,
                                int64_t unix_seconds) const {
  // The date goes in first because it is itself one of the signed x-ms- headers.
  request.set_header("x-ms-date", format_rfc1123(unix_seconds));
  request.set_header("Authorization",
                     "SharedKey " + account_ + ":" + signature(string_to_sign(request, url_path, query)));
}

}  // namespace korvel::cloud
