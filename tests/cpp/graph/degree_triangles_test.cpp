/*
 * Checks degree and triangle counting on small projections whose answers can be worked out by
 * hand. The tests list edges as pairs of positions, let make_projection build the graph, and
 * compare the per-position vectors exactly, doubles included. The row helpers then take the same
 * projection and vectors, because they map positions to node ids and sort the result. A null
 * context means no deadline, while a context that has already expired must yield no result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/degree.h"
#include "korvel/graph/result_order.h"
#include "korvel/graph/triangles.h"

namespace korvel::algo {
namespace {

using test::both_ways;
using test::make_projection;
using test::node;
using test::TestEdge;

TEST(Degree, CountsEntriesByDirection) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    std::vector<uint64_t> in;
    std::vector<uint64_t> out;
  };
  // a->b twice (parallel), a->c, a self-loop on c; d isolated.
  const std::vector<TestEdge> edges = {{0, 1}, {0, 1}, {0, 2}, {2, 2}};
  std::vector<TestEdge> reversed;
  for (const TestEdge& e : edges) reversed.push_back({e.to, e.from});
  // Swapping the ends of the edges swaps the two vectors. In the undirected case c has 2 on both
  // sides: one entry from its edge with a and one from its self-loop, so the loop is expected once
  // per direction, not twice.
  const Case cases[] = {
      {"natural", edges, {0, 2, 2, 0}, {3, 0, 1, 0}},
      {"reverse", reversed, {3, 0, 1, 0}, {0, 2, 2, 0}},
      {"undirected", both_ways(edges), {3, 2, 2, 0}, {3, 2, 2, 0}},
  };
  for (const Case& c : cases) {
    GraphProjection p = make_projection(4, c.edges);
    auto r = degree(p, nullptr);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->in_degree, c.in) << c.name;
    EXPECT_EQ(r->out_degree, c.out) << c.name;
    EXPECT_EQ(total_degree(*r, 3), 0u);
  }
}

TEST(Degree, SelfLoopAndUndirectedStar) {
  // A self-loop is one entry that both leaves and enters the node, so it adds 2 to the total.
  auto loop = degree(make_projection(1, {{0, 0}}), nullptr);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->in_degree[0], 1u);
  EXPECT_EQ(loop->out_degree[0], 1u);
  EXPECT_EQ(total_degree(*loop, 0), 2u);

  // Both directions of an undirected edge are stored, so the hub's two edges give 2 in, 2 out and
  // a total of 4.
  auto star = degree(make_projection(3, both_ways({{0, 1}, {0, 2}})), nullptr);
  ASSERT_TRUE(star);
  EXPECT_EQ(star->in_degree[0], 2u);
  EXPECT_EQ(star->out_degree[0], 2u);
  EXPECT_EQ(total_degree(*star, 0), 4u);
}

TEST(Degree, RowsByDegreeThenId) {
  // Positions named 8, 6, 4, 2, 1 with degrees 1, 3, 1, 1, 0.
  GraphProjection p = make_projection(5, {{1, 0}, {1, 2}, {3, 1}}, {8, 6, 4, 2, 1});
  auto r = degree(p, nullptr);
  ASSERT_TRUE(r);
  auto rows = degree_rows(p, r->in_degree, r->out_degree);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].node_id, node(6));
  EXPECT_EQ(rows[0].in_degree, 1u);
  EXPECT_EQ(rows[0].out_degree, 2u);
  EXPECT_EQ(rows[0].degree, 3u);
  // Ids 2, 4 and 8 tie at degree 1 and must come out ascending. That is the reverse of their
  // position order, so ties broken by position would fail here.
  EXPECT_EQ(rows[1].node_id, node(2));
  EXPECT_EQ(rows[2].node_id, node(4));
  EXPECT_EQ(rows[3].node_id, node(8));
  EXPECT_EQ(rows[4].node_id, node(1));
  EXPECT_EQ(rows[4].degree, 0u);
}

TEST(Degree, EmptyAndDeadline) {
  GraphProjection empty = GraphProjectionBuilder().build();
  auto r = degree(empty, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(degree_rows(empty, r->in_degree, r->out_degree).empty());

  // Parallel entries give the run 5000 edges to count on only two nodes.
  std::vector<TestEdge> edges(5000, TestEdge{0, 1});
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(degree(make_projection(2, edges), &past).has_value());
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On failure
// the caller gets empty vectors instead of a dereferenced empty result.
TriangleResult triangles_of(const GraphProjection& p) {
  auto r = triangle_count(p, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : TriangleResult{};
}

TEST(TriangleCount, CycleUnderEveryDirection) {
  const std::vector<TestEdge> cycle = {{0, 1}, {1, 2}, {2, 0}};
  std::vector<TestEdge> reversed;
  for (const TestEdge& e : cycle) reversed.push_back({e.to, e.from});
  // All three lists describe the same undirected triangle. Each node has two neighbours and one
  // triangle, so its coefficient is 2 * 1 / (2 * 1) = 1.0.
  for (const auto& edges : {cycle, reversed, both_ways(cycle)}) {
    TriangleResult r = triangles_of(make_projection(3, edges));
    EXPECT_EQ(r.triangles, (std::vector<uint64_t>{1, 1, 1}));
    EXPECT_EQ(r.coefficient, (std::vector<double>{1.0, 1.0, 1.0}));
  }
}

TEST(TriangleCount, NoiseDoesNotChangeCounts) {
  // A triangle plus parallels, reverse entries and self-loops.
  TriangleResult r = triangles_of(make_projection(
      3, {{0, 1}, {1, 2}, {2, 0}, {0, 1}, {1, 0}, {2, 2}, {0, 0}, {2, 1}, {2, 1}}));
  // Each node still has two distinct neighbours. If repeats or loops counted as neighbours, the
  // denominator would grow and the coefficient would fall below 1.0.
  EXPECT_EQ(r.triangles, (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(r.coefficient, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(TriangleCount, CompleteGraphOfFour) {
  TriangleResult r =
      triangles_of(make_projection(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  // Each node has three neighbours, and all three pairs of them are joined: 2 * 3 / (3 * 2) = 1.0.
  EXPECT_EQ(r.triangles, (std::vector<uint64_t>{3, 3, 3, 3}));
  EXPECT_EQ(r.coefficient, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
}

TEST(TriangleCount, LowDegreeNodes) {
  // a: self-loop and one neighbour b; c: two parallel entries to b; d alone.
  TriangleResult r = triangles_of(make_projection(4, {{0, 0}, {0, 1}, {2, 1}, {2, 1}}));
  EXPECT_EQ(r.triangles, (std::vector<uint64_t>{0, 0, 0, 0}));
  // With fewer than two distinct neighbours the denominator would be 0, and the expected value is
  // then 0.0, not NaN. Only b has two neighbours, and they are not joined.
  EXPECT_EQ(r.coefficient, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

TEST(TriangleCount, PartialCoefficient) {
  // Triangle a-b-c with a pendant d on a: a has degree 3 and one triangle.
  GraphProjection p = make_projection(4, {{0, 1}, {1, 2}, {2, 0}, {0, 3}}, {3, 1, 2, 0});
  TriangleResult r = triangles_of(p);
  EXPECT_EQ(r.triangles, (std::vector<uint64_t>{1, 1, 1, 0}));
  // Exact equality works because 2 * 1 / (3 * 2) is one division of small whole numbers.
  EXPECT_EQ(r.coefficient[0], 2.0 / 6.0);
  EXPECT_EQ(r.coefficient[1], 1.0);
  auto rows = triangle_rows(p, r.triangles, r.coefficient);
  ASSERT_EQ(rows.size(), 4u);
  // Three rows with one triangle, by id, then d.
  EXPECT_EQ(rows[0].node_id, node(1));
  EXPECT_EQ(rows[1].node_id, node(2));
  EXPECT_EQ(rows[2].node_id, node(3));
  // Id 3 belongs to position 0, so this checks that the coefficient moved with its node.
  EXPECT_EQ(rows[2].coefficient, 2.0 / 6.0);
  EXPECT_EQ(rows[3].node_id, node(0));
}

TEST(TriangleCount, EmptyAndDeadline) {
  GraphProjection empty = GraphProjectionBuilder().build();
  TriangleResult r = triangles_of(empty);
  EXPECT_TRUE(r.triangles.empty());

  // A complete graph of 40 nodes makes far more than 4096 steps.
  std::vector<TestEdge> edges;
  for (uint32_t i = 0; i < 40; ++i) {
    for (uint32_t j = i + 1; j < 40; ++j) edges.push_back({i, j});
  }
  GraphProjection k40 = make_projection(40, edges);
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(triangle_count(k40, &past).has_value());
  // The same graph without a deadline must succeed, so the empty result above came from the
  // deadline alone.
  TriangleResult full = triangles_of(k40);
  // Any two of the other 39 nodes form a triangle with node 7, which gives 741.
  EXPECT_EQ(full.triangles[7], 39u * 38u / 2u);
}

}  // namespace
}  // namespace korvel::algo
