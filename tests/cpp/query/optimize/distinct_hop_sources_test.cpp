/*
 * Checks the rewrite that answers count(DISTINCT a) over a single hop with a semi-join. The left
 * input scans the sources, the right one scans them again and expands, and the two meet on a._id.
 * Each case lowers a query, pushes its predicates down, applies the rewrite and compares the plan
 * text. The first cases convert; the later ones keep the Expand because the count, the filters or
 * the shape of the hop need the full rows.
 */
#include "korvel/query/optimize/distinct_hop_sources.h"

#include "korvel/query/optimize/pushdown.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

// Pushdown has to run first, because the rewrite is tested on plans whose filters already sit at
// their lowest place. For a.age < 20 AND b.age > 80, the first conjunct moves below the Expand
// onto the scan and the second stays above it, so the source filter can go to the left input and
// the far filter to the right.
LogicalPlan pushed_then_joined(LogicalPlan plan, const PlannerStatistics& stats) {
  return distinct_hop_sources(push_down_predicates(std::move(plan), stats), stats);
}

// A source with three matching neighbours gives three hop rows but counts once, and the semi-join
// passes it on once, so the distinct count is unchanged. count(*) over the same rows would drop
// from three to one, which is why one such aggregate beside the distinct count blocks the rewrite.
TEST(DistinctHopSources, DistinctSourcesOfAFilteredHopBecomeASemiJoin) {
  // The right input starts from the bare scan, without the source filter. Under a.age < 20 it
  // therefore also expands from a node aged 40; that match is harmless, as the left input no
  // longer holds the node. An error is not harmless: a neighbour with b.age 1 makes the divisor
  // b.age - 1 zero, and the query could fail on a node it would never have reached. Without a
  // source filter both plans test the same neighbours, so the same predicate converts.
  const PassCase cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 80 RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    HashSemiJoin [a._id = a._id]
      NodeScan a:Person
      Filter (b.age > 80)
        Expand (a)-[:KNOWS]->(b)
          NodeScan a:Person
)"},
      {"MATCH (a)-[r:KNOWS|LIKES]-(b:Person:Admin) RETURN count(DISTINCT a) AS x, count(DISTINCT a) AS y", R"(
Project [__agg0 AS x, __agg1 AS y]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0, count(DISTINCT a) AS __agg1]
    HashSemiJoin [a._id = a._id]
      NodeScan a
      Expand (a)-[r:KNOWS|LIKES]-(b:Person:Admin)
        NodeScan a
)"},
      // A source filter: the far filter is one that cannot fail, so testing
      // it from every scanned node is safe.
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age < 20 AND b.age > 80 RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    HashSemiJoin [a._id = a._id]
      Filter (a.age < 20)
        NodeScan a:Person predicates=[age IS NOT NULL]
      Filter (b.age > 80)
        Expand (a)-[:KNOWS]->(b)
          NodeScan a:Person
)"},
      // A far filter that can fail, from every node the scan gives: the rows
      // would test it on the same nodes.
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age / (b.age - 1) > 0 RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    HashSemiJoin [a._id = a._id]
      NodeScan a:Person
      Filter ((b.age / (b.age - 1)) > 0)
        Expand (a)-[:KNOWS]->(b)
          NodeScan a:Person
)"},
      // The same under a source filter: kept, the join would test it on
      // nodes the rows never reach.
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age < 20 AND b.age / (b.age - 1) > 0 RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Filter ((b.age / (b.age - 1)) > 0)
      Expand (a)-[:KNOWS]->(b)
        Filter (a.age < 20)
          NodeScan a:Person predicates=[age IS NOT NULL]
)"},
      // Kept: filters that read the source or the relationship, other
      // counts, keys, a path, a closed hop, a source that is not scanned.
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > a.age RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Filter (b.age > a.age)
      Expand (a)-[:KNOWS]->(b)
        NodeScan a:Person
)"},
      {"MATCH (a:Person)-[r:KNOWS]->(b) WHERE r.since > 2000 RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Filter (r.since > 2000)
      Expand (a)-[r:KNOWS]->(b)
        NodeScan a:Person
)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT b)", R"(
Project [__agg0 AS count(DISTINCT b)]
  Aggregate keys=[] aggregates=[count(DISTINCT b) AS __agg0]
    Expand (a)-[:KNOWS]->(b)
      NodeScan a:Person
)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT a), count(*)", R"(
Project [__agg0 AS count(DISTINCT a), __agg1 AS count(*)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0, count(*) AS __agg1]
    Expand (a)-[:KNOWS]->(b)
      NodeScan a:Person
)"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.city, count(DISTINCT a)", R"(
Project [a.city AS a.city, __agg0 AS count(DISTINCT a)]
  Aggregate keys=[a.city AS a.city] aggregates=[count(DISTINCT a) AS __agg0]
    Expand (a)-[:KNOWS]->(b)
      NodeScan a:Person
)"},
      {"MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Expand (a)-[:KNOWS*1..2]->(b)
      NodeScan a:Person
)"},
      {"MATCH (a:Person)-[:KNOWS]->(a) RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Expand (a)-[:KNOWS]->(a) bound
      NodeScan a:Person
)"},
      {"MATCH (c)-[:LIKES]->(a:Person)-[:KNOWS]->(b) RETURN count(DISTINCT a)", R"(
Project [__agg0 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(DISTINCT a) AS __agg0]
    Expand (a)-[:KNOWS]->(b)
      Expand (c)-[:LIKES]->(a:Person)
        NodeScan c
)"},
  };
  run_pass_cases(cases, pushed_then_joined);
}

}  // namespace
}  // namespace korvel::optimize::testing
