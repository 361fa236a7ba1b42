#include "korvel/core/utf8.h"

#include <cstring>
#include <string>

namespace korvel::utf8 {

namespace {
inline bool cont(uint8_t c) { return (c & 0xC0) == 0x80; }
}  // namespace

bool is_valid(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xC2) {
      return false;  // stray continuation byte or overlong two-byte form
    } else if (c < 0xE0) {
      if (n - i < 2 || !cont(s[i + 1])) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (n - i < 3) return false;
      uint8_t c1 = s[i + 1];
      if (!cont(c1) || !cont(s[i + 2])) return false;
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // UTF-16 surrogate
      i += 3;
    } else if (c < 0xF5) {
      if (n - i < 4) return false;
      uint8_t c1 = s[i + 1];
      if (!cont(c1) || !cont(s[i + 2]) || !cont(s[i + 3])) return false;
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// Sequence length announced by a leading byte; 0 for bytes that cannot
// start a sequence.
int width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The admissible range of the second byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool second_ok(uint8_t first, uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return cont(second);
  }
}

}  // namespace

std::optional<std::string> validation_error(std::string_view text) {
  if (is_valid(text)) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t first = p[i];
    const int w = width(first);
    // `bad` bytes of the sequence starting at i are known to be invalid, or
    // (bad == 0) the input ends inside it.
    int bad = -1;
    if (w == 0) {
      bad = 1;
    } else if (w > 1) {
      for (int k = 1; k < w; ++k) {
        if (i + k >= n) {
          bad = 0;
          break;
        }
        const bool ok = k == 1 ? second_ok(first, p[i + k]) : cont(p[i + k]);
        if (!ok) {
          bad = k;
          break;
        }
      }
    }
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    if (bad > 0)
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
             std::to_string(i);
    i += static_cast<size_t>(w);
  }
  return std::nullopt;
}

}  // namespace korvel::utf8
