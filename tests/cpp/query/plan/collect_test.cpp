// Variable collection over lowered plans: the names expressions read (with
// and without bare DELETE targets), whether a write may touch a node, and
// the names a subtree binds.
#include <gtest/gtest.h>

#include "korvel/query/plan/collect.h"
#include "korvel/query/plan/output_variables.h"
#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

// Takes query text through the parser and lowering, gathers variable names from the result and
// compares them with comma-joined expected lists. The first two tests get their plan from
// lowered(), and names() turns a NameSet into text so that a mismatch shows both lists whole. The
// expression-walk test stops after parsing and hands the bare syntax tree to the collector. The
// output test lowers with the second argument false, where lowered() passes true. The collectors
// add to the set they are given, so a fresh set per query keeps the results apart.
LogicalPlan lowered(const std::string& query) {
  auto q = cypher::parse_query(query);
  if (!q) {
    // ASSERT macros return without a value and cannot be used in a function that returns a plan. A
    // recorded failure plus an Empty plan marks the test as failed and lets the caller's loop go
    // on to the next query.
    ADD_FAILURE() << query;
    return Empty{};
  }
  auto plan = lower::lower_statement(*q, true);
  if (!plan) {
    ADD_FAILURE() << query << ": " << plan.error().to_string();
    return Empty{};
  }
  // Moves the plan out of the result object; returning `*plan` directly would ask for a copy.
  return std::move(*plan);
}

