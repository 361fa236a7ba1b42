#include "korvel/core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace korvel {
namespace {

TEST(Utf8ValidationError, Descriptions) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // invalid before the end
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(utf8::validation_error(text), expected) << text;
}

TEST(Utf8ValidationErrorRandom, AgreesWithRoundTripThroughCodePoints) {
  // Every string built from valid code points validates.
  std::mt19937 rng(3);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    for (int i = 0; i < 20; ++i) {
      uint32_t cp = rng() % 0x110000;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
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
    s[rng() % s.size()] = static_cast<char>(rng());
    (void)utf8::validation_error(s);  // any answer, no crash
  }
}

}  // namespace
}  // namespace korvel
