#include "korvel/query/optimize/pushdown.h"

#include "korvel/query/optimize/conjuncts.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass pushdown = push_down_predicates;

TEST(Pushdown, ConjunctsReachTheirScans) {
  const PassCase cases[] = {
      {"MATCH (n) RETURN n", R"(
Project [n AS n]
  NodeScan n
)"},
      // Each scan takes its own test; the conjunct stays above it as well.
      {"MATCH (a), (b) WHERE a.x = 'k' AND b.y = true RETURN a", R"(
Project [a AS a]
  CrossProduct
    Filter (a.x = 'k')
      NodeScan a predicates=[x = Utf8 'k']
    Filter (b.y = TRUE)
      NodeScan b predicates=[y = Bool true]
)"},
      {"MATCH (a), (b) WHERE a.x = b.y RETURN a", R"(
Project [a AS a]
  Filter (a.x = b.y)
    CrossProduct
      NodeScan a
      NodeScan b
)"},
      // Null tests are exact at the scan and leave no Filter.
      {"MATCH (n) WHERE n.x IS NOT NULL AND n.y IS NULL RETURN n", R"(
Project [n AS n]
  NodeScan n predicates=[x IS NOT NULL, y IS NULL]
)"},
      {"MATCH (n) WHERE 'b' > n.name AND n.name >= 'a' RETURN n", R"(
Project [n AS n]
  Filter (('b' > n.name) AND (n.name >= 'a'))
    NodeScan n predicates=[name < Utf8 'b', name >= Utf8 'a']
)"},
      {"MATCH (n), (m) WHERE n.age <> 5 AND n.age = $p AND n.age = null AND n.name STARTS WITH 'a' "
       "AND m.age = 5 RETURN n",
       R"(
Project [n AS n]
  CrossProduct
    Filter ((((n.age <> 5) AND (n.age = $p)) AND (n.age = NULL)) AND (n.name STARTS WITH 'a'))
      NodeScan n
    Filter (m.age = 5)
      NodeScan m predicates=[age IN [Int64 5, Float64 5]]
)"},
      {"MATCH (n) WHERE n.tag IN [] AND n.t2 IN ['a', true] AND n.t3 IN ['a', null] AND n.t4 IN $l "
       "RETURN n",
       R"(
Project [n AS n]
  Filter ((((n.tag IN []) AND (n.t2 IN ['a', TRUE])) AND (n.t3 IN ['a', NULL])) AND (n.t4 IN $l))
    NodeScan n predicates=[tag IN [], t2 IN [Utf8 'a', Bool true]]
)"},
      // Above a Project only pass-through names go down.
      {"MATCH (n) WITH n, n.x AS y WHERE n.a = 'v' AND y = 1 RETURN y", R"(
Project [y AS y]
  Filter (y = 1)
    Project [n AS n, n.x AS y]
      Filter (n.a = 'v')
        NodeScan n predicates=[a = Utf8 'v']
)"},
      // A conjunct on the Expand's target stays above it.
      {"MATCH (a)-[:R]->(b) WHERE b.k = 'x' AND a.k = 'y' RETURN b", R"(
Project [b AS b]
  Filter (b.k = 'x')
    Expand (a)-[:R]->(b)
      Filter (a.k = 'y')
        NodeScan a predicates=[k = Utf8 'y']
)"},
      // Above TopN nothing goes down; Filters below it still move.
      {"MATCH (n) WHERE n.k = 'a' WITH n ORDER BY n.x LIMIT 3 WHERE n.j = 'b' RETURN n", R"(
Project [n AS n]
  Project [n AS n]
    Filter (n.j = 'b')
      TopN [n.x] skip=0 limit=3
        Filter (n.k = 'a')
          NodeScan n predicates=[k = Utf8 'a']
)"},
      // A relationship property map written in MATCH stays a test on the
      // relationship, above its Expand.
      {"MATCH (a)-[{w: 'x'}]->(b) RETURN b", R"(
Project [b AS b]
  Filter (__anon0.w = 'x')
    Expand (a)-[__anon0]->(b)
      NodeScan a
)"},
      // A pattern's uniqueness tests sit right above the Expand of their
      // later relationship, across the parts of the MATCH.
      {"MATCH (a)-[:R]->(b)-[:R]->(c), (d)-[:R]->(e) WHERE b.y = 'k' RETURN a", R"(
Project [a AS a]
  Filter ((__anon0 <> __anon2) AND (__anon1 <> __anon2))
    Expand (d)-[__anon2:R]->(e)
      CrossProduct
        Filter (__anon0 <> __anon1)
          Expand (b)-[__anon1:R]->(c)
            Filter (b.y = 'k')
              Expand (a)-[__anon0:R]->(b)
                NodeScan a
        NodeScan d
)"},
  };
  run_pass_cases(cases, pushdown);
}

