/*
 * Pins the binary form of a WAL entry byte by byte and checks that decoding reverses it. An entry
 * is a key, an operation and a final 8-byte number, with 4-byte variant indexes and 8-byte
 * lengths, all little-endian. The expected bytes are assembled by hand instead of being taken from
 * the encoder, so a layout mistake shared by encoder and decoder still shows.
 */
#include "storage/byte_text.h"
#include "korvel/storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {

using testing::bytes;
using testing::id_of;
using testing::le32;
using testing::le64;
using testing::raw;

// Key variant 4, id length 8, id 16, operation variant 4 and final number 8 add up to 40.
TEST(WalEntry, NodeTombstoneIsFortyBytes) {
  const NodeId id = id_of(0x10);
  WalEntry e{MemKey::node(id), WalOp::tombstone(), 7};
  std::string want = bytes({0, 0, 0, 0}) + bytes({0x10, 0, 0, 0, 0, 0, 0, 0}) + raw(id) +
                     bytes({1, 0, 0, 0}) + bytes({7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(encode_wal_entry(e), want);
  EXPECT_EQ(want.size(), 40u);
  EXPECT_EQ(encoded_size(e), 40u);
}

// An upsert adds a length and its payload to the tombstone layout, so a node grows from 40 to 48 +
// p bytes. An empty edge type or payload still writes its zero length.
TEST(WalEntry, LayoutsOfTheFourKinds) {
  const NodeId a = id_of(0x20), b = id_of(0x40);
  const std::string payload = R"({"properties":{},"schema_version":3,"labels":[]})";
  const size_t p = payload.size();
  struct Case {
    const char* name;
    WalEntry entry;
    std::string want;
    size_t size;
  } cases[] = {
      {"node upsert",
       {MemKey::node(a), WalOp::upsert(Bytes(payload)), 0x0102030405060708},
       le32(0) + le64(16) + raw(a) + le32(0) + le64(p) + payload + le64(0x0102030405060708),
       48 + p},
      {"node tombstone",
       {MemKey::node(a), WalOp::tombstone(), 1},
       le32(0) + le64(16) + raw(a) + le32(1) + le64(1),
       40},
      {"edge upsert",
       {MemKey::edge("KNOWS", a, b), WalOp::upsert(Bytes(payload)), 99},
       le32(1) + le64(5) + "KNOWS" + le64(16) + raw(a) + le64(16) + raw(b) + le32(0) + le64(p) +
           payload + le64(99),
       80 + 5 + p},
      {"edge tombstone, empty type",
       {MemKey::edge("", a, b), WalOp::tombstone(), ~uint64_t{0}},
       le32(1) + le64(0) + le64(16) + raw(a) + le64(16) + raw(b) + le32(1) + le64(~uint64_t{0}),
       72},
      {"node upsert, empty payload",
       {MemKey::node(b), WalOp::upsert(Bytes(std::string())), 5},
       le32(0) + le64(16) + raw(b) + le32(0) + le64(0) + le64(5),
       48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = encode_wal_entry(c.entry);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), c.size);
    // The size is computed from the entry, so it has to follow every layout change made in the
    // encoder.
    EXPECT_EQ(encoded_size(c.entry), c.size);
    auto back = decode_wal_entry(Bytes(got));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(WalEntry, DecodedPayloadIsAViewIntoTheInput) {
  Bytes body(encode_wal_entry({MemKey::node(id_of(1)), WalOp::upsert(Bytes(std::string("{}"))), 3}));
  WalEntry e = decode_wal_entry(body).value();
  ASSERT_TRUE(e.op.is_upsert());
  EXPECT_EQ(e.op.payload()->view(), "{}");
  // The key takes 4 + 8 + 16 = 28 bytes, then the operation variant and payload length take 4 + 8
  // = 12. Equal pointers prove that the payload was not copied.
  EXPECT_EQ(e.op.payload()->data(), body.data() + 28 + 12);
}

TEST(WalEntry, DecodeErrors) {
  const NodeId a = id_of(0x30);
  // The cases cut this entry at its field borders: the key variant ends at byte 4 and the
  // operation variant starts at byte 28.
  const std::string tomb = le32(0) + le64(16) + raw(a) + le32(1) + le64(7);
  // The largest payload length must fail without wrapping: added to position 40 it would come out
  // as 39, which lies inside the input.
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  } cases[] = {
      {"empty", "", "io error: unexpected end of file"},
      {"unknown key variant", le32(2) + tomb.substr(4),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"unknown op variant", tomb.substr(0, 28) + le32(7) + le64(7),
       "invalid value: integer `7`, expected variant index 0 <= i < 2"},
      {"id of 15 bytes", le32(0) + le64(15) + raw(a).substr(0, 15) + le32(1) + le64(7),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"id length beyond input", le32(0) + le64(1u << 30) + raw(a), "io error: "},
      {"edge type not UTF-8", le32(1) + le64(1) + "\xff" + le64(16) + raw(a) + le64(16) + raw(a) +
                                  le32(1) + le64(7),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"payload length beyond input", tomb.substr(0, 28) + le32(0) + le64(~uint64_t{0}), "io error: "},
      {"lsn cut short", tomb.substr(0, tomb.size() - 1), "io error: unexpected end of file"},
      {"trailing byte", tomb + "x", "Slice had bytes remaining after deserialization"},
  };
  for (const Case& c : cases) {
    auto r = decode_wal_entry(Bytes(c.input));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace korvel
