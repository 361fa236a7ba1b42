#include "korvel/core/utf8_error.h"

#include <cstdint>

namespace korvel::utf8 {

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

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The admissible range of the second byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool second_ok(uint8_t first, uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return continuation(second);
  }
}

}  // namespace

std::optional<std::string> validation_error(std::string_view text) {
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
        const bool ok = k == 1 ? second_ok(first, p[i + k]) : continuation(p[i + k]);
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
