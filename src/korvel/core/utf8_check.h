// UTF-8 validation of stored names and strings, reporting where the valid
// prefix ends in the wording the stored-format error messages embed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::utf8 {

// Where a byte string stops being UTF-8: the valid prefix length, and the
// length of the invalid sequence (0 when the input ends inside a sequence
// that could still be completed).
struct Utf8Fault {
  size_t valid_up_to;
  size_t error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
};

std::optional<Utf8Fault> check(std::span<const uint8_t> s);
inline std::optional<Utf8Fault> check(std::string_view s) {
  return check({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace korvel::utf8
