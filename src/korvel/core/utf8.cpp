/*
 * Finds the first UTF-8 fault in a byte string, words it as an error message, and decodes,
 * re-encodes and counts characters. validation_error hands find_fault's result to describe, while
 * lossy decodes and appends one character at a time once the text is known to hold a fault. decode
 * repeats find_fault's lead-byte and second-byte ranges, so the two must change together.
 */
#include "korvel/core/utf8.h"

#include <cstring>

namespace korvel::utf8 {

std::optional<Fault> find_fault(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight bytes without a high bit are all ASCII and are skipped at once. The memcpy allows any
    // alignment, and the mask is the same for each byte, so byte order does not matter.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto cont = [&](size_t k) { return (s[start + k] & 0xC0) == 0x80; };
    // Width 0 covers stray continuation bytes (80 to BF) as well as C0, C1 and F5 to FF.
    const size_t width = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (width == 0) return Fault{start, 1};
    if (start + 1 >= n) return Fault{start, 0};
    const uint8_t c1 = s[start + 1];
    if (width == 2) {
      if (!cont(1)) return Fault{start, 1};
    } else {
      // The second byte's range depends on the lead byte: it excludes
      // overlong forms, surrogates and code points beyond U+10FFFF.
      const bool ok = width == 3 ? (c == 0xE0   ? c1 >= 0xA0 && c1 <= 0xBF
                                    : c == 0xED ? c1 >= 0x80 && c1 <= 0x9F
                                                : c1 >= 0x80 && c1 <= 0xBF)
                                 : (c == 0xF0   ? c1 >= 0x90 && c1 <= 0xBF
                                    : c == 0xF4 ? c1 >= 0x80 && c1 <= 0x8F
                                                : c1 >= 0x80 && c1 <= 0xBF);
      if (!ok) return Fault{start, 1};
      // The end of input is tested before the byte is read: E2 82 at the end gives error_len 0,
      // while E2 82 41 fails at k = 2 and gives error_len 2.
      for (size_t k = 2; k < width; ++k) {
        if (start + k >= n) return Fault{start, 0};
        if (!cont(k)) return Fault{start, k};
      }
    }
    i = start + width;
  }
  return std::nullopt;
}

std::string describe(const Fault& f) {
  if (f.error_len == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
         std::to_string(f.valid_up_to);
}

std::optional<std::string> validation_error(std::string_view text) {
  auto fault = find_fault(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!fault) return std::nullopt;
  return describe(*fault);
}

Decoded decode(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint8_t c = s[pos];
  if (c < 0x80) return {c, 1};
  const size_t width = c >= 0xC2 && c <= 0xDF   ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
  if (width == 0) return {kReplacement, 1, false};
  // The lead byte keeps 5, 4 or 3 payload bits and each later byte adds 6: E2 82 AC builds 0x2,
  // 0x82, then 0x20AC.
  char32_t cp = c & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < width; ++k) {
    if (pos + k >= n) return {kReplacement, k, false};
    const uint8_t b = s[pos + k];
    bool ok = (b & 0xC0) == 0x80;
    // Same second-byte ranges as find_fault: no overlong forms, surrogates
    // or code points past U+10FFFF.
    if (ok && k == 1) {
      ok = c == 0xE0   ? b >= 0xA0
           : c == 0xED ? b <= 0x9F
           : c == 0xF0 ? b >= 0x90
           : c == 0xF4 ? b <= 0x8F
                       : true;
    }
    // The failing byte is left out of the length, so the caller decodes it afresh; k is at least
    // 1, which keeps lossy's loop moving.
    if (!ok) return {kReplacement, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes, so replacing a single bad byte adds two; the slack covers four of
  // those.
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    // Re-encoding a valid character gives its own bytes back.
    auto d = decode(text, i);
    append(out, d.cp);
    i += d.len;
  }
  return out;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    // Ill-formed bytes count singly here, unlike in lossy: E2 82 41 counts 3, but lossy turns it
    // into two characters.
    pos = static_cast<uint8_t>(text[pos]) < 0x80 ? pos + 1 : char_end(text, pos);
  }
  return count;
}

}  // namespace korvel::utf8
