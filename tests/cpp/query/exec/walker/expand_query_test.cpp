// Relationship patterns on both executors: single hops in each direction,
// typed and untyped, variable-length paths, back-references, path
// variables, shortest paths, OPTIONAL MATCH over hops, dangling edges.
#include <gtest/gtest.h>

#include "query/exec/query_table.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::exec_testing {
namespace {

PropertyMap named(const char* name) { return PropertyMap{{"name", PropertyValue(std::string(name))}}; }
PropertyMap weight(int64_t w) { return PropertyMap{{"w", PropertyValue(w)}}; }

// a -K-> b -K-> c -K-> a (a cycle), a -L-> d, d -K-> d (self-loop),
// b -K-> e where e is later tombstoned (a dangling edge).
class ExpandQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_.add({{1, {"P"}, named("a")}, {2, {"P"}, named("b")}, {3, {"P"}, named("c")},
                {4, {"Q"}, named("d")}, {5, {"P"}, named("e")}},
               {{"K", 1, 2, weight(1)}, {"K", 2, 3, weight(2)}, {"K", 3, 1, weight(3)},
                {"L", 1, 4, weight(4)}, {"K", 4, 4, weight(5)}, {"K", 2, 5, weight(6)}});
    // The graph sits in SSTs; the tombstone stays in the memtable.
    graph_.flush();
    graph_.tombstone(5);
  }
  QueryGraph graph_;
};

