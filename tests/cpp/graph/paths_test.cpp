/*
 * Checks betweenness and single-source shortest paths on small graphs with known answers, then the
 * rows built from them. The algorithms return vectors indexed by position; the row helpers turn
 * these into node ids, leave out unreached nodes and sort, with ties going to the smaller id.
 * Shortest paths run both by hops and by weight, and their failures are told apart by an error
 * value, while betweenness simply returns nothing once its deadline has passed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/betweenness.h"
#include "korvel/graph/result_order.h"
#include "korvel/graph/shortest_path.h"

namespace korvel::algo {
namespace {

using test::both_ways;
using test::make_projection;
using test::node;
using test::TestEdge;

// Records a failure without stopping the test, and returns an empty vector so that the comparison
// in the caller fails too.
std::vector<double> centrality(const GraphProjection& p) {
  auto r = betweenness(p, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<double>{};
}

TEST(Betweenness, Path) {
  GraphProjection natural = make_projection(3, {{0, 1}, {1, 2}});
  EXPECT_EQ(centrality(natural), (std::vector<double>{0.0, 1.0, 0.0}));
  // Undirected counts the pair both ways; the procedure's factor halves it.
  GraphProjection undirected = make_projection(3, both_ways({{0, 1}, {1, 2}}));
  EXPECT_EQ(centrality(undirected), (std::vector<double>{0.0, 2.0, 0.0}));
  auto rows = score_rows(undirected, centrality(undirected),
                         betweenness_score_factor(ProjectionDirection::Undirected));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].node_id, node(1));
  EXPECT_EQ(rows[0].score, 1.0);
  // Both ends of the path score 0, so their order comes from the id.
  EXPECT_EQ(rows[1].node_id, node(0));
  EXPECT_EQ(rows[2].node_id, node(2));
  EXPECT_EQ(betweenness_score_factor(ProjectionDirection::Natural), 1.0);
  EXPECT_EQ(betweenness_score_factor(ProjectionDirection::Reverse), 1.0);
}

TEST(Betweenness, UndirectedStar) {
  GraphProjection p = make_projection(4, both_ways({{0, 1}, {0, 2}, {0, 3}}));
  // The three leaves form six ordered pairs, and each pair's only shortest path runs through the
  // centre. The factor 0.5 turns 6 into 3.0.
  auto rows = score_rows(p, centrality(p), 0.5);
  EXPECT_EQ(rows[0].node_id, node(0));
  EXPECT_EQ(rows[0].score, 3.0);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(rows[i].score, 0.0);
}

// Credit is the share of shortest paths that pass a node, not their number. Doubling a->b gives
// two paths from a to c, both through b, so b still gets 2 / 2 = 1. With two separate routes, b
// and c each lie on one of two paths and get 0.5.
TEST(Betweenness, ParallelEdgesAndSelfLoops) {
  // Two parallel a->b and b->c: both paths a..c pass b.
  EXPECT_EQ(centrality(make_projection(3, {{0, 1}, {0, 1}, {1, 2}})),
            (std::vector<double>{0.0, 1.0, 0.0}));
  // Two routes a->b->d and a->c->d share the credit; loops change nothing.
  EXPECT_EQ(centrality(make_projection(5, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {1, 1}, {3, 3}})),
            (std::vector<double>{0.0, 0.5, 0.5, 0.0, 0.0}));
}

TEST(Betweenness, EmptyAndDeadline) {
  EXPECT_TRUE(centrality(GraphProjectionBuilder().build()).empty());
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  // The check after each source stops even a tiny graph.
  EXPECT_FALSE(betweenness(make_projection(2, {{0, 1}}), &past).has_value());
}

// The source is given as a node id, not a position, which matters when the projection has its own
// names. The returned vectors are indexed by position.
ShortestPathResult paths(const GraphProjection& p, uint32_t source, bool weighted) {
  auto r = shortest_path(p, node(source), weighted, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : ShortestPathResult{};
}

TEST(ShortestPath, UnweightedCountsHops) {
  // a->b weight 5, a->c, c->b, b->d; e unreachable.
  GraphProjection p = make_projection(5, {{0, 1, 5.0}, {0, 2, 1.0}, {2, 1, 1.0}, {1, 3, 9.0}});
  ShortestPathResult r = paths(p, 0, false);
  auto rows = distance_rows(p, r.reached, r.distance, r.hops);
  // Five nodes but four rows: e was not reached and gets no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].node_id, node(0));
  EXPECT_EQ(rows[0].distance, 0.0);
  EXPECT_EQ(rows[0].hops, 0u);
  EXPECT_EQ(rows[1].node_id, node(1));
  // One hop over a->b counts as 1 although the entry weighs 5.
  EXPECT_EQ(rows[1].distance, 1.0);
  EXPECT_EQ(rows[2].node_id, node(2));
  EXPECT_EQ(rows[2].distance, 1.0);
  EXPECT_EQ(rows[3].node_id, node(3));
  EXPECT_EQ(rows[3].distance, 2.0);
  EXPECT_EQ(rows[3].hops, 2u);
}

TEST(ShortestPath, WeightedPrefersTheLighterRoute) {
  GraphProjection p = make_projection(5, {{0, 1, 5.0}, {0, 2, 1.0}, {2, 1, 1.0}, {1, 3, 9.0}});
  ShortestPathResult r = paths(p, 0, true);
  EXPECT_EQ(r.reached, (std::vector<uint8_t>{1, 1, 1, 1, 0}));
  // The route through c costs 1 + 1 = 2 and beats the direct entry of 5, at the price of a second
  // hop. From there d costs 2 + 9 = 11 in three hops.
  EXPECT_EQ(r.distance[1], 2.0);
  EXPECT_EQ(r.hops[1], 2u);
  EXPECT_EQ(r.distance[3], 11.0);
  EXPECT_EQ(r.hops[3], 3u);
}

TEST(ShortestPath, ZeroWeightsAndTies) {
  // Names put d before b: b and d tie at distance 1 and come out by id.
  GraphProjection p = make_projection(4, {{0, 1, 1.0}, {0, 2, 0.0}, {2, 3, 1.0}, {1, 3, 0.0}},
                                      {10, 40, 20, 30});
  ShortestPathResult r = paths(p, 10, true);
  // c costs 0, and d costs 0 + 1 through c or 1 + 0 through b.
  EXPECT_EQ(r.distance, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
  // d is first reached through c with hops 2; the equally long path through
  // b does not change that.
  EXPECT_EQ(r.hops, (std::vector<uint64_t>{0, 1, 1, 2}));
  auto rows = distance_rows(p, r.reached, r.distance, r.hops);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].node_id, node(10));
  // c has id 20 and ties with the source at distance 0, so it comes second by id.
  EXPECT_EQ(rows[1].node_id, node(20));
  EXPECT_EQ(rows[2].node_id, node(30));
  EXPECT_EQ(rows[3].node_id, node(40));
}

TEST(ShortestPath, NanAndInfiniteWeightsNeverShorten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  GraphProjection p = make_projection(4, {{0, 1, nan}, {0, 2, inf}, {0, 3, 2.0}, {3, 1, 2.0}});
  ShortestPathResult r = paths(p, 0, true);
  // b is reached only through d, at 2 + 2 = 4, because its direct entry is NaN. The single entry
  // to c is infinite, so c stays unreached.
  EXPECT_EQ(r.reached, (std::vector<uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(r.distance[1], 4.0);
}

TEST(ShortestPath, SourceNotProjectedGivesNothing) {
  GraphProjection p = make_projection(2, {{0, 1}});
  for (bool weighted : {false, true}) {
    // Id 7 is not in the projection. That counts as a successful search with no rows, not as an
    // error, in both modes.
    ShortestPathResult r = paths(p, 7, weighted);
    EXPECT_TRUE(distance_rows(p, r.reached, r.distance, r.hops).empty());
  }
  GraphProjection empty = GraphProjectionBuilder().build();
  ShortestPathResult r = paths(empty, 0, true);
  EXPECT_TRUE(distance_rows(empty, r.reached, r.distance, r.hops).empty());
}

TEST(ShortestPath, NegativeWeightAnywhereRefusesWeighted) {
  // The negative entry is unreachable from a; unweighted ignores weights.
  GraphProjection p = make_projection(4, {{0, 1, 1.0}, {2, 3, -0.5}});
  auto weighted = shortest_path(p, node(0), true, nullptr);
  ASSERT_FALSE(weighted.has_value());
  EXPECT_EQ(weighted.error(), ShortestPathError::NegativeWeight);
  EXPECT_TRUE(shortest_path(p, node(0), false, nullptr).has_value());
  // -0.0 is no negative weight.
  EXPECT_TRUE(shortest_path(make_projection(2, {{0, 1, -0.0}}), node(0), true, nullptr));
}

TEST(ShortestPath, PassedDeadline) {
  std::vector<TestEdge> edges;
  // A chain has one way forward, so the search must pass through the nodes one after another and
  // has thousands of steps in which to notice the deadline.
  for (uint32_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1, 1.0});
  GraphProjection p = make_projection(5000, edges);
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  for (bool weighted : {false, true}) {
    auto r = shortest_path(p, node(0), weighted, &past);
    // This has to be fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ShortestPathError::DeadlinePassed);
  }
}

}  // namespace
}  // namespace korvel::algo
