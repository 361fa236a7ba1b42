/*
 * Checks weakly and strongly connected components on small graphs, on very long chains and under
 * deadlines. The two number their components differently: weak ones by the first node position in
 * each, strong ones in the order the search completes them, so a sink comes before whatever leads
 * to it. wcc and scc call the algorithms without a context and return an empty vector on failure.
 * component_rows then turns the numbers into rows sorted by component and node id.
 */
#include "korvel/graph/components.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::make_projection;
using test::node;
using test::TestEdge;

std::vector<uint64_t> wcc(const GraphProjection& p) {
  auto r = weakly_connected_components(p, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? r->component : std::vector<uint64_t>{};
}
std::vector<uint64_t> scc(const GraphProjection& p) {
  auto r = strongly_connected_components(p, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? r->component : std::vector<uint64_t>{};
}

TEST(ConnectedComponents, EmptyProjection) {
  GraphProjection p = GraphProjectionBuilder().build();
  auto w = weakly_connected_components(p, nullptr);
  auto s = strongly_connected_components(p, nullptr);
  ASSERT_TRUE(w && s);
  EXPECT_EQ(w->count, 0u);
  EXPECT_EQ(s->count, 0u);
  EXPECT_TRUE(component_rows(p, w->component).empty());
}

TEST(ConnectedComponents, WeakNumberingFollowsNodeOrder) {
  // Node order a, b, c, d with names that sort d, c, b, a; edges a-c, b-d.
  GraphProjection p = make_projection(4, {{0, 2}, {3, 1}}, {40, 30, 20, 10});
  // a opens component 0 and c joins it, b opens 1 and d joins that. The names play no part until
  // the rows are sorted.
  auto r = weakly_connected_components(p, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->component, (std::vector<uint64_t>{0, 1, 0, 1}));
  EXPECT_EQ(r->count, 2u);
  auto rows = component_rows(p, r->component);
  ASSERT_EQ(rows.size(), 4u);
  // Component 0 (a, c) then component 1 (b, d), each by node id.
  EXPECT_EQ(rows[0].node_id, node(20));
  EXPECT_EQ(rows[1].node_id, node(40));
  EXPECT_EQ(rows[2].node_id, node(10));
  EXPECT_EQ(rows[3].node_id, node(30));
  EXPECT_EQ(rows[0].component, 0u);
  EXPECT_EQ(rows[3].component, 1u);
}

TEST(ConnectedComponents, IsolatedNodesSelfLoopsAndParallels) {
  const std::vector<TestEdge> plain = {{0, 1}, {2, 3}};
  // Adds parallel edges and self-loops, which change nothing, and 1 -> 0, which closes a cycle and
  // so matters to the strong components alone.
  const std::vector<TestEdge> noisy = {{0, 1}, {0, 1}, {1, 0}, {2, 3}, {3, 3}, {4, 4}, {2, 3}};
  for (const auto& edges : {plain, noisy}) {
    GraphProjection p = make_projection(5, edges);
    EXPECT_EQ(wcc(p), (std::vector<uint64_t>{0, 0, 1, 1, 2}));
  }
  // Node 1 completes before 0, and 3 before 2, so the numbers run 1, 0, 3, 2, with the isolated
  // node 4 last.
  EXPECT_EQ(scc(make_projection(5, plain)), (std::vector<uint64_t>{1, 0, 3, 2, 4}));
  // Nodes 0 and 1 now form one component, so each later number drops by one.
  EXPECT_EQ(scc(make_projection(5, noisy)), (std::vector<uint64_t>{0, 0, 2, 1, 3}));
}

TEST(ConnectedComponents, StrongCycleAndChain) {
  EXPECT_EQ(scc(make_projection(3, {{0, 1}, {1, 2}, {2, 0}})), (std::vector<uint64_t>{0, 0, 0}));
  // Completion order: c first, then b, then a.
  EXPECT_EQ(scc(make_projection(3, {{0, 1}, {1, 2}})), (std::vector<uint64_t>{2, 1, 0}));
  // Reversed entries give the same partition, numbered the other way.
  EXPECT_EQ(scc(make_projection(3, {{1, 0}, {2, 1}})), (std::vector<uint64_t>{0, 1, 2}));
}

TEST(ConnectedComponents, StrongTwoCyclesWithBridge) {
  // {a, b} -> {c, d, e}; the sink component completes first.
  GraphProjection p =
      make_projection(5, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 2}});
  auto r = strongly_connected_components(p, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->component, (std::vector<uint64_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(r->count, 2u);
}

TEST(ConnectedComponents, StrongOnUndirectedMatchesWeakPartition) {
  // Node 7 has no edge and node 5 only a self-loop, so both stay alone in either run.
  const std::vector<TestEdge> edges = {{0, 1}, {2, 1}, {3, 4}, {5, 5}, {6, 4}};
  GraphProjection natural = make_projection(8, edges);
  GraphProjection undirected = make_projection(8, test::both_ways(edges));
  auto w = wcc(natural);
  auto s = scc(undirected);
  // Equal sizes are needed before the loops index s with positions of w.
  ASSERT_EQ(w.size(), s.size());
  for (size_t i = 0; i < w.size(); ++i) {
    // The two runs may number components differently, so node pairs are compared: sharing a weak
    // component must mean sharing a strong one, and the reverse.
    for (size_t j = 0; j < w.size(); ++j) EXPECT_EQ(w[i] == w[j], s[i] == s[j]) << i << " " << j;
  }
}

TEST(ConnectedComponents, LongChainsNeedNoRecursion) {
  // A path of 300k nodes and a cycle through all of them: depth that would
  // overflow a recursive search.
  constexpr uint32_t kN = 300'000;
  std::vector<TestEdge> edges;
  for (uint32_t i = 0; i + 1 < kN; ++i) edges.push_back({i, i + 1});
  GraphProjection path = make_projection(kN, edges);
  auto s = strongly_connected_components(path, nullptr);
  ASSERT_TRUE(s);
  // Nothing leads back along the path, so each node is its own component. The far end completes
  // first and gets 0, the start completes last and gets 299999.
  EXPECT_EQ(s->count, kN);
  EXPECT_EQ(s->component[0], kN - 1);
  EXPECT_EQ(s->component[kN - 1], 0u);
  // This edge closes the path into a cycle, so each node reaches all others and one component is
  // left.
  edges.push_back({kN - 1, 0});
  GraphProjection cycle = make_projection(kN, edges);
  auto c = strongly_connected_components(cycle, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 1u);
  auto w = weakly_connected_components(cycle, nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 1u);
}

TEST(ConnectedComponents, PassedDeadlineGivesNothing) {
  std::vector<TestEdge> edges;
  for (uint32_t i = 0; i + 1 < 5000; ++i) edges.push_back({i, i + 1});
  GraphProjection p = make_projection(5000, edges);
  // The deadline lies a second in the past before either run begins.
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(weakly_connected_components(p, &past).has_value());
  EXPECT_FALSE(strongly_connected_components(p, &past).has_value());
  ReadContext cancelled;
  // Cancelling has the same effect as a passed deadline: no result.
  cancelled.cancel();
  EXPECT_FALSE(weakly_connected_components(p, &cancelled).has_value());
  // A small graph finishes before its first check.
  GraphProjection small = make_projection(3, {{0, 1}});
  // The stop is noticed at checks made during the work, not on entry, so the expired context does
  // no harm here.
  EXPECT_TRUE(weakly_connected_components(small, &past).has_value());
  ReadContext future = ReadContext::with_timeout(std::chrono::hours(1));
  // The same 5000 nodes succeed with an hour to spare, so the failure above comes from the
  // deadline and not from the graph.
  EXPECT_TRUE(strongly_connected_components(p, &future).has_value());
}

}  // namespace
}  // namespace korvel::algo
