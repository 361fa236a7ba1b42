/*
 * Pins down the low-level codecs that edge SST sections are built from: varints, fixed-width
 * offsets, partner blocks and padded hex. Most tests feed hand-laid bytes to a decoder and compare
 * the value, the bytes consumed or the exact error text. The partner block tests cover both
 * layouts, dense (whole 16-byte ids) and split (a varint delta for the first eight bytes, the last
 * eight verbatim), and one also runs the encoder and decodes its output again. Malformed input is
 * expected to come back as an error value.
 */
#include "korvel/storage/sst/edges/encoding.h"

#include <gtest/gtest.h>

#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges::encoding {
namespace {

using namespace testing;

// Borrows the string's bytes without copying. A temporary passed here lives only until the end of
// the calling expression, so the span must not be stored.
std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Varints carry seven bits per byte, lowest group first: 0xac 0x02 is 44 + 2 * 128 = 300. Nine
// full bytes supply 63 bits, so a tenth may add only bit 63. A tenth byte of 0x02 would set bit
// 64, and 0x81 asks for an eleventh byte; the two cases have different messages.
TEST(EdgeSstEncoding, ReadVarintTable) {
  const std::string nine_ff(9, '\xFF');
  struct Case {
    std::string in;
    size_t pos;
    std::string want;  // "value/consumed" or the error text
  } cases[] = {
      {bytes({0x05}), 0, "5/1"},
      {bytes({0x00, 0xac, 0x02}), 1, "300/2"},
      {nine_ff + bytes({0x01}), 0, "18446744073709551615/10"},
      {bytes({0x80}), 0, invariant_text("varint truncated: read past end of buffer")},
      {bytes({0x05}), 1, invariant_text("varint truncated: read past end of buffer")},
      {nine_ff + bytes({0x02}), 0,
       invariant_text("varint overflows u64: top byte sets bits beyond bit 63")},
      {nine_ff + bytes({0x81}), 0, invariant_text("varint overflows u64")},
  };
  // The consumed count starts at pos, not at the buffer's start: the 300 case begins at 1 and
  // reports 2.
  for (const auto& c : cases) {
    auto r = read_varint(sp(c.in), c.pos);
    std::string got = r ? std::to_string(r->value) + "/" + std::to_string(r->consumed)
                        : r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

// The second argument is an entry index, not a byte position: index 2 at width 4 starts at byte 8
// and reads 9, 10, 11, 12 as little-endian 0x0C0B0A09.
TEST(EdgeSstEncoding, ReadOffsetWidths) {
  const std::string offs = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(*read_offset(sp(offs), 0, 3), 0x030201u);
  EXPECT_EQ(*read_offset(sp(offs), 1, 3), 0x060504u);
  EXPECT_EQ(*read_offset(sp(offs), 2, 4), 0x0C0B0A09u);
  EXPECT_EQ(*read_offset(sp(offs), 1, 5), 0x0A09080706u);
  EXPECT_EQ(*read_offset(sp(offs), 1, 6), 0x0C0B0A090807u);
  // Index 3 at width 4 starts at byte 12, exactly the buffer's length, so nothing is left to read.
  EXPECT_EQ(error_text(read_offset(sp(offs), 3, 4)),
            invariant_text("offset read out of bounds: cursor=12 need=4 len=12"));
  // Multiplying this index by 6 exceeds 64 bits. The reported cursor stays at 2^64 - 1 instead of
  // wrapping to another value.
  EXPECT_EQ(error_text(read_offset(sp(offs), UINT64_MAX, 6)),
            invariant_text("offset read out of bounds: cursor=18446744073709551615 need=6 len=12"));
}

// Checks both sides of each power of 256, with three bytes as the minimum even for 0. From 2^48
// on, no supported width fits and the result is 0.
TEST(EdgeSstEncoding, OffsetWidthBoundaries) {
  EXPECT_EQ(offset_width(0), 3u);
  EXPECT_EQ(offset_width(16777215), 3u);
  EXPECT_EQ(offset_width(16777216), 4u);
  EXPECT_EQ(offset_width(0xFFFFFFFF), 4u);
  EXPECT_EQ(offset_width(0x100000000), 5u);
  EXPECT_EQ(offset_width(0xFFFFFFFFFF), 5u);
  EXPECT_EQ(offset_width(0x10000000000), 6u);
  EXPECT_EQ(offset_width(0xFFFFFFFFFFFF), 6u);
  EXPECT_EQ(offset_width(0x1000000000000), 0u);
}

TEST(EdgeSstEncoding, DecodePartnerBlocks) {
  const std::string bot(8, '\x42');
  NodeId p5;
  p5.bytes = {5, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};
  {
    // Split, one partner whose top value is 5.
    auto r = decode_partner_block(sp(bytes({1, 0x01, 5}) + bot), 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->partners.size(), 1u);
    EXPECT_EQ(r->partners[0], p5);
    // One count byte, one tag byte, one varint byte and eight verbatim bytes make 11.
    EXPECT_EQ(r->consumed, 11u);
  }
  {
    // A delta that carries the running top past 2^64 wraps: 2^64-1 + 6 = 5.
    std::string in = bytes({2, 0x01}) + std::string(9, '\xFF') + bytes({0x01}) + bot +
                     bytes({6}) + bot;
    auto r = decode_partner_block(sp(in), 0);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->partners.size(), 2u);
    EXPECT_EQ(r->partners[1], p5);
    EXPECT_EQ(r->consumed, in.size());
  }
  {
    // Dense at a nonzero position.
    std::string in = "xx" + bytes({2, 0x10}) + raw(id_of(1, 2)) + raw(id_of(3, 4)) + "tail";
    auto r = decode_partner_block(sp(in), 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->partners, (std::vector<NodeId>{id_of(1, 2), id_of(3, 4)}));
    // Two bytes of count and tag plus two 16-byte ids make 34. The leading "xx" and the trailing
    // "tail" are not counted.
    EXPECT_EQ(r->consumed, 34u);
  }
  for (int tag : {0x01, 0x10}) {
    // Count 0 consumes the varint and the tag only.
    auto r = decode_partner_block(sp(bytes({0, tag, 0x99})), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->partners.empty());
    EXPECT_EQ(r->consumed, 2u);
  }
}

// Short or overflowing input is reported as an invariant violation, an unknown tag as corruption.
// The first huge count is 2^63 - 1, whose product with 16 overflows. The second is 2^32 - 1, whose
// product 68719476720 fits but exceeds the input. The split version of that count decodes one
// partner and then runs out of bytes.
TEST(EdgeSstEncoding, PartnerBlockErrors) {
  const std::string bot(8, '\x42');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", invariant_text("varint truncated: read past end of buffer")},
      {bytes({1}), invariant_text("partner block truncated: missing tag")},
      {bytes({2, 0x10}) + std::string(20, 'x'),
       invariant_text("dense block truncated: need 32 bytes, have 20")},
      {bytes({1, 0x01, 5}) + std::string(7, 'x'), invariant_text("split block truncated: bot64[0]")},
      {bytes({2, 0x01, 5}) + bot + bytes({1}) + "abc",
       invariant_text("split block truncated: bot64[j]")},
      {bytes({2, 0x01, 5}) + bot + bytes({0x80}),
       invariant_text("varint truncated: read past end of buffer")},
      {bytes({1, 0x02}) + bot + bot, corrupted_text("unknown partner block tag 0x02")},
      {bytes({1, 0xAB}), corrupted_text("unknown partner block tag 0xab")},
      // A count beyond what 16-byte ids could ever fill is refused without
      // allocating.
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x10}),
       invariant_text("size overflow computing dense partner block size")},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10}),
       invariant_text("dense block truncated: need 68719476720 bytes, have 0")},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 5}) + bot,
       invariant_text("varint truncated: read past end of buffer")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_partner_block(sp(c.in), 0)), c.want);
}

