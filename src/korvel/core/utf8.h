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

// One character of a text: its code point and its length in bytes. A
// sequence that is not UTF-8 decodes as U+FFFD spanning its maximal invalid
// prefix (at least one byte), the unit lossy() replaces; well_formed tells
// it from a U+FFFD present in the text.
struct Decoded {
  char32_t cp;
  size_t len;
  bool well_formed = true;
};
inline constexpr char32_t kReplacement = 0xFFFD;
// `pos` must be below text.size().
Decoded decode(std::string_view text, size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t cp);

// The text with every maximal invalid sequence replaced by one U+FFFD.
std::string lossy(std::string_view text);

// Where the character at text[pos] ends. A byte that does not start a
// well-formed sequence is a character of its own, so functions that count
// and cut text in characters keep every byte.
inline size_t char_end(std::string_view text, size_t pos) {
  const Decoded d = decode(text, pos);
  return pos + (d.well_formed ? d.len : 1);
}

// The number of characters, in char_end's steps.
size_t count_chars(std::string_view text);

}  // namespace korvel::utf8
