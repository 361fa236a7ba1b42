/*
 * Pins down the bloom filter's sizing, its serialized bytes, its bit positions and the order in
 * which parse checks a body. The layout is a 28-byte header, 32 bytes per block and an eight-byte
 * xxh3 trailer over all that precedes it. Expected bytes and hashes are worked out here rather
 * than read back from the filter, so a change of format shows up as a failure.
 */
#include "korvel/storage/sst/bloom.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"

namespace korvel {
namespace {

// Puts n big-endian into the last eight bytes, so different numbers give different ids.
NodeId id_n(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

std::string le64(uint64_t v) { std::string s; le::append_u64(s, v); return s; }

// Reduces a parse to text, "ok" or the full error, so that one table can hold both outcomes.
std::string parse_text(const std::string& body) {
  auto r = BloomFilter::parse({reinterpret_cast<const uint8_t*>(body.data()), body.size()},
                              "sst/level0/x.bloom");
  return r ? "ok" : r.error().to_string();
}

// Gives an altered body a matching trailer, so that parse gets past the hash and judges the change
// itself.
std::string reseal(std::string body) {
  body.resize(body.size() - 8);
  return body + le64(xxh3_64(body));
}

TEST(BloomFilter, Sizing) {
  struct Case {
    uint64_t keys;
    uint8_t bits;
    size_t blocks;
    uint8_t stored_bits;
  } cases[] = {
      {25, 10, 1, 10}, {26, 10, 2, 10}, {0, 0, 1, 1}, {0, 10, 1, 10},
      {256, 1, 1, 1},  {257, 1, 2, 1},  {1000, 10, 40, 10},
  };
  // Blocks are keys times bits over 256, rounded up, and at least one: 25 * 10 = 250 fits in one,
  // 260 needs two, and 10000 needs 40. Zero bits per key is stored as 1.
  for (const auto& c : cases) {
    BloomFilter f(c.keys, c.bits);
    EXPECT_EQ(f.blocks().size(), c.blocks) << c.keys;
    EXPECT_EQ(f.bits_per_key(), c.stored_bits);
    EXPECT_EQ(f.to_bytes().size(), 36 + 32 * c.blocks);
  }
}

TEST(BloomFilter, EmptyObjectBytes) {
  BloomFilter f(25, 10);
  // The lengths are given because a literal with NUL bytes would otherwise end at the first one.
  std::string want = std::string("QZBLOOM\0", 8) + std::string("\x01\0\0\0", 4) + "\x0a" +
                     std::string(3, '\0') + std::string("\x01\0\0\0", 4) + le64(0) +
                     std::string(32, '\0');
  want += le64(xxh3_64(want));
  EXPECT_EQ(f.to_bytes(), want);
  EXPECT_EQ(want.size(), 68u);
}

TEST(BloomFilter, InsertSetsOneBitPerWordOfOneBlock) {
  BloomFilter f(1000, 10);
  f.insert(id_n(7));
  int touched_blocks = 0;
  for (const auto& block : f.blocks()) {
    int bits = 0;
    for (uint32_t w : block) bits += std::popcount(w);
    if (bits == 0) continue;
    ++touched_blocks;
    // A block has eight words and an insert sets one bit in each, so eight bits in all.
    for (uint32_t w : block) EXPECT_EQ(std::popcount(w), 1);
  }
  EXPECT_EQ(touched_blocks, 1);
  // Same id twice: two inserts counted, no new bit.
  auto before = f.blocks();
  f.insert(id_n(7));
  EXPECT_EQ(f.blocks(), before);
  EXPECT_EQ(f.insert_count(), 2u);
}

TEST(BloomFilter, ProbePositionsFollowTheHash) {
  // One block: every id lands in block 0, word i gets bit (k * salt_i) >> 27.
  const uint32_t salts[8] = {0x47b6137b, 0x44974d91, 0x8824ad5b, 0xa2b7289d,
                             0x705495c7, 0x2df1424b, 0x9efc4947, 0x5c6bfb31};
  BloomFilter f(1, 10);
  const NodeId id = id_n(12345);
  f.insert(id);
  // Only the low 32 bits of the hash choose the bits. The product wraps at 32 bits, and the shift
  // by 27 keeps its top five, a position from 0 to 31.
  const uint32_t k = static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(id.bytes)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.blocks()[0][i], 1u << ((k * salts[i]) >> 27)) << i;
}

TEST(BloomFilter, InsertedIdsAreFoundAndRoundTrip) {
  BloomFilter f(5000, 10);
  for (uint64_t i = 0; i < 5000; ++i) f.insert(id_n(i * 7919));
  for (uint64_t i = 0; i < 5000; ++i) EXPECT_TRUE(f.may_contain(id_n(i * 7919)));
  int false_positives = 0;
  // The inserted ids end at 4999 * 7919 = 39587081, far below this range, so every hit here is
  // false.
  for (uint64_t i = 0; i < 20000; ++i) false_positives += f.may_contain(id_n(1000000007 + i));
  EXPECT_LT(false_positives, 20000 / 20);  // about 1% at ten bits per key
  const std::string bytes = f.to_bytes();
  auto back = BloomFilter::parse({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, "p");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(BloomFilter, ParseFailures) {
  // 26 keys at ten bits need two blocks, so the good body is 36 + 64 = 100 bytes and its trailer
  // starts at byte 92.
  BloomFilter f(26, 10);
  f.insert(id_n(1));
  const std::string good = f.to_bytes();
  auto with_byte = [&](size_t at, uint8_t v) {
    std::string s = good;
    s[at] = static_cast<char>(v);
    return s;
  };
  auto prefix = [](const std::string& d) { return "corrupted artefact at sst/level0/x.bloom: " + d; };
  // A header with a block count of zero and a valid trailer is 36 bytes, just what the size check
  // expects, so only the check for blocks can refuse it.
  std::string zero_blocks = good.substr(0, 28);
  zero_blocks.replace(16, 4, std::string(4, '\0'));
  zero_blocks += le64(xxh3_64(zero_blocks));
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"35 bytes", good.substr(0, 35), prefix("bloom body too small (35 bytes)")},
      {"empty", "", prefix("bloom body too small (0 bytes)")},
      {"magic", with_byte(7, 'X'), prefix("bloom magic mismatch")},
      {"format 2", with_byte(8, 2), prefix("unsupported bloom format_major=2")},
      {"bytes 9-15 unchecked", reseal(with_byte(13, 9)), "ok"},
      {"size", good + "x", prefix("bloom size mismatch: expected 100, got 101")},
      {"block count", reseal(with_byte(16, 3)), prefix("bloom size mismatch: expected 132, got 100")},
      {"huge block count", with_byte(19, 0xFF),
       prefix("bloom size mismatch: expected 136902082660, got 100")},
      {"trailer", with_byte(99, good[99] ^ 1), prefix("bloom trailer xxhash mismatch")},
      {"zero blocks", zero_blocks, prefix("bloom has no blocks")},
  };
  // The size check comes before the hash, so the huge count needs no new trailer: 0xFF000002
  // blocks * 32 + 36 = 136902082660, which takes 64-bit arithmetic.
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.body), c.want) << c.name;
  // Flipping any bit of a block fails the trailer check.
  for (size_t bit = 28 * 8; bit < (good.size() - 8) * 8; bit += 13) {
    // Steps of 13 share no factor with 8, so the flips reach every bit position within a byte.
    std::string s = good;
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(parse_text(s), prefix("bloom trailer xxhash mismatch")) << bit;
  }
}

}  // namespace
}  // namespace korvel
