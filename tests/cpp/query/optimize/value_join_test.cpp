#include "korvel/query/optimize/value_join.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass value_join = value_joins;

TEST(ValueJoin, EqualitiesToAnUncorrelatedPatternBecomeHashJoins) {
  const PassCase cases[] = {
      // The optional side is built; the outer rows probe and are all kept.
      {"MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN a, b", R"(
Project [a AS a, b AS b]
  OptionalHashJoin [b.k = a.k] nulls=[b]
    NodeScan b:B
    NodeScan a:A
)"},
      // Keys in either order; the pattern's own tests go to its side, the
      // rest is read on joined rows.
      {"MATCH (a:A) OPTIONAL MATCH (b:B) WHERE a.k = b.k AND b.j = a.j AND b.x > 1 AND b.y < a.y "
       "AND a.z = 1 RETURN a, b",
       R"(
Project [a AS a, b AS b]
  OptionalHashJoin [b.k = a.k, b.j = a.j] residual=((b.y < a.y) AND (a.z = 1)) nulls=[b]
    Filter (b.x > 1)
      NodeScan b:B
    NodeScan a:A
)"},
      // A longer pattern is built whole.
      {"MATCH (a:A) OPTIONAL MATCH (b:B)-[r:R]->(c) WHERE c.k = a.k AND c.x STARTS WITH 'p' RETURN c", R"(
Project [c AS c]
  OptionalHashJoin [c.k = a.k] nulls=[b, c, r]
    Filter (c.x STARTS WITH 'p')
      Expand (b)-[r:R]->(c)
        NodeScan b:B
    NodeScan a:A
)"},
      {"MATCH (a:A) WHERE EXISTS { MATCH (b:B) WHERE b.k = a.k AND b.x > 1 } RETURN a", R"(
Project [a AS a]
  HashSemiJoin [b.k = a.k]
    NodeScan a:A
    Filter (b.x > 1)
      NodeScan b:B
)"},
      {"MATCH (a:A) WHERE NOT EXISTS { MATCH (b:B) WHERE b.k = a.k AND b.y <> a.y } RETURN a", R"(
Project [a AS a]
  AntiHashSemiJoin [b.k = a.k] residual=(b.y <> a.y)
    NodeScan a:A
    NodeScan b:B
)"},
      // A projected name of the outer row is a key like any other.
      {"MATCH (a:A) WITH a.k + 1 AS m OPTIONAL MATCH (b:B) WHERE b.k = m RETURN m, b", R"(
Project [m AS m, b AS b]
  OptionalHashJoin [b.k = m] nulls=[b]
    NodeScan b:B
    Project [(a.k + 1) AS m]
      NodeScan a:A
)"},
  };
  run_pass_cases(cases, value_join);
}

TEST(ValueJoin, SubqueriesRunPerRowProbeABuiltPattern) {
  // The pattern is built once; each outer row probes it as the Argument,
  // and what the subquery does with its rows stays per row.
  const PassCase cases[] = {
      {"MATCH (a:A) RETURN a.i, [(b:B) WHERE b.k = a.k AND b.x > 1 AND b.y < a.y | b.name] AS names", R"(
Project [a.i AS a.i, __pc0 AS names]
  PatternList b.name AS __pc0
    NodeScan a:A
    HashJoin [b.k = a.k] residual=(b.y < a.y)
      Filter (b.x > 1)
        NodeScan b:B
      Argument [a]
)"},
      {"MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE a.k = b.k RETURN b } RETURN a, b", R"(
Project [a AS a, b AS b]
  Apply
    NodeScan a:A
    Project [b AS b]
      HashJoin [b.k = a.k]
        NodeScan b:B
        Argument [a]
)"},
      // An aggregate still sees no rows where nothing joins.
      {"MATCH (a:A) CALL { WITH a MATCH (b:B)-[:R]->(c) WHERE c.k = a.k RETURN count(b) AS n } RETURN a, n", R"(
Project [a AS a, n AS n]
  Apply
    NodeScan a:A
    Project [__agg0 AS n]
      Aggregate keys=[] aggregates=[count(b) AS __agg0]
        HashJoin [c.k = a.k]
          Expand (b)-[:R]->(c)
            NodeScan b:B
          Argument [a]
)"},
      {"MATCH (a:A) WITH a, a.k AS m CALL { WITH a, m MATCH (b:B) WHERE b.k = m AND b.j = a.j "
       "RETURN b.x AS x ORDER BY x LIMIT 2 } RETURN a, x",
       R"(
Project [a AS a, x AS x]
  Apply
    Project [a AS a, a.k AS m]
      NodeScan a:A
    Project [b.x AS x]
      TopN [b.x] skip=0 limit=2
        HashJoin [b.k = m, b.j = a.j]
          NodeScan b:B
          Argument [a, m]
)"},
  };
  run_pass_cases(cases, value_join);
}

