#include "korvel/core/shortest_f32.h"

#include <array>
#include <bit>

namespace korvel::float_text {

namespace {

using u128 = unsigned __int128;

// Fixed-point logarithms, exact over every exponent a float scaling meets.
constexpr int floor_log2_pow10(int p) { return (p * 1741647) >> 19; }
constexpr int floor_log10_pow2(int q) { return (q * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }

// The powers 10^p a finite float's scaling needs, as g * 2^(floor_log2_pow10(p) - 63)
// with g in [2^63, 2^64) rounded up: the error then only ever adds, and stays
// far below the distance of a non-whole scaled value from a whole one.
constexpr int kMinPow10 = -31;
constexpr int kMaxPow10 = 45;

constexpr uint64_t rounded_up_pow10(int p) {
  if (p >= 0) {
    // 10^p = 5^p * 2^p, and 5^45 still fits in 128 bits.
    u128 five = 1;
    for (int i = 0; i < p; ++i) five *= 5;
    int bits = 0;
    for (u128 x = five; x != 0; x >>= 1) ++bits;
    if (bits <= 64) return static_cast<uint64_t>(five) << (64 - bits);
    const int drop = bits - 64;
    const bool rest = (five & ((u128{1} << drop) - 1)) != 0;
    return static_cast<uint64_t>(five >> drop) + (rest ? 1 : 0);
  }
  // ceil(2^m / 5^n) by long division, 10^-n being 2^-n / 5^n.
  const int n = -p;
  u128 five = 1;
  for (int i = 0; i < n; ++i) five *= 5;
  const int m = 63 - floor_log2_pow10(p) - n;
  u128 quotient = 0, remainder = 0;
  for (int i = m; i >= 0; --i) {
    remainder = remainder * 2 + (i == m ? 1 : 0);
    quotient *= 2;
    if (remainder >= five) {
      remainder -= five;
      quotient += 1;
    }
  }
  return static_cast<uint64_t>(quotient + (remainder != 0 ? 1 : 0));
}

constexpr auto kPow10 = [] {
  std::array<uint64_t, kMaxPow10 - kMinPow10 + 1> table{};
  for (int p = kMinPow10; p <= kMaxPow10; ++p) table[p - kMinPow10] = rounded_up_pow10(p);
  return table;
}();

static_assert([] {
  for (uint64_t g : kPow10)
    if (g >> 63 != 1) return false;
  return true;
}());
static_assert(kPow10[0 - kMinPow10] == uint64_t{1} << 63);
static_assert(kPow10[1 - kMinPow10] == uint64_t{10} << 60);

// 2x + (x is not whole) for x = scaled * 2^-shift, the product being `g`
// times a bound in quarter units. When x is whole, the low bits hold only
// the rounding error of g, which is below the bound itself (< 2^26).
uint64_t doubled_with_rest(uint64_t g, uint64_t quarters, int shift) {
  const u128 product = static_cast<u128>(g) * quarters;
  const uint64_t whole = static_cast<uint64_t>(product >> shift);
  const uint64_t rest = static_cast<uint64_t>(product) & ((uint64_t{1} << shift) - 1);
  return 2 * whole + ((rest >> 26) != 0 ? 1 : 0);
}

ShortestF32 trimmed(uint64_t digits, int exponent) {
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {static_cast<uint32_t>(digits), exponent};
}

}  // namespace

ShortestF32 shortest_f32(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v) & 0x7fffffffu;
  if (bits == 0) return {0, 0};
  const uint32_t field = bits >> 23;
  const uint32_t fraction = bits & 0x7fffffu;
  const uint64_t c = field == 0 ? fraction : fraction | (uint32_t{1} << 23);
  const int q = field == 0 ? -149 : static_cast<int>(field) - 150;

  // The texts that read back as v lie between the midpoints to its
  // neighbours, in quarters of 2^q; a reader rounding ties to even takes
  // the midpoints themselves only when c is even. Above a power of two the
  // lower neighbour is half as far, so the interval is lopsided and its
  // width is 3/4 of 2^q.
  const uint64_t out = c & 1;
  const uint64_t quarters = c << 2;
  uint64_t lower_quarters;
  int k;
  if (fraction != 0 || field <= 1) {
    lower_quarters = quarters - 2;
    k = floor_log10_pow2(q);
  } else {
    lower_quarters = quarters - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  // Scaled by 10^-k, the interval is at least 1 and under 10 wide: it holds
  // a whole number, and at most one multiple of 10.
  const uint64_t g = kPow10[-k - kMinPow10];
  const int shift = 63 - q - floor_log2_pow10(-k);
  const uint64_t mid = doubled_with_rest(g, quarters, shift);
  const uint64_t lo = doubled_with_rest(g, lower_quarters, shift) + out;
  const uint64_t hi = doubled_with_rest(g, quarters + 2, shift) - out;

  // The multiple of 10 in the interval, when there is one, is the shortest.
  const uint64_t s = mid >> 3;
  const uint64_t s10 = s / 10 * 10;
  const uint64_t t10 = s10 + 10;
  const bool s10_in = lo <= 8 * s10;
  const bool t10_in = 8 * t10 <= hi;
  if (s10_in != t10_in) return trimmed(s10_in ? s10 : t10, k);

  // Else the closer of the whole numbers either side of v.
  const uint64_t t = s + 1;
  const bool s_in = lo <= 8 * s;
  const bool t_in = 8 * t <= hi;
  if (s_in != t_in) return trimmed(s_in ? s : t, k);
  const uint64_t half = 8 * s + 4;
  return trimmed(mid < half || (mid == half && s % 2 == 0) ? s : t, k);
}

}  // namespace korvel::float_text
