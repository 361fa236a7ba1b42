// UTF-8 validation: the rules of RFC 3629 (no overlong forms, no surrogates,
// nothing above U+10FFFF), with an ASCII fast path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::utf8 {

// Where a byte string stops being UTF-8: the length of the valid prefix and
// the length of the invalid sequence (0 when the input ends inside a
// sequence that could still be completed).
struct Fault {
  size_t valid_up_to;
  size_t error_len;
};

std::optional<Fault> find_fault(const uint8_t* data, size_t size);

inline std::optional<Fault> find_fault(std::span<const uint8_t> s) {
  return find_fault(s.data(), s.size());
}
inline bool is_valid(const uint8_t* data, size_t size) { return !find_fault(data, size); }
inline bool is_valid(std::string_view s) {
  return is_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe(const Fault& f);

// describe() of the first fault; nullopt when the text is valid.
std::optional<std::string> validation_error(std::string_view text);

}  // namespace korvel::utf8
