// UTF-8 validation: the rules of RFC 3629 (no overlong forms, no surrogates,
// nothing above U+10FFFF), with an ASCII fast path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::utf8 {

bool is_valid(const uint8_t* data, size_t size);

inline bool is_valid(std::string_view s) {
  return is_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The first fault of invalid input, in the wording stored-data readers put
// into their messages: "invalid utf-8 sequence of {} bytes from index {}"
// or "incomplete utf-8 byte sequence from index {}"; nullopt when valid.
std::optional<std::string> validation_error(std::string_view bytes);

}  // namespace korvel::utf8
