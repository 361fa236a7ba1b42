/*
 * Signs HTTP requests with AWS Signature Version 4. Control runs from sign, which adds the headers
 * to be covered, through authorization, which builds the canonical request, hashes it into the
 * string to sign and signs that with a key derived from the secret. The same timestamp must reach
 * every stage, since its date part enters both the credential scope and the key. The signer's own
 * state is not changed by signing.
 */
#include "korvel/storage/objstore/cloud/sigv4_signer.h"

#include <algorithm>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/http_time.h"

namespace korvel::cloud {
namespace {

// Trims and folds runs of blanks to one, as the canonical form requires.
std::string canonical_value(std::string_view v) {
  // A blank is only remembered, and written once a later character follows, so leading and
  // trailing blanks vanish: "  a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

SigV4Signer::SigV4Signer(AwsCredentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)), region_(std::move(region)), service_(std::move(service)) {}

std::string SigV4Signer::canonical_query(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  // Encoding comes before sorting because SigV4 orders parameters by their encoded bytes. The
  // pairs b=2 and a=x/y give "a=x%2Fy&b=2", and a parameter without a value still gets its "=".
  for (const auto& [k, v] : query) enc.emplace_back(percent_encode(k, false), percent_encode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string SigV4Signer::canonical_request(const SigV4Input& in, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> hs;
  if (in.headers != nullptr) {
    for (const auto& [n, v] : *in.headers) {
      std::string name = ascii_lower(n);
      // A signature cannot cover itself, so an Authorization header left from an earlier signing
      // is passed over.
      if (name == "authorization") continue;
      auto it = std::find_if(hs.begin(), hs.end(), [&](const auto& p) { return p.first == name; });
      if (it != hs.end()) {
        // Repeated headers become one line, their values joined by commas in the order they were
        // added; names match regardless of case.
        it->second += "," + canonical_value(v);
      } else {
        hs.emplace_back(std::move(name), canonical_value(v));
      }
    }
  }
  // Names are unique by now, so this orders by lower-case name, and the header lines and the
  // signed names below share that order.
  std::sort(hs.begin(), hs.end());
  std::string out;
  out += in.method;
  out += '\n';
  out += in.canonical_uri.empty() ? std::string_view("/") : in.canonical_uri;
  out += '\n';
  static const QueryParams kNone;
  out += canonical_query(in.query ? *in.query : kNone);
  out += '\n';
  std::string names;
  for (const auto& [n, v] : hs) {
    out += n + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += n;
  }
  // Each header line already ended in a newline, so this one makes the empty line that the format
  // needs before the list of names.
  out += '\n';
  out += names;
  out += '\n';
  out += in.payload_sha256_hex;
  if (signed_headers != nullptr) *signed_headers = names;
  return out;
}

std::string SigV4Signer::string_to_sign(const std::string& canonical_request, std::string_view amz_datetime) const {
  const std::string_view date = amz_datetime.substr(0, 8);
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amz_datetime;
  out += '\n';
  out += std::string(date) + "/" + region_ + "/" + service_ + "/aws4_request\n";
  out += hex_lower(sha256(canonical_request));
  return out;
}

std::string SigV4Signer::signature(const std::string& string_to_sign, std::string_view amz_datetime) const {
  const std::string_view date = amz_datetime.substr(0, 8);
  // Each digest is the key of the next HMAC: date, region, service, then the fixed ending. These
  // parts must equal the scope written by string_to_sign, or the service derives another key and
  // refuses the signature.
  const Digest256 k_date = hmac_sha256("AWS4" + credentials_.secret_access_key, date);
  const Digest256 k_region = hmac_sha256(as_view(k_date), region_);
  const Digest256 k_service = hmac_sha256(as_view(k_region), service_);
  const Digest256 k_signing = hmac_sha256(as_view(k_service), "aws4_request");
  return hex_lower(hmac_sha256(as_view(k_signing), string_to_sign));
}

std::string SigV4Signer::authorization(const SigV4Input& in, std::string_view amz_datetime) const {
  std::string signed_headers;
  const std::string creq = canonical_request(in, &signed_headers);
  const std::string sts = string_to_sign(creq, amz_datetime);
  return "AWS4-HMAC-SHA256 Credential=" + credentials_.access_key_id + "/" + std::string(amz_datetime.substr(0, 8)) +
         "/" + region_ + "/" + service_ + "/aws4_request,SignedHeaders=" + signed_headers +
         ",Signature=" + signature(sts, amz_datetime);
}

void SigV4Signer::sign(HttpRequest& request, std::string_view canonical_uri, const QueryParams& query,
                       std::string_view payload_sha256_hex, int64_t unix_seconds) const {
  const std::string stamp = format_amz_datetime(unix_seconds);
  // These headers must be set before the canonical request is built, so that the signature covers
  // them; Authorization comes last. The payload hash goes both into its header and into the
  // canonical request's last line.
  request.set_header("x-amz-date", stamp);
  request.set_header("x-amz-content-sha256", std::string(payload_sha256_hex));
  if (!credentials_.session_token.empty()) request.set_header("x-amz-security-token", credentials_.session_token);
  const SigV4Input in{request.method, canonical_uri, &query, &request.headers, payload_sha256_hex};
  request.set_header("Authorization", authorization(in, stamp));
}

}  // namespace korvel::cloud
