// UUIDs: text form, parsing (with the parser's exact fault descriptions) and
// fresh time-ordered version-7 ids for object names and new node ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 48-bit Unix milliseconds, version 7, variant 10, random rest; ids drawn
  // in one process are strictly increasing.
  static Uuid new_v7();
  // 36 lower-case hyphenated characters.
  std::string to_string() const;
  void append_to(std::string& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Parses the simple (32 digits), hyphenated, braced and "urn:uuid:" forms in
// either case. On failure returns the fault description, e.g.
// "invalid character: found `g` at 3".
Result<Uuid, std::string> parse_uuid(std::string_view text);

// A binary id: exactly 16 bytes, else
// "UUID parsing failed: invalid length: expected 16 bytes, found {}".
Result<Uuid, std::string> uuid_from_bytes(std::string_view bytes);

}  // namespace korvel
