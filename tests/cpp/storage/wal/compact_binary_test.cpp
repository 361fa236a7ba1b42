/*
 * Pins the compact binary format from both sides: the exact bytes the writer makes, and the values
 * or error texts the reader gives back. Layout tests compare encode's output with bytes spelled
 * out by hand, while the error table feeds damaged input to a Reader and compares the whole
 * message. Other tests cover list counts that promise more than the input holds, id sequences read
 * one at a time, and random Sample records that must encode to the size SizeCounter foretold and
 * decode to equal records. A Reader moves forward as it is read, so the calls on it must follow
 * the order in which the fields were written.
 */
#include "korvel/storage/wal/compact_binary.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>

#include "storage/wal/compact_binary_sample.h"

namespace korvel::compact_binary {
namespace {

// Takes ints so that values such as 0xff can be listed without a cast, and appends char by char so
// that zero bytes stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

template <class F>
std::string enc(F&& f) {
  return encode(std::forward<F>(f));
}

// The wanted bytes are literals because a round trip would still pass if writer and reader changed
// together. Integers are little-endian, so 0x01020304 becomes 4, 3, 2, 1; strings and byte strings
// start with an 8-byte length; a variant index takes 4 bytes and an optional's tag one.
TEST(CompactBinary, FieldLayouts) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"string abc", enc([](auto& w) { w.put_string("abc"); }),
       bytes({3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'})},
      {"empty string", enc([](auto& w) { w.put_string(""); }), std::string(8, '\0')},
      {"absent optional", enc([](auto& w) { w.put_none(); }), bytes({0})},
      {"present u64 5", enc([](auto& w) { w.put_some(); w.put_u64(5); }),
       bytes({1, 5, 0, 0, 0, 0, 0, 0, 0})},
      {"variant 1 with string x", enc([](auto& w) { w.put_variant(1); w.put_string("x"); }),
       bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'})},
      {"bools", enc([](auto& w) { w.put_bool(false); w.put_bool(true); }), bytes({0, 1})},
      {"i8 -1", enc([](auto& w) { w.put_i8(-1); }), bytes({0xff})},
      {"i32 -2", enc([](auto& w) { w.put_i32(-2); }), bytes({0xfe, 0xff, 0xff, 0xff})},
      {"u32", enc([](auto& w) { w.put_u32(0x01020304); }), bytes({4, 3, 2, 1})},
      {"i64 -1", enc([](auto& w) { w.put_i64(-1); }), std::string(8, '\xff')},
      {"f32 1.0", enc([](auto& w) { w.put_f32(1.0f); }), bytes({0, 0, 0x80, 0x3f})},
      {"f64 -2.0", enc([](auto& w) { w.put_f64(-2.0); }), bytes({0, 0, 0, 0, 0, 0, 0, 0xc0})},
      {"byte string", enc([](auto& w) { w.put_bytes(std::vector<uint8_t>{9, 8}); }),
       bytes({2, 0, 0, 0, 0, 0, 0, 0, 9, 8})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The value form is an 8-byte length of 16 followed by the id, 24 bytes in all; the array form is
// the 16 id bytes alone. The reader has a method for each, and the caller must pick the one that
// matches how the id was written.
TEST(CompactBinary, NodeIdForms) {
  NodeId id = id_of(0xa0);
  std::string value = enc([&](auto& w) { w.put_node_id(id); });
  std::string array = enc([&](auto& w) { w.put_node_id_array(id); });
  ASSERT_EQ(value.size(), kNodeIdValueSize);
  ASSERT_EQ(array.size(), kNodeIdArraySize);
  EXPECT_EQ(value.substr(0, 8), bytes({16, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(value.substr(8), array);
  EXPECT_EQ(array, std::string(reinterpret_cast<const char*>(id.bytes.data()), 16));
  // Both forms back to back show that each read consumes exactly its own size: 24 bytes, then 16,
  // and nothing is left.
  const std::string both = value + array;
  Reader r(both);
  EXPECT_EQ(r.node_id().value(), id);
  EXPECT_EQ(r.node_id_array().value(), id);
  EXPECT_TRUE(r.expect_end().has_value());
}

// A map from u32 keys to lists of 16-byte id arrays holding key 7 with two
// ids: count, key, list count, 32 id bytes.
TEST(CompactBinary, MapOfIdListsIsFiftyTwoBytes) {
  std::map<uint32_t, std::vector<NodeId>> m{{7, {id_of(1), id_of(100)}}};
  auto write = [&](auto& w) {
    w.put_len(m.size());
    for (const auto& [k, ids] : m) {
      w.put_u32(k);
      w.put_len(ids.size());
      for (const auto& id : ids) w.put_node_id_array(id);
    }
  };
  // One generic lambda drives both the counter and the encoder, so the two sizes describe the same
  // calls: 8 for the map count, 4 for the key, 8 for the list count and 2 * 16 for the ids make
  // 52.
  SizeCounter counter;
  write(counter);
  std::string out = encode(write);
  EXPECT_EQ(counter.size(), 52u);
  ASSERT_EQ(out.size(), 52u);
  EXPECT_EQ(out.substr(0, 20), bytes({1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

  Reader r(out);
  // The map is read back by hand in the order written: its count, the key, and then the list,
  // whose own count is taken by list().
  EXPECT_EQ(r.len().value(), 1u);
  EXPECT_EQ(r.u32().value(), 7u);
  auto ids = r.list<NodeId>([](Reader& in) { return in.node_id_array(); }, kNodeIdArraySize);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, m[7]);
  EXPECT_TRUE(r.at_end());
}

// Messages are compared in full, so their wording is part of what is tested. A cut fixed-width
// field reports the end of the file, while a string, byte string or id whose length was read but
// whose bytes fall short gives a bare "io error: ". In the UTF-8 rows the index is where the bad
// sequence starts and the byte count is how much of it was well formed, at least 1: e2 82 28 gives
// 2, f0 90 80 28 gives 3.
TEST(CompactBinary, DecodeErrors) {
  struct Case {
    const char* name;
    std::string input;
    std::function<std::string(Reader&)> read;
    std::string message;
  };
  // Takes any result type, and turns a success into "ok" so that a read which should have failed
  // shows up as a plain mismatch of texts.
  auto err = [](auto result) { return result.has_value() ? std::string("ok") : result.error().message; };
  const std::string len3 = bytes({3, 0, 0, 0, 0, 0, 0, 0});
  const std::string len10 = bytes({10, 0, 0, 0, 0, 0, 0, 0});
  Case cases[] = {
      {"u32 cut", bytes({1, 2, 3}), [&](Reader& r) { return err(r.u32()); },
       "io error: unexpected end of file"},
      {"u8 empty", "", [&](Reader& r) { return err(r.u8()); }, "io error: unexpected end of file"},
      {"length cut", bytes({3, 0, 0}), [&](Reader& r) { return err(r.string()); },
       "io error: unexpected end of file"},
      {"string cut", len10 + "abc", [&](Reader& r) { return err(r.string()); }, "io error: "},
      {"bytes cut", len10 + "abc", [&](Reader& r) { return err(r.bytes()); }, "io error: "},
      {"huge length", std::string(8, '\xff') + "abc", [&](Reader& r) { return err(r.string()); },
       "io error: "},
      {"utf8 bad lead", len3 + "a\xff" "b", [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"utf8 cut", len3 + "a\xe2\x82", [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"utf8 bad second", len3 + "\xe2\x28\xa1", [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 bad third", len3 + "\xe2\x82\x28", [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"utf8 surrogate", len3 + "\xed\xa0\x80", [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 overlong", bytes({2, 0, 0, 0, 0, 0, 0, 0}) + "\xc0\x80",
       [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 bad fourth", bytes({4, 0, 0, 0, 0, 0, 0, 0}) + "\xf0\x90\x80\x28",
       [&](Reader& r) { return err(r.string()); },
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"bool 2", bytes({2}), [&](Reader& r) { return err(r.boolean()); },
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", bytes({2}), [&](Reader& r) { return err(r.option_tag()); },
       "tag for enum is not valid, found 2"},
      {"node id length 15", bytes({15, 0, 0, 0, 0, 0, 0, 0}) + std::string(15, 'x'),
       [&](Reader& r) { return err(r.node_id()); },
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"node id length 17", bytes({17, 0, 0, 0, 0, 0, 0, 0}) + std::string(17, 'x'),
       [&](Reader& r) { return err(r.node_id()); },
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"node id bytes cut", bytes({16, 0, 0, 0, 0, 0, 0, 0}) + std::string(15, 'x'),
       [&](Reader& r) { return err(r.node_id()); }, "io error: "},
      {"node id array cut", std::string(15, 'x'), [&](Reader& r) { return err(r.node_id_array()); },
       "io error: unexpected end of file"},
      {"trailing bytes", bytes({1, 2}),
       [&](Reader& r) {
         (void)r.u8();
         // One of the two bytes has been read, so one remains.
         return err(r.expect_end());
       },
       "Slice had bytes remaining after deserialization"},
  };
  for (auto& c : cases) {
    Reader r(c.input);
    EXPECT_EQ(c.read(r), c.message) << c.name;
  }
}

TEST(CompactBinary, FalseListCountFailsWithoutReservingIt) {
  // Count 2^60, then one element.
  std::string in = bytes({0, 0, 0, 0, 0, 0, 0, 0x10}) + bytes({5, 0, 0, 0, 0, 0, 0, 0});
  // The count's top byte is 0x10, and 0x10 * 2^56 is 2^60. Room for that many 8-byte elements
  // would be 2^63 bytes, so the count must not be reserved as given. Decoding instead takes the
  // element 5 and fails on the next one, where the input ends.
  Reader r(in);
  auto list = r.list<uint64_t>([](Reader& x) { return x.u64(); }, 8);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "io error: unexpected end of file");

  // The input is this large so that the cap in bytes, not the amount left to read, sets the hint.
  // The cap is divided by the element's size in memory, hence 8 for uint64_t and 3 for Triple.
  const std::string big_input(64 << 20, '\0');
  Reader big(big_input);
  EXPECT_EQ(big.reserve_hint<uint64_t>(UINT64_MAX), kMaxPreallocBytes / 8);
  using Triple = std::array<uint8_t, 3>;
  EXPECT_EQ(big.reserve_hint<Triple>(UINT64_MAX), kMaxPreallocBytes / 3);
  // A modest count is returned unchanged.
  EXPECT_EQ(big.reserve_hint<uint64_t>(10), 10u);
  const std::string small_input(100, '\0');
  Reader small(small_input);
  // Here the input sets the bound: 100 bytes hold at most 12 whole elements of 8 bytes, or 4 of
  // 24.
  EXPECT_EQ(small.reserve_hint<uint64_t>(UINT64_MAX, 8), 12u);
  EXPECT_EQ(small.reserve_hint<uint64_t>(UINT64_MAX, 24), 4u);
}

// The free functions and the sequence all advance the one Reader: the string first, then the count
// taken by open, then an id for each call of next_node_id.
TEST(CompactBinary, SharedReaders) {
  NodeId a = id_of(1), b = id_of(50);
  std::string in = enc([&](auto& w) {
    w.put_string("edge-type");
    w.put_len(2);
    w.put_node_id(a);
    w.put_node_id(b);
  });
  Reader r(in);
  EXPECT_EQ(read_string(r).value(), "edge-type");
  auto seq = NodeIdSequence::open(r).value();
  EXPECT_EQ(next_node_id(seq).value(), a);
  EXPECT_EQ(next_node_id(seq).value(), b);
  // The end of the sequence is a successful empty optional, not an error, and asking again gives
  // the same answer.
  EXPECT_EQ(next_node_id(seq).value(), std::nullopt);
  EXPECT_EQ(next_node_id(seq).value(), std::nullopt);
  EXPECT_TRUE(r.at_end());

  // A sequence that declares more ids than it holds.
  std::string cut = enc([&](auto& w) {
    w.put_len(3);
    w.put_node_id(a);
  });
  Reader rc(cut);
  // Opening succeeds although the count is false; the error comes from the first id that is not
  // there.
  auto s2 = NodeIdSequence::open(rc).value();
  EXPECT_EQ(next_node_id(s2).value(), a);
  EXPECT_EQ(next_node_id(s2).error().message, "io error: unexpected end of file");
}

// A record with every field kind, as a format would declare it.
TEST(CompactBinary, EncodeIsExactSizeAndRoundTrips) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    Sample s = random_sample(rng);
    SizeCounter counter;
    s.write(counter);
    std::string out = encode([&](auto& w) { s.write(w); });
    // The count made beforehand has to match the output to the byte, whatever the lengths of the
    // strings and lists.
    ASSERT_EQ(out.size(), counter.size());
    Reader r(out);
    ASSERT_EQ(Sample::read(r).value(), s);
  }
}

}  // namespace
}  // namespace korvel::compact_binary
