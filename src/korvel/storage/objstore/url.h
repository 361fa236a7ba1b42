// The parts of URL parsing that cloud store URIs need: a URL with an
// authority (scheme://host/path?query#fragment) under the WHATWG rules for
// non-special schemes, and application/x-www-form-urlencoded query parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::url {

struct Url {
  std::string scheme;
  std::string host;  // opaque host, percent-encoded; "[...]" for IPv6; may be empty
  std::optional<uint16_t> port;
  std::string path;  // serialised: percent-escapes kept, dot segments resolved
  std::optional<std::string> query;
};

// Parses `scheme://...`. On failure returns the parser's error text, e.g.
// "invalid port number", "empty host", "invalid domain character",
// "invalid IPv6 address", "relative URL without a base".
Result<Url, std::string> parse(std::string_view text);

// Splits at "&" (skipping empty pieces), each piece at its first "=", turns
// "+" into a space, decodes "%XX" escapes and replaces invalid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal
// invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvel::url