TEST(ValueJoin, ShapesThatMustRunPerRowKeepTheApply) {
  const char* queries[] = {
      // No equality between the pattern and the outer row.
      "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k > a.k RETURN b",
      "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = 1 RETURN b",
      // A key or a joined test that can fail would be read on fewer pairs.
      "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k + 1 RETURN b",
      "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k AND b.x / a.x > 1 RETURN b",
      // So would a test of the pattern alone, narrowed by the others.
      "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k AND b.j = 1 AND 1 / b.x > 0 RETURN a",
      "MATCH (a:A) WHERE EXISTS { MATCH (b:B) WHERE b.k = a.k AND 1 / b.x > 0 } RETURN a",
      // The pattern reads the outer row: it is not the same for every row.
      "MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.k = a.k RETURN b",
      // After a write the pattern must see what the write left.
      "CREATE (:B {k: 1}) WITH 1 AS x MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN b",
      "MATCH (a:A) SET a.x = 1 WITH a RETURN [(b:B) WHERE b.k = a.k | b] AS l",
      // Subqueries alike: a test that can fail, a pattern that reads the
      // outer row, a random test, a write in the body.
      "MATCH (a:A) RETURN [(b:B) WHERE b.k = a.k AND 1 / b.x > 0 | b] AS l",
      "MATCH (a:A) RETURN [(a)-->(b:B) WHERE b.k = a.k | b] AS l",
      "MATCH (a:A) RETURN [(b:B) WHERE b.k = a.k AND rand() < 0.5 | b] AS l",
      "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k AND b.x % a.x = 0 RETURN b } RETURN b",
      "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k SET b.x = 1 RETURN b } RETURN b",
  };
  for (const char* q : queries) {
    const std::string before = plan_text(lowered(q));
    EXPECT_EQ(pass_text(q, value_join), before) << q;
  }
}

TEST(ValueJoin, PipelineKeepsTheOptionalSideInPlace) {
  // Tests above the join on the optional side see its nulls: they stay
  // above; a test of the outer rows alone goes down to them. The sides
  // never swap, however small the outer side.
  EXPECT_EQ(optimized_text("MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k "
                           "WITH a, b WHERE b.x IS NULL AND a.z = 1 RETURN a, b",
                           Stats().label("A", 1000000).label("B", 10)),
            trimmed(R"(
Project [a AS a, b AS b]
  Project [a AS a, b AS b]
    Filter (b.x IS NULL)
      OptionalHashJoin [b.k = a.k] nulls=[b]
        NodeScan b:B
        Filter (a.z = 1)
          NodeScan a:A predicates=[z IN [Int64 1, Float64 1]]
)"));
  // An index on the key answers a few outer rows per row: kept.
  const char* indexed = "MATCH (a:A) OPTIONAL MATCH (b:B) WHERE b.k = a.k RETURN count(b)";
  EXPECT_EQ(optimized_text(indexed, Stats().label("A", 1).label("B", 1000).indexed("B", "k")), trimmed(R"(
Project [__agg0 AS count(b)]
  Aggregate keys=[] aggregates=[count(b) AS __agg0]
    OptionalApply nulls=[b]
      NodeScan a:A properties=[k]
      NodeByPropertyValue b:B.k = a.k kind=1
        Argument [a]
)"));
  // Many outer rows would cost more lookups than one scan of :B.
  EXPECT_EQ(optimized_text(indexed, Stats().label("A", 1000).label("B", 1000).indexed("B", "k")), trimmed(R"(
Project [__agg0 AS count(b)]
  Aggregate keys=[] aggregates=[count(b) AS __agg0]
    OptionalHashJoin [b.k = a.k] nulls=[b]
      NodeScan b:B properties=[k]
      NodeScan a:A properties=[k]
)"));
  // So would a plain MATCH's lookups; one outer row keeps its lookup.
  const char* comma = "MATCH (a:A), (b:B) WHERE b.k = a.k RETURN a.i, b.i";
  EXPECT_EQ(optimized_text(comma, Stats().label("A", 1000).label("B", 1000).indexed("B", "k")), trimmed(R"(
Project [a.i AS a.i, b.i AS b.i]
  HashJoin [b.k = a.k]
    NodeScan b:B properties=[i, k]
    NodeScan a:A properties=[i, k]
)"));
  EXPECT_EQ(optimized_text(comma, Stats().label("A", 1).label("B", 1000).indexed("B", "k")), trimmed(R"(
Project [a.i AS a.i, b.i AS b.i]
  NodeByPropertyValue b:B.k = a.k kind=1
    NodeScan a:A properties=[i, k]
)"));
  // The same rule for a subquery's lookups; its join keeps its sides.
  const char* call = "MATCH (a:A) CALL { WITH a MATCH (b:B) WHERE b.k = a.k RETURN count(b) AS n } RETURN n";
  EXPECT_EQ(optimized_text(call, Stats().label("A", 1).label("B", 1000).indexed("B", "k")), trimmed(R"(
Project [n AS n]
  Apply
    NodeScan a:A properties=[k]
    Project [__agg0 AS n]
      Aggregate keys=[] aggregates=[count(*) AS __agg0]
        NodeByPropertyValue b:B.k = a.k kind=1
          Argument [a]
)"));
  EXPECT_EQ(optimized_text(call, Stats().label("A", 1000).label("B", 10).indexed("B", "k")), trimmed(R"(
Project [n AS n]
  Apply
    NodeScan a:A properties=[k]
    Project [__agg0 AS n]
      Aggregate keys=[] aggregates=[count(b) AS __agg0]
        HashJoin [b.k = a.k]
          NodeScan b:B properties=[k]
          Argument [a]
)"));
  EXPECT_EQ(optimized_text("MATCH (a:A) WHERE NOT EXISTS { MATCH (b:B) WHERE b.k = a.k } RETURN a.i",
                           Stats().label("A", 1000).label("B", 1000).indexed("B", "k")),
            trimmed(R"(
Project [a.i AS a.i]
  AntiHashSemiJoin [b.k = a.k]
    NodeScan a:A properties=[i, k]
    NodeScan b:B properties=[k]
)"));
}

}  // namespace
}  // namespace korvel::optimize::testing
