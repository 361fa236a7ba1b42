#include "korvel/core/utf8.h"

#include <cstring>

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

}  // namespace korvel::utf8
