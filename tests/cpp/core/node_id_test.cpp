/*
 * Covers the id type through fixed examples: the accepted spellings, the exact message for each
 * kind of parse fault, text output, the two 64-bit halves, ordering, and generated version 7 ids.
 * Parsing cases share one reference id, built from raw bytes so that it does not depend on the
 * parser. The ordering test adds random pairs to tie comparison by bytes to comparison by halves.
 */
#include "korvel/core/node_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <tuple>

namespace korvel {
namespace {

constexpr const char* kText = "0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b";

NodeId expected_id() {
  const uint8_t b[16] = {0x01, 0x91, 0xb3, 0xc4, 0x5d, 0x6e, 0x7f, 0x80,
                         0x9a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
  return NodeId::from_bytes(b);
}

// Upper, lower and mixed case digits all parse to the same bytes, and output returns to lowercase
// with hyphens whatever the input form was.
TEST(NodeIdParse, AcceptedForms) {
  const char* texts[] = {
      "0191b3c45d6e7f809a1b2c3d4e5f6a7b",
      "0191B3C45D6E7F809A1B2C3D4E5F6A7B",
      "0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b",
      "0191B3C4-5D6E-7F80-9A1B-2C3D4E5F6A7B",
      "{0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b}",
      "{0191b3C4-5d6E-7f80-9A1b-2c3D4e5F6a7B}",
      "urn:uuid:0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b",
      "urn:uuid:0191B3C4-5D6E-7F80-9A1B-2C3D4E5F6A7B",
  };
  for (const char* t : texts) {
    auto id = parse_node_id(t);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(id.has_value()) << t << ": " << id.error().to_string();
    EXPECT_EQ(*id, expected_id()) << t;
    EXPECT_EQ(id->to_string(), kText) << t;
  }
}

TEST(NodeIdParse, Faults) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Positions count from 1 and include any wrapper: the `x` in the braced text is at 37, one more
  // than without the brace. Groups are numbered from 0. Text with no hyphens gets the length fault
  // when bare, but a group count of 1 inside braces or after the prefix. The prefix is matched in
  // lowercase only, and an opening brace without its partner is itself the bad character. Bytes
  // that are not valid UTF-8 are shown as the replacement character.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0191b3c45d6e7f809a1b2c3d4e5f6a7",
       "invalid length: expected length 32 for simple format, found 31"},
      {"0191b3c45d6e7f809a1b2c3d4e5f6a7b0",
       "invalid length: expected length 32 for simple format, found 33"},
      {"0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6g7b", "invalid character: found `g` at 34"},
      {"{0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7x}", "invalid character: found `x` at 37"},
      {"urn:uuid:z191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b", "invalid character: found `z` at 10"},
      {"URN:UUID:0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b", "invalid character: found `U` at 1"},
      {"{0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b", "invalid character: found `{` at 1"},
      {" 0191b3c45d6e7f809a1b2c3d4e5f6a7b", "invalid character: found ` ` at 1"},
      {"01\xc3\xa9", "invalid character: found `\xc3\xa9` at 3"},
      {"0\xff", "invalid character: found `\xef\xbf\xbd` at 2"},
      {"0\xc3", "invalid character: found `\xef\xbf\xbd` at 2"},
      // A bad character is reported before a length or group fault.
      {"0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b-zz", "invalid character: found `z` at 38"},
      {"0191b3c4-5d6e-7f80-9a1b2c3d4e5f6a7b", "invalid group count: expected 5, found 4"},
      {"0191b3c4-5d6e-7f80-9a1b-2c3d-4e5f6a7b", "invalid group count: expected 5, found 6"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{0191b3c45d6e7f809a1b2c3d4e5f6a7b}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0191b3c45d6e7f809a1b2c3d4e5f6a7b", "invalid group count: expected 5, found 1"},
      {"0191b3c-45d6e-7f80-9a1b-2c3d4e5f6a7b",
       "invalid group length in group 0: expected 8, found 7"},
      {"0191b3c4-5d6e7-f80-9a1b-2c3d4e5f6a7b",
       "invalid group length in group 1: expected 4, found 5"},
      {"0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7",
       "invalid group length in group 4: expected 12, found 11"},
      {"{0191b3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b0}",
       "invalid group length in group 4: expected 12, found 13"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
      {"0191b3c4-5d6e-7f80-9a1b-2c3d4e5f", "invalid group length in group 4: expected 12, found 8"},
  };
  for (const auto& c : cases) {
    auto r = parse_node_id(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The table leaves out the common prefix, which is added here; the whole error is compared,
    // not just its text.
    EXPECT_EQ(r.error(), CoreError::invalid_id(std::string("NodeId: ") + c.message)) << c.text;
  }
  // to_string puts the error category in front of the message, a part that the table does not
  // cover.
  EXPECT_EQ(parse_node_id("").error().to_string(),
            "invalid identifier: NodeId: invalid length: expected length 32 for simple format, "
            "found 0");
}

TEST(NodeId, TextForms) {
  NodeId id = expected_id();
  EXPECT_EQ(id.to_string(), kText);
  EXPECT_EQ(id.debug_string(), std::string("NodeId(") + kText + ")");
  EXPECT_EQ(NodeId{}.to_string(), "00000000-0000-0000-0000-000000000000");
  NodeId ff;
  // Bytes above 0x7f must still print as two digits each, without sign extension.
  ff.bytes.fill(0xff);
  EXPECT_EQ(ff.to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

// Every byte differs, so a swapped or misplaced byte changes the result: bytes 0 to 7 form hi with
// byte 0 on top, and bytes 8 to 15 form lo.
TEST(NodeId, HalvesAreBigEndian) {
  NodeId id = *parse_node_id("0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(id.hi(), 0x0102030405060708u);
  EXPECT_EQ(id.lo(), 0x090a0b0c0d0e0f10u);
}

TEST(NodeId, OrderIsUnsignedBytesAndMatchesHalves) {
  NodeId low = *parse_node_id("7fffffffffffffffffffffffffffffff");
  NodeId high = *parse_node_id("80000000000000000000000000000000");
  EXPECT_LT(low, high);  // unsigned: 0x80 sorts after 0x7f

  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    NodeId a, b;
    for (auto& x : a.bytes) x = static_cast<uint8_t>(rng());
    b = a;
    // Differ in one random byte (or not at all) so near-equal ids are covered.
    if (i % 4 != 0) b.bytes[rng() % 16] = static_cast<uint8_t>(rng());
    auto by_bytes = a.bytes <=> b.bytes;
    // Comparing halves matches comparing bytes only because the halves are big-endian: the first
    // differing byte is then also the most significant difference. With little-endian halves, a
    // later byte would outweigh an earlier one.
    auto by_halves = std::tuple(a.hi(), a.lo()) <=> std::tuple(b.hi(), b.lo());
    EXPECT_EQ(a <=> b, by_bytes);
    EXPECT_EQ(a <=> b, by_halves);
    EXPECT_EQ(a == b, by_bytes == 0);
  }
}

// The version is the high four bits of byte 6, and the variant is the top two bits of byte 8,
// binary 10. Ids made in a tight loop can share a millisecond, so the timestamp alone would not
// give the strict increase required here.
TEST(NodeId, NewV7IsVersion7AndIncreasing) {
  NodeId prev = NodeId::new_v7();
  for (int i = 0; i < 1000; ++i) {
    NodeId next = NodeId::new_v7();
    EXPECT_EQ(next.bytes[6] >> 4, 7);
    EXPECT_EQ(next.bytes[8] >> 6, 2);
    EXPECT_LT(prev, next);
    prev = next;
  }
}

}  // namespace
}  // namespace korvel