TEST_F(ExpandQueryTest, Table) {
  const QueryCase cases[] = {
      {"MATCH (x {name: 'a'})-[:K]->(y) RETURN y.name AS y", "{y='b'}"},
      {"MATCH (x {name: 'a'})<-[:K]-(y) RETURN y.name AS y", "{y='c'}"},
      {"MATCH (x {name: 'a'})-[r]->(y) RETURN type(r) AS t, r.w AS w, y.name AS y",
       "{t='K', w=1, y='b'} {t='L', w=4, y='d'}"},
      {"MATCH (x {name: 'a'})-[]-(y) RETURN y.name AS y", "{y='b'} {y='c'} {y='d'}"},
      {"MATCH (x {name: 'd'})-[:K]-(y) RETURN y.name AS y", "{y='d'}"},
      {"MATCH (x {name: 'a'})-[:K|L]->(y:Q) RETURN y.name AS y", "{y='d'}"},
      // The edge to the tombstoned e leads nowhere.
      {"MATCH (x {name: 'b'})-[:K]->(y) RETURN y.name AS y", "{y='c'}"},
      {"MATCH (x {name: 'b'})-[:K]->(y) RETURN count(*) AS c", "{c=1}"},
      {"MATCH (x {name: 'a'})-[:K*]->(y) RETURN y.name AS y", "{y='a'} {y='b'} {y='c'}"},
      {"MATCH (x {name: 'a'})-[:K*0..0]->(y) RETURN y.name AS y", "{y='a'}"},
      {"MATCH (x {name: 'a'})-[:K*2..2]->(y) RETURN y.name AS y", "{y='c'}"},
      // A variable-length relationship binds the list of its relationships.
      {"MATCH (x {name: 'a'})-[r:K*1..3]->(y) RETURN [e IN r | e.w] AS w, y.name AS y",
       "{w=[1, 2, 3], y='a'} {w=[1, 2], y='c'} {w=[1], y='b'}"},
      {"MATCH (x {name: 'a'})-[r:K*0..1]->(y) RETURN size(r) AS n, r[0].w AS w, y.name AS y",
       "{n=0, w=null, y='a'} {n=1, w=1, y='b'}"},
      // A property map on one tests every relationship of the list.
      {"MATCH (x {name: 'a'})-[:K*1..3 {w: 1}]->(y) RETURN y.name AS y", "{y='b'}"},
      {"MATCH (x {name: 'a'})-[r:K*0..3 {w: 2}]->(y) RETURN size(r) AS n, y.name AS y",
       "{n=0, y='a'}"},
      {"MATCH (x {name: 'a'})-[:K*$lo..$hi]->(y) RETURN y.name AS y", "{y='b'} {y='c'}",
       {{"lo", RuntimeValue(int64_t{1})}, {"hi", RuntimeValue(int64_t{2})}}},
      {"MATCH (x {name: 'a'})-[:K*$lo..$hi]->(y) RETURN y.name AS y",
       "error: runtime: variable-length range resolves to *3..2 (max < min)",
       {{"lo", RuntimeValue(int64_t{3})}, {"hi", RuntimeValue(int64_t{2})}}},
      {"MATCH (x {name: 'a'})-[:K*1..$hi]->(y) RETURN y.name AS y",
       "{y='a'} {y='b'} {y='c'}", {{"hi", RuntimeValue(int64_t{4294967297})}}},
      {"MATCH p = (x {name: 'a'})-[:K*2]->(y) RETURN p",
       "{p=<(a),[:K],(b),[:K],(c)>}"},
      {"MATCH (x {name: 'a'}), (y {name: 'c'}) MATCH (x)-[:K]->(m)-[:K]->(y) RETURN m.name AS m",
       "{m='b'}"},
      {"MATCH (x {name: 'c'}), (y {name: 'a'}) MATCH (x)-[r:K]->(y) RETURN r.w AS w", "{w=3}"},
      {"MATCH (x {name: 'a'}), (y {name: 'c'}) MATCH p = shortestPath((x)-[:K*..5]->(y)) RETURN "
       "length(p) AS l",
       "{l=2}"},
      {"MATCH (x {name: 'a'}) MATCH p = shortestPath((x)-[:K*0..5]->(x)) RETURN length(p) AS l",
       "{l=0}"},
      // A free target: each node reached gets its shortest path; a filter
      // on the ends keeps the path to the node it names.
      {"MATCH (x {name: 'a'}) MATCH p = shortestPath((x)-[:K*..5]->(y)) RETURN y.name AS y, "
       "length(p) AS l",
       "{l=1, y='b'} {l=2, y='c'}"},
      {"MATCH p = shortestPath((x:P)-[*..5]->(y)) WHERE x.name = 'a' AND y.name = 'c' RETURN "
       "length(p) AS l",
       "{l=2}"},
      {"MATCH p = shortestPath((x:P)-[*0..5]->(y:Q)) RETURN x.name AS x, length(p) AS l",
       "{l=1, x='a'} {l=2, x='c'} {l=3, x='b'}"},
      {"MATCH (x:P) OPTIONAL MATCH (x)-[:L]->(y) RETURN x.name AS x, y.name AS y",
       "{x='a', y='d'} {x='b', y=null} {x='c', y=null}"},
      {"MATCH (x:P) OPTIONAL MATCH (x)-[:K]->(y) WHERE y.name = 'c' RETURN x.name AS x, y.name "
       "AS y",
       "{x='a', y=null} {x='b', y='c'} {x='c', y=null}"},
      // Expanding from null (left by OPTIONAL MATCH) reaches nothing.
      {"OPTIONAL MATCH (x:Nope) WITH x MATCH (x)-->(y) RETURN y", ""},
      {"OPTIONAL MATCH (x:Nope) WITH x MATCH (x)-[*0..2]->(y) RETURN count(*) AS c", "{c=0}"},
      {"OPTIONAL MATCH (x:Nope) WITH x OPTIONAL MATCH (x)-->(y) RETURN x, y", "{x=null, y=null}"},
      {"MATCH (x:P) WHERE EXISTS { MATCH (x)-[:L]->() } RETURN x.name AS x", "{x='a'}"},
      {"MATCH (x:P) RETURN x.name AS x, [(x)-[:K]->(y) | y.name] AS ys",
       "{x='a', ys=['b']} {x='b', ys=['c']} {x='c', ys=['a']}"},
      {"MATCH (x)-[r:K]->(y) RETURN count(r) AS c", "{c=4}"},
      // A relationship bound by an earlier clause fixes the ends of the
      // pattern that names it again; a self-loop matches once undirected.
      {"MATCH ()-[r:L]->() MATCH (x)-[r]->(y) RETURN x.name AS x, y.name AS y", "{x='a', y='d'}"},
      {"MATCH ()-[r:L]->() MATCH (x)<-[r]-(y) RETURN x.name AS x, y.name AS y", "{x='d', y='a'}"},
      {"MATCH ()-[r:L]->() MATCH (x)-[r]-(y) RETURN x.name AS x, y.name AS y",
       "{x='a', y='d'} {x='d', y='a'}"},
      {"MATCH (:Q)-[r:K]->() MATCH (x)-[r]-(y) RETURN x.name AS x, y.name AS y", "{x='d', y='d'}"},
      {"MATCH ()-[r:L]->() MATCH (x:P)-[r:K]->(y) RETURN x.name AS x", ""},
      {"MATCH ()-[r:L]->() MATCH (x:Q)-[r]->(y) RETURN x.name AS x", ""},
      {"MATCH (a {name: 'a'})-[r:K]->() MATCH (a)-[r]->(y)-[:K]->(z) RETURN y.name AS y, z.name AS z",
       "{y='b', z='c'}"},
      {"OPTIONAL MATCH ()-[r:None]->() MATCH (x)-[r]->(y) RETURN x.name AS x", ""},
      {"MATCH ()-[r:K]->() WHERE EXISTS { (x:Q)-[r]->() } RETURN count(*) AS c", "{c=1}"},
      {"MATCH (x {name: 'a'})-[r:K*2]->() MATCH (y)-[r*2]->(z) RETURN y.name AS y, z.name AS z",
       "{y='a', z='c'}"},
  };
  run_cases(graph_, cases);
}

