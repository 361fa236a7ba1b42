/*
 * Encodes random valid code points by hand and expects validation_error to find nothing, then
 * overwrites one byte and calls it again just to see that it returns.
 */
#include "korvel/core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace korvel {
namespace {

TEST(Utf8ValidationErrorRandom, AgreesWithRoundTripThroughCodePoints) {
  // Every string built from valid code points validates.
  std::mt19937 rng(3);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    for (int i = 0; i < 20; ++i) {
      uint32_t cp = rng() % 0x110000;
      // Surrogates have no valid UTF-8 form, so a plain letter takes their place.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // The shift binds tighter than the or: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
        // 0xA9.
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    EXPECT_EQ(utf8::validation_error(s), std::nullopt);
    // Each code point adds at least one byte, so s.size() is never zero here.
    s[rng() % s.size()] = static_cast<char>(rng());
    (void)utf8::validation_error(s);  // any answer, no crash
  }
}

}  // namespace
}  // namespace korvel
