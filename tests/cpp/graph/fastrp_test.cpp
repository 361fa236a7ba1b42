/*
 * Checks FastRP embeddings from the random generator up to the sorted rows. The generator is first
 * pinned to a known vector, and later tests call it directly to work out what a propagated
 * embedding must be. Iteration weight 0 belongs to the random vectors and the following ones to
 * successive propagation steps, so the choice of weights isolates one stage at a time.
 */
#include "korvel/graph/fastrp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::make_projection;
using test::node;

FastRpResult run(const GraphProjection& p, const FastRpOptions& options) {
  auto r = fast_rp(p, options, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : FastRpResult{};
}

std::vector<float> row_of(const FastRpResult& r, size_t position) {
  const size_t d = r.dimension;
  return {r.embeddings.begin() + position * d, r.embeddings.begin() + (position + 1) * d};
}

// Seed 42, position 0, 16 components: +sqrt(3) at 11, 12 and 13, -sqrt(3)
// at 15, zero elsewhere; normalised to halves.
const std::vector<float> kSeed42Position0 = {0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0.5f, 0.5f, 0.5f, 0, -0.5f};

TEST(FastRp, GeneratorTestVector) {
  std::vector<float> v(16);
  fast_rp_random_vector(42, 0, v.data(), v.size());
  EXPECT_EQ(v, kSeed42Position0);
  // A single node with only the random projection weighted yields it.
  FastRpResult r = run(make_projection(1, {}), {.iteration_weights = {1.0f}, .dimension = 16});
  // The options name no seed, so this also pins the default seed to 42.
  EXPECT_EQ(r.embeddings, kSeed42Position0);
}

TEST(FastRp, WeightsFromIterations) {
  // Zero iterations still need one weight, the one for the random vectors, so the list is never
  // empty.
  EXPECT_EQ(fast_rp_weights_from_iterations(0), (std::vector<float>{0.0f}));
  EXPECT_EQ(fast_rp_weights_from_iterations(3), FastRpOptions{}.iteration_weights);
}

TEST(FastRp, DefaultsLeaveIsolatedNodesAtZero) {
  // a-b plus an isolated c: c has no neighbours, so every propagated vector
  // of c is zero and the random projection has weight 0.
  GraphProjection p = make_projection(3, {{0, 1}});
  FastRpResult r = run(p, {});
  EXPECT_EQ(r.dimension, 256u);
  ASSERT_EQ(r.embeddings.size(), 3u * 256u);
  EXPECT_EQ(row_of(r, 2), std::vector<float>(256, 0.0f));
  EXPECT_NE(row_of(r, 0), std::vector<float>(256, 0.0f));
}

TEST(FastRp, OneIterationTakesTheNeighboursMean) {
  // a-b: after one propagation a's vector is b's random vector, normalised
  // again, and the other way round.
  GraphProjection p = make_projection(2, {{0, 1}});
  FastRpResult r = run(p, {.iteration_weights = {0.0f, 2.0f}, .dimension = 64, .seed = 7});
  std::vector<float> b(64);
  fast_rp_random_vector(7, 1, b.data(), b.size());
  const std::vector<float> a = row_of(r, 0);
  // The mean over a single neighbour is that neighbour's vector, and the weight 2.0 doubles it.
  // Normalising again can change the last bits, hence the tolerance.
  for (size_t j = 0; j < 64; ++j) EXPECT_NEAR(a[j], 2.0f * b[j], 1e-6f) << j;
}

TEST(FastRp, DeterministicForASeed) {
  std::vector<test::TestEdge> edges;
  // 17 shares no factor with 100, so the targets are all different and each node gets one outgoing
  // and one incoming entry, such as 0 to 5 and 1 to 22.
  for (uint32_t i = 0; i < 100; ++i) edges.push_back({i, (i * 17 + 5) % 100});
  GraphProjection p = make_projection(100, edges);
  const FastRpOptions options{.dimension = 32, .seed = 99, .normalization_strength = 0.5f};
  FastRpResult a = run(p, options);
  FastRpResult b = run(p, options);
  // Repeated runs must match exactly, so no tolerance is allowed here.
  EXPECT_EQ(a.embeddings, b.embeddings);
  FastRpOptions other = options;
  other.seed = 100;
  EXPECT_NE(run(p, other).embeddings, a.embeddings);
}

TEST(FastRp, RowsByNodeId) {
  GraphProjection p = make_projection(3, {{0, 1}, {1, 2}}, {30, 10, 20});
  FastRpResult r = run(p, {.iteration_weights = {1.0f}, .dimension = 8});
  auto rows = embedding_rows(p, r.embeddings, r.dimension);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].node_id, node(10));
  // Id 10 sits at position 1, so the first row must carry the second embedding; sorting ids
  // without moving their vectors would fail.
  EXPECT_EQ(rows[0].embedding, row_of(r, 1));
  EXPECT_EQ(rows[2].node_id, node(30));
  EXPECT_EQ(rows[2].embedding, row_of(r, 0));
}

TEST(FastRp, EmptyProjectionAndDeadline) {
  GraphProjection empty = GraphProjectionBuilder().build();
  FastRpResult r = run(empty, {});
  EXPECT_TRUE(embedding_rows(empty, r.embeddings, r.dimension).empty());
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  GraphProjection p = make_projection(2, {{0, 1}});
  EXPECT_FALSE(fast_rp(p, {}, &past).has_value());
  // Without propagation there is no check.
  EXPECT_TRUE(fast_rp(p, {.iteration_weights = {1.0f}}, &past).has_value());
}

TEST(FastRp, ImpossibleSizesThrowBadAlloc) {
  GraphProjection p = make_projection(4, {});
  // Four nodes times 2^62 components is 2^64, which wraps to 0 in 64 bits. An unchecked product
  // would ask for no memory instead of throwing.
  EXPECT_THROW(fast_rp(p, {.dimension = uint64_t{1} << 62}, nullptr), std::bad_alloc);
  // n iterations need n + 1 weights, and for the largest count that sum wraps to 0.
  EXPECT_THROW(fast_rp_weights_from_iterations(~uint64_t{0}), std::bad_alloc);
}

}  // namespace
}  // namespace korvel::algo
