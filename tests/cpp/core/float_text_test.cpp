/*
 * Pins the exact text of floats in the JSON, debug, shortest and fixed layouts. Each table sends
 * its values through run, which collects what an append function writes. The cases cluster where a
 * layout switches between plain decimals and an exponent, because the layouts mainly differ there.
 */
#include "korvel/core/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel::float_text {
namespace {

// F is deduced from both arguments, so they must agree: an f32 writer needs a float literal such
// as 0.5f, and a plain 0.5 would not compile.
template <class F>
std::string run(void (*fn)(std::string&, F), F v) {
  std::string s;
  fn(s, v);
  return s;
}

// Plain decimals reach from 0.00001 up to 1e15. One power of ten further on either side takes an
// exponent, with a plus sign when it is positive.
TEST(FloatText, F64Json) {
  struct Case { double v; const char* want; } cases[] = {
      {1.0, "1.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"}, {123.45, "123.45"}, {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"}, {0.000001, "1e-6"}, {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.1, "0.1"},
  };
  for (auto& c : cases) EXPECT_EQ(run(append_f64_json, c.v), c.want) << c.want;
}

// The plain range is 0.000001 to 1e12 here, and digits are the shortest for a float: 0.1f gives
// "0.1", not the longer digits of its double value.
TEST(FloatText, F32Json) {
  struct Case { float v; const char* want; } cases[] = {
      {0.1f, "0.1"}, {0.000001f, "0.000001"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {1e-7f, "1e-7"}, {0.5f, "0.5"}, {-0.0f, "-0.0"},
      {1.0f / 127.0f, "0.007874016"},
  };
  for (auto& c : cases) EXPECT_EQ(run(append_f32_json, c.v), c.want) << c.want;
}

TEST(FloatText, Debug) {
  struct Case { double v; const char* want; } cases[] = {
      {2.0, "2.0"}, {1e16, "1e16"}, {2.5e-5, "2.5e-5"}, {1e-4, "0.0001"}, {0.0, "0.0"},
      {-0.0, "-0.0"}, {9999999999999998.0, "9999999999999998.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"},
  };
  for (auto& c : cases) EXPECT_EQ(run(append_f64_debug, c.v), c.want) << c.want;
  EXPECT_EQ(run(append_f32_debug, 0.5f), "0.5");
  EXPECT_EQ(run(append_f32_debug, 1e16f), "1e16");
}

// Switches at the same powers as the JSON form but writes no plus: 1e16, not 1e+16.
TEST(FloatText, Shortest) {
  struct Case { double v; const char* want; } cases[] = {
      {1.5, "1.5"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"}, {-2.5e-7, "-2.5e-7"},
  };
  for (auto& c : cases) EXPECT_EQ(run(append_f64_shortest, c.v), c.want) << c.want;
}

// Never uses an exponent and gives whole numbers no ".0". The smallest double needs 323 zeros
// before its 5.
TEST(FloatText, Fixed) {
  struct Case { double v; std::string want; } cases[] = {
      {0.1, "0.1"}, {0.000001, "0.000001"}, {1e-7, "0.0000001"}, {123.456, "123.456"},
      {-2.5, "-2.5"}, {1000.0, "1000"}, {1e21, "1000000000000000000000"},
      {0.30000000000000004, "0.30000000000000004"}, {5e-324, "0." + std::string(323, '0') + "5"}
  };
  for (auto& c : cases) EXPECT_EQ(run(append_f64_fixed, c.v), c.want) << c.want;
}

}  // namespace
}  // namespace korvel::float_text