std::string names(const NameSet& set) {
  std::string out;
  // The comma is left out while the text is still empty, so {a, r} gives "a,r" and an empty set
  // gives "". Names come out in the set's iteration order, which the expected strings have to
  // follow.
  for (const std::string& n : set) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(PlanCollect, ExecutionFacts) {
  struct Case {
    const char* query;
    // Names collected with the flag on, which adds bare DELETE targets: `DELETE r, a.x` gives
    // "a,r" here but "a" in the next field, because `a.x` is a read and `r` is merely named.
    // Relationships compared for identity show the same difference.
    const char* referenced_all;
    const char* referenced;
    // Leans towards true when the target is unclear. `DELETE r` is false but `DETACH DELETE r` is
    // true, and `WITH r AS e SET e.w = 1` is true because the alias is not recognised as a
    // relationship.
    bool writes_nodes;
  };
  // In the row with `[x IN list WHERE x > n.k | x]` the expected name `n` comes from the WITH
  // item, since the walk does not enter comprehensions; `list` is absent for the same reason, yet
  // appears once `size(list)` reads it.
  const Case cases[] = {
      {"MATCH (a)-[r]->(b) DELETE r", "r", "", false},
      {"MATCH (a)-[r]->(b) DETACH DELETE r", "r", "", true},
      {"MATCH (a)-[r]->(b) DELETE a", "a", "", true},
      {"MATCH (a)-[r]->(b) DELETE r, a.x", "a,r", "a", true},
      {"MATCH (a)-[r]->(b) SET r.w = a.x", "a,r", "a,r", false},
      {"MATCH (a)-[r]->(b) SET a.x = 1", "a", "a", true},
      {"MATCH (a)-[r]->(b) SET r:L", "r", "r", true},
      {"MATCH (a)-[r]->(b) SET r = {w: b.w}, r += $p", "b,r", "b,r", false},
      {"MATCH (a)-[r]->(b) REMOVE r.w", "r", "r", false},
      {"MATCH (a)-[r]->(b) REMOVE r:L", "r", "r", true},
      {"MATCH (a)-[r]->(b) REMOVE a.w", "a", "a", true},
      {"MATCH (a), (b) CREATE (a)-[:R {w: a.x}]->(b)", "a", "a", false},
      {"CREATE (c:L)", "", "", true},
      {"MATCH (a) MERGE (a)-[r:R]->(b:B)", "", "", true},
      {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON CREATE SET r.w = 1", "r", "r", false},
      {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON MATCH SET a.w = 1", "a", "a", true},
      {"MATCH (a)-[r]->(b) FOREACH (x IN [1] | SET a.y = x)", "a,x", "a,x", true},
      {"MATCH (a)-[r]->(b) WITH r AS e SET e.w = 1", "e,r", "e,r", true},
      {"MATCH (n) WITH [1] AS list, n RETURN [x IN list WHERE x > n.k | x]", "n", "n", false},
      {"MATCH (n) WITH [1] AS list, n RETURN size(list) + n.k", "list,n", "list,n", false},
      {"MATCH (n) RETURN n.k AS k, count(DISTINCT n.v) AS c ORDER BY k", "__agg0,k,n", "__agg0,k,n", false},
      {"MATCH (n) RETURN count(*)", "__agg0", "__agg0", false},
      // Relationships kept apart by identity need no properties.
      {"MATCH (a)-[r]->(b)-[s]->(c) RETURN a", "a,r,s", "a", false},
      {"MATCH (a)-[r]->(b)-[s]->(c) WHERE r.w = 1 RETURN a", "a,r,s", "a,r", false},
      {"UNWIND $xs AS x WITH x, 1 AS y, 2 AS z WHERE x > 1 RETURN CASE x WHEN 1 THEN y ELSE z END", "x,y,z", "x,y,z", false},
      {"MATCH (n:L {_id: $id}), (m) RETURN {a: n.a, b: [n.b, m]}", "m,n", "m,n", false},
      {"MATCH (n), (q) WHERE EXISTS { (n)-->(m) WHERE m.x = q } RETURN n", "m,n,q", "m,n,q", false},
      {"MATCH (a) RETURN [(a)-->(b) | b.name] AS names", "__pc0,b", "__pc0,b", false},
      {"CALL db.index.vector.queryNodes('i', k, $v) YIELD node RETURN node", "k,node", "k,node", false},
      {"MATCH (n) WITH n, 1 AS i, 2 AS j, 3 AS k, 4 AS l, 's' AS s, 5 AS u, [] AS v, 6 AS w "
       "RETURN n[i], n[j..k], n[..l] STARTS WITH s, u IN v, w IS NULL",
       "i,j,k,l,n,s,u,v,w", "i,j,k,l,n,s,u,v,w", false},
  };
  for (const Case& c : cases) {
    LogicalPlan plan = lowered(c.query);
    NameSet all, read;
    collect_expression_variables(plan, all, true);
    collect_expression_variables(plan, read, false);
    EXPECT_EQ(names(all), c.referenced_all) << c.query;
    EXPECT_EQ(names(read), c.referenced) << c.query;
    EXPECT_EQ(writes_nodes(plan), c.writes_nodes) << c.query;
  }
}

// The collected names come from the whole plan, not from what its last operator passes on: WITH
// keeps just `a` and `q`, yet `r`, `s` and `b` are still found. The alias `q` is in neither set,
// as WITH renames a value and binds no pattern element.
TEST(PlanCollect, NodeAndRelationshipBindings) {
  LogicalPlan plan = lowered(
      "MATCH (a)-[r]->(b) MATCH (c:L {_id: 1}) CREATE (a)-[s:S]->(d:D) MERGE (e:E)-[t:T]->(a) "
      "WITH a, r AS q SET q.w = 1");
  NameSet rels, nodes;
  collect_relationship_variables(plan, rels);
  collect_node_variables(plan, nodes);
  EXPECT_EQ(names(rels), "r,s,t");
  EXPECT_EQ(names(nodes), "a,b,c,d,e");
  EXPECT_TRUE(is_relationship_only("r", rels, nodes));
  EXPECT_FALSE(is_relationship_only("a", rels, nodes));
  EXPECT_FALSE(is_relationship_only("q", rels, nodes));
  // The Set is on `q`, which neither set holds: it may be a node.
  EXPECT_TRUE(writes_nodes(plan));
}

// Function names, literals and parameters add nothing, and a property chain adds its root: `a.b.c`
// gives "a". Stopping at a comprehension also hides its outer names, so `list` and `n` are missing
// from the result; a caller that needs those must look inside itself.
TEST(PlanCollect, ExpressionWalkStopsAtComprehensionsAndPatterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.c", "a"},
      {"f(a, g(b), 1, $p)", "a,b"},
      {"[x IN list WHERE x > n | x]", ""},
      {"any(x IN list WHERE x > n)", ""},
      {"exists((a)-->(b))", ""},
      {"EXISTS { (a) WHERE a.x = b }", ""},
      {"[(a)-->(b) | b]", ""},
      {"CASE a WHEN b THEN c ELSE d END", "a,b,c,d"},
      {"{k: v, j: [w]}", "v,w"},
      {"count(*)", ""},
      {"NOT a OR b.x IS NOT NULL", "a,b"},
  };
  for (const auto& [text, expected] : cases) {
    auto q = cypher::parse_query(std::string("RETURN ") + text);
    ASSERT_TRUE(q.has_value()) << text;
    NameSet set;
    // The "RETURN " prefix makes the first clause a ReturnClause; std::get would throw for another
    // clause type.
    expr::collect_variables(std::get<cypher::ReturnClause>(q->statement.clauses[0].value).items[0].expr, set);
    EXPECT_EQ(names(set), expected) << text;
  }
}

// Checks the names visible above a plan's top operator. A projection replaces what lies below it,
// so `WITH a.x AS x` leaves "x", while a path binding keeps its input, so `a`, `b` and the
// generated relationship name stay beside `p`. Names local to EXISTS or FOREACH do not leak out.
// The generated ` anon0` begins with a space and therefore sorts first.
TEST(PlanCollect, OutputVariables) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a)-[r]->(b)", "a,b,r"},
      {"MATCH p = (a)-[*1..2]->(b)", " anon0,a,b,p"},
      {"MATCH p = (a)-->(b)", " anon0,a,b,p"},
      {"MATCH (a) WITH a.x AS x", "x"},
      {"MATCH (a) RETURN a.k AS k, count(*) AS c", "c,k"},
      {"MATCH (a) WHERE EXISTS { (a)-->(b) }", "a"},
      {"MATCH (a), (b)", "a,b"},
      {"MATCH (a) UNWIND [1] AS x", "a,x"},
      {"MATCH (a) RETURN a, 1 AS b UNION MATCH (a) RETURN 2 AS b, a", "a,b"},
      {"CREATE (a:A)-[r:R]->(:B)", "__anon0,a,r"},
      {"MATCH (a) CREATE (a)-[r:R]->(b:B) RETURN 1 AS one", "one"},
      {"MATCH (a) FOREACH (x IN [1] | CREATE (:L))", "a"},
      {"CALL db.x() YIELD a, b AS c", "a,c"},
      {"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b }", "a,b"},
      {"MATCH (a) RETURN [(a)-->(b) | b] AS bs", "bs"},
  };
  for (const auto& [query, expected] : cases) {
    auto q = cypher::parse_query(query);
    ASSERT_TRUE(q.has_value()) << query;
    auto plan = lower::lower_statement(*q, false);
    ASSERT_TRUE(plan.has_value()) << query << ": " << plan.error().to_string();
    NameSet set;
    lower::output_variables(*plan, set);
    EXPECT_EQ(names(set), expected) << query;
  }
  // Operators lowering never builds.
  NameSet set;
  // The three calls share one set, so the expected text is their union: `d` and `score` from the
  // vector search, `n` from the count and `x` from the join. The label and property strings must
  // not appear.
  lower::output_variables(LogicalPlan(VectorSearch{"L", "d", "emb", Expr{}, CountSpec::integer(1), 0, "score", std::nullopt}), set);
  lower::output_variables(LogicalPlan(EdgeTypeCount{{"T"}, "n"}), set);
  lower::output_variables(LogicalPlan(MultiwayJoin{true, {JoinNode{"x", std::nullopt, {}}}, {}, {0}}), set);
  EXPECT_EQ(names(set), "d,n,score,x");
}

}  // namespace
}  // namespace korvel::plan
