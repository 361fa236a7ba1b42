/*
 * Runs label_propagation and louvain on small projections whose communities can be worked out by
 * hand. lpa and run_louvain call them without a context and turn a missing result into an empty
 * one, so a failure is reported without reading a value that is not there. In both algorithms the
 * final numbers follow node position: the first node's community is 0, and the next new one met is
 * 1. A context whose deadline has passed must give no result at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/label_propagation.h"
#include "korvel/graph/louvain.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::both_ways;
using test::make_projection;
using test::node;
using test::TestEdge;

// Two triangles a-b-c and d-e-f joined by the bridge c-d.
const std::vector<TestEdge> kTwoTriangles = {{0, 1}, {1, 2}, {2, 0}, {3, 4},
                                            {4, 5}, {5, 3}, {2, 3}};

std::vector<uint64_t> lpa(const GraphProjection& p, uint64_t max_iterations = 10) {
  auto r = label_propagation(p, max_iterations, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? r->community : std::vector<uint64_t>{};
}

TEST(LabelPropagation, EmptyProjection) {
  auto r = label_propagation(GraphProjectionBuilder().build(), 10, nullptr);
  ASSERT_TRUE(r);
  // An empty graph gives a result with nothing in it, unlike the missing result after a passed
  // deadline.
  EXPECT_TRUE(r->community.empty());
  EXPECT_EQ(r->count, 0u);
}

TEST(LabelPropagation, SingleEdge) {
  // a takes b's label in the first pass; nothing changes in the second.
  auto r = label_propagation(make_projection(2, {{0, 1}}), 10, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->community, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(r->count, 1u);
  // One pass already ends there.
  EXPECT_EQ(lpa(make_projection(2, {{0, 1}}), 1), (std::vector<uint64_t>{0, 0}));
}

TEST(LabelPropagation, TwoTrianglesMergeThroughTheBridge) {
  // This fits ties going to the smallest label: a, b and c settle on 1, then d sees 4, 5 and 1,
  // takes 1 across the bridge, and e and f follow.
  EXPECT_EQ(lpa(make_projection(6, kTwoTriangles)), (std::vector<uint64_t>(6, 0)));
  EXPECT_EQ(lpa(make_projection(6, both_ways(kTwoTriangles))), (std::vector<uint64_t>(6, 0)));
}

TEST(LabelPropagation, ZeroIterationsAndIsolatedNodes) {
  // Without a pass each node keeps its own label.
  EXPECT_EQ(lpa(make_projection(3, {{0, 1}, {1, 2}}), 0), (std::vector<uint64_t>{0, 1, 2}));
  // c is isolated (a self-loop does not count); a and b share a label.
  EXPECT_EQ(lpa(make_projection(3, {{1, 0}, {2, 2}})), (std::vector<uint64_t>{0, 0, 1}));
}

TEST(LabelPropagation, StarTakesTheCentresLabel) {
  // Centre c (position 2): a and b take label 2 before c is visited, so c
  // keeps its own label and d takes it too.
  auto r = lpa(make_projection(4, {{2, 0}, {2, 1}, {2, 3}}));
  // The shared label is 2, but communities are renumbered from 0.
  EXPECT_EQ(r, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(LabelPropagation, PassedDeadlineGivesNothing) {
  std::vector<TestEdge> edges;
  for (uint32_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1});
  // The deadline is already a second old when the run starts; no partial labels are handed out.
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(label_propagation(make_projection(5000, edges), 10, &past).has_value());
}

LouvainResult run_louvain(const GraphProjection& p, const LouvainOptions& options = {}) {
  auto r = louvain(p, options, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : LouvainResult{};
}

TEST(Louvain, TwoTrianglesTwoCommunities) {
  for (const auto& edges : {kTwoTriangles, both_ways(kTwoTriangles)}) {
    // The names fall as positions rise, so sorting by node id reverses the order within a
    // community.
    GraphProjection p = make_projection(6, edges, {60, 50, 40, 30, 20, 10});
    LouvainResult r = run_louvain(p);
    EXPECT_EQ(r.community, (std::vector<uint64_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(r.count, 2u);
    // Each side holds 3 of the 7 edges and half the degree: 2 (3/7 - 1/4).
    EXPECT_NEAR(r.modularity, 2.0 * (3.0 / 7.0 - 0.25), 1e-12);
    // Rows are sorted by community, then node id: community 0 comes out as 40, 50, 60, and row 3
    // opens community 1 with 10.
    auto rows = community_rows(p, r.community);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].node_id, node(40));
    EXPECT_EQ(rows[2].node_id, node(60));
    EXPECT_EQ(rows[3].node_id, node(10));
    EXPECT_EQ(rows[3].community, 1u);
  }
}

TEST(Louvain, TwoCliquesOfFive) {
  std::vector<TestEdge> edges;
  // Each clique has 5 * 4 / 2 = 10 edges, on nodes 0 to 4 and 5 to 9. The single edge added
  // afterwards is too little to join them.
  for (uint32_t base : {0u, 5u}) {
    for (uint32_t i = 0; i < 5; ++i) {
      for (uint32_t j = i + 1; j < 5; ++j) edges.push_back({base + i, base + j});
    }
  }
  edges.push_back({4, 5});
  LouvainResult r = run_louvain(make_projection(10, edges));
  EXPECT_EQ(r.community, (std::vector<uint64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(Louvain, SingleEdgeAndZeroWeights) {
  LouvainResult edge = run_louvain(make_projection(2, {{0, 1}}));
  EXPECT_EQ(edge.community, (std::vector<uint64_t>{0, 0}));
  // One community holds all the edges and all the degree, so modularity is 1 - 1 = 0.
  EXPECT_EQ(edge.modularity, 0.0);

  // m = 0: every node alone, numbered by position.
  LouvainResult zero = run_louvain(make_projection(3, {{0, 1, 0.0}, {1, 2, 0.0}}));
  EXPECT_EQ(zero.community, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(zero.count, 3u);
  // The formula divides by the total weight, which is 0 here; the expected score is a plain 0.
  EXPECT_EQ(zero.modularity, 0.0);
}

TEST(Louvain, IsolatedNodesStayAlone) {
  LouvainResult r = run_louvain(make_projection(5, {{1, 2}, {2, 3}, {3, 1}}));
  // Node 0 stands alone as 0, the triangle is met next and gets 1, and node 4 gets 2.
  EXPECT_EQ(r.community, (std::vector<uint64_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(r.count, 3u);
}

TEST(Louvain, ZeroLimitsActAsOne) {
  GraphProjection p = make_projection(6, kTwoTriangles);
  // A limit of 0 still does the work of 1, whereas label_propagation with 0 passes leaves the
  // nodes as they were.
  LouvainResult zero = run_louvain(p, {.max_levels = 0, .max_iterations = 0});
  LouvainResult one = run_louvain(p, {.max_levels = 1, .max_iterations = 1});
  EXPECT_EQ(zero.community, one.community);
  EXPECT_EQ(zero.modularity, one.modularity);
}

TEST(Louvain, EmptyAndDeadline) {
  LouvainResult empty = run_louvain(GraphProjectionBuilder().build());
  EXPECT_TRUE(empty.community.empty());
  EXPECT_EQ(empty.count, 0u);

  std::vector<TestEdge> edges;
  for (uint32_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1});
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(louvain(make_projection(5000, edges), {}, &past).has_value());
}

}  // namespace
}  // namespace korvel::algo
