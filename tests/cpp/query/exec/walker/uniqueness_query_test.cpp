// Relationship uniqueness: no two relationships of one MATCH pattern (every
// comma-separated part, fixed and variable-length hops alike) bind the same
// edge; separate MATCH clauses and OPTIONAL MATCH may reuse one. Every case
// runs on the walker and the factorised executor, as lowered and optimised
// (the optimised factorised run with multiway joins allowed).
#include <gtest/gtest.h>

#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

PropertyMap named(const char* name) { return PropertyMap{{"name", PropertyValue(std::string(name))}}; }

void run_every_way(const QueryGraph& graph, std::span<const QueryCase> cases) {
  Snapshot snapshot = graph.snapshot();
  for (const QueryCase& c : cases) {
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (factorize ? " [factorised]" : " [walker]"));
      EXPECT_EQ(run_query(c.query, snapshot, c.params, factorize, c.ordered), c.expected);
      EXPECT_EQ(run_optimised(c.query, snapshot, c.params, factorize, c.ordered), c.expected)
          << "optimised";
    }
  }
}

// a -R-> a (a self-loop); b -R-> c, c -R-> b, b -S-> c.
class UniquenessQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_.add({{1, {"P"}, named("a")}, {2, {"P"}, named("b")}, {3, {"P"}, named("c")}},
               {{"R", 1, 1, {}}, {"R", 2, 3, {}}, {"S", 2, 3, {}}});
    graph_.flush();
    // Part of the graph stays in the memtable.
    graph_.add({}, {{"R", 3, 2, {}}});
  }
  QueryGraph graph_;
};

TEST_F(UniquenessQueryTest, OnePatternNeverBindsAnEdgeTwice) {
  const QueryCase cases[] = {
      {"MATCH (x)-[r]->(y)-[s]->(z) RETURN count(*) AS n", "{n=4}"},
      {"MATCH (x {name: 'a'})-[r]->(y)-[s]->(z) RETURN count(*) AS n", "{n=0}"},
      {"MATCH (x {name: 'a'})-[r:R]->(y)-[s:R]->(z) RETURN count(*) AS n", "{n=0}"},
      {"MATCH (x {name: 'a'})-[:R]->(y)-[:R|S]->(z) RETURN count(*) AS n", "{n=0}"},
      {"MATCH (x)-[r]->(y)<-[s]-(z) RETURN count(*) AS n", "{n=2}"},
      {"MATCH (x)-[r]->(y)<-[s]-(z) RETURN type(r) AS r, type(s) AS s, y.name AS y",
       "{r='R', s='S', y='c'} {r='S', s='R', y='c'}"},
      {"MATCH (x {name: 'a'})-[r]-(y)-[s]-(z) RETURN count(*) AS n", "{n=0}"},
      // Disjoint types need no test and lose nothing.
      {"MATCH (x)-[:R]->(y)-[:S]->(z) RETURN x.name AS x, z.name AS z", "{x='c', z='c'}"},
      // Fixed hops and variable-length hops, either order.
      {"MATCH (x)-[r]->(y)-[*1..2]->(z) RETURN count(*) AS n", "{n=6}"},
      {"MATCH (x)-[*1..2]->(y)-[r]->(z) RETURN count(*) AS n", "{n=6}"},
      {"MATCH (x)-[*1..2]->(y)-[*1..2]->(z) RETURN count(*) AS n", "{n=8}"},
      {"MATCH (x {name: 'a'})-[r]->(y)-[*0..2]->(z) RETURN z.name AS z", "{z='a'}"},
      {"MATCH (x {name: 'b'})-[r:R]->(y), p = (y)-[:R*1..2]->(z) RETURN length(p) AS l, "
       "z.name AS z",
       "{l=1, z='b'}"},
      // Comma-separated parts are one pattern; separate clauses are not.
      {"MATCH (x)-[r]->(y), (u)-[s]->(v) RETURN count(*) AS n", "{n=12}"},
      {"MATCH (x)-[r]->(y) MATCH (u)-[s]->(v) RETURN count(*) AS n", "{n=16}"},
      {"MATCH (x {name: 'a'})-[r]->(y) MATCH (y)-[s]->(z) RETURN z.name AS z", "{z='a'}"},
      // OPTIONAL MATCH is a pattern of its own.
      {"MATCH (x {name: 'a'}) OPTIONAL MATCH (x)-[r]->(y)-[s]->(z) RETURN x.name AS x, "
       "y.name AS y",
       "{x='a', y=null}"},
      {"MATCH (x {name: 'a'})-[r]->(y) OPTIONAL MATCH (y)-[s]->(z) RETURN z.name AS z",
       "{z='a'}"},
      // Pattern predicates and subqueries keep their own relationships apart.
      {"MATCH (x:P) WHERE EXISTS { MATCH (x)-[r]->(y)-[s]->(z) } RETURN x.name AS x",
       "{x='b'} {x='c'}"},
      {"MATCH (x:P) WHERE (x)-->()-->() RETURN x.name AS x", "{x='b'} {x='c'}"},
      {"MATCH (x:P) RETURN x.name AS x, [(x)-->()-->(z) | z.name] AS zs",
       "{x='a', zs=[]} {x='b', zs=['b', 'b']} {x='c', zs=['c', 'c']}"},
      // Nine relationships: one test over all of them.
      {"MATCH (x {name: 'a'})-->()-->()-->()-->()-->()-->()-->()-->()-->() RETURN count(*) AS n",
       "{n=0}"},
  };
  run_every_way(graph_, cases);
}

// A triangle t1 -> t2 -> t3 -> t1 of R with an R self-loop on t1; a ring of
// ten X edges.
class UniquenessJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<NodeSpec> nodes{{1, {"T"}, named("t1")}, {2, {"T"}, named("t2")},
                                {3, {"T"}, named("t3")}};
    std::vector<EdgeSpec> edges{{"R", 1, 2, {}}, {"R", 2, 3, {}}, {"R", 3, 1, {}}, {"R", 1, 1, {}}};
    for (uint64_t i = 0; i < 10; ++i) {
      nodes.push_back({10 + i, {"Ring"}, {}});
      edges.push_back({"X", 10 + i, 10 + (i + 1) % 10, {}});
    }
    graph_.add(nodes, edges);
  }
  QueryGraph graph_;
};

TEST_F(UniquenessJoinTest, CyclesAndLongChains) {
  const QueryCase cases[] = {
      // The loop alone would close the triangle three times over.
      {"MATCH (x:T)-[:R]->(y:T)-[:R]->(z:T)-[:R]->(x) RETURN count(*) AS n", "{n=3}"},
      {"MATCH (x:T)-[:R]->(y:T)-[:R]->(x) RETURN count(*) AS n", "{n=0}"},
      {"MATCH (x:T)-[:R]->(y:T) MATCH (y)-[:R]->(x) RETURN x.name AS x", "{x='t1'}"},
      {"MATCH (x:T)-[:R|X]->(y:T)-[:R]->(z:T)-[:R]->(x) RETURN count(*) AS n", "{n=3}"},
      {"MATCH (x:Ring)-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()"
       "-[:X]->(y) RETURN count(*) AS n",
       "{n=10}"},
      {"MATCH (x:Ring)-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()-[:X]->()"
       "-[:X*1..2]->(y) RETURN count(*) AS n",
       "{n=20}"},
  };
  run_every_way(graph_, cases);
}

}  // namespace
}  // namespace korvel::exec_testing
