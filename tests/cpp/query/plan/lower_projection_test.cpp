// WITH and RETURN: `*`, pattern-comprehension hoisting, column names,
// aggregate extraction, ORDER BY resolution, SKIP and LIMIT, and the three
// stacking shapes of Aggregate, TopN and Project.
#include <gtest/gtest.h>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

using testing::LowerCase;

// Pins the exact operator tree, or the exact error, that a query with WITH or RETURN is lowered
// to. Each row pairs a query text with its expected text, and the whole table goes through one
// shared runner, so a case is pure data and keeps no state for the next. A plan is written with
// its root first and its inputs indented below, so rows flow from the innermost line upwards. A
// refusal is written as the error kind, the message and the span of the query text it blames.
const LowerCase kProjections[] = {
    {"MATCH (b), (a) RETURN *", R"P(
Project [a AS a, b AS b]
  CrossProduct
    NodeScan b
    NodeScan a
)P"},
    {"MATCH (b), (a) WITH a, b AS `__anonymous_user`, a AS __ano RETURN *", R"P(
Project [__ano AS __ano, a AS a]
  Project [a AS a, b AS __anonymous_user, a AS __ano]
    CrossProduct
      NodeScan b
      NodeScan a
)P"},
    {"MATCH () RETURN *",
     "InvalidPattern: `*` projection requires at least one named binding in scope at [16..17)"},
    {"MATCH p = (a)-->(b) RETURN *", R"P(
Project [a AS a, b AS b, p AS p]
  Project [__path(a,  anon0, b) AS p] keep_input
    Expand (a)-[ anon0]->(b)
      NodeScan a
)P"},
    {"MATCH (n) RETURN *, n.x AS n",
     "DoubleBinding: ColumnNameConflict: more than one column is named `n` at [20..28)"},
    {"MATCH (n) RETURN n.x AS n, * ORDER BY n",
     "DoubleBinding: ColumnNameConflict: more than one column is named `n` at [27..28)"},
    {"MATCH (n) RETURN * AS x",
     "InvalidPattern: `*` projection cannot carry an alias at [17..18)"},
    {"MATCH (`my var`) RETURN `my var`", R"P(
Project [`my var` AS `my var`]
  NodeScan my var
)P"},
    {"RETURN count(*)", R"P(
Project [__agg0 AS count(*)]
  Aggregate keys=[] aggregates=[count(*) AS __agg0]
    Empty
)P"},
    {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY city", R"P(
Project [city AS city, __agg0 AS c]
  TopN [city] skip=0 limit=max
    Aggregate keys=[n.city AS city] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY c", R"P(
Project [city AS city, __agg0 AS c]
  TopN [__agg0] skip=0 limit=max
    Aggregate keys=[n.city AS city] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.city, count(*) ORDER BY n.city", R"P(
Project [n.city AS n.city, __agg0 AS count(*)]
  TopN [n.city] skip=0 limit=max
    Aggregate keys=[n.city AS n.city] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.name AS name ORDER BY name LIMIT 3", R"P(
Project [n.name AS name]
  TopN [n.name] skip=0 limit=3
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name LIMIT 3", R"P(
TopN [name] skip=0 limit=3
  ProjectDistinct [n.name AS name]
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name", R"P(
ProjectDistinct [n.name AS n.name]
  TopN [n.name] skip=0 limit=max
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.a AS a, count(*) AS c ORDER BY a LIMIT 2", R"P(
ProjectDistinct [a AS a, __agg0 AS c]
  TopN [a] skip=0 limit=2
    Aggregate keys=[n.a AS a] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    // A projected expression inside a comprehension reads its column; a
    // name the projection dropped is refused however deep it stands.
    {"MATCH (n) RETURN DISTINCT n.name AS k ORDER BY head([x IN [1] | n.name]) LIMIT 2", R"P(
TopN [head([x IN [1] | k])] skip=0 limit=2
  ProjectDistinct [n.name AS k]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY head([x IN [1] | n.name])", R"P(
Project [k AS k, __agg0 AS c]
  TopN [head([x IN [1] | k])] skip=0 limit=max
    Aggregate keys=[n.name AS k] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.name AS k ORDER BY [n IN [1] | n.name] LIMIT 2", R"P(
TopN [[n IN [1] | n.name]] skip=0 limit=2
  ProjectDistinct [n.name AS k]
    NodeScan n
)P"},
    {"MATCH (n) RETURN DISTINCT n.name ORDER BY [x IN [1] | n.age] LIMIT 1",
     "BindingNotFound: UndefinedVariable: binding `n` is not in scope after DISTINCT or "
     "aggregation at [54..55)"},
    {"MATCH (n) RETURN n.name, count(*) ORDER BY any(x IN [1] WHERE x = n.age) SKIP 1",
     "BindingNotFound: UndefinedVariable: binding `n` is not in scope after DISTINCT or "
     "aggregation at [66..67)"},
    {"MATCH (n) WITH DISTINCT n.name AS k WHERE [x IN [1] | n.age] = [1] RETURN k",
     "BindingNotFound: UndefinedVariable: binding `n` is not in scope after DISTINCT or "
     "aggregation at [54..55)"},
    {"MATCH (n) RETURN DISTINCT n.name AS name SKIP $s", R"P(
TopN [] skip=$s limit=max
  ProjectDistinct [n.name AS name]
    NodeScan n
)P"},
    {"MATCH (n) RETURN n LIMIT 5", R"P(
Project [n AS n]
  TopN [] skip=0 limit=5
    NodeScan n
)P"},
    {"MATCH (n) RETURN n SKIP 0", R"P(
Project [n AS n]
  NodeScan n
)P"},
    {"MATCH (n) RETURN n SKIP $s", R"P(
Project [n AS n]
  TopN [] skip=$s limit=max
    NodeScan n
)P"},
    {"MATCH (n) RETURN n SKIP 1 LIMIT $l", R"P(
Project [n AS n]
  TopN [] skip=1 limit=$l
    NodeScan n
)P"},
    {"MATCH (n) RETURN n LIMIT -1",
     "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..27)"},
    {"MATCH (n) RETURN n LIMIT 1.5",
     "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..28)"},
    {"MATCH (n) RETURN n LIMIT 'x'",
     "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..28)"},
    {"MATCH (n) RETURN n LIMIT n.k",
     "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..28)"},
    {"MATCH (n) RETURN n SKIP x LIMIT y",
     "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [24..25)"},
    {"MATCH (n) RETURN n ORDER BY n.x", R"P(
Project [n AS n]
  TopN [n.x] skip=0 limit=max
    NodeScan n
)P"},
    {"MATCH (n) RETURN n ORDER BY m.x", "BindingNotFound: binding `m` is not in scope at [28..29)"},
    {"MATCH (n) WITH n.a AS a, n.b AS b ORDER BY a + b, a DESC RETURN a", R"P(
Project [a AS a]
  Project [n.a AS a, n.b AS b]
    TopN [(n.a + n.b), n.a DESC] skip=0 limit=max
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.x AS x, n.y AS x ORDER BY x",
     "DoubleBinding: ColumnNameConflict: more than one column is named `x` at [27..35)"},
    // After aggregation ORDER BY reads a projected aggregate by expression
    // or alias, a grouping expression by its column, and computes any other
    // aggregate alongside; other names are out of scope.
    {"MATCH (n) RETURN n.name AS name, count(*) ORDER BY COUNT(*) DESC, name", R"P(
Project [name AS name, __agg0 AS count(*)]
  TopN [__agg0 DESC, name] skip=0 limit=max
    Aggregate keys=[n.name AS name] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n.k, sum(n.v) AS s ORDER BY n.k + s, max(n.v) + sum(n.v)", R"P(
Project [n.k AS n.k, __agg0 AS s]
  TopN [(n.k + __agg0), (__agg1 + __agg0)] skip=0 limit=max
    Aggregate keys=[n.k AS n.k] aggregates=[sum(n.v) AS __agg0, max(n.v) AS __agg1]
      NodeScan n
)P"},
    {"MATCH (n) RETURN count(DISTINCT n.k) AS c ORDER BY count(n.k), count(DISTINCT n.k)", R"P(
Project [__agg0 AS c]
  TopN [__agg1, __agg0] skip=0 limit=max
    Aggregate keys=[] aggregates=[count(DISTINCT n.k) AS __agg0, count(n.k) AS __agg1]
      NodeScan n
)P"},
    {"MATCH (n) RETURN n AS m, count(*) AS c ORDER BY n.k", R"P(
Project [m AS m, __agg0 AS c]
  TopN [m.k] skip=0 limit=max
    Aggregate keys=[n AS m] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},
    {"MATCH (n) RETURN count(*) AS c ORDER BY n.k",
     "BindingNotFound: UndefinedVariable: binding `n` is not in scope after DISTINCT or "
     "aggregation at [40..41)"},
    {"MATCH (n) RETURN n.k AS k, count(*) AS c ORDER BY n.v + count(*)",
     "BindingNotFound: UndefinedVariable: binding `n` is not in scope after DISTINCT or "
     "aggregation at [50..51)"},
    {"MATCH (n) RETURN n ORDER BY count(*)",
     "InvalidPattern: InvalidAggregation: an aggregate cannot stand in ORDER BY after a projection without aggregates at [28..36)"},
    // The WHERE of a plain WITH also reads the names the WITH drops.
    {"MATCH (a) WITH a AS x WHERE a > 1 RETURN x", R"P(
Project [x AS x]
  Project [x AS x]
    Filter (a > 1)
      Project [a AS x] keep_input
        NodeScan a
)P"},
    {"MATCH (a)-[r]->(c) WITH c.k AS c ORDER BY c LIMIT 2 WHERE r.w > c RETURN c", R"P(
Project [c AS c]
  Project [c AS c]
    Filter (r.w > c)
      Project [c.k AS c] keep_input
        TopN [c.k] skip=0 limit=2
          Expand (a)-[r]->(c)
            NodeScan a
)P"},
    // Not after aggregating or de-duplicating.
    {"MATCH (a) WITH count(*) AS x WHERE a > 1 RETURN x",
     "BindingNotFound: UndefinedVariable: binding `a` is not in scope after DISTINCT or "
     "aggregation at [35..36)"},
    {"MATCH (a) WITH DISTINCT a.k AS x WHERE a > 1 RETURN x",
     "BindingNotFound: UndefinedVariable: binding `a` is not in scope after DISTINCT or "
     "aggregation at [39..40)"},
    {"MATCH (a) WITH a.x AS x WHERE x > 1 RETURN x", R"P(
Project [x AS x]
  Filter (x > 1)
    Project [a.x AS x]
      NodeScan a
)P"},
    {"MATCH (n) WITH n.x AS x, n WHERE x > 1 AND EXISTS { (n)-->() } RETURN x", R"P(
Project [x AS x]
  Filter (x > 1)
    SemiApply
      Project [n.x AS x, n AS n]
        NodeScan n
      Expand (n)-[]->(__anon0)
        Argument [n]
)P"},
    {"MATCH (n) WITH n ORDER BY n.name DESC SKIP 2 RETURN n", R"P(
Project [n AS n]
  Project [n AS n]
    TopN [n.name DESC] skip=2 limit=max
      NodeScan n
)P"},
    {"MATCH (n) WITH DISTINCT n RETURN n", R"P(
Project [n AS n]
  ProjectDistinct [n AS n]
    NodeScan n
)P"},
    {"MATCH (a) RETURN a + count(*)",
     "InvalidPattern: AmbiguousAggregationExpression: `a` is read beside an aggregate but is not a grouping key at [17..18)"},
    {"MATCH (a) RETURN size([(a)-->(b) | b])",
     "UnsupportedFeature: pattern comprehensions are only supported as top-level projection items in v0 at [22..37)"},
    {"MATCH (a) RETURN {k: [(a)-->(b) | b]}",
     "UnsupportedFeature: pattern comprehensions are only supported as top-level projection items in v0 at [21..36)"},
    {"MATCH (a) RETURN [x IN [(a)-->(b) | b] | x]",
     "UnsupportedFeature: pattern comprehensions are only supported as top-level projection items in v0 at [23..38)"},
    {"MATCH (a) RETURN all(x IN [1] WHERE [(a)-->(b) | b])",
     "UnsupportedFeature: pattern comprehensions are only supported as top-level projection items in v0 at [36..51)"},
    // Pattern predicates in items and sort keys fill their lists below the
    // TopN; the column keeps the name written.
    {"MATCH (a) RETURN exists((a)-->()) AS e", R"P(
Project [(size(__pe0) > 0) AS e]
  PatternList TRUE AS __pe0
    NodeScan a
    TopN [] skip=0 limit=1
      Expand (a)-[]->(__anon0)
        Argument [a]
)P"},
    {"MATCH (a) RETURN (a)-[:R]->(), count(*)", R"P(
Project [exists((a)-[:R]->()) AS exists((a)-[:R]->()), __agg0 AS count(*)]
  Aggregate keys=[(size(__pe0) > 0) AS exists((a)-[:R]->())] aggregates=[count(*) AS __agg0]
    PatternList TRUE AS __pe0
      NodeScan a
      TopN [] skip=0 limit=1
        Expand (a)-[:R]->(__anon0)
          Argument [a]
)P"},
    {"MATCH (a) RETURN a.k AS k ORDER BY k, (a)-->()", R"P(
Project [a.k AS k]
  TopN [a.k, (size(__pe0) > 0)] skip=0 limit=max
    PatternList TRUE AS __pe0
      NodeScan a
      TopN [] skip=0 limit=1
        Expand (a)-[]->(__anon0)
          Argument [a]
)P"},
    {"MATCH (a) RETURN a.k AS k, count(*) AS c ORDER BY (a)<--() DESC",
     "UnsupportedFeature: a pattern predicate in ORDER BY after DISTINCT or aggregation is not "
     "supported; project it as a column and sort by that at [50..63)"},
    {"MATCH (a) RETURN [(a)-->(b) | b] AS bs", R"P(
Project [__pc0 AS bs]
  PatternList b AS __pc0
    NodeScan a
    Expand (a)-[]->(b)
      Argument [a]
)P"},
    {"MATCH (a) RETURN [(a)-[:R]->(b) WHERE b.x > 1 | b.name] AS names, [(a)<--(c) | c]", R"P(
Project [__pc0 AS names, __pc1 AS [(a)<--(c) | c]]
  PatternList c AS __pc1
    PatternList b.name AS __pc0
      NodeScan a
      Filter (b.x > 1)
        Expand (a)-[:R]->(b)
          Argument [a]
    Expand (a)<-[]-(c)
      Argument [a]
)P"},
    {"WITH 1 AS __pc0, 2 AS __pc7 RETURN [(a)-->(b) | b] AS bs", R"P(
Project [__pc2 AS bs]
  PatternList b AS __pc2
    Project [1 AS __pc0, 2 AS __pc7]
      Empty
    Expand (a)-[]->(b)
      NodeScan a
)P"},
    {"MATCH (a) RETURN [(a)-[r]->(b $p) | b]",
     "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [30..32)"},
    {"MATCH (a) RETURN [(a)-->(b) | b.k] AS bs", R"P(
Project [__pc0 AS bs]
  PatternList b.k AS __pc0
    NodeScan a
    Expand (a)-[]->(b)
      Argument [a]
)P"},
    {"MATCH (a) RETURN [(a)-->(b) | zz] AS bs",
     "BindingNotFound: binding `zz` is not in scope at [30..32)"},
    {"MATCH (a) RETURN count(), count(*), COUNT(*), count(DISTINCT a)", R"P(
Project [__agg0 AS count(), __agg1 AS count(*), __agg2 AS COUNT(*), __agg3 AS count(DISTINCT a)]
  Aggregate keys=[] aggregates=[count(*) AS __agg0, count(*) AS __agg1, count(*) AS __agg2, count(DISTINCT a) AS __agg3]
    NodeScan a
)P"},
    {"MATCH (a) RETURN count(a, a)",
     "InvalidPattern: count takes 0 or 1 argument at [17..28)"},
    {"MATCH (a) RETURN sum()",
     "InvalidPattern: sum takes exactly 1 argument at [17..22)"},
    {"MATCH (a) RETURN Max(a, a)",
     "InvalidPattern: Max takes exactly 1 argument at [17..26)"},
    {"MATCH (a) RETURN db.count(a)", R"P(
Project [db.count(a) AS db.count(a)]
  NodeScan a
)P"},
    {"MATCH (a) RETURN min(DISTINCT a.x), max(a.x), avg(DISTINCT a.x), collect(DISTINCT a), Sum(a.x)", R"P(
Project [__agg0 AS min(DISTINCT a.x), __agg1 AS max(a.x), __agg2 AS avg(DISTINCT a.x), __agg3 AS collect(DISTINCT a), __agg4 AS Sum(a.x)]
  Aggregate keys=[] aggregates=[min(a.x) AS __agg0, max(a.x) AS __agg1, avg(DISTINCT a.x) AS __agg2, collect(DISTINCT a) AS __agg3, sum(a.x) AS __agg4]
    NodeScan a
)P"},
    {"UNWIND [1] AS x RETURN count(*) + sum(x.v) AS t", R"P(
Project [(__agg0 + __agg1) AS t]
  Aggregate keys=[] aggregates=[count(*) AS __agg0, sum(x.v) AS __agg1]
    Unwind [1] AS x
      Empty
)P"},
    // Aggregates inside maps, comprehensions and quantifiers are aggregated
    // like any other: without keys, one row even over no input.
    {"MATCH (n) RETURN {c: count(*)}", R"P(
Project [{c: __agg0} AS {c: count(*)}]
  Aggregate keys=[] aggregates=[count(*) AS __agg0]
    NodeScan n
)P"},
    {"MATCH (n) RETURN [x IN collect(n) | x.name]", R"P(
Project [[x IN __agg0 | x.name] AS [x IN collect(n) | x.name]]
  Aggregate keys=[] aggregates=[collect(n) AS __agg0]
    NodeScan n
)P"},
    {"MATCH (n) RETURN [x IN collect(n.v) WHERE x > min(n.v)] AS l", R"P(
Project [[x IN __agg0 WHERE (x > __agg1)] AS l]
  Aggregate keys=[] aggregates=[collect(n.v) AS __agg0, min(n.v) AS __agg1]
    NodeScan n
)P"},
    // An aggregate runs over the rows: it cannot read a comprehension's
    // variable, nor an outer binding that the variable shadows.
    {"UNWIND [1, 2] AS x RETURN [x IN [10] | sum(x)] AS c",
     "InvalidPattern: InvalidAggregation: an aggregate cannot stand inside a list comprehension or quantifier and read its variable `x` at [26..46)"},
    {"UNWIND [1] AS x RETURN any(y IN [x] WHERE count(y) > 0) AS c",
     "InvalidPattern: InvalidAggregation: an aggregate cannot stand inside a list comprehension or quantifier and read its variable `y` at [23..55)"},
    {"MATCH (n) RETURN n.k AS k, all(x IN collect(n.v) WHERE x > 0) AS pos", R"P(
Project [k AS k, all(x IN __agg0 WHERE (x > 0)) AS pos]
  Aggregate keys=[n.k AS k] aggregates=[collect(n.v) AS __agg0]
    NodeScan n
)P"},
    {"MATCH (x) RETURN sum(count(x))", R"P(
Project [__agg0 AS sum(count(x))]
  Aggregate keys=[] aggregates=[sum(count(x)) AS __agg0]
    NodeScan x
)P"},
    {"MATCH (n) RETURN n.k AS k, CASE WHEN count(*) > 1 THEN 'many' ELSE 'one' END AS c, [min(n.v), max(n.v)] AS r", R"P(
Project [k AS k, CASE WHEN (__agg0 > 1) THEN 'many' ELSE 'one' END AS c, [__agg1, __agg2] AS r]
  Aggregate keys=[n.k AS k] aggregates=[count(*) AS __agg0, min(n.v) AS __agg1, max(n.v) AS __agg2]
    NodeScan n
)P"},
    {"MATCH (n) RETURN count(*) AS c, n.k AS k, collect(n)[0] AS first", R"P(
Project [__agg0 AS c, k AS k, __agg1[0] AS first]
  Aggregate keys=[n.k AS k] aggregates=[count(*) AS __agg0, collect(n) AS __agg1]
    NodeScan n
)P"},
    {"MATCH (n) WITH n.k AS __agg7 RETURN __agg7", R"P(
Project [__agg7 AS __agg7]
  Project [n.k AS __agg7]
    NodeScan n
)P"},
    {"MATCH (n) RETURN count(*) AS c ORDER BY c LIMIT 1", R"P(
Project [__agg0 AS c]
  TopN [__agg0] skip=0 limit=1
    Aggregate keys=[] aggregates=[count(*) AS __agg0]
      NodeScan n
)P"},

};

// Runs the table as a single gtest test, so a filter can select all of it but not one row; a new
// row needs no registration. The second argument of run_cases is left at its default. That choice
// concerns write results, and since every query here ends in RETURN, no expected plan carries a
// DiscardResult on top.
TEST(LowerProjections, Table) { testing::run_cases(kProjections); }

}  // namespace
}  // namespace korvel::plan
