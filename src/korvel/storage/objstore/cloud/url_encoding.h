// Percent-encoding of object keys and query values, and the split of an
// endpoint URL into the parts that request signing needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::cloud {

// Encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex);
// "/" stays as it is when keep_slash.
std::string percent_encode(std::string_view s, bool keep_slash);
// Decodes %XX; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "k=v&k2=v2" with both sides encoded, in the given order.
std::string encode_query(const QueryParams& params);

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], as the Host header carries it
  std::string base_path;  // "" or "/path" without a trailing "/"

  std::string origin() const { return scheme + "://" + authority; }
};

// Accepts "http(s)://host[:port][/path]"; "host:port" alone means http.
std::optional<Endpoint> parse_endpoint(std::string_view url, bool default_http = false);

}  // namespace korvel::cloud
