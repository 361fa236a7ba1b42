// The cryptographic primitives that request signing needs, on OpenSSL:
// SHA-256, HMAC-SHA256, base64 and RS256 signatures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel::cloud {

using Digest256 = std::array<uint8_t, 32>;

Digest256 sha256(std::string_view data);
Digest256 hmac_sha256(std::string_view key, std::string_view data);
std::string hex_lower(std::string_view bytes);
inline std::string hex_lower(const Digest256& d) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
inline std::string_view as_view(const Digest256& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt on any malformed input.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding (JWT segments).
std::string base64url_encode(std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256 over data, keyed by a PEM private key.
// The error text never quotes the key.
Result<std::string, std::string> rs256_sign(std::string_view pem_private_key, std::string_view data);

}  // namespace korvel::cloud
