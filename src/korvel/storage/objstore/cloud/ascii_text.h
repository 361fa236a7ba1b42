// ASCII case folding and decimal parsing for HTTP header names and the
// numbers services write as text (sizes, lengths).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/core/ascii_text.h"

namespace korvel::cloud {

using korvel::append_utf8;
using korvel::ascii_iequals;
using korvel::ascii_lower;

// Digits only, no sign, at most 19 of them (so no overflow).
inline std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace korvel::cloud
