#include "korvel/core/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// Both float forms against the reference; returns the count of shortest
// digits so that callers can see which lengths they reached.
int check_f32(float f) {
  std::string json;
  append_f32_json(json, f);
  const std::string want = reference(f, -6, 12, true);
  EXPECT_EQ(json, want) << std::hex << std::bit_cast<uint32_t>(f);
  std::string debug;
  append_f32_debug(debug, f);
  EXPECT_EQ(debug, f == 0 ? reference(f, 0, 0, false) : reference(f, -4, 15, false))
      << std::hex << std::bit_cast<uint32_t>(f);
  std::string digits;
  for (char c : want) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return static_cast<int>(digits.size());
}

// The floats where shortest digits go wrong first: the ends of the range,
// the power-of-two steps where the lower neighbour comes closer, powers of
// ten, and the exponents where the layout switches between fixed and
// exponent form, each with its neighbours.
std::vector<float> f32_edges() {
  std::vector<uint32_t> bits = {0, 1, 2, 3, 0x007fffff, 0x007ffffe, 0x00800000, 0x00800001,
                                0x7f7fffff, 0x7f7ffffe, 0x3f800000, 0x3f7fffff, 0x3f800001};
  for (uint32_t field = 1; field < 255; ++field) bits.push_back(field << 23);
  for (int i = 0; i < 23; ++i) bits.push_back(uint32_t{1} << i);
  std::vector<float> out;
  for (int e = -46; e <= 38; ++e) {
    for (int d = 1; d <= 9; ++d) {
      // strtof rounds to nearest, as a reader of the digits does.
      out.push_back(std::strtof((std::to_string(d) + "e" + std::to_string(e)).c_str(), nullptr));
    }
  }
  for (float f : out) bits.push_back(std::bit_cast<uint32_t>(f));
  out.clear();
  for (uint32_t b : bits) {
    for (int delta = -3; delta <= 3; ++delta) {
      const uint32_t n = b + static_cast<uint32_t>(delta);
      if (n >= 0x7f800000u) continue;
      out.push_back(std::bit_cast<float>(n));
      out.push_back(-std::bit_cast<float>(n));
    }
  }
  return out;
}

TEST(FloatTextFuzz, F32EdgesMatchTheLayoutRules) {
  bool one_digit = false, nine_digits = false;
  for (float f : f32_edges()) {
    const int digits = check_f32(f);
    one_digit |= digits == 1;
    nine_digits |= digits == 9;
    if (HasFailure()) return;
  }
  EXPECT_TRUE(one_digit && nine_digits);
}

TEST(FloatTextFuzz, F32RandomBitsMatchTheLayoutRules) {
  std::mt19937_64 rng(23);
  for (int i = 0; i < 300000; ++i) {
    // Every exponent field equally often, the fraction at random: uniform
    // bits would rarely reach subnormals or the smallest normals.
    const uint32_t field = static_cast<uint32_t>(rng() % 255);
    const uint32_t fraction = static_cast<uint32_t>(rng()) & 0x7fffff;
    const uint32_t sign = static_cast<uint32_t>(rng() & 1) << 31;
    check_f32(std::bit_cast<float>(sign | field << 23 | fraction));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::float_text
