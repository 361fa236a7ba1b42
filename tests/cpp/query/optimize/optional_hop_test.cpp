/*
 * Checks how an OPTIONAL MATCH of a single hop turns from an OptionalApply into an OptionalExpand
 * that carries the WHERE as its own tests. Two tests run the pass alone, on lowered queries and on
 * a plan built by hand, and the last runs the whole optimiser to see on which side of the hop a
 * later filter ends up. Throughout, a rewrite may change neither the names a test can see nor the
 * rows on which it is evaluated if it can fail.
 */
#include "korvel/query/optimize/optional_hop.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass optional = optional_hops;

// Where the Apply stays, its nulls list names the sub-plan adds, which have no value when nothing
// matches. With b already bound by the outer row, only r is listed.
TEST(OptionalHop, OneHopWithItsWhereBecomesAnOptionalExpand) {
  const PassCase cases[] = {
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) RETURN count(b)", R"(
Project [__agg0 AS count(b)]
  Aggregate keys=[] aggregates=[count(b) AS __agg0]
    OptionalExpand (a)-[:KNOWS]->(b:Person)
      NodeScan a:Person
)"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age > 89 RETURN count(b)", R"(
Project [__agg0 AS count(b)]
  Aggregate keys=[] aggregates=[count(b) AS __agg0]
    OptionalExpand (a)-[:KNOWS]->(b:Person) where (b.age > 89)
      NodeScan a:Person
)"},
      // Stacked Filters become the tests in the order they ran: innermost first.
      {"MATCH (a) OPTIONAL MATCH (a)-[r:T {w: 1}]->(b:X {x: 2}) WHERE b.y = 3 RETURN b", R"(
Project [b AS b]
  OptionalExpand (a)-[r:T]->(b:X) where (r.w = 1) where (b.x = 2) where (b.y = 3)
    NodeScan a
)"},
      // A test may read the outer row's names the Argument passes.
      {"MATCH (a), (c) OPTIONAL MATCH (a)<-[r]-(b) WHERE b.x = c.x AND r.w > a.w RETURN b", R"(
Project [b AS b]
  OptionalExpand (a)<-[r]-(b) where ((b.x = c.x) AND (r.w > a.w))
    CrossProduct
      NodeScan a
      NodeScan c
)"},
      // Variable length, a bound target and two hops keep the Apply.
      {"MATCH (a) OPTIONAL MATCH (a)-[r*1..2]->(b) WHERE b.x = 1 RETURN b", R"(
Project [b AS b]
  OptionalApply nulls=[b, r]
    NodeScan a
    Filter (b.x = 1)
      Expand (a)-[r*1..2]->(b)
        Argument [a]
)"},
      {"MATCH (a), (b) OPTIONAL MATCH (a)-[r]->(b) WHERE r.x = 1 RETURN r", R"(
Project [r AS r]
  OptionalApply nulls=[r]
    CrossProduct
      NodeScan a
      NodeScan b
    Filter (r.x = 1)
      Expand (a)-[r]->(b) bound
        Argument [a, b]
)"},
      {"MATCH (a) OPTIONAL MATCH (a)-[r]->(b)-[s]->(c) WHERE c.x = 1 RETURN c", R"(
Project [c AS c]
  OptionalApply nulls=[b, c, r, s]
    NodeScan a
    Filter (c.x = 1)
      Filter (r <> s)
        Expand (b)-[s]->(c)
          Expand (a)-[r]->(b)
            Argument [a]
)"},
  };
  run_pass_cases(cases, optional);
}

TEST(OptionalHop, TestReadingANameTheArgumentDoesNotPassKeepsTheApply) {
  // Run over the whole outer row, the test would see `c`, which the Apply's
  // sub-plan never binds.
  plan::Expand e;
  // Passes only a, although the left side below also binds c. Built by hand because a lowered
  // query that reads c in its WHERE passes c along, as the case with two outer nodes shows.
  e.input = plan::make_plan(plan::Argument{{"a"}});
  e.source = "a";
  e.target = "b";
  plan::Apply a;
  a.left = plan::make_plan(plan::CrossProduct{scan("a"), scan("c")});
  a.right = plan::make_plan(plan::Filter{plan::make_plan(std::move(e)), ex("b.x = c.x")});
  a.optional = true;
  a.optional_names = {"b"};
  EXPECT_TRUE(plan_text(optional_hops(plan::LogicalPlan(std::move(a)), {})).starts_with("OptionalApply"));
}

TEST(OptionalHop, TestsFromAboveStayAboveAHopWhoseTestsCanFail) {
  // Pushed below, `a.z = 1` would spare `1 / b.y` the rows it drops.
  EXPECT_EQ(optimized_text("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE 1 / b.y > 0 "
                           "WITH a, b WHERE a.z = 1 RETURN b"),
            trimmed(R"(
Project [b AS b]
  Project [a AS a, b AS b]
    Filter (a.z = 1)
      OptionalExpand (a)-[r]->(b) where ((1 / b.y) > 0)
        NodeScan a properties=[id, z]
)"));
  // Here the hop's own test cannot fail, so a.z = 1 may move below it and spare the expansion of
  // rows it drops. It then also reaches the scan as a predicate, which the Filter above still
  // confirms.
  EXPECT_EQ(optimized_text("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.x > 1 "
                           "WITH a, b WHERE a.z = 1 RETURN b"),
            trimmed(R"(
Project [b AS b]
  Project [a AS a, b AS b]
    OptionalExpand (a)-[r]->(b) where (b.x > 1)
      Filter (a.z = 1)
        NodeScan a predicates=[z IN [Int64 1, Float64 1]] properties=[id, z]
)"));
}

}  // namespace
}  // namespace korvel::optimize::testing
