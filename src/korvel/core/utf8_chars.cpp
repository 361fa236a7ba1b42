/*
 * Steps through UTF-8 text one scalar value at a time, and builds counting and conversion to and
 * from UTF-32 on such steps. next_char advances pos by at least one byte whatever it finds, which
 * is what ends the loops in count_chars and decode.
 */
#include "korvel/core/utf8_chars.h"

#include <cstdint>

namespace korvel::utf8 {

char32_t next_char(std::string_view text, size_t& pos) {
  const size_t n = text.size();
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t c = byte(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // Second-byte ranges exclude overlong forms, surrogates and values above
  // U+10FFFF (RFC 3629).
  size_t width = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kIllFormed;
  }
  // This one test covers the reads in the loop below. A cut sequence gives up only its lead byte,
  // so E2 82 at the end of the text yields kIllFormed twice.
  if (pos + width > n) {
    ++pos;
    return kIllFormed;
  }
  // Only the second byte uses lo and hi: E0 80 80 fails because lo is A0, ED A0 80 because hi is
  // 9F.
  for (size_t k = 1; k < width; ++k) {
    const uint8_t b = byte(pos + k);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++pos;
      return kIllFormed;
    }
    value = (value << 6) | (b & 0x3F);
  }
  pos += width;
  return value;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_char(text, pos);
    }
  }
  return count;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // Each step consumes at least one byte and adds one value, so the result cannot outgrow this.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = next_char(text, pos);
    out += c == kIllFormed ? U'\uFFFD' : c;
  }
  return out;
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode(std::u32string_view chars) {
  std::string out;
  // A lower bound, exact for ASCII; other characters take two to four bytes and may make the
  // string grow.
  out.reserve(chars.size());
  for (char32_t c : chars) append_char(out, c);
  return out;
}

}  // namespace korvel::utf8
