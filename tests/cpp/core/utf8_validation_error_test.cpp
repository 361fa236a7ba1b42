/*
 * Pins down validation_error, decode, append and lossy on hand-written byte strings. The three
 * that read text agree on how far a fault reaches: bytes that could still begin a character are
 * taken together, and the byte that breaks the sequence is left out. So E2 82 followed by a
 * parenthesis is a fault of 2 bytes, a decoded replacement of length 2, and one replacement
 * character before the parenthesis in the lossy text.
 */
#include "korvel/core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace korvel {
namespace {

TEST(Utf8ValidationError, Descriptions) {
  // A text is incomplete only if its last bytes could still grow into a character. E0 80 could
  // not, since 80 may not follow E0, so it is invalid although it stands at the end.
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

TEST(Utf8Decode, CharactersAndReplacements) {
  // EF BF BD is a properly encoded U+FFFD and has length 3, while a replacement for bad bytes
  // spans just those bytes, 1 or 2 in this table.
  struct Case {
    std::string text;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xff", utf8::kReplacement, 1},
      {"\xc3", utf8::kReplacement, 1},
      {"\xe2\x82", utf8::kReplacement, 2},
      {"\xe2\x82(", utf8::kReplacement, 2},
      {"\xed\xa0\x80", utf8::kReplacement, 1},  // surrogate
      {"\xf4\x90\x80\x80", utf8::kReplacement, 1},
      {"\xc0\x80", utf8::kReplacement, 1},
      {"\x80", utf8::kReplacement, 1},
  };
  for (const auto& c : cases) {
    const auto d = utf8::decode(c.text, 0);
    EXPECT_EQ(d.cp, c.cp) << c.text;
    EXPECT_EQ(d.len, c.len) << c.text;
  }
}

TEST(Utf8Decode, AppendAndLossy) {
  std::string out;
  // The last three are the largest code points of two, three and four bytes, so out ends up with 1
  // + 2 + 3 + 4 = 10 bytes.
  for (char32_t cp : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}})
    utf8::append(out, cp);
  EXPECT_EQ(out, "A\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf");
  // The literals with a b after FF are split in two because a hex escape swallows each hex digit
  // that follows it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82(", "\xef\xbf\xbd("},
      {"ok\xc3", "ok\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8::lossy(in), want) << in;
}

}  // namespace
}  // namespace korvel
