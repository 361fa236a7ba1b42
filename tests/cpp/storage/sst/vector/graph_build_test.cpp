/*
 * Builds graphs from a descriptor, entries and filter postings, and checks which entries become
 * points, how they are stored and what fails. Several tests pass the built bytes through decoded()
 * and inspect the graph that comes back. Postings arrive in rows, the positions of the entries,
 * and leave in ordinals, the positions of the points that were kept. The result of a build has two
 * layers, an error or an optional object, and the optional is empty when fewer than two points
 * remain.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <string>

#include "korvel/ann/search.h"
#include "korvel/core/quantize.h"
#include "korvel/storage/sst/vector/graph.h"
#include "korvel/storage/sst/vector/in_place_format.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::node;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

VectorIndexDescriptor descriptor(VectorMetric metric = VectorMetric::Cosine,
                                 VectorQuantization q = VectorQuantization::None, uint32_t dim = 2) {
  VectorIndexDescriptor d;
  d.name = "idx";
  d.label = "Doc";
  d.property = "embedding";
  d.dim = dim;
  d.metric = metric;
  d.r = 64;
  d.l_build = 128;
  d.alpha = 1.2f;
  d.quantization = q;
  return d;
}

// Entry i gets node(i), so ids are distinct and follow the row. A fixed seed repeats the same
// vectors within one run, which the comparison of bytes relies on; std::normal_distribution may
// give other values under another standard library, so no test expects particular numbers.
std::vector<VectorEntry> gaussian_entries(size_t n, uint32_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<VectorEntry> out;
  for (size_t i = 0; i < n; ++i) {
    VectorEntry e{node(static_cast<uint32_t>(i)), std::vector<float>(dim)};
    for (float& x : e.vector) x = normal(gen);
    out.push_back(std::move(e));
  }
  return out;
}

// Errors of another kind fall back to to_string(), so a failed comparison still shows what came
// back.
std::string invariant_text(const StorageError& e) {
  const auto* inv = e.get_if<StorageError::Invariant>();
  return inv ? inv->message : e.to_string();
}

// EXPECT_TRUE stands here because ASSERT_TRUE cannot be used in a function that returns a value.
VectorGraph decoded(const BuiltVectorGraph& built) {
  auto g = VectorGraph::decode(built.bytes.span());
  EXPECT_TRUE(g.has_value()) << invariant_text(g.error());
  return std::move(*g);
}

TEST(VectorGraphBuild, TheTwoPointObject) {
  NodeId a, b;
  a.bytes.fill(0xA1);
  b.bytes.fill(0xB2);
  auto built = VectorGraph::build(descriptor(), {{a, {1.0f, 0.0f}}, {b, {0.0f, 1.0f}}}, {});
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->has_value());
  const BuiltVectorGraph& g = **built;
  VectorGraphBody want;
  want.dim = 2;
  want.metric = "cosine";
  want.node_ids = {a, b};
  want.storage.v = VectorStorage::F32{{{1.0f, 0.0f}, {0.0f, 1.0f}}};
  want.adjacency = {{1}, {0}};
  // The entry and the filters of the wanted body keep their defaults. Comparing whole objects pins
  // every stored field at once, including that each point lists the other.
  EXPECT_EQ(g.bytes.view(), *encode_in_place_vector_graph(want));
  EXPECT_EQ(g.metric, "cosine");
  EXPECT_EQ(g.point_count, 2u);
  EXPECT_EQ(g.min_node_id, a);
  EXPECT_EQ(g.max_node_id, b);
  EXPECT_EQ(g.entry_medoid, 0u);
  EXPECT_EQ(g.stats(), (VectorGraphStats{2, "cosine", 2, 64, 128, 1.2f, 0}));
}

TEST(VectorGraphBuild, TooFewPointsGiveNoObject) {
  // With two points this descriptor fails, as the Failures test shows. Here it gives an empty
  // optional instead, so too few points are noticed before the metric is refused.
  const auto int8_dot = descriptor(VectorMetric::Dot, VectorQuantization::Int8);
  EXPECT_EQ(VectorGraph::build(int8_dot, {}, {}).value(), std::nullopt);
  EXPECT_EQ(VectorGraph::build(int8_dot, {{node(1), {1, 2}}}, {}).value(), std::nullopt);
  // Under cosine a zero vector gets no point.
  EXPECT_EQ(VectorGraph::build(descriptor(), {{node(1), {0, -0.0f}}, {node(2), {1, 2}}}, {}).value(),
            std::nullopt);
}

TEST(VectorGraphBuild, Failures) {
  // Rows 1 and 2 both have a wrong length; the error names 3, the length of the earlier one.
  auto e = VectorGraph::build(descriptor(), {{node(1), {1, 2}}, {node(2), {0, 0, 0}}, {node(3), {1}}}, {});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(invariant_text(e.error()), "vector index `idx`: embedding dim 3 != declared 2");
  // The length test comes before the zero-vector drop.
  e = VectorGraph::build(descriptor(), {{node(1), {0}}, {node(2), {1, 2}}}, {});
  EXPECT_EQ(invariant_text(e.error()), "vector index `idx`: embedding dim 1 != declared 2");
  for (VectorMetric m : {VectorMetric::Dot, VectorMetric::Euclidean}) {
    e = VectorGraph::build(descriptor(m, VectorQuantization::Int8), {{node(1), {1, 2}}, {node(2), {3, 4}}}, {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(invariant_text(e.error()), std::string("vector index `idx`: int8 quantization requires metric cosine (got ") +
                                             vector_metric_name(m) + ")");
  }
}

TEST(VectorGraphBuild, PostingsMoveFromRowsToOrdinals) {
  // Row 1 is a zero vector under cosine: rows after it shift down by one.
  std::vector<VectorEntry> entries = gaussian_entries(70, 2, 1);
  entries[1].vector = {0, 0};
  auto sparse = [](std::vector<uint32_t> rows) { return FilterPosting{FilterPosting::Sparse{std::move(rows)}}; };
  FilterPostings in;
  in["k"]["s:a"] = sparse({0});
  in["k"]["s:b"] = sparse({0, 2});           // ordinals 0, 1
  in["k"]["s:c"] = sparse({0, 65});          // ordinals 0, 64
  in["k"]["s:d"] = sparse({0, 2, 65});       // ordinals 0, 1, 64
  in["k"]["s:e"] = sparse({1});              // only the dropped row
  in["k"]["s:f"] = sparse({3, 69, 70, 500}); // rows beyond the entries vanish
  in["b"]["b:1"] = FilterPosting{FilterPosting::Dense{{0b1101, 1}}};  // rows 0, 2, 3, 64 -> ordinals 0, 1, 2, 63
  const auto built = VectorGraph::build(descriptor(), std::move(entries), std::move(in));
  ASSERT_TRUE(built.has_value() && built->has_value());
  const VectorGraph g = decoded(**built);
  const auto& k = g.filters.at("k");
  // In these cases a posting comes out dense exactly where it has more ordinals than 64-bit words
  // up to its largest ordinal. Ordinals 0 and 1 need one word and become dense; 0 and 64 need two
  // words and stay sparse; 0, 1 and 64 are three against two and become dense.
  EXPECT_EQ(k.at("s:a"), sparse({0}));
  EXPECT_EQ(k.at("s:b"), (FilterPosting{FilterPosting::Dense{{0b11}}}));
  EXPECT_EQ(k.at("s:c"), sparse({0, 64}));
  EXPECT_EQ(k.at("s:d"), (FilterPosting{FilterPosting::Dense{{0b11, 1}}}));
  EXPECT_EQ(k.at("s:e"), sparse({}));
  EXPECT_EQ(k.at("s:f"), sparse({2, 68}));
  // Row 64 was bit 0 of the second word. As ordinal 63 it moves to the top bit of the first, so
  // the second word disappears.
  EXPECT_EQ(g.filters.at("b").at("b:1"), (FilterPosting{FilterPosting::Dense{{0b111 | (1ull << 63)}}}));
  EXPECT_EQ(g.node_ids.size(), 69u);
}

TEST(VectorGraphBuild, ZeroVectorsArePointsUnderDotAndEuclidean) {
  for (VectorMetric m : {VectorMetric::Dot, VectorMetric::Euclidean}) {
    const auto built = VectorGraph::build(descriptor(m), {{node(1), {0, 0}}, {node(2), {1, 2}}}, {});
    ASSERT_TRUE(built->has_value());
    EXPECT_EQ((*built)->point_count, 2u);
  }
}

TEST(VectorGraphBuild, DotIsStoredAsDotMipsWithTheDeclaredDimension) {
  const auto built = VectorGraph::build(descriptor(VectorMetric::Dot, VectorQuantization::None, 4),
                                        gaussian_entries(50, 4, 2), {});
  const BuiltVectorGraph& b = **built;
  EXPECT_EQ(b.metric, "dot");
  const VectorGraph g = decoded(b);
  EXPECT_EQ(g.metric, "dot-mips");
  EXPECT_TRUE(g.mips);
  for (const auto& row : std::get<VectorStorage::F32>(g.storage.v).vectors) EXPECT_EQ(row.size(), 4u);
  // The search rows have one component more than the stored rows. It brings all rows to the same
  // norm, so that ranking by cosine becomes ranking by inner product.
  EXPECT_EQ(std::get<SearchVectors::Cosine>(g.search_vectors.v).rows.dim, 5u);
}

TEST(VectorGraphBuild, Int8StoresOneCodeRowAndScalePerPoint) {
  auto entries = gaussian_entries(40, 3, 3);
  // The smallest positive float is about 1.4e-45. Spread over 127 code steps, 1e-44 gives a scale
  // far below half of that, which rounds to 0. The vector itself is not zero, so it still gets a
  // point and the count stays 40.
  entries[5].vector = {1e-44f, -1e-45f, 0};  // its scale underflows to 0
  const auto built = VectorGraph::build(descriptor(VectorMetric::Cosine, VectorQuantization::Int8, 3),
                                        entries, {});
  const VectorGraph g = decoded(**built);
  const auto& q = std::get<VectorStorage::Int8>(g.storage.v);
  ASSERT_EQ(q.codes.size(), 40u);
  ASSERT_EQ(q.scales.size(), 40u);
  for (const auto& row : q.codes) EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(q.codes[0], quantize_int8(entries[0].vector).codes);
  EXPECT_EQ(q.scales[0], quantize_int8(entries[0].vector).scale);
  // A zero scale stands beside zero codes only.
  EXPECT_EQ(q.scales[5], 0.0f);
  EXPECT_EQ(q.codes[5], (std::vector<int8_t>{0, 0, 0}));
}

// Vectors that no reader would accept are left out of the index.
TEST(VectorGraphBuild, NonFiniteVectorsAreDropped) {
  for (VectorMetric m : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto built = VectorGraph::build(
        descriptor(m), {{node(1), {1, 2}}, {node(2), {kNaN, 1}}, {node(3), {2e19f, 2e19f}}, {node(4), {3, 1}}}, {});
    ASSERT_TRUE(built->has_value());
    const VectorGraph g = decoded(**built);
    EXPECT_EQ(g.node_ids, (std::vector<NodeId>{node(1), node(4)}));
  }
}

TEST(VectorGraphBuild, SameInputsSameBytes) {
  FilterPostings postings;
  postings["p"]["b:1"] = FilterPosting{FilterPosting::Sparse{{1, 5, 9}}};
  auto build = [&](const std::string& name, VectorQuantization q) {
    VectorIndexDescriptor d = descriptor(VectorMetric::Cosine, q, 8);
    d.name = name;
    d.r = 8;
    d.l_build = 16;
    return (*VectorGraph::build(d, gaussian_entries(300, 8, 4), postings))->bytes;
  };
  EXPECT_EQ(build("a", VectorQuantization::None), build("a", VectorQuantization::None));
  EXPECT_EQ(build("a", VectorQuantization::Int8), build("a", VectorQuantization::Int8));
  // The name seeds the generator: another name, another graph.
  EXPECT_NE(build("a", VectorQuantization::None), build("b", VectorQuantization::None));
}

// Build, decode, search: every metric and storage finds the nearest points.
TEST(VectorGraphBuild, DecodedGraphsAnswerQueries) {
  const auto entries = gaussian_entries(400, 8, 5);
  struct Case {
    VectorMetric metric;
    VectorQuantization q;
  };
  // Int8 is paired with cosine alone because a build with another metric fails.
  for (Case c : {Case{VectorMetric::Cosine, VectorQuantization::None},
                 Case{VectorMetric::Cosine, VectorQuantization::Int8},
                 Case{VectorMetric::Dot, VectorQuantization::None},
                 Case{VectorMetric::Euclidean, VectorQuantization::None}}) {
    VectorIndexDescriptor d = descriptor(c.metric, c.q, 8);
    d.r = 16;
    d.l_build = 32;
    const VectorGraph g = decoded(**VectorGraph::build(d, entries, {}));
    // Query with a stored vector: it must come back first.
    for (uint32_t probe : {0u, 123u, 399u}) {
      std::vector<float> query = entries[probe].vector;
      // Search rows are one component longer under mips. A zero in the query matches that length
      // and adds nothing to the inner product.
      if (g.mips) query.push_back(0.0f);
      const auto r = search::beam_search(g.adjacency, g.node_ids.size(), g.entry, 1, 32, query,
                                         g.search_vectors);
      ASSERT_EQ(r.size(), 1u);
      // For example, the query (1, 0) scores 1 against itself but 3 against a stored (3, 0).
      if (c.metric == VectorMetric::Dot) continue;  // the largest inner product need not be the point itself
      // No Gaussian entry is dropped, so ordinals equal the indices of the entries and can be
      // compared with probe.
      EXPECT_EQ(r[0].ordinal, probe) << static_cast<int>(c.metric) << " " << static_cast<int>(c.q);
    }
  }
}

}  // namespace
}  // namespace korvel
