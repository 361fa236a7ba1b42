#include "korvel/graph/pagerank.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::make_projection;
using test::node;

PageRankResult run(const GraphProjection& p, const PageRankOptions& options = {}) {
  auto r = pagerank(p, options, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : PageRankResult{};
}

TEST(PageRank, EmptyProjection) {
  GraphProjection p = GraphProjectionBuilder().build();
  PageRankResult r = run(p);
  EXPECT_TRUE(r.scores.empty());
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_TRUE(r.converged);
  EXPECT_TRUE(score_rows(p, r.scores).empty());
}

TEST(PageRank, SingleNodeKeepsScoreOneAndConvergesAtOnce) {
  PageRankResult r = run(make_projection(1, {}));
  EXPECT_EQ(r.scores, (std::vector<double>{1.0}));
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.converged);
}

TEST(PageRank, ZeroIterationsGiveTheInitialScores) {
  PageRankResult r = run(make_projection(4, {{0, 1}, {1, 2}}), {.max_iterations = 0});
  EXPECT_EQ(r.scores, (std::vector<double>(4, 0.25)));
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
}

TEST(PageRank, FirstIterationArithmeticOrder) {
  // a->b: b is dangling, so its score is spread over both nodes.
  const double d = 0.85;
  PageRankResult r = run(make_projection(2, {{0, 1}}), {.max_iterations = 1});
  const double base = (0.5 * d) / 2.0 + (1.0 - d) / 2.0;
  const double c = (0.5 * d) / 1.0;
  EXPECT_EQ(r.scores[0], base);
  EXPECT_EQ(r.scores[1], c * 1.0 + base);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_FALSE(r.converged);
}

TEST(PageRank, TwoNodesConvergeToTheFixedPoint) {
  // Named so that b's id sorts before a's only by score, not by id.
  GraphProjection p = make_projection(2, {{0, 1}}, {1, 2});
  PageRankResult r = run(p);
  EXPECT_TRUE(r.converged);
  EXPECT_LT(r.iterations, 100u);
  // a = (1 - d b) ... solves to a = 1 / (2 + d).
  EXPECT_NEAR(r.scores[0], 1.0 / 2.85, 1e-6);
  EXPECT_NEAR(r.scores[1], 1.0 - 1.0 / 2.85, 1e-6);
  auto rows = score_rows(p, r.scores);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node_id, node(2));
  EXPECT_EQ(rows[1].node_id, node(1));
}

TEST(PageRank, WeightsSplitTheScore) {
  // a->b weight 3, a->c weight 1, and both back to a: b gets three times
  // c's share of a's score.
  GraphProjection p = make_projection(3, {{0, 1, 3.0}, {0, 2, 1.0}, {1, 0}, {2, 0}});
  PageRankResult r = run(p, {.max_iterations = 1000, .tolerance = 1e-15});
  const double d = 0.85;
  const double base = (1.0 - d) / 3.0;
  EXPECT_NEAR(r.scores[1], base + d * r.scores[0] * 0.75, 1e-12);
  EXPECT_NEAR(r.scores[2], base + d * r.scores[0] * 0.25, 1e-12);
  EXPECT_NEAR(r.scores[0] + r.scores[1] + r.scores[2], 1.0, 1e-12);
}

TEST(PageRank, NonPositiveWeightsCarryNothing) {
  // Every entry of a has weight 0 or below, so a is dangling like b and
  // the scores never move.
  GraphProjection p = make_projection(2, {{0, 1, 0.0}, {0, 1, -2.0}});
  PageRankResult r = run(p);
  EXPECT_EQ(r.scores, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_TRUE(r.converged);
  // Equal scores come out by node id.
  GraphProjection named = make_projection(2, {{0, 1, 0.0}}, {9, 4});
  auto rows = score_rows(named, run(named).scores);
  EXPECT_EQ(rows[0].node_id, node(4));
  EXPECT_EQ(rows[1].node_id, node(9));
}

TEST(PageRank, ReproducibleBitForBit) {
  std::vector<test::TestEdge> edges;
  for (uint32_t i = 0; i < 200; ++i) {
    edges.push_back({i, (i * 7 + 3) % 200, 0.1 * (i % 13)});
    edges.push_back({i, (i * 31 + 11) % 200, 1.0});
  }
  GraphProjection p = make_projection(200, edges);
  PageRankResult a = run(p);
  PageRankResult b = run(p);
  ASSERT_EQ(a.scores.size(), b.scores.size());
  for (size_t i = 0; i < a.scores.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.scores[i]), std::bit_cast<uint64_t>(b.scores[i]));
  }
  EXPECT_EQ(a.iterations, b.iterations);
}

TEST(PageRank, PassedDeadlineGivesNothing) {
  GraphProjection p = make_projection(2, {{0, 1}});
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(pagerank(p, {}, &past).has_value());
}

}  // namespace
}  // namespace korvel::algo
