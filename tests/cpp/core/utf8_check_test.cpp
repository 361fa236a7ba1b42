/*
 * Checks utf8::check against a table: valid input yields no fault, while bad input yields one
 * whose text gives the index where the bad sequence starts and either its length or the fact that
 * the input ended inside it.
 */
#include "korvel/core/utf8_check.h"

#include <gtest/gtest.h>

namespace korvel::utf8 {
namespace {

TEST(Utf8Check, FaultTexts) {
  struct Case {
    std::string in;
    std::string text;  // empty: valid
  } cases[] = {
      {"", ""},
      {"plain", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"xy\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 2"},
  };
  for (const auto& c : cases) {
    auto fault = check(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(fault.has_value()) << c.in;
    } else {
      // ASSERT leaves the test here, because the next line dereferences fault.
      ASSERT_TRUE(fault.has_value()) << c.in;
      EXPECT_EQ(fault->to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace korvel::utf8
