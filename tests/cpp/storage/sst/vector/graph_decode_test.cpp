/*
 * Feeds the decoder objects with one deliberate fault and compares the exact error text, then
 * checks the accepted limits and the fields that decoding derives. Faults inside a well-formed
 * encoding are made by editing a body and encoding it through body_error(); faults of the encoding
 * itself are made by patching or cutting the bytes at computed offsets. decode_error() turns each
 * outcome into a string, so success, a validation error and an unexpected kind of error are all
 * checked by one comparison. The offsets assume the body of points_body(), whose metric is the
 * nine-letter "euclidean".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "korvel/storage/sst/vector/graph.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::node;
using testing::object_of;
using testing::points_body;
using testing::span_of;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The two bracketed texts stand for outcomes without an Invariant message. AcceptedEdgeCases
// expects "<decoded>"; the other one makes a comparison fail if the kind of error ever changes.
std::string decode_error(const std::string& bytes) {
  auto r = VectorGraph::decode(span_of(bytes));
  if (r.has_value()) return "<decoded>";
  const auto* inv = r.error().get_if<StorageError::Invariant>();
  return inv != nullptr ? inv->message : "<not an invariant error>";
}

// Starts from a valid body of n points and applies one edit, so the error can be put down to that
// edit. This works only while object_of() encodes broken bodies as they are.
std::string body_error(const std::function<void(VectorGraphBody&)>& edit, uint32_t n = 3) {
  VectorGraphBody body = points_body(n);
  edit(body);
  return decode_error(object_of(body));
}

// Replaces the storage by valid int8 rows, (1, 0), (2, 0) and so on at scale 0.5, and sets the
// metric that int8 storage requires. A caller that wants another metric must set it afterwards.
// The reference points into the body and ends when storage.v is assigned again. The code is i + 1
// in an int8_t, so n must stay at or below 127.
VectorStorage::Int8& int8(VectorGraphBody& b) {
  b.metric = "cosine";
  VectorStorage::Int8 q;
  for (size_t i = 0; i < b.node_ids.size(); ++i) {
    q.codes.push_back({static_cast<int8_t>(i + 1), 0});
    q.scales.push_back(0.5f);
  }
  b.storage.v = std::move(q);
  return std::get<VectorStorage::Int8>(b.storage.v);
}

// Overwrites four bytes, low byte first, without growing the string; at + 4 must lie within it.
void put_u32_at(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(VectorGraphDecode, FramingAndDecodeFaults) {
  const std::string good = object_of(points_body(2));
  EXPECT_EQ(decode_error("KORVVG0"), "vector graph body too short for magic");
  // The magic is printed as decimal byte values: the final 54 is the character '6'.
  EXPECT_EQ(decode_error("KORVVG06" + good.substr(8)),
            "vector graph magic mismatch: [75, 79, 82, 86, 86, 71, 48, 54]");
  EXPECT_EQ(decode_error(good + "x"),
            "vector graph decode failed: Slice had bytes remaining after deserialization");
  // The legacy decoder stops after the entry, so the eight bytes of the filter count are left
  // over.
  EXPECT_EQ(decode_error("KORVVG03" + good.substr(8)),
            "legacy vector graph decode failed: Slice had bytes remaining after deserialization");
  // Two bytes are not enough for the u32 dim, the first field after the magic.
  EXPECT_EQ(decode_error("KORVVG04\x01\x02"), "vector graph decode failed: io error: unexpected end of file");
  EXPECT_EQ(decode_error("KORVVG04"), "vector graph decode failed: io error: unexpected end of file");
  EXPECT_EQ(decode_error(good.substr(0, good.size() - 1)),
            "vector graph decode failed: io error: unexpected end of file");
  // Of the 20, 8 are the skipped magic and 12 are cut from the end: the filter count and the
  // entry. The legacy decoder therefore runs out of input at the entry.
  EXPECT_EQ(decode_error("KORVVG03" + good.substr(8, good.size() - 20)),
            "legacy vector graph decode failed: io error: unexpected end of file");

  // Storage variant index 2 (its u32 follows dim, the metric and the ids).
  std::string bad_storage = good;
  // Magic 8, dim 4, metric length 8, "euclidean" 9, id count 8 and two ids of 16 bytes put the
  // variant at 69.
  put_u32_at(bad_storage, 8 + 4 + 8 + 9 + 8 + 32, 2);
  EXPECT_EQ(decode_error(bad_storage),
            "vector graph decode failed: invalid value: integer `2`, expected variant index 0 <= i < 2");

  VectorGraphBody with_posting = points_body(2);
  with_posting.filters["p"]["b:1"] = FilterPosting{FilterPosting::Sparse{{1}}};
  std::string bad_posting = object_of(with_posting);
  // The only posting is the last thing in the object, so its variant can be found from the end: 4
  // + 8 + 4 = 16 bytes.
  put_u32_at(bad_posting, bad_posting.size() - 16, 2);  // variant, count, one ordinal
  EXPECT_EQ(decode_error(bad_posting),
            "vector graph decode failed: invalid value: integer `2`, expected variant index 0 <= i < 2");

  VectorGraphBody bad_utf8 = points_body(2);
  bad_utf8.metric = "\xff";
  // The byte 0xff never occurs in UTF-8. The text fails while decoding, before the metric name is
  // looked up, and rfind at position 0 compares the prefix alone.
  EXPECT_EQ(decode_error(object_of(bad_utf8)).rfind("vector graph decode failed: string is not valid utf8", 0), 0u);
}

TEST(VectorGraphDecode, ValidationTexts) {
  struct Case {
    const char* what;
    std::function<void(VectorGraphBody&)> edit;
    std::string want;
    uint32_t n = 3;
  };
  // Some edits break two rules, and the text shows which is tested first. The list {0, 2, 0}
  // repeats 0, but its three entries already exceed the two other points. {1, 0} is too long for
  // three points although its second word is zero. In "f32 norm" the components are finite and
  // only the sum of their squares, 8e38, overflows a float. The int8 cases that change the metric
  // do so after int8(b), which sets cosine.
  const Case cases[] = {
      {"metric case", [](auto& b) { b.metric = "Cosine"; }, "vector graph unknown metric: Cosine"},
      {"fewer ids", [](auto& b) { b.node_ids.pop_back(); }, "vector graph body length mismatch"},
      {"more lists", [](auto& b) { b.adjacency.emplace_back(); }, "vector graph body length mismatch"},
      {"entry", [](auto& b) { b.entry = 3; }, "vector graph entry out of range"},
      {"empty with entry", [](auto& b) { b.entry = 1; }, "empty vector graph has a non-zero entry point", 0},
      {"f32 dim", [](auto& b) { std::get<0>(b.storage.v).vectors[1].push_back(1); },
       "vector graph f32 vector 1 has dimension 3 (expected 2)"},
      {"f32 nan", [](auto& b) { std::get<0>(b.storage.v).vectors[0][1] = kNaN; },
       "vector graph f32 vector 0 has a non-finite component"},
      {"f32 inf", [](auto& b) { std::get<0>(b.storage.v).vectors[2][0] = -kInf; },
       "vector graph f32 vector 2 has a non-finite component"},
      {"f32 norm", [](auto& b) { std::get<0>(b.storage.v).vectors[1] = {2e19f, 2e19f}; },
       "vector graph f32 vector 1 has a non-finite norm"},
      {"int8 metric", [](auto& b) { int8(b); b.metric = "dot"; },
       "vector graph int8 storage requires the cosine metric"},
      {"int8 scales", [](auto& b) { int8(b).scales.pop_back(); }, "vector graph int8 codes/scales mismatch"},
      {"int8 dim", [](auto& b) { int8(b).codes[1].pop_back(); },
       "vector graph int8 code 1 has dimension 1 (expected 2)"},
      {"int8 nan scale", [](auto& b) { int8(b).scales[0] = kNaN; }, "vector graph int8 code 0 has an invalid scale"},
      {"int8 inf scale", [](auto& b) { int8(b).scales[1] = kInf; }, "vector graph int8 code 1 has an invalid scale"},
      {"int8 negative subnormal scale", [](auto& b) { int8(b).scales[2] = -1e-45f; },
       "vector graph int8 code 2 has an invalid scale"},
      {"int8 zero scale", [](auto& b) { int8(b).scales[1] = -0.0f; },
       "vector graph int8 code 1 has non-zero components at zero scale"},
      {"int8 norm",
       [](auto& b) {
         auto& q = int8(b);
         q.codes[2] = {127, 127};
         // Each component is 127 times this scale, about the largest float and still finite; the
         // norm is larger by the square root of 2 and overflows.
         q.scales[2] = std::numeric_limits<float>::max() / 127;
       },
       "vector graph int8 code 2 has a non-finite norm"},
      {"duplicate ids", [](auto& b) { b.node_ids[2] = b.node_ids[0]; }, "vector graph contains duplicate node ids"},
      {"too many neighbours", [](auto& b) { b.adjacency[1] = {0, 2, 0}; }, "vector graph adjacency 1 exceeds the corpus"},
      {"out of range", [](auto& b) { b.adjacency[0] = {1, 3}; }, "vector graph adjacency 0 has an out-of-range neighbor"},
      {"self-loop", [](auto& b) { b.adjacency[2] = {2}; }, "vector graph adjacency 2 contains a self-loop"},
      {"repeat", [](auto& b) { b.adjacency[2] = {1, 1}; }, "vector graph adjacency 2 contains a duplicate neighbor"},
      {"dense too long", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{1, 0}}}; },
       "vector graph dense filter posting exceeds corpus"},
      {"dense stray bit", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{1u << 3}}}; },
       "vector graph dense filter posting has out-of-range bits"},
      {"sparse repeat", [](auto& b) { b.filters["p"]["s:a"] = {FilterPosting::Sparse{{1, 1}}}; },
       "vector graph sparse filter posting is invalid"},
      {"sparse descending", [](auto& b) { b.filters["p"]["s:a"] = {FilterPosting::Sparse{{2, 1}}}; },
       "vector graph sparse filter posting is invalid"},
      {"sparse beyond n", [](auto& b) { b.filters["p"]["s:a"] = {FilterPosting::Sparse{{0, 3}}}; },
       "vector graph sparse filter posting is invalid"},
      // The checks run in order: the first violation wins.
      {"metric before lengths", [](auto& b) { b.metric = "l2"; b.node_ids.clear(); },
       "vector graph unknown metric: l2"},
      {"storage before ids", [](auto& b) { std::get<0>(b.storage.v).vectors[0][0] = kNaN; b.node_ids[1] = b.node_ids[0]; },
       "vector graph f32 vector 0 has a non-finite component"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error(c.edit, c.n), c.want) << c.what;
}

TEST(VectorGraphDecode, AcceptedEdgeCases) {
  struct Case {
    const char* what;
    std::function<void(VectorGraphBody&)> edit;
    uint32_t n = 3;
  };
  // These sit just inside the limits of ValidationTexts. A dense posting may be shorter than the
  // corpus: one word serves 65 points, and the absent bits count as unset. With 65 points, bit 0
  // of the second word is ordinal 64, the last one. A scale of -0.0f equals zero and passes
  // because its codes are zero, while the smallest positive scale passes with codes that are not.
  const Case cases[] = {
      {"empty graph", [](auto&) {}, 0},
      {"complete lists", [](auto& b) { b.adjacency = {{1, 2}, {2, 0}, {0, 1}}; }},
      {"int8 negative zero scale", [](auto& b) { auto& q = int8(b); q.codes[1] = {0, 0}; q.scales[1] = -0.0f; }},
      {"int8 subnormal scale", [](auto& b) { int8(b).scales[0] = 1e-45f; }},
      {"empty sparse", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Sparse{}}; }},
      {"short dense", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{1}}}; }, 65},
      {"dense bit 63 of 64", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{1ull << 63}}}; }, 64},
      {"dense bit 0 of second word", [](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{0, 1}}}; }, 65},
      {"metric dot", [](auto& b) { b.metric = "dot"; }},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error(c.edit, c.n), "<decoded>") << c.what;
  // The same postings one step beyond the limit. With 63 points the last ordinal is 62, so bit 63
  // is out of range.
  EXPECT_EQ(body_error([](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{1ull << 63}}}; }, 63),
            "vector graph dense filter posting has out-of-range bits");
  // 63 points fit into one word, so a second word is refused whatever it holds.
  EXPECT_EQ(body_error([](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{0, 1}}}; }, 63),
            "vector graph dense filter posting exceeds corpus");
  // Bit 1 of the second word is ordinal 65, one past the last of 65 points.
  EXPECT_EQ(body_error([](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Dense{{0, 2}}}; }, 65),
            "vector graph dense filter posting has out-of-range bits");
  EXPECT_EQ(body_error([](auto& b) { b.filters["p"]["b:0"] = {FilterPosting::Sparse{{2, 5}}}; }, 5),
            "vector graph sparse filter posting is invalid");
}

TEST(VectorGraphDecode, DerivedFields) {
  VectorGraphBody body = points_body(3);
  body.adjacency = {{1}, {2}, {0}};
  body.entry = 2;
  body.filters["p"]["b:1"] = {FilterPosting::Sparse{{0, 2}}};

  // Works on a copy, so each call changes only the metric. The encoded bytes are a temporary that
  // ends with the return statement, so the graph returned must not refer to them.
  auto decoded = [&](std::string metric) {
    VectorGraphBody b = body;
    b.metric = std::move(metric);
    return *VectorGraph::decode(span_of(object_of(b)));
  };
  const VectorGraph euclid = decoded("euclidean");
  EXPECT_EQ(euclid.metric_kind, VectorMetric::Euclidean);
  EXPECT_FALSE(euclid.mips);
  EXPECT_EQ(euclid.search_vectors.v.index(), 1u);
  EXPECT_EQ(euclid.entry, 2u);
  EXPECT_EQ(euclid.node_ids, body.node_ids);
  EXPECT_EQ(euclid.adjacency, body.adjacency);
  EXPECT_EQ(euclid.filters, body.filters);

  // Plain "dot" shares its metric kind with "dot-mips" but gets no extra component: the rows keep
  // dimension 2. The mips flag tells the two apart, and a query needs the additional component
  // only when it is set.
  const VectorGraph dot = decoded("dot");
  EXPECT_EQ(dot.metric_kind, VectorMetric::Dot);
  EXPECT_FALSE(dot.mips);
  EXPECT_EQ(std::get<SearchVectors::Cosine>(dot.search_vectors.v).rows.dim, 2u);

  const VectorGraph mips = decoded("dot-mips");
  EXPECT_EQ(mips.metric, "dot-mips");
  EXPECT_EQ(mips.metric_kind, VectorMetric::Dot);
  EXPECT_TRUE(mips.mips);
  const FloatRows& rows = std::get<SearchVectors::Cosine>(mips.search_vectors.v).rows;
  EXPECT_EQ(rows.dim, 3u);
  // Norms 1, 4, 9: the extra components are sqrt(8), sqrt(5), 0.
  EXPECT_EQ(rows.values, (std::vector<float>{1, 0, std::sqrt(8.0f), 2, 0, std::sqrt(5.0f), 3, 0, 0}));

  VectorGraphBody q8 = body;
  int8(q8);
  const VectorGraph g8 = *VectorGraph::decode(span_of(object_of(q8)));
  const Int8Rows& r8 = std::get<SearchVectors::Int8>(g8.search_vectors.v).rows;
  EXPECT_EQ(r8.dim, 2u);
  // Codes are flattened in the same way: row i starts at i * dim, while scales keep one value per
  // row.
  EXPECT_EQ(r8.codes, (std::vector<int8_t>{1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(r8.scales, (std::vector<float>{0.5f, 0.5f, 0.5f}));

  // A legacy object: the same first five elements, no filters.
  VectorGraphBody legacy_body = body;
  // Without filters the object ends in a zero count of eight bytes, which the cut below removes.
  // The 16 in it is that count plus the eight bytes of magic.
  legacy_body.filters.clear();
  std::string legacy = object_of(legacy_body);
  legacy = "KORVVG03" + legacy.substr(8, legacy.size() - 16);
  const auto g3 = VectorGraph::decode(span_of(legacy));
  ASSERT_TRUE(g3.has_value());
  EXPECT_TRUE(g3->filters.empty());
  EXPECT_EQ(g3->adjacency, body.adjacency);
}

// Counts come from the bytes: a huge count fails at the end of the input
// instead of reserving memory for it.
TEST(VectorGraphDecode, CountsAreBoundedByTheBytesPresent) {
  const std::string good = object_of(points_body(2));
  const size_t ids_at = 8 + 4 + 8 + 9;
  // The three positions are the id count at 29, the row count of the storage at 73, just after the
  // variant, and the length of the first row at 81.
  for (size_t at : {ids_at, ids_at + 8 + 32 + 4, ids_at + 8 + 32 + 4 + 8}) {
    std::string bad = good;
    // Eight bytes of 0xff make the count 2^64 - 1. Multiplied by an element size it would wrap
    // around in 64 bits, so a bound on it must not rest on such a product.
    for (int i = 0; i < 8; ++i) bad[at + i] = '\xff';
    EXPECT_EQ(decode_error(bad), "vector graph decode failed: io error: unexpected end of file") << at;
  }
}

}  // namespace
}  // namespace korvel
