/*
 * Checks the pass that replaces a cyclic chain of hops with one join over all its nodes and edges,
 * and the helpers that order the variables and detect a cycle. Most cases compare the whole plan
 * text, a second list only asserts that no such join appears, and the last test calls the helpers
 * directly with small graphs given as index pairs.
 */
#include "korvel/query/optimize/multiway_join.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass multiway = multiway_join_pass;

TEST(MultiwayJoin, CyclicChainsBecomeOneJoin) {
  // Edges are listed from the last hop to the first: in the triangle, edge 0 is c to a, edge 1 is
  // b to c and edge 2 is a to b. The unlike list names earlier edges that share a relationship
  // type and so must match a different relationship. R|S and S overlap in S and need the test; R,
  // S and T do not.
  const PassCase cases[] = {
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B, c:C] edges=[2-0, 1-2 unlike [0], 0-1 unlike [0, 1]] order=[0, 1, 2]
)"},
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a:A) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B, c:C] edges=[2-0, 1-2 unlike [0], 0-1 unlike [0, 1]] order=[0, 1, 2]
)"},
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(a) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B] edges=[1-0, 0-1] order=[0, 1]
)"},
      {"MATCH (a:A)-[:R]->(a) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A] edges=[0-0] order=[0]
)"},
      // Types that cannot overlap need no uniqueness test.
      {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C)-[:T]->(a) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B, c:C] edges=[2-0, 1-2, 0-1] order=[0, 1, 2]
)"},
      {"MATCH (a:A)-[:R|S]->(b:B)-[:S]->(a) RETURN a", R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B] edges=[1-0, 0-1 unlike [0]] order=[0, 1]
)"},
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C) RETURN a", R"(
Project [a AS a]
  Filter (__anon0 <> __anon1)
    Expand (b)-[__anon1:R]->(c:C)
      Expand (a)-[__anon0:R]->(b:B)
        NodeScan a:A
)"},
      {"MATCH (a:A)-[:R]->(b)-[:R]->(a) RETURN a", R"(
Project [a AS a]
  Filter (__anon0 <> __anon1)
    Expand (b)-[__anon1:R]->(a) bound
      Expand (a)-[__anon0:R]->(b)
        NodeScan a:A
)"},
      // An ineligible hop on top: the cyclic part below still converts.
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(a) MATCH (a)-[]->(z) RETURN a", R"(
Project [a AS a]
  Expand (a)-[]->(z)
    MultiwayJoin nodes=[a:A, b:B] edges=[1-0, 0-1 unlike [0]] order=[0, 1]
)"},
  };
  run_pass_cases(cases, multiway);
  // These stay as hops: a closing node with another label, a hop that is untyped, named,
  // undirected or of variable length, a node with no label or with two, and a start that comes
  // from the outer query instead of a scan.
  for (const char* q : {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a:X) RETURN a",
                        "MATCH (a:A)-[:R]->(b:B)-[]->(a) RETURN a",
                        "MATCH (a:A)-[r:R]->(b:B)-[:R]->(a) RETURN a",
                        "MATCH (a:A)-[:R]->(b:B)-[:R]-(a) RETURN a",
                        "MATCH (a:A)-[:R*1..2]->(b:B)-[:R]->(a) RETURN a",
                        "MATCH (a)-[:R]->(b:B)-[:R]->(a) RETURN a",
                        "MATCH (a:A)-[:R]->(b:B:C)-[:R]->(a) RETURN a",
                        "MATCH (x:X) WHERE EXISTS { (x)-[:R]->(b:B)-[:R]->(x) } RETURN x",
                        // A later part's uniqueness test reads the cycle's
                        // relationships, so the join may not drop them.
                        "MATCH (a:A)-[:R]->(b:B)-[:R]->(a), (c:C)-[:R]->(a) RETURN a"})
    EXPECT_EQ(pass_text(q, multiway).find("MultiwayJoin"), std::string::npos) << q;
}

TEST(MultiwayJoin, OrderJoinsEachVariableToAnEarlierOne) {
  using multiway_join::order_variables;
  // The nodes share one label, so only names and edges can decide the order.
  auto nodes = [](std::initializer_list<const char*> names) {
    std::vector<plan::JoinNode> out;
    for (const char* n : names) out.push_back(plan::JoinNode{n, "L", {}});
    return out;
  };
  auto edges = [](std::initializer_list<std::pair<uint64_t, uint64_t>> pairs) {
    std::vector<plan::JoinEdge> out;
    for (auto [f, t] : pairs) out.push_back(plan::JoinEdge{f, t, {"R"}, cypher::Direction::Outgoing});
    return out;
  };
  // a->b, b->c, c->d, d->e, e->c: by degree alone c would follow a, which it
  // shares no edge with.
  auto order = order_variables(nodes({"a", "b", "c", "d", "e"}),
                               edges({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 2}}), "a");
  ASSERT_TRUE(order.has_value());
  // c has degree 3, the highest, yet b is the only neighbour of a and must come first. After c,
  // both d and e have degree 2, and d wins by name.
  EXPECT_EQ(*order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  // Among the neighbours: highest degree first, then the smaller name.
  order = order_variables(nodes({"a", "b", "c", "d"}),
                          edges({{0, 1}, {1, 2}, {1, 3}, {2, 3}, {0, 3}}), "a");
  // From a, both b and d have degree 3, so b goes first by name; then d with degree 3 beats c with
  // 2, giving 0, 1, 3, 2.
  EXPECT_EQ(*order, (std::vector<uint64_t>{0, 1, 3, 2}));
  // No order exists when a node cannot be reached from the start, or when the start is not among
  // the nodes.
  EXPECT_FALSE(order_variables(nodes({"a", "b"}), edges({}), "a").has_value());
  EXPECT_FALSE(order_variables(nodes({"a"}), edges({}), "z").has_value());
  // Two edges between the same pair of nodes already close a cycle; a path over three nodes does
  // not.
  EXPECT_TRUE(multiway_join::has_cycle(2, edges({{0, 1}, {1, 0}})));
  EXPECT_FALSE(multiway_join::has_cycle(3, edges({{0, 1}, {1, 2}})));
}

}  // namespace
}  // namespace korvel::optimize::testing