TEST(Pushdown, AggregateKeepsWhatItCannotPass) {
  const PassCase cases[] = {
      {"MATCH (n) WITH n.k AS k, count(*) AS c WHERE k = 'a' AND c > 1 RETURN k", R"(
Project [k AS k]
  Filter (c > 1)
    Project [k AS k, __agg0 AS c]
      Filter (k = 'a')
        Aggregate keys=[n.k AS k] aggregates=[count(*) AS __agg0]
          NodeScan n
)"},
      // Without grouping keys the aggregate emits one row for no input, so a
      // name-free conjunct must stay above it.
      {"MATCH (n:A) WITH count(n) AS c WHERE false RETURN c", R"(
Project [c AS c]
  Project [__agg0 AS c]
    Filter FALSE
      Aggregate keys=[] aggregates=[count(n) AS __agg0]
        NodeScan n:A
)"},
  };
  run_pass_cases(cases, pushdown);
}

TEST(Pushdown, UnionAndSubqueries) {
  const PassCase cases[] = {
      {"MATCH (a) WHERE EXISTS { (a)-->(c) WHERE c.k = 'z' } AND a.k = 'y' RETURN a", R"(
Project [a AS a]
  SemiApply
    Filter (a.k = 'y')
      NodeScan a predicates=[k = Utf8 'y']
    Filter (c.k = 'z')
      Expand (a)-[]->(c)
        Argument [a]
)"},
  };
  run_pass_cases(cases, pushdown);
  // Over a Union, a conjunct both branches bind goes into each.
  plan::LogicalPlan u = plan::Union{false, scan("a"), scan("a")};
  std::vector<Expr> list;
  list.push_back(ex("a.x IS NULL"));
  list.push_back(ex("b.y IS NULL"));
  EXPECT_EQ(plan_text(push_down_predicates(std::move(u), std::move(list))), trimmed(R"(
Filter (b.y IS NULL)
  Union
    NodeScan a predicates=[x IS NULL]
    NodeScan a predicates=[x IS NULL]
)"));
}

// A test that can fail stays above the operators that drop rows, and a
// lenient copy of the tests kept there goes down as far as its names allow,
// never below a Filter whose own test can fail.
TEST(Pushdown, TestsThatCanFailSendALenientCopyDown) {
  const PassCase cases[] = {
      {"MATCH (a)-[:R]->(b) WHERE 1 / a.v > 0 RETURN b", R"(
Project [b AS b]
  Filter ((1 / a.v) > 0)
    Expand (a)-[:R]->(b)
      Filter __lenient(((1 / a.v) > 0))
        NodeScan a
)"},
      // One copy of all the tests kept together, beside the tests that cannot fail.
      {"MATCH (a)-[:R]->(b) WHERE 1 / a.v > 0 AND toInteger(a.w) > 1 AND a.k = 1 RETURN b", R"(
Project [b AS b]
  Filter (((1 / a.v) > 0) AND (toInteger(a.w) > 1))
    Expand (a)-[:R]->(b)
      Filter ((a.k = 1) AND __lenient((((1 / a.v) > 0) AND (toInteger(a.w) > 1))))
        NodeScan a predicates=[k IN [Int64 1, Float64 1]]
)"},
      // A copy that would read the far node has nowhere to go.
      {"MATCH (a)-[:R]->(b) WHERE 1 / a.v > 0 AND 1 / b.v > 0 RETURN b", R"(
Project [b AS b]
  Filter (((1 / a.v) > 0) AND ((1 / b.v) > 0))
    Expand (a)-[:R]->(b)
      NodeScan a
)"},
      // The clock answers anew on each row: no copy.
      {"MATCH (a)-[:R]->(b) WHERE timestamp() / a.v > 0 RETURN b", R"(
Project [b AS b]
  Filter ((timestamp() / a.v) > 0)
    Expand (a)-[:R]->(b)
      NodeScan a
)"},
      // Down past a Filter that cannot fail, to the chain's first scan.
      {"MATCH (a)-[:R]->(b)-[:R]->(c) WHERE 1 / a.v > 0 RETURN c", R"(
Project [c AS c]
  Filter ((1 / a.v) > 0)
    Filter (__anon0 <> __anon1)
      Expand (b)-[__anon1:R]->(c)
        Expand (a)-[__anon0:R]->(b)
          Filter __lenient(((1 / a.v) > 0))
            NodeScan a
)"},
      // Not below an earlier WHERE that can fail.
      {"MATCH (a) WHERE 1 / a.w > 0 WITH a MATCH (a)-[:R]->(b) WHERE 1 / a.v > 0 RETURN b", R"(
Project [b AS b]
  Filter ((1 / a.v) > 0)
    Expand (a)-[:R]->(b)
      Project [a AS a]
        Filter __lenient(((1 / a.v) > 0))
          Filter ((1 / a.w) > 0)
            NodeScan a
)"},
      {"UNWIND [1, 0] AS x MATCH (a) WHERE 1 / x > 0 RETURN a", R"(
Project [a AS a]
  Filter ((1 / x) > 0)
    CrossProduct
      Filter __lenient(((1 / x) > 0))
        Unwind [1, 0] AS x
          Empty
      NodeScan a
)"},
  };
  run_pass_cases(cases, pushdown);
  // Straight over the Filter the test would pass anyway, a copy only tests
  // again: the whole pipeline leaves none.
  EXPECT_EQ(optimized_text("MATCH (a) WITH a WHERE a.k < 3 WITH a WHERE 1 / a.v > 0 RETURN a"), trimmed(R"(
Project [a AS a]
  Project [a AS a]
    Project [a AS a]
      Filter ((1 / a.v) > 0)
        Filter (a.k < 3)
          NodeScan a predicates=[k IS NOT NULL]
)"));
}

TEST(Pushdown, RunningTwiceChangesNothing) {
  for (const char* q : {"MATCH (a), (b) WHERE a.x = 1 AND b.y > 2.5 AND a.x = b.y RETURN a",
                        "MATCH (n) WHERE n.a IN [1, 'x'] AND n.b < 3 AND n.c IS NULL RETURN n",
                        "MATCH (n) WITH n WHERE n.a = 1 WITH n WHERE n.b = 2 RETURN n",
                        "MATCH (a)-[:R]->(b)-[:R]->(c) WHERE 1 / a.v > 0 AND a.k = 1 RETURN c"}) {
    plan::LogicalPlan once = push_down_predicates(lowered(q), PlannerStatistics{});
    plan::LogicalPlan twice = push_down_predicates(plan::clone_plan(once), PlannerStatistics{});
    EXPECT_TRUE(plan::plan_eq(once, twice)) << q << "\n" << plan_text(once) << plan_text(twice);
  }
}

TEST(Pushdown, NumericComparisonsKeepTheOtherNumericKind) {
  // The scan compares integers and floats as different kinds, so a numeric
  // literal becomes a test every value of either kind can pass.
  struct Case {
    const char* conjunct;
    const char* predicate;
  } cases[] = {
      {"n.price > 10", "price IS NOT NULL"},
      {"n.price <= 2.5", "price IS NOT NULL"},
      {"n.x = 1", "x IN [Int64 1, Float64 1]"},
      {"n.x = 2.0", "x IN [Float64 2, Int64 2]"},
      {"n.x = 2.5", "x = Float64 2.5"},
      {"n.x = 1.0e300", "x IS NOT NULL"},
      {"n.x IN [1, 'a']", "x IN [Int64 1, Float64 1, Utf8 'a']"},
      {"n.x IN [1.0e300]", "x IS NOT NULL"},
  };
  for (const Case& c : cases) {
    auto p = scan_predicate_for(ex(c.conjunct), "n");
    ASSERT_TRUE(p.has_value()) << c.conjunct;
    EXPECT_EQ(plan::testing::scan_predicate_text(*p), c.predicate) << c.conjunct;
  }
}

}  // namespace
}  // namespace korvel::optimize::testing
