#include "korvel/ann/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <set>
#include <string>

namespace korvel {
namespace {

constexpr std::array<uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

std::string hex_le(const std::array<uint32_t, 16>& words) {
  std::string out;
  char buf[3];
  for (uint32_t w : words)
    for (int b = 0; b < 4; ++b) {
      std::snprintf(buf, sizeof buf, "%02x", (w >> (8 * b)) & 0xFF);
      out += buf;
    }
  return out;
}

TEST(ChaChaBlock, EightRoundsAllZeroKeyAndNonce) {
  std::array<uint32_t, 16> in{};
  std::copy(kSigma.begin(), kSigma.end(), in.begin());
  EXPECT_EQ(hex_le(chacha_block(in, 8)),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

// Twenty rounds against an independent ChaCha20 (OpenSSL through Python's
// cryptography): key bytes 0..31, counter and nonce zero, two blocks.
TEST(ChaChaBlock, TwentyRoundsMatchesOpenSsl) {
  const uint32_t want[32] = {
      0x7d2bfd39, 0x6a19c5d9, 0x7703bd8d, 0x494adcb8, 0x6fd8358a, 0xcc6adebc, 0x4c7dccb2,
      0x9224ead8, 0xe7cc232b, 0xab2360a2, 0x69ef0e3f, 0x647fc83a, 0xea358225, 0x2da3f7b1,
      0xa06227c2, 0x0c415b48, 0x3142b818, 0xd1a6e6ad, 0x615c6113, 0x274e43af, 0xf5f3b1f8,
      0x5c5bade1, 0x12fcf8ec, 0x5c75352a, 0x6d080872, 0x5d3ceed1, 0x2458819d, 0x3c000e64,
      0x5ef6a09b, 0xce595dde, 0x7f4a2a0d, 0xcd5a9531};
  std::array<uint32_t, 16> in{};
  std::copy(kSigma.begin(), kSigma.end(), in.begin());
  for (uint32_t i = 0; i < 8; ++i)
    in[4 + i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  for (uint32_t block = 0; block < 2; ++block) {
    in[12] = block;
    const auto out = chacha_block(in, 20);
    for (size_t w = 0; w < 16; ++w) EXPECT_EQ(out[w], want[16 * block + w]) << block << " " << w;
  }
}

TEST(ChaCha8Rng, SeedFromU64KeysWithPcg) {
  // Seed 42: key from eight PCG-XSH-RR outputs, then the keystream of blocks
  // 0 and 1 in order.
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(42);
  const uint32_t want[20] = {0x395d5ba1, 0xae90bfb5, 0x25799188, 0xf3453fc6, 0xc5b6538c,
                             0x6d71b708, 0x58166752, 0xa09ab2f9, 0xbcb642b0, 0x49e149d8,
                             0xa45d829e, 0x2663b45b, 0x50871314, 0x4edbbf01, 0x2a122884,
                             0xcdca9b0d, 0xa0ce0c00, 0xc5708f62, 0xd34b3198, 0x3d13ec83};
  for (uint32_t w : want) EXPECT_EQ(rng.next_u32(), w);

  // Seed 0 gives the key of the first eight PCG outputs.
  ChaCha8Rng zero = ChaCha8Rng::seed_from_u64(0);
  ChaCha8Rng keyed({0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733,
                    0x72ea9bf2, 0xfe7d8ad7});
  for (int i = 0; i < 40; ++i) EXPECT_EQ(zero.next_u32(), keyed.next_u32());
}

TEST(ChaCha8Rng, BelowUsesTheHighHalfAndRejectsOutsideTheZone) {
  // Word 0x395d5ba1 with m = 10: high half of 10 x w = 2; its low half
  // (0x3da5944a) is inside the zone (10 << 28) - 1.
  ChaCha8Rng a = ChaCha8Rng::seed_from_u64(42);
  EXPECT_EQ(a.below(10), 2u);
  // m = 3: zone = (3 << 30) - 1 = 0xBFFFFFFF. 3 x 0x395d5ba1 = 0xAC1812E3 (high 0,
  // accepted).
  ChaCha8Rng b = ChaCha8Rng::seed_from_u64(42);
  EXPECT_EQ(b.below(3), 0u);
  // m = 1 always yields 0 and consumes one word.
  ChaCha8Rng c = ChaCha8Rng::seed_from_u64(42);
  EXPECT_EQ(c.below(1), 0u);
  EXPECT_EQ(c.next_u32(), 0xae90bfb5u);
}

TEST(ChaCha8Rng, BelowRejectsWordsWhoseLowHalfExceedsTheZone) {
  // m = 0x80000001: zone = (m << 0) - 1 = 0x80000000. Replay the words to
  // find the first accepted one by hand.
  const uint32_t m = 0x80000001u;
  ChaCha8Rng words = ChaCha8Rng::seed_from_u64(7);
  uint32_t expected = 0;
  int draws = 0;
  for (;;) {
    ++draws;
    const uint64_t p = static_cast<uint64_t>(m) * words.next_u32();
    if (static_cast<uint32_t>(p) <= 0x80000000u) {
      expected = static_cast<uint32_t>(p >> 32);
      break;
    }
  }
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(7);
  EXPECT_EQ(rng.below(m), expected);
  // Both generators consumed the same number of words.
  EXPECT_EQ(rng.next_u32(), words.next_u32());
  EXPECT_GE(draws, 1);
}

TEST(ChaCha8Rng, ShuffleIsFisherYatesFromTheBack) {
  std::vector<uint32_t> v(5);
  std::iota(v.begin(), v.end(), 0u);
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(9);
  shuffle(rng, v);
  std::vector<uint32_t> want(5);
  std::iota(want.begin(), want.end(), 0u);
  ChaCha8Rng replay = ChaCha8Rng::seed_from_u64(9);
  for (uint32_t i = 4; i >= 1; --i) std::swap(want[i], want[replay.up_to(i)]);
  EXPECT_EQ(v, want);
}

TEST(ChaCha8Rng, SampleDistinctDrawsDistinctValuesInRange) {
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1);
  for (uint32_t m : {0u, 1u, 5u, 64u, 65u, 300u, 1000u}) {
    const auto s = sample_distinct(rng, 1000, m);
    ASSERT_EQ(s.size(), m);
    std::set<uint32_t> seen(s.begin(), s.end());
    EXPECT_EQ(seen.size(), m);
    if (m > 0) {
      EXPECT_LT(*seen.rbegin(), 1000u);
    }
  }
  // The same seed gives the same sample.
  ChaCha8Rng a = ChaCha8Rng::seed_from_u64(3), b = ChaCha8Rng::seed_from_u64(3);
  EXPECT_EQ(sample_distinct(a, 5000, 65), sample_distinct(b, 5000, 65));
}

}  // namespace
}  // namespace korvel