TEST(EdgeSstEncoding, CheckFixed16Len) {
  EXPECT_TRUE(check_fixed16_len(0).has_value());
  EXPECT_TRUE(check_fixed16_len(4096).has_value());
  EXPECT_EQ(error_text(check_fixed16_len(33)),
            invariant_text("fixed-16 sequence length 33 is not divisible by 16"));
}

// T is the first eight id bytes read little-endian. At 2^48 its varint takes 7 bytes, so split
// needs 15 bytes against 16 for dense. At 2^49 the varint takes 8 bytes and the tie goes to dense.
// A partner count equal to the split limit may still be split, as the last case shows.
TEST(EdgeSstEncoding, PartnerBlockChoice) {
  struct Case {
    std::vector<NodeId> partners;
    uint64_t split_limit;
    uint8_t tag;
    size_t size;
  } cases[] = {
      // One partner: split exactly when T < 2^49 (varint of at most 7 bytes).
      {{id_of(0x0000000000000100, 0)}, 1024, kSplitTag, 2 + 7 + 8},  // T = 2^48
      {{id_of(0x0000000000000200, 0)}, 1024, kDenseTag, 2 + 16},     // T = 2^49
      {{id_of(0, 0)}, 1024, kSplitTag, 2 + 1 + 8},
      // The split limit forces dense even when split is shorter.
      {{id_of(0, 1), id_of(0, 2)}, 1, kDenseTag, 2 + 32},
      {{id_of(0, 1), id_of(0, 2)}, 2, kSplitTag, 2 + 9 + 9},
  };
  for (const auto& c : cases) {
    std::string out;
    append_partner_block(out, c.partners, c.split_limit);
    ASSERT_GE(out.size(), 2u);
    // The tag is at index 1 only because these counts are 1 or 2 and fit in a single varint byte.
    EXPECT_EQ(static_cast<uint8_t>(out[1]), c.tag);
    EXPECT_EQ(out.size(), c.size);
    auto back = decode_partner_block(sp(out), 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->partners, c.partners);
    EXPECT_EQ(back->consumed, out.size());
  }
}

// The second argument is a minimum width: short values are padded with zeros, and longer ones keep
// all their digits, as 0x12345 does at width 4.
TEST(EdgeSstEncoding, HexDigits) {
  EXPECT_EQ(hex_digits(1, 4), "0001");
  EXPECT_EQ(hex_digits(0x100, 4), "0100");
  EXPECT_EQ(hex_digits(16, 8), "00000010");
  EXPECT_EQ(hex_digits(0xAB, 2), "ab");
  EXPECT_EQ(hex_digits(0x12345, 4), "12345");
}

}  // namespace
}  // namespace korvel::edges::encoding
