/*
 * Encodes and decodes percent escapes, writes query strings and splits endpoint URLs. The query
 * writer encodes names and values alike, including "/", and keeps the caller's order. Malformed
 * escapes and endpoints yield nullopt rather than a partial result.
 */
#include "korvel/storage/objstore/cloud/url_encoding.h"

namespace korvel::cloud {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char
  // would index outside kHex. The byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" passes and gives 4
    // * 16 + 1 = 65, "A".
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k, false);
    out.push_back('=');
    out += percent_encode(v, false);
  }
  return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view url, bool default_http) {
  Endpoint e;
  if (url.starts_with("https://")) {
    e.scheme = "https";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    e.scheme = "http";
    url.remove_prefix(7);
  } else if (url.find("://") != std::string_view::npos) {
    return std::nullopt;
  } else {
    e.scheme = default_http ? "http" : "https";
  }
  const size_t slash = url.find('/');
  e.authority = std::string(url.substr(0, slash));
  if (e.authority.empty()) return std::nullopt;
  // The allowed set leaves out "@", so user info in an endpoint is refused, as is a "?" or "#"
  // straight after the host.
  for (char c : e.authority) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    std::string_view path = url.substr(slash);
    // The base path cannot carry a query or fragment. Trailing slashes are then cut, so "/a//"
    // becomes "/a" and "/" becomes empty.
    if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    e.base_path = std::string(path);
  }
  return e;
}

}  // namespace korvel::cloud
