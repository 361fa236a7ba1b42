// UTC instants with nanosecond resolution and their RFC 3339 text: the
// catalog's date-time field. Writing is fixed (UTC, "Z", a fraction of 0, 3,
// 6 or 9 digits); reading is relaxed (space or "t" separator, "z", "UTC" or
// any numeric offset) and converts to UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel {

// Seconds since 1970-01-01T00:00:00Z and nanoseconds within that second.
// nanos is below 2e9; a value of 1e9 or more marks a leap second, written as
// second 60 with the excess as its fraction.
struct UtcInstant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static UtcInstant now();

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

namespace rfc3339 {

// Display texts: "input is out of range", "input contains invalid
// characters", "premature end of input", "trailing input".
struct ParseError {
  enum class Kind { OutOfRange, Invalid, TooShort, TooLong };
  Kind kind;

  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// e.g. 2025-01-02T03:04:05.001500Z; years outside 0..9999 carry a sign and
// at least four digits (-0001, +10000).
std::string format(UtcInstant t);
void append(std::string& out, UtcInstant t);

Result<UtcInstant, ParseError> parse(std::string_view text);

}  // namespace rfc3339
}  // namespace korvel
