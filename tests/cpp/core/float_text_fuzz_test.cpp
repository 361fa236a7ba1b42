#include "korvel/core/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace korvel::float_text {
namespace {

// The layouts spelled out one rule at a time from the shortest scientific
// text, to hold the engine's faster writer to the same bytes.
template <class F>
std::string reference(F v, int fixed_lo, int fixed_hi, bool plus_sign) {
  std::string digits;
  int exponent = 0;
  if (std::fabs(v) == 0) {
    digits = "0";
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    const size_t e = sci.find('e');
    for (size_t i = 0; i < e; ++i)
      if (sci[i] != '.') digits += sci[i];
    exponent = std::stoi(sci.substr(e + 1));
  }
  std::string out = std::signbit(v) ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent >= fixed_lo && exponent <= fixed_hi) {
    if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
    if (n <= exponent + 1) return out + digits + std::string(exponent + 1 - n, '0') + ".0";
    return out + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  out += digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : plus_sign ? "e+" : "e";
  return out + std::to_string(exponent < 0 ? -exponent : exponent);
}

TEST(FloatTextFuzz, RandomValuesMatchTheLayoutRules) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns cover every exponent; scaled integers cover the
    // short digit strings and whole numbers of real data.
    double d = std::bit_cast<double>(rng());
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (i % 2) {
      d = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
      f = static_cast<float>(d);
    }
    if (std::isfinite(d)) {
      std::string a;
      append_f64_json(a, d);
      ASSERT_EQ(a, reference(d, -5, 15, true)) << d;
      std::string b;
      append_f64_shortest(b, d);
      ASSERT_EQ(b, reference(d, -5, 15, false)) << d;
    }
    if (std::isfinite(f)) {
      std::string c;
      append_f32_json(c, f);
      ASSERT_EQ(c, reference(f, -6, 12, true)) << f;
    }
  }
}

}  // namespace
}  // namespace korvel::float_text
