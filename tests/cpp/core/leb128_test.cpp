/*
 * Checks variable-length integers of seven bits per byte, low bits first, in both directions. One
 * table drives encoding, size calculation and decoding; further cases cover inputs that must fail
 * and padded ones that must not.
 */
#include "korvel/core/leb128.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel::leb128 {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The span borrows the string's memory, so the string must outlive it.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 300 splits into low bits 0x2c, sent as 0xac with the continuation bit, then 300 >> 7 = 2. For 1
// << 48, six empty groups cover 42 bits and the last byte carries bit 6, 0x40.
TEST(Leb128, EncodingsTable) {
  struct Case {
    uint64_t v;
    std::string enc;
  } cases[] = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xac, 0x02})},
      {16383, bytes({0xff, 0x7f})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {uint64_t{1} << 48, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40})},
      {std::numeric_limits<uint64_t>::max(),
       bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    std::string out;
    append(out, c.v);
    EXPECT_EQ(out, c.enc) << c.v;
    EXPECT_EQ(encoded_size(c.v), c.enc.size()) << c.v;
    auto d = decode(span_of(c.enc), 0);
    ASSERT_TRUE(d.has_value()) << c.v;
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->consumed, c.enc.size());
  }
}

// Nine bytes hold 63 bits, so a tenth may add only bit 63: 0x02 there overflows, while 0x81 asks
// for an eleventh byte. A start position at or past the end counts as truncated.
TEST(Leb128, DecodeFaults) {
  struct Case {
    std::string in;
    size_t pos;
    DecodeFault fault;
  } cases[] = {
      {"", 0, DecodeFault::Truncated},
      {bytes({0x80}), 0, DecodeFault::Truncated},
      {bytes({0x01}), 1, DecodeFault::Truncated},
      {bytes({0x01}), 5, DecodeFault::Truncated},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), 0,
       DecodeFault::TopBitsBeyond63},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81}), 0, DecodeFault::TooLong},
  };
  for (const auto& c : cases) {
    auto d = decode(span_of(c.in), c.pos);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.fault);
  }
}

// The padding groups add zero but still count as consumed; the trailing 0x33 is left alone.
TEST(Leb128, NonMinimalEncodingsAreAccepted) {
  std::string in = bytes({0x85, 0x80, 0x00, 0x33});
  auto d = decode(span_of(in), 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->value, 5u);
  EXPECT_EQ(d->consumed, 3u);
}

}  // namespace
}  // namespace korvel::leb128
