#include "korvel/core/utf8.h"

#include <cstring>

namespace korvel::utf8 {

std::optional<Fault> find_fault(const uint8_t* s, size_t n) {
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
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto cont = [&](size_t k) { return (s[start + k] & 0xC0) == 0x80; };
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

}  // namespace korvel::utf8
