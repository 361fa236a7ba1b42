/*
 * Checks the vector graph encoding against an object assembled by hand, so that the layout is
 * pinned independently of the encoder. two_points() gives the body and two_points_bytes() the same
 * body as bytes; one test compares the encoder with them, and others cut or extend those bytes to
 * feed the decoders. The decoders take the body without its eight-byte magic, which is why the
 * tests pass subspan(8). The size formula and the reading of stored rows as floats are checked
 * too.
 */
#include "korvel/storage/sst/vector/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvel {
namespace {

NodeId id_of(uint8_t fill) {
  NodeId id;
  id.bytes.fill(fill);
  return id;
}

// Integers go out low byte first by shifting, so the expected bytes do not depend on the byte
// order of the host.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// memcpy takes the bit pattern of the float: 1.0f is 0x3F800000 and is written as 00 00 80 3F.
void put_f32(std::string& s, float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  put_u32(s, b);
}

// Two cosine points A (1, 0) and B (0, 1), each the other's only neighbour.
VectorGraphBody two_points() {
  VectorGraphBody body;
  body.dim = 2;
  body.metric = "cosine";
  body.node_ids = {id_of(0xA1), id_of(0xB2)};
  body.storage.v = VectorStorage::F32{{{1.0f, 0.0f}, {0.0f, 1.0f}}};
  body.adjacency = {{1}, {0}};
  body.entry = 0;
  return body;
}

// The object of two_points(), written out field by field.
std::string two_points_bytes() {
  std::string s = "KORVVG04";
  put_u32(s, 2);
  put_u64(s, 6);
  s += "cosine";
  put_u64(s, 2);
  // Ids are raw runs of 16 bytes; only their number is written before them.
  s += std::string(16, '\xA1') + std::string(16, '\xB2');
  put_u32(s, 0);
  put_u64(s, 2);
  // Each row carries its own u64 length although dim is known, so two floats take 16 bytes.
  put_u64(s, 2), put_f32(s, 1.0f), put_f32(s, 0.0f);
  put_u64(s, 2), put_f32(s, 0.0f), put_f32(s, 1.0f);
  put_u64(s, 2);
  put_u64(s, 1), put_u32(s, 1);
  put_u64(s, 1), put_u32(s, 0);
  put_u32(s, 0);
  put_u64(s, 0);
  return s;
}

TEST(VectorGraphFormat, TheTwoPointObjectByteForByte) {
  const std::string want = two_points_bytes();
  ASSERT_EQ(want.size(), 154u);
  // Offsets of the layout: the storage variant at 66, the adjacency count at
  // 110, the entry at 142, the filter count at 146.
  EXPECT_EQ(want.substr(66, 4), std::string(4, '\0'));
  // Row 0 in full: length 2, then 1.0f and 0.0f. The explicit 16 is needed because the literal
  // holds zero bytes, at which a C string would end.
  EXPECT_EQ(want.substr(78, 16),
            std::string("\x02\0\0\0\0\0\0\0\0\0\x80\x3F\0\0\0\0", 16));
  EXPECT_EQ(want[110], '\x02');
  const auto bytes = encode_vector_graph(two_points());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(vector_graph_object_size(two_points()), 154u);
}

TEST(VectorGraphFormat, SizeFormulaOfFloatAndInt8Storage) {
  // 8 + 4 + (8 + m) + (8 + 16n) + storage + (8 + sum(8 + 4k)) + 4 + 8.
  VectorGraphBody body = two_points();
  body.metric = "euclidean";
  body.adjacency = {{1}, {}};
  // The second list is empty but still costs its 8-byte count: 12 + 8 = 20. The total is 153.
  EXPECT_EQ(vector_graph_object_size(body), 8u + 4 + 17 + 40 + (4 + 8 + 2 * 16) + 8 + 20 + 4 + 8);
  body.storage.v = VectorStorage::Int8{{{1, 2}, {3, 4}}, {0.5f, 0.25f}};
  // An int8 row takes 8 + 2 bytes, and the scales follow as a counted array, 8 + 8.
  EXPECT_EQ(vector_graph_object_size(body), 8u + 4 + 17 + 40 + (4 + 8 + 2 * 10 + 8 + 8) + 8 + 20 + 4 + 8);
  EXPECT_EQ(encode_vector_graph(body)->size(), vector_graph_object_size(body));
}

TEST(VectorGraphFormat, RoundTripWithInt8StorageAndFilters) {
  VectorGraphBody body = two_points();
  body.storage.v = VectorStorage::Int8{{{127, 0}, {-3, 127}}, {0.5f, -0.0f}};
  body.filters["flag"]["b:1"] = FilterPosting{FilterPosting::Dense{{0b11}}};
  body.filters["flag"]["b:0"] = FilterPosting{FilterPosting::Sparse{}};
  body.filters["city"]["s:Zürich"] = FilterPosting{FilterPosting::Sparse{{1}}};
  const std::string bytes = *encode_vector_graph(body);
  const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const auto decoded = decode_vector_graph_body(span.subspan(8));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, body);
  // Maps are written in byte order of their keys.
  EXPECT_LT(bytes.find("city"), bytes.find("flag"));
  EXPECT_LT(bytes.find("b:0"), bytes.find("b:1"));
}

TEST(VectorGraphFormat, LegacyBodyHasNoFilters) {
  std::string bytes = two_points_bytes();
  bytes.resize(bytes.size() - 8);  // drop the filter count
  const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const auto legacy = decode_legacy_vector_graph_body(span.subspan(8));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(*legacy, two_points());
  // The current decoder needs the filters.
  EXPECT_EQ(decode_vector_graph_body(span.subspan(8)).error().message,
            "io error: unexpected end of file");
}

TEST(VectorGraphFormat, RepeatedMapKeysKeepTheLastValue) {
  std::string s = two_points_bytes();
  s.resize(s.size() - 8);
  put_u64(s, 2);  // two properties, both "p"
  for (uint32_t ordinal : {0u, 1u}) {
    put_u64(s, 1), s += "p";
    put_u64(s, 2);  // two values, both "s:x"
    for (uint32_t o : {ordinal, ordinal}) {
      put_u64(s, 3), s += "s:x";
      // Variant 0 is Sparse; a count of 1 and the ordinal follow. The first "p" carries ordinal 0
      // and the second ordinal 1, so the ordinal that survives shows which one was kept.
      put_u32(s, 0), put_u64(s, 1), put_u32(s, o);
    }
  }
  const auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  const auto decoded = decode_vector_graph_body(span.subspan(8));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->filters.size(), 1u);
  EXPECT_EQ(decoded->filters.at("p").at("s:x"), (FilterPosting{FilterPosting::Sparse{{1}}}));
}

TEST(VectorStorage, RowF32) {
  VectorStorage f{VectorStorage::F32{{{1.5f, -2.0f}, {}}}};
  EXPECT_EQ(f.row_f32(0), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_TRUE(f.row_f32(1).empty());
  // Int8 rows come back as code times scale: 2 * 0.5 = 1.0 and -3 * 0.5 = -1.5.
  VectorStorage q{VectorStorage::Int8{{{2, -3}, {}}, {0.5f, 1.0f}}};
  EXPECT_EQ(q.row_f32(0), (std::vector<float>{1.0f, -1.5f}));
  EXPECT_TRUE(q.row_f32(1).empty());
  EXPECT_EQ(q.row_count(), 2u);
}

}  // namespace
}  // namespace korvel