// 200 nodes with 10 KNOWS edges each: 20000 two-hop paths in all, 100 from
// one node. Under a cap of 1000 rows per operator, a plan that builds every
// path fails; one that looks the start node up first does not.
TEST(NamedPathQuery, TheStartNodeFilterBoundsTheExpansion) {
  constexpr uint64_t kNodes = 200;
  QueryGraph graph;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (uint64_t n = 1; n <= kNodes; ++n) {
    nodes.push_back({n, {"Person"}, {}});
    for (uint64_t k = 1; k <= 10; ++k) edges.push_back({"KNOWS", n, (n + k * 7) % kNodes + 1, {}});
  }
  graph.add(nodes, edges);
  const Snapshot snapshot = graph.snapshot();
  const QueryParams params{{"x", RuntimeValue(node_n(1).to_string())}};
  const QueryLimits cap{std::nullopt, 1000};
  const std::string counted = "{c=100}";
  for (const char* query :
       {"MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $x RETURN count(*) AS c",
        "MATCH p = (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $x RETURN count(*) AS c",
        "MATCH p = (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $x AND length(p) = 2 "
        "RETURN count(*) AS c"}) {
    auto plan = plan_of(query);
    ASSERT_TRUE(plan) << plan.error();
    // Unoptimised, the filter sits above every path: the cap is reached.
    EXPECT_EQ(run_plan(*plan, snapshot, params, false, false, cap), "error: query exceeded the configured row cap of 1000")
        << query;
    for (bool factorize : {false, true}) {
      optimize::OptimizerSwitches switches{factorize, factorize};
      plan::LogicalPlan optimised = optimize::optimize_plan(
          plan::clone_plan(*plan), gather_planner_statistics(snapshot.manifest()), switches);
      EXPECT_EQ(run_plan(optimised, snapshot, params, factorize, false, cap), counted)
          << query << (factorize ? " [factorised]" : " [walker]");
    }
  }
}

// Two shortest paths from s to t (through a and through b) and a longer
// one through c; u hangs off t.
TEST(ShortestPathQuery, AllShortestPathsPerTarget) {
  QueryGraph graph;
  graph.add({{1, {"P"}, named("s")}, {2, {"P"}, named("a")}, {3, {"P"}, named("b")},
             {4, {"P"}, named("c")}, {5, {"P"}, named("t")}, {6, {"Q"}, named("u")}},
            {{"K", 1, 2, {}}, {"K", 1, 3, {}}, {"K", 2, 5, {}}, {"K", 3, 5, {}}, {"K", 1, 4, {}},
             {"K", 4, 2, {}}, {"K", 5, 6, {}}});
  const QueryCase cases[] = {
      {"MATCH p = allShortestPaths((x:P {name: 's'})-[:K*..5]->(y {name: 't'})) RETURN "
       "[n IN nodes(p) | n.name] AS p",
       "{p=['s', 'a', 't']} {p=['s', 'b', 't']}"},
      {"MATCH (x:P {name: 's'}), (y {name: 't'}) MATCH p = allShortestPaths((x)-[:K*..5]->(y)) "
       "RETURN [n IN nodes(p) | n.name] AS p",
       "{p=['s', 'a', 't']} {p=['s', 'b', 't']}"},
      {"MATCH p = allShortestPaths((x:P {name: 's'})-[:K*..5]->(y)) RETURN y.name AS y, "
       "count(*) AS n, min(length(p)) AS l",
       "{l=1, n=1, y='a'} {l=1, n=1, y='b'} {l=1, n=1, y='c'} {l=2, n=2, y='t'} {l=3, n=2, "
       "y='u'}"},
      {"MATCH p = shortestPath((x:P {name: 's'})-[:K*..5]->(y)) RETURN y.name AS y, count(*) AS n",
       "{n=1, y='a'} {n=1, y='b'} {n=1, y='c'} {n=1, y='t'} {n=1, y='u'}"},
      {"MATCH p = shortestPath((x:P {name: 's'})-[:K*2..5]->(y)) RETURN y.name AS y, length(p) AS l",
       "{l=2, y='a'} {l=2, y='t'} {l=3, y='u'}"},
  };
  run_cases(graph, cases);
}

}  // namespace
}  // namespace korvel::exec_testing
