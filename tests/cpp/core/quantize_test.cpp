/*
 * Checks the float to int8 quantizer and its inverse against hand-worked vectors. A vector gets
 * one scale, its largest finite magnitude divided by 127, and a finite element's code is the
 * element over that scale, rounded with halves away from zero. Dequantizing multiplies the code by
 * the scale again.
 */
#include "korvel/core/quantize.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvel {
namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kDenormMin = std::numeric_limits<float>::denorm_min();

TEST(QuantizeInt8, Table) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::vector<int8_t> codes;
    float scale;
  };
  // With {254, -127, 63.5, 0} the scale is 254 / 127 = 2, so -127 / 2 = -63.5 becomes -64 and
  // 31.75 becomes 32. Infinities and NaN take no part in the maximum and get code 0.
  const Case cases[] = {
      {"empty", {}, {}, 0.0f},
      {"exact", {254.0f, -127.0f, 63.5f, 0.0f}, {127, -64, 32, 0}, 2.0f},
      {"half away from zero", {1.0f, 0.5f, -0.25f}, {127, 64, -32}, 1.0f / 127.0f},
      {"non-finite skipped", {kInf, 2.0f, kNaN, -1.0f}, {0, 127, 0, -64}, 2.0f / 127.0f},
      {"zeros", {0.0f, -0.0f}, {0, 0}, 0.0f},
      {"nan only", {kNaN}, {0}, 0.0f},
      {"infinities only", {kInf, -kInf}, {0, 0}, 0.0f},
      {"negative max", {-3.0f, 1.5f}, {-127, 64}, 3.0f / 127.0f},
      {"largest finite", {std::numeric_limits<float>::max(), 0.0f}, {127, 0},
       std::numeric_limits<float>::max() / 127.0f},
      // max_abs / 127 underflows to 0: nonzero elements saturate, zeros stay 0.
      {"scale underflow", {63 * kDenormMin, -kDenormMin, 0.0f}, {127, -127, 0}, 0.0f},
  };
  for (const auto& c : cases) {
    VecI8 q = quantize_int8(c.in);
    EXPECT_EQ(q.codes, c.codes) << c.what;
    // Comparing bits demands the exact float and tells 0.0 from -0.0, which == would not.
    EXPECT_EQ(std::bit_cast<uint32_t>(q.scale), std::bit_cast<uint32_t>(c.scale)) << c.what;
  }
  EXPECT_EQ(1.0f / 127.0f, 0.007874016f);
}

TEST(QuantizeInt8, CodesStayInRange) {
  std::vector<float> in;
  // The inputs run evenly from -370 to 370, so the first and last elements share the largest
  // magnitude and must hit both ends. -128 fits in int8_t but is not a valid code.
  for (int i = -1000; i <= 1000; ++i) in.push_back(static_cast<float>(i) * 0.37f);
  VecI8 q = quantize_int8(in);
  for (int8_t c : q.codes) {
    EXPECT_GE(c, -127);
    EXPECT_LE(c, 127);
  }
  EXPECT_EQ(q.codes.front(), -127);
  EXPECT_EQ(q.codes.back(), 127);
}

TEST(DequantizeInt8, ProductInF32ThenWidened) {
  EXPECT_EQ(dequantize_int8(VecI8{{127, -64}, 2.0f}), (std::vector<double>{254.0, -128.0}));
  // 3 * 0.1f rounds in f32 before widening.
  const float scale = 0.1f;
  // The f32 product is about 0.3000000119, while multiplying in double keeps about 0.3000000045,
  // so the two checks tell the orders apart.
  EXPECT_EQ(dequantize_int8(VecI8{{3}, scale})[0], static_cast<double>(3.0f * scale));
  EXPECT_NE(dequantize_int8(VecI8{{3}, scale})[0], 3.0 * static_cast<double>(scale));
  EXPECT_TRUE(dequantize_int8(VecI8{{}, 1.0f}).empty());
}

}  // namespace
}  // namespace korvel
