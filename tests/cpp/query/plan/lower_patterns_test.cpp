// Pattern lowering: scans, id lookups, expansions and the Filters for
// labels and property maps; path bindings and shortest paths; WHERE with
// EXISTS conjuncts as semi-applies. Written tests on a relationship or on an
// already bound start node are Filters too (outside OPTIONAL MATCH).
#include <gtest/gtest.h>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

using testing::LowerCase;

// Pairs query text with the outcome expected from lowering: either the printed operator tree or
// the error text. In a tree, an operator's inputs are indented below it, so rows flow from the
// innermost line up to the first. Errors end in a half-open range of offsets into the query: in
// `MATCH (r)-[r]->(b)` the range [9..15) covers `-[r]->`. The single test at the end hands the
// table to the shared runner. Unnamed elements get numbered `__anon` names, or ` anon` names with
// a leading space inside a path binding, so a change in numbering alters many rows.
const LowerCase kPatterns[] = {
    {"MATCH (n)", R"P(
NodeScan n
)P"},
    {"MATCH (n:A:B:C)", R"P(
Filter __label_eq(n, 'C')
  Filter __label_eq(n, 'B')
    NodeScan n:A
)P"},
    {"MATCH (n:A|B)", R"P(
Filter (__label_eq(n, 'A') OR __label_eq(n, 'B'))
  NodeScan n
)P"},
    {"MATCH (n:Person {_id: $id, age: 3})", R"P(
Filter (n.age = 3)
  NodeById n:Person id=$id
    Empty
)P"},
    {"MATCH (n:A:B {_id: 1, _id: 2, k: 'v'})", R"P(
Filter __label_eq(n, 'B')
  Filter (n.k = 'v')
    NodeById n:A id=1
      Empty
)P"},
    {"MATCH (n {_id: $id})",
     "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`) at [6..20)"},
    {"MATCH (n:A|B {_id: 1})",
     "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`) at [6..22)"},
    {"MATCH (n $props)",
     "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [9..15)"},
    {"MATCH (a) MATCH (b:L {_id: 1})", R"P(
NodeById b:L id=1
  NodeScan a
)P"},
    {"MATCH (a) MATCH (b:L)", R"P(
CrossProduct
  NodeScan a
  NodeScan b:L
)P"},
    {"MATCH ()-->()", R"P(
Expand (__anon0)-[]->(__anon1)
  NodeScan __anon0
)P"},
    {"WITH 1 AS __anon0 MATCH ()-->() RETURN 1 AS one", R"P(
Project [1 AS one]
  Expand (__anon1)-[]->(__anon2)
    CrossProduct
      Project [1 AS __anon0]
        Empty
      NodeScan __anon1
)P"},
    {"MATCH (a)-[r]->(b), (c)-[r]->(d)",
     "DoubleBinding: binding `r` is already in scope at [23..29)"},
    {"MATCH (r)-[r]->(b)",
     "InvalidPattern: VariableTypeConflict: `r` is bound to a node and cannot be used as a relationship at [9..15)"},
    // A relationship bound by an earlier clause: its start end is looked up,
    // and the expansion must find that relationship.
    {"MATCH ()-[r:K]->() MATCH (x:P)-[r]->(y)", R"P(
Filter (elementId(__anon2) = elementId(r))
  Expand (x)-[__anon2]->(y)
    NodeById x:P id=left(id(r), 36)
      Expand (__anon0)-[r:K]->(__anon1)
        NodeScan __anon0
)P"},
    {"MATCH ()-[r]->() MATCH (x)<-[r]-(y)", R"P(
Filter (elementId(__anon2) = elementId(r))
  Expand (x)<-[__anon2]-(y)
    NodeById x id=right(id(r), 36)
      Expand (__anon0)-[r]->(__anon1)
        NodeScan __anon0
)P"},
    {"MATCH ()-[r]->() MATCH (x)-[r]-(y)", R"P(
Filter (elementId(__anon3) = elementId(r))
  Expand (x)-[__anon3]-(y)
    NodeById x id=__anon2
      Unwind CASE WHEN (left(id(r), 36) = right(id(r), 36)) THEN [left(id(r), 36)] ELSE [left(id(r), 36), right(id(r), 36)] END AS __anon2
        Expand (__anon0)-[r]->(__anon1)
          NodeScan __anon0
)P"},
    {"MATCH (a)-[r*2]->(b) MATCH (a)-[r*2]->(c)", R"P(
Filter (__anon0 = r)
  Expand (a)-[__anon0*2..2]->(c)
    Expand (a)-[r*2..2]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-->(a)", R"P(
Expand (a)-[]->(a) bound
  NodeScan a
)P"},
    // Relationships whose types overlap are kept apart; a variable-length
    // one through its path's edges.
    {"MATCH (a)<-[:T|U]-(b:X:Y {k: 1})-[*2..]-(c)", R"P(
Filter NOT ((__anon0 IN relationships(__anon1)))
  Expand (b)-[*2..]-(c) path=__anon1
    Filter (b.k = 1)
      Expand (a)<-[__anon0:T|U]-(b:X:Y)
        NodeScan a
)P"},
    {"MATCH (a)-[:T]->(b)-[:U]->(c)<-[:T|U]-(d)", R"P(
Filter ((__anon0 <> __anon2) AND (__anon1 <> __anon2))
  Expand (c)<-[__anon2:T|U]-(d)
    Expand (b)-[__anon1:U]->(c)
      Expand (a)-[__anon0:T]->(b)
        NodeScan a
)P"},
    // A type written twice matches each relationship once.
    {"MATCH (a)-[:T|U|T]->(b)-[:U|U]->(c)", R"P(
Filter (__anon0 <> __anon1)
  Expand (b)-[__anon1:U]->(c)
    Expand (a)-[__anon0:T|U]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-[:T]->(b)-[:U]->(c)", R"P(
Expand (b)-[:U]->(c)
  Expand (a)-[:T]->(b)
    NodeScan a
)P"},
    {"MATCH (a)-[*1..2]->(b), (c)-[*1..2]->(d)", R"P(
Filter none(__anon2 IN relationships(__anon0) WHERE (__anon2 IN relationships(__anon1)))
  Expand (c)-[*1..2]->(d) path=__anon1
    CrossProduct
      Expand (a)-[*1..2]->(b) path=__anon0
        NodeScan a
      NodeScan c
)P"},
    {"MATCH (a)-[r]->(b) MATCH (b)-[s]->(c)", R"P(
Expand (b)-[s]->(c)
  Expand (a)-[r]->(b)
    NodeScan a
)P"},
    // OPTIONAL MATCH runs its whole pattern, maps and WHERE per input row.
    {"OPTIONAL MATCH (a)-[:R]->(b:X|Y)", R"P(
OptionalApply nulls=[a, b]
  Empty
  Filter (__label_eq(b, 'X') OR __label_eq(b, 'Y'))
    Expand (a)-[:R]->(b)
      NodeScan a
)P"},
    {"OPTIONAL MATCH (a)-[:R]->(b:X:Y)", R"P(
OptionalApply nulls=[a, b]
  Empty
  Expand (a)-[:R]->(b:X:Y)
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (a)-[:R]->(b) WHERE b.x = 1", R"P(
OptionalApply nulls=[b]
  NodeScan a
  Filter (b.x = 1)
    Expand (a)-[:R]->(b)
      Argument [a]
)P"},
    {"MATCH (a:Person {name: 'x'})-[:KNOWS]->(b)", R"P(
Expand (a)-[:KNOWS]->(b)
  Filter (a.name = 'x')
    NodeScan a:Person
)P"},
    {"MATCH (a), (b)", R"P(
CrossProduct
  NodeScan a
  NodeScan b
)P"},
    {"MATCH (a) MATCH (a)-->(b)", R"P(
Expand (a)-[]->(b)
  NodeScan a
)P"},
    {"MATCH (a)-[r:R {w: 5}]->(b)", R"P(
Filter (r.w = 5)
  Expand (a)-[r:R]->(b)
    NodeScan a
)P"},
    {"MATCH (a)-[:R {w: 5}]->(b)", R"P(
Filter (__anon0.w = 5)
  Expand (a)-[__anon0:R]->(b)
    NodeScan a
)P"},
    {"MATCH (a)-[r:R*1..2 {w: 5}]->(b)", R"P(
Filter all(__anon0 IN r WHERE (__anon0.w = 5))
  Expand (a)-[r:R*1..2]->(b)
    NodeScan a
)P"},
    {"MATCH (a)-[*1..2 {w: 5}]->(b)", R"P(
Filter all(__anon1 IN __anon0 WHERE (__anon1.w = 5))
  Expand (a)-[__anon0*1..2]->(b)
    NodeScan a
)P"},
    {"MATCH (a) MATCH (a:Q {x: 1})-->(b)", R"P(
Expand (a)-[]->(b)
  Filter __label_eq(a, 'Q')
    Filter (a.x = 1)
      NodeScan a
)P"},
    {"MATCH (a) MATCH (a:Q|R)-->(b)", R"P(
Expand (a)-[]->(b)
  Filter (__label_eq(a, 'Q') OR __label_eq(a, 'R'))
    NodeScan a
)P"},
    {"MATCH (a) OPTIONAL MATCH (a:Q {x: 1})-[{w: 1}]->(b {y: 2})", R"P(
OptionalApply nulls=[__anon0, b]
  NodeScan a
  Filter (b.y = 2)
    Filter (__anon0.w = 1)
      Expand (a)-[__anon0]->(b)
        Filter __label_eq(a, 'Q')
          Filter (a.x = 1)
            Filter __is_node(a)
              Argument [a]
)P"},
    // A binding not known to be a node is tested before a lone pattern node
    // or its labels use it; a node binding is not.
    {"UNWIND [1] AS n MATCH (n) RETURN n", R"P(
Project [n AS n]
  Filter __is_node(n)
    Unwind [1] AS n
      Empty
)P"},
    // One that is known to be a value of another kind is refused.
    {"WITH 1 AS n MATCH (n) RETURN n",
     "InvalidPattern: VariableTypeConflict: `n` is bound to a value that is not a graph element and cannot be used as a node at [18..21)"},
    {"MATCH (n) WITH n.x AS n MATCH (n:L) RETURN n", R"P(
Project [n AS n]
  Filter __label_eq(n, 'L')
    Filter __is_node(n)
      Project [n.x AS n]
        NodeScan n
)P"},
    {"MATCH (n) WITH n AS m MATCH (m:L) RETURN m", R"P(
Project [m AS m]
  Filter __label_eq(m, 'L')
    Project [n AS m]
      NodeScan n
)P"},
    {"UNWIND [1] AS n MATCH (n)-->(m) RETURN m", R"P(
Project [m AS m]
  Expand (n)-[]->(m)
    Unwind [1] AS n
      Empty
)P"},
    {"MATCH (a) MATCH (a $p)",
     "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [19..21)"},
    {"MATCH (a)-[r $p]->(b)",
     "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [13..15)"},
    {"MATCH (a)-->(b $p)",
     "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [15..17)"},
    {"MATCH (a)-->(b:X|Y {k: 1})", R"P(
Filter (__label_eq(b, 'X') OR __label_eq(b, 'Y'))
  Filter (b.k = 1)
    Expand (a)-[]->(b)
      NodeScan a
)P"},
    {"MATCH (a)-[*$lo..$hi]->(b)", R"P(
Expand (a)-[*$lo..$hi]->(b)
  NodeScan a
)P"},
    {"MATCH (a)-[*3]->(b)", R"P(
Expand (a)-[*3..3]->(b)
  NodeScan a
)P"},
    {"MATCH p = (a)-->(b)", R"P(
Project [__path(a,  anon0, b) AS p] keep_input
  Expand (a)-[ anon0]->(b)
    NodeScan a
)P"},
    {"MATCH p = (a)-[*1..3]->(b)", R"P(
Expand (a)-[ anon0*1..3]->(b) path=p
  NodeScan a
)P"},
    // The path keeps every hop: each variable-length segment names its own
    // path and __path splices it in.
    {"MATCH p = (a)-[*1..3]->(b)-->(c)", R"P(
Project [__path(a, __anon0, b,  anon1, c) AS p] keep_input
  Filter NOT (( anon1 IN relationships(__anon0)))
    Expand (b)-[ anon1]->(c)
      Expand (a)-[ anon0*1..3]->(b) path=__anon0
        NodeScan a
)P"},
    {"MATCH p = (a)-->(b)-[*1..3]->(c)", R"P(
Project [__path(a,  anon0, b, __anon0, c) AS p] keep_input
  Filter NOT (( anon0 IN relationships(__anon0)))
    Expand (b)-[ anon1*1..3]->(c) path=__anon0
      Expand (a)-[ anon0]->(b)
        NodeScan a
)P"},
    {"MATCH p = ()-->()<--()", R"P(
Project [__path( anon0,  anon1,  anon2,  anon3,  anon4) AS p] keep_input
  Filter ( anon1 <>  anon3)
    Expand ( anon2)<-[ anon3]-( anon4)
      Expand ( anon0)-[ anon1]->( anon2)
        NodeScan  anon0
)P"},
    {"MATCH p = (a)", R"P(
Project [__path(a) AS p] keep_input
  NodeScan a
)P"},
    {"MATCH (a) MATCH p = (a)-->(b) MATCH q = (b)-->(c)", R"P(
Project [__path(b,  anon1, c) AS q] keep_input
  Expand (b)-[ anon1]->(c)
    Project [__path(a,  anon0, b) AS p] keep_input
      Expand (a)-[ anon0]->(b)
        NodeScan a
)P"},
    {"MATCH p = (a), p = (b)",
     "DoubleBinding: binding `p` is already in scope at [15..16)"},
    {"MATCH (p) MATCH p = (a)-->(b)",
     "DoubleBinding: binding `p` is already in scope at [16..17)"},
    {"MATCH p = shortestPath((a)-[*..5]-(b))", R"P(
Expand (a)-[*1..5]-(b) path=p shortest
  NodeScan a
)P"},
    {"MATCH p = allShortestPaths((a)-[:T*1..5]->(b))", R"P(
Expand (a)-[:T*1..5]->(b) path=p allShortest
  NodeScan a
)P"},
    {"MATCH (a), (b) MATCH p = shortestPath((a:Person)-[*..5]-(b {k: 1}))", R"P(
Filter (b.k = 1)
  Expand (a)-[*1..5]-(b) bound path=p shortest
    Filter __label_eq(a, 'Person')
      CrossProduct
        NodeScan a
        NodeScan b
)P"},
    {"MATCH p = shortestPath((a)-[*]-(b))",
     "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..31)"},
    {"MATCH p = shortestPath((a)-[:T]-(b))",
     "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..32)"},
    {"MATCH p = shortestPath((a)-[*..$n]-(b))",
     "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..35)"},
    {"MATCH p = shortestPath((a)-[*..3]-()-[*..3]-(b))",
     "UnsupportedFeature: shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH clauses at [6..47)"},
    {"MATCH p = shortestPath((a)-->(b))",
     "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [26..29)"},
    {"MATCH shortestPath((a)-[*..3]-(b))",
     "UnsupportedFeature: shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`) at [6..33)"},
    {"MATCH p = shortestPath(()-[*..3]-(b))",
     "UnsupportedFeature: shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`) at [23..25)"},
    {"MATCH p = shortestPath((a)-[*..3]-())",
     "UnsupportedFeature: shortestPath target must reference a previously bound node at [34..36)"},
    {"MATCH (p) MATCH p = shortestPath((a)-[*..3]-(b))",
     "DoubleBinding: binding `p` is already in scope at [16..17)"},
    {"MATCH (a) WHERE EXISTS { (a)-->(b) } AND a.x > 1 AND NOT exists((a)-->(:C))", R"P(
Filter (a.x > 1)
  AntiSemiApply
    SemiApply
      NodeScan a
      Expand (a)-[]->(b)
        Argument [a]
    Expand (a)-[]->(__anon0:C)
      Argument [a]
)P"},
    {"MATCH (a), (b), (c) WHERE a.x > 1 AND (b.y < 2 AND c.z = 3)", R"P(
Filter (((a.x > 1) AND (b.y < 2)) AND (c.z = 3))
  CrossProduct
    CrossProduct
      NodeScan a
      NodeScan b
    NodeScan c
)P"},
    // A test that is no conjunct of its own fills a list once per row.
    {"MATCH (a) WHERE EXISTS { (a)-->() } OR a.x > 1", R"P(
Filter ((size(__pe0) > 0) OR (a.x > 1))
  PatternList TRUE AS __pe0
    NodeScan a
    TopN [] skip=0 limit=1
      Expand (a)-[]->(__anon0)
        Argument [a]
)P"},
    // Both ends bound, or only the last: the sub-plan starts from a bound
    // node and carries the other.
    {"MATCH (a), (b) WHERE (a)-->(b) OR NOT (:Q)-[:R]->(b)", R"P(
Filter ((size(__pe0) > 0) OR NOT ((size(__pe1) > 0)))
  PatternList TRUE AS __pe1
    PatternList TRUE AS __pe0
      CrossProduct
        NodeScan a
        NodeScan b
      TopN [] skip=0 limit=1
        Expand (a)-[]->(b) bound
          Argument [a, b]
    TopN [] skip=0 limit=1
      Expand (b)<-[:R]-(__anon0:Q)
        Argument [b]
)P"},
    {"MATCH (a) WHERE [x IN [1] WHERE (a)-->()] = [] RETURN a", R"P(
Project [a AS a]
  Filter ([x IN [1] WHERE (size(__pe0) > 0)] = [])
    PatternList TRUE AS __pe0
      NodeScan a
      TopN [] skip=0 limit=1
        Expand (a)-[]->(__anon0)
          Argument [a]
)P"},
    {"MATCH (a) WHERE any(x IN [a] WHERE (x)-->()) RETURN a",
     "UnsupportedFeature: a pattern predicate cannot read the variable `x` of an enclosing list "
     "comprehension or quantifier at [35..43)"},
    {"MATCH (a) WHERE EXISTS { MATCH (a)-[:R]->(b) WHERE b.x = a.x }", R"P(
SemiApply
  NodeScan a
  Filter (b.x = a.x)
    Expand (a)-[:R]->(b)
      Argument [a]
)P"},
    {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b), (b)-->(c) WHERE EXISTS { (c)-->(a) } }", R"P(
SemiApply
  NodeScan a
  SemiApply
    Filter (__anon0 <> __anon1)
      Expand (b)-[__anon1]->(c)
        Expand (a)-[__anon0]->(b)
          Argument [a]
    Expand (c)-[]->(a) bound
      Argument [a, c]
)P"},
    {"MATCH (a) WHERE NOT EXISTS { (a)-->(b:B) }", R"P(
AntiSemiApply
  NodeScan a
  Expand (a)-[]->(b:B)
    Argument [a]
)P"},
    {"MATCH (a) WHERE exists((a)-->()) AND (a)<--()", R"P(
SemiApply
  SemiApply
    NodeScan a
    Expand (a)-[]->(__anon0)
      Argument [a]
  Expand (a)<-[]-(__anon0)
    Argument [a]
)P"},
    {"MATCH (a) WHERE -exists((a)-->())", R"P(
Filter -((size(__pe0) > 0))
  PatternList TRUE AS __pe0
    NodeScan a
    TopN [] skip=0 limit=1
      Expand (a)-[]->(__anon0)
        Argument [a]
)P"},
    {"MATCH (a) WHERE exists((x)-->())", "BindingNotFound: binding `x` is not in scope at [24..25)"},
    {"MATCH (a) WHERE EXISTS { (a)-[r]->() } AND EXISTS { (a)-[r]->() }", R"P(
SemiApply
  SemiApply
    NodeScan a
    Expand (a)-[r]->(__anon0)
      Argument [a]
  Expand (a)-[r]->(__anon0)
    Argument [a]
)P"},
    {"MATCH (n) WHERE m.x = 1",
     "BindingNotFound: binding `m` is not in scope at [16..17)"},
    {"MATCH (n) WHERE n.x", R"P(
Filter n.x
  NodeScan n
)P"},

};

// EXISTS conjuncts in these rows become SemiApply or AntiSemiApply, with ordinary comparisons in a
// Filter above them. Under OR, unary minus or a list comprehension, the test must yield a value
// instead, so PatternList collects TRUE into a list such as `__pe0`, and `limit=1` leaves at most
// one entry for `size(__pe0) > 0` to check. The sub-plans start from an Argument naming the outer
// nodes they use. Sibling EXISTS patterns are scoped separately, so both may bind `r` and both
// number from `__anon0`. New cases belong in the table as rows.
TEST(LowerPatterns, Table) { testing::run_cases(kPatterns); }

}  // namespace
}  // namespace korvel::plan
