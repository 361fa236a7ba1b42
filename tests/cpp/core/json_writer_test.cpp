/*
 * Pins the exact text the append functions produce for strings, integers, floats, booleans and
 * null. They write to the end of a string the caller owns, so the string cases start from a
 * non-empty buffer and the last float case chains three calls on one. Expected values are whole
 * literals, so a change in escaping or number format shows as a text mismatch.
 */
#include "korvel/core/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace korvel::json {
namespace {

// The NUL case passes an explicit length of 4, since a plain literal would end at its first byte
// and test nothing.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"/\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_string(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(JsonWriter, Integers) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {99, "99"}, {100, "100"}, {-1, "-1"}, {-10, "-10"},
      {1234567890123, "1234567890123"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_i64(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  append_u64(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

TEST(JsonWriter, FloatsAndNonFinite) {
  auto f64 = [](double v) {
    std::string s;
    append_f64(s, v);
    return s;
  };
  auto f32 = [](float v) {
    std::string s;
    append_f32(s, v);
    return s;
  };
  // The two widths change to exponent form at different points: 0.000001 is 1e-6 as a double but
  // 0.000001 as a float.
  EXPECT_EQ(f64(1.0), "1.0");
  EXPECT_EQ(f64(1e16), "1e+16");
  EXPECT_EQ(f64(0.000001), "1e-6");
  EXPECT_EQ(f64(-0.0), "-0.0");
  EXPECT_EQ(f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(std::numeric_limits<double>::quiet_NaN()), "null");
  // Widening 1.2f to double first would expose digits such as 1.2000000476837158.
  EXPECT_EQ(f32(1.2f), "1.2");
  EXPECT_EQ(f32(0.000001f), "0.000001");
  EXPECT_EQ(f32(1e13f), "1e+13");
  EXPECT_EQ(f32(std::numeric_limits<float>::quiet_NaN()), "null");
  std::string b;
  append_bool(b, true);
  append_bool(b, false);
  append_null(b);
  EXPECT_EQ(b, "truefalsenull");
}

}  // namespace
}  // namespace korvel::json
