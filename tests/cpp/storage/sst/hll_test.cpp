/*
 * Fixes the sketch's byte format and its register arithmetic. A sketch is an eight-byte header,
 * made of magic, version, precision and two reserved bytes, followed by one byte per register. The
 * tests use add_hash() where a register must be predicted and add() where only the effect of
 * repeated or many values matters.
 */
#include "korvel/storage/sst/hll.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {

std::string from_bytes_text(const std::string& s) {
  auto r = HllSketch::from_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  return r ? "ok" : r.error().to_string();
}

// Leaves out the registers, so that callers can append the right number or a wrong one.
std::string header(uint8_t version, uint8_t precision) {
  return std::string("HLL+") + static_cast<char>(version) + static_cast<char>(precision) +
         std::string(2, '\0');
}

TEST(HllSketch, NewSketchBytes) {
  HllSketch s;
  EXPECT_EQ(s.precision(), 10);
  EXPECT_EQ(s.to_bytes(), std::string("HLL+\x01\x0a\0\0", 8) + std::string(1024, '\0'));
  EXPECT_TRUE(s.is_empty());
}

// At precision 10 the top ten bits choose the register, and the rank is the number of leading
// zeros in the other 54 bits plus one. 2^53 gives register 0 and rank 1; 2^54 gives register 1
// with all 54 bits zero, hence the maximum of 55.
TEST(HllSketch, RegisterRule) {
  struct Case {
    uint64_t h;
    size_t index;
    uint8_t rank;
  } cases[] = {
      {uint64_t{1} << 54, 1, 55},
      {uint64_t{1} << 53, 0, 1},
      {1, 0, 54},
      {0, 0, 55},
      {UINT64_MAX, 1023, 1},
  };
  for (const auto& c : cases) {
    HllSketch s;
    s.add_hash(c.h);
    EXPECT_EQ(s.registers()[c.index], c.rank) << c.h;
    EXPECT_FALSE(s.is_empty());
  }
  // Registers keep the largest rank.
  HllSketch s;
  s.add_hash(uint64_t{1} << 53);
  s.add_hash(1);
  // Rank 2 in the same register must not replace the 54 already there.
  s.add_hash(uint64_t{1} << 52);
  EXPECT_EQ(s.registers()[0], 54);
}

TEST(HllSketch, AddingAValueTwiceChangesNothing) {
  HllSketch s;
  s.add("alpha");
  auto once = s.registers();
  s.add("alpha");
  EXPECT_EQ(s.registers(), once);
  int set = 0;
  for (uint8_t r : once) set += r != 0;
  EXPECT_EQ(set, 1);
}

TEST(HllSketch, FromBytesChecks) {
  std::string good = header(1, 10) + std::string(1024, '\x03');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {good.substr(0, 7), "invariant violation: HLL sketch too short: 7 bytes"},
      {"", "invariant violation: HLL sketch too short: 0 bytes"},
      {"HLL-" + good.substr(4), "invariant violation: HLL sketch has invalid magic"},
      {header(2, 10) + std::string(1024, '\0'), "invariant violation: HLL sketch unsupported version 2"},
      {header(1, 3), "invariant violation: HLL sketch precision 3 out of range"},
      {header(1, 19), "invariant violation: HLL sketch precision 19 out of range"},
      {header(1, 10) + std::string(1023, '\0'),
       "invariant violation: HLL sketch register count mismatch: declared 1024 bytes, got 1023"},
      {header(1, 4) + std::string(16, '\0'), "ok"},
      {header(1, 18) + std::string(1 << 18, '\0'), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_bytes_text(c.in), c.want);
}

TEST(HllSketch, RoundTripAndReservedBytes) {
  HllSketch s;
  for (int i = 0; i < 5000; ++i) s.add(std::to_string(i));
  std::string bytes = s.to_bytes();
  // The reserved bytes are ignored on reading and written as zeros again, so the sketch still
  // equals the original.
  bytes[6] = 'x';
  bytes[7] = 'y';
  auto back = HllSketch::from_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_bytes(), s.to_bytes());
}

TEST(HllSketch, Merge) {
  HllSketch a, b;
  a.add_hash(uint64_t{1} << 53);  // register 0 = 1
  b.add_hash(1);                  // register 0 = 54
  b.add_hash(uint64_t{1} << 54);  // register 1 = 55
  ASSERT_TRUE(a.merge(b).has_value());
  EXPECT_EQ(a.registers()[0], 54);
  EXPECT_EQ(a.registers()[1], 55);

  // 2^12 registers cannot be combined with 2^10. The merge is refused, and the copy in `before`
  // shows that `a` was left unchanged.
  HllSketch c(12);
  HllSketch before = a;
  auto r = a.merge(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: HLL merge precision mismatch: 10 vs 12");
  EXPECT_EQ(a, before);
}

}  // namespace
}  // namespace korvel
