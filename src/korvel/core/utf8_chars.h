// UTF-8 text as Unicode scalar values: stepping, counting, decoding and
// encoding, for functions that measure and cut text in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::utf8 {

// What next_char yields for a byte that does not start a well-formed
// sequence; it is never a scalar value.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

// The scalar value starting at text[pos], advancing pos past it. A byte that
// does not start a well-formed sequence yields kIllFormed and advances by one.
char32_t next_char(std::string_view text, size_t& pos);

// The number of scalar values (ill-formed bytes count one each).
size_t count_chars(std::string_view text);

// Scalar values of the text; ill-formed bytes become U+FFFD.
std::u32string decode(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_char(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);

}  // namespace korvel::utf8
