#include "korvel/core/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <zlib.h>

namespace korvel {
namespace {

// Input of the published XXH3 vectors below: the low byte of a 64-bit
// xorshift sequence starting at 1.
std::vector<uint8_t> xorshift_bytes(size_t n) {
  std::vector<uint8_t> a(n);
  uint64_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    a[i] = static_cast<uint8_t>(x);
  }
  return a;
}

TEST(Xxh3, KnownVectors) {
  struct Case {
    size_t len;
    uint64_t want;
  } cases[] = {
      {0, 0x2d06800538d394c2},   {1, 0xd0d496e05c553485},   {3, 0x6ea2d59aca5c3778},
      {4, 0xbf65290914e80242},   {8, 0xabc1413da6cd0209},   {9, 0x8bc89400bfed51f6},
      {16, 0x7e46916754d7c9b8},  {17, 0xed4be912ba5f836d},  {128, 0x06a146ee9a2da378},
      {129, 0xbc7138129bf065da}, {403, 0xcefeb3ffa532ad8c}, {2048, 0x330ce110cbb79eae},
      {2243, 0x0979f786a24edde7},
  };
  auto input = xorshift_bytes(2243);
  for (const auto& c : cases)
    EXPECT_EQ(xxh3_64(std::span(input).first(c.len)), c.want) << "length " << c.len;
  EXPECT_EQ(xxh3_64(std::string_view("a")), 0xe6c632b61e964e1fu);
  EXPECT_EQ(xxh3_64(std::string_view("abc")), 0x78af5f94892f3950u);
}

TEST(Crc32, KnownVectors) {
  struct Case {
    std::string_view in;
    uint32_t want;
  } cases[] = {
      {"", 0x00000000},
      {"a", 0xe8b7be43},
      {"abc", 0x352441c2},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32_ieee(c.in), c.want) << c.in;
}

TEST(Crc32, RunningCrcEqualsCrcOfConcatenation) {
  std::string_view text = "The quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Crc32 c;
    c.update(text.substr(0, cut));
    c.update(std::string_view());  // an empty fragment changes nothing
    c.update(text.substr(cut));
    ASSERT_EQ(c.value(), 0x414fa339u) << "cut " << cut;
  }
}

// Long inputs take the folding path; zlib's table walk is the reference for
// every length, alignment and running value around the 16- and 64-byte steps.
TEST(Crc32, FoldedInputsMatchZlib) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> data(1 << 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 4096u + 63u, 65000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t offset : {0u, 1u, 7u, 15u, 16u, 33u}) {
      if (offset + n > data.size()) continue;
      const std::span<const uint8_t> in(data.data() + offset, n);
      const auto want = static_cast<uint32_t>(crc32_z(0, in.data(), in.size()));
      ASSERT_EQ(crc32_ieee(in), want) << "length " << n << " offset " << offset;
      const size_t cut = n == 0 ? 0 : rng() % n;
      Crc32 c;
      c.update(in.first(cut));
      c.update(in.subspan(cut));
      ASSERT_EQ(c.value(), want) << "length " << n << " cut " << cut;
    }
  }
}

// Inputs and tails shorter than a folding step take the table path: every
// length, alignment and cut below 64 bytes against zlib.
TEST(Crc32, ShortInputsMatchZlib) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(128);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= 64; ++n) {
    for (size_t offset = 0; offset < 16; ++offset) {
      const std::span<const uint8_t> in(data.data() + offset, n);
      const auto want = static_cast<uint32_t>(crc32_z(0, in.data(), in.size()));
      ASSERT_EQ(crc32_ieee(in), want) << "length " << n << " offset " << offset;
      for (size_t cut = 0; cut <= n; ++cut) {
        Crc32 c;
        c.update(in.first(cut));
        c.update(in.subspan(cut));
        ASSERT_EQ(c.value(), want) << "length " << n << " offset " << offset << " cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
