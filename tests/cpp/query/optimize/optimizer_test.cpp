/*
 * Checks the optimiser from query text to printed plan, and two of its rewrites by themselves:
 * counting a bound variable as rows and answering a count from the edges of a type. A query is
 * lowered, run through the whole pipeline or through a single pass, and its plan text is compared
 * exactly or searched for an operator. Other tests watch how many rounds the pipeline takes and
 * that a finished plan stays as it is. The switch tests set environment variables of the process,
 * so they must remove them again before another test reads them.
 */
#include "korvel/query/optimize/optimizer.h"

#include <cmath>
#include <cstdlib>

#include "korvel/query/optimize/count_rows.h"
#include "korvel/query/optimize/edge_type_count.h"
#include "korvel/query/optimize/switches.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

const OptimizerSwitches kOff{};
const OptimizerSwitches kBoth{true, true};

// Holds Stats by value, because the chained calls return a reference to a temporary that ends with
// the initialiser.
struct ShapeCase {
  const char* query;
  Stats stats;
  OptimizerSwitches switches;
  const char* expected;
};

// The statistics decide several shapes. A unique email lets an equality become a lookup with no
// Filter left. In the join of A with 1000 nodes and B with 5, the smaller B comes first, which
// turns the key round to b.y = a.x. The triangle query appears twice: with both switches it
// becomes a MultiwayJoin, and with only the first it stays a chain of Expands with Filters between
// them.
TEST(Optimizer, PlanShapes) {
  // Two shortest-path cases share one query and differ only in the size of Person. With 100 nodes
  // the email test is expected to leave few targets, so b is bound first and each is searched for.
  // With 100000 the search runs from a and the email is tested afterwards. A test on length(p)
  // stays above the Expand in either kind of plan, since the path exists only there.
  const ShapeCase cases[] = {
      {"MATCH (n:User) WHERE n.email = $e RETURN n.name",
       Stats().label("User", 100).unique("User", "email"), kOff, R"(
Project [n.name AS n.name]
  NodeByPropertyValue n:User.email = $e kind=0
    Empty
)"},
      {"MATCH (n:Item) WHERE n.price > 10 RETURN n.name", Stats().label("Item", 100), kOff, R"(
Project [n.name AS n.name]
  Filter (n.price > 10)
    NodeScan n:Item predicates=[price IS NOT NULL] properties=[name, price]
)"},
      {"MATCH (a:A), (b:B) WHERE a.x = b.y AND a.k = 'v' RETURN a.k, b.k",
       Stats().label("A", 1000).label("B", 5), kOff, R"(
Project [a.k AS a.k, b.k AS b.k]
  HashJoin [b.y = a.x]
    NodeScan b:B properties=[k, y]
    Filter (a.k = 'v')
      NodeScan a:A predicates=[k = Utf8 'v'] properties=[k, x]
)"},
      {"MATCH (a:Person) WHERE EXISTS { (a)-[:KNOWS]->(:Person) } RETURN a.name",
       Stats().label("Person", 10), kOff, R"(
Project [a.name AS a.name]
  HashSemiJoin [a._id = a._id]
    NodeScan a:Person properties=[_id, id, name]
    Expand (a)-[:KNOWS]->(__anon0:Person)
      NodeScan a:Person properties=[_id, id, name]
)"},
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a", Stats(), kBoth, R"(
Project [a AS a]
  MultiwayJoin nodes=[a:A, b:B, c:C] edges=[2-0, 1-2 unlike [0], 0-1 unlike [0, 1]] order=[0, 1, 2]
)"},
      {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a", Stats(), {true, false}, R"(
Project [a AS a]
  Filter ((__anon0 <> __anon2) AND (__anon1 <> __anon2))
    Expand (c)-[__anon2:R]->(a) bound
      Filter (__anon0 <> __anon1)
        Expand (b)-[__anon1:R]->(c:C)
          Expand (a)-[__anon0:R]->(b:B)
            NodeScan a:A
)"},
      // Naming the path keeps the start node's filter where it was without
      // the name: an id lookup under the expansions.
      {"MATCH p = (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $x RETURN count(*)",
       Stats().label("Person", 100), kBoth, R"(
Project [__agg0 AS count(*)]
  Aggregate keys=[] aggregates=[count(*) AS __agg0]
    Project [__path(a,  anon0, b,  anon1, c) AS p] keep_input
      Filter ( anon0 <>  anon1)
        Expand (b)-[ anon1:KNOWS]->(c)
          Expand (a)-[ anon0:KNOWS]->(b)
            NodeById a:Person id=$x
              Empty
)"},
      // An id read in the projection narrows the scan's properties; the
      // lookup by id still replaces the scan.
      {"MATCH (a:Person)-[k:KNOWS]->(b) WHERE id(a) = $x RETURN id(b), k.since",
       Stats().label("Person", 100), kBoth, R"(
Project [id(b) AS id(b), k.since AS k.since]
  Expand (a)-[k:KNOWS]->(b)
    NodeById a:Person id=$x
      Empty
)"},
      {"MATCH p = (a)-[:KNOWS]->(b) WHERE b.x = 1 AND length(p) = 1 RETURN b", Stats(), kOff, R"(
Project [b AS b]
  Filter (length(p) = 1)
    Project [__path(a,  anon0, b) AS p] keep_input
      Filter (b.x = 1)
        Expand (a)-[ anon0:KNOWS]->(b)
          NodeScan a
)"},
      // A shortest-path target pinned by the WHERE is bound first; the
      // search then runs towards it.
      {"MATCH p = shortestPath((a:Person)-[:KNOWS*1..6]->(b:Person)) WHERE id(a) = $a AND "
       "id(b) = $b AND b.age > 3 AND length(p) > 1 RETURN length(p)",
       Stats().label("Person", 100), kOff, R"(
Project [length(p) AS length(p)]
  Filter ((b.age > 3) AND (length(p) > 1))
    Expand (a)-[:KNOWS*1..6]->(b:Person) bound path=p shortest
      CrossProduct
        NodeById a:Person id=$a
          Empty
        NodeById b:Person id=$b
          Empty
)"},
      {"MATCH p = allShortestPaths((a:Person)-[:KNOWS*1..6]->(b:Person {email: $e})) RETURN p",
       Stats().label("Person", 100).unique("Person", "email"), kOff, R"(
Project [p AS p]
  Expand (a)-[:KNOWS*1..6]->(b:Person) bound path=p allShortest
    CrossProduct
      NodeScan a:Person
      NodeByPropertyValue b:Person.email = $e kind=0
        Empty
)"},
      // Without a pin, or a few targets expected, the search settles every
      // target it reaches.
      {"MATCH p = shortestPath((a:Person)-[:KNOWS*1..6]->(b:Person {email: $e})) RETURN p",
       Stats().label("Person", 100000), kOff, R"(
Project [p AS p]
  Filter (b.email = $e)
    Expand (a)-[:KNOWS*1..6]->(b:Person) path=p shortest
      NodeScan a:Person
)"},
      // A few targets expected: each is searched for.
      {"MATCH p = shortestPath((a:Person)-[:KNOWS*1..6]->(b:Person {email: $e})) RETURN p",
       Stats().label("Person", 100), kOff, R"(
Project [p AS p]
  Expand (a)-[:KNOWS*1..6]->(b:Person) bound path=p shortest
    CrossProduct
      NodeScan a:Person
      Filter (b.email = $e)
        NodeScan b:Person properties=[email]
)"},
      {"MATCH ()-[r:KNOWS]->() RETURN count(r)", Stats(), kOff, R"(
Project [__agg0 AS count(r)]
  EdgeTypeCount [KNOWS] AS __agg0
)"},
      {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5",
       Stats().vector_index("Doc", "embedding", VectorMetric::Cosine), kOff, R"(
Project [d AS d]
  VectorSearch d:Doc.embedding query=$q k=5 metric=0 AS score
)"},
  };
  for (const ShapeCase& c : cases)
    EXPECT_EQ(optimized_text(c.query, c.stats, c.switches), trimmed(c.expected)) << c.query;
}

TEST(Optimizer, RoundsUntilAFixpoint) {
  size_t rounds = 0;
  plan::LogicalPlan unchanged = lowered("MATCH (n) RETURN n");
  plan::LogicalPlan out = optimize_plan(plan::clone_plan(unchanged), {}, kOff, &rounds);
  // One is the least possible: the round that finds nothing to change is counted as well.
  EXPECT_EQ(rounds, 1u);
  EXPECT_TRUE(plan::plan_eq(out, unchanged));

  optimize_plan(lowered("MATCH (n:Person) RETURN n.name"), {}, kOff, &rounds);
  // The first round changes the plan, and the second finds it unchanged and ends the loop.
  EXPECT_EQ(rounds, 2u);

  // A NaN never equals its copy, so every round differs from the last.
  plan::LogicalPlan nan = plan::Project{false, false, plan::make_plan(plan::Empty{}), {}};
  std::get<plan::Project>(nan.op).items.push_back(
      {Expr{cypher::Literal{std::nan("")}, {}}, "x"});
  optimize_plan(std::move(nan), {}, kOff, &rounds);
  // Since the comparison can never succeed here, only the limit ends the loop.
  EXPECT_EQ(rounds, kMaxRounds);
}

TEST(Optimizer, ReoptimisingAFinishedPlanChangesNothing) {
  for (const char* q : {"MATCH (a:A), (b:B) WHERE a.x = b.y AND a.k > 3 RETURN a",
                        "MATCH (n) WHERE n.a IN [1, 2] AND n.b IS NULL WITH n, count(*) AS c "
                        "WHERE c > 1 RETURN n.a"}) {
    size_t rounds = 0;
    Stats st = Stats().label("A", 5).label("B", 50);
    plan::LogicalPlan once = optimize_plan(lowered(q), st, kOff, &rounds);
    // Needed for the next check to mean anything, because a plan that used up its rounds need not
    // be a fixpoint.
    ASSERT_LT(rounds, kMaxRounds);
    EXPECT_TRUE(plan::plan_eq(optimize_plan(plan::clone_plan(once), st, kOff), once)) << q;
  }
}

// Each UNION ALL nests the plan one level deeper, so the 450 branches make a tree that recursive
// passes must walk without running out of stack.
TEST(Optimizer, PlansAtTheLoweringDepthLimit) {
  std::string q = "MATCH (n:A) WHERE n.x = 0 RETURN n.y AS v";
  for (int i = 1; i < 450; ++i)
    q += " UNION ALL MATCH (n:A) WHERE n.x = " + std::to_string(i) + " RETURN n.y AS v";
  plan::LogicalPlan low = lowered(q);
  // Makes sure the plan really is deep. If lowering flattened the unions, the rest would pass
  // without testing depth.
  EXPECT_GT(plan::depth(low), 400u);
  size_t rounds = 0;
  plan::LogicalPlan out = optimize_plan(std::move(low), Stats().label("A", 10), kOff, &rounds);
  // Depth adds no rounds: one round reaches every level, and the second confirms it.
  EXPECT_EQ(rounds, 2u);
  // 449 belongs to the last branch, as the loop ends there, so finding it shows that the rewrite
  // got to that end of the tree. The predicate lists the number as integer and as float because a
  // stored value of either type equals it.
  EXPECT_NE(plan_text(out).find("NodeScan n:A predicates=[x IN [Int64 449, Float64 449]] "
                                "properties=[x, y]"),
            std::string::npos);
}

// Letter case and blanks around the word do not matter, but a blank inside it, or extra bytes that
// do not count as blanks, leave the switch off. The literal before the 1 is split because a hex
// escape would otherwise take the 1 as one more digit.
TEST(Optimizer, SwitchValues) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {" TRUE ", true},   {"Yes", true},          {"1", true},     {"on", true},
      {"\t\ntrue\r", true}, {"\xc2\xa0yes\xe3\x80\x80", true},
      {"2", false},       {"y", false},           {"enabled", false}, {"", false},
      {"t rue", false},   {"\xff" "1", false},    {"ON\xe2\x80\x8b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(switch_value_on(c.value), c.on) << c.value;
}

TEST(Optimizer, SwitchesAreReadOncePerRequest) {
  // The last argument makes setenv replace a value the surrounding shell may have set.
  setenv("KORVEL_WCOJ", " TRUE ", 1);
  setenv("KORVEL_FACTORIZE", "Yes", 1);
  OptimizerSwitches read = OptimizerSwitches::from_environment();
  EXPECT_TRUE(read.multiway_joins());
  // This function looks at the environment at the time of the call, whereas read keeps what it saw
  // when it was made.
  EXPECT_TRUE(wcoj_enabled());
  // A change after the request read its switches does not reach its plan.
  unsetenv("KORVEL_FACTORIZE");
  EXPECT_FALSE(factorize_enabled());
  const char* q = "MATCH (a:A)-[:R]->(b:B)-[:R]->(a) RETURN a";
  // The plan still gets its MultiwayJoin although one variable is gone by now, because only the
  // switches passed in count.
  EXPECT_NE(optimized_text(q, Stats(), read).find("MultiwayJoin"), std::string::npos);
  // One variable is still on, which is not enough: a multiway join needs both.
  EXPECT_FALSE(OptimizerSwitches::from_environment().multiway_joins());
  // Now the other one is off, since "enabled" is not among the accepted words.
  setenv("KORVEL_WCOJ", "enabled", 1);
  setenv("KORVEL_FACTORIZE", "1", 1);
  EXPECT_FALSE(OptimizerSwitches::from_environment().multiway_joins());
  // The variables belong to the process and would reach later tests. The checks above use EXPECT
  // so that a failure does not return before this cleanup.
  unsetenv("KORVEL_WCOJ");
  unsetenv("KORVEL_FACTORIZE");
}

TEST(Optimizer, CountOfABoundVariableCountsRows) {
  // Fits the rewrite, which needs no statistics, to the signature that pass_text expects.
  auto rows = [](LogicalPlan p, const PlannerStatistics&) { return count_bound_variables_as_rows(std::move(p)); };
  // The Aggregate's items, as the plan text shows them.
  auto items = [&](const char* q) {
    // Cuts the text from "aggregates=[" up to the next closing bracket. Without an Aggregate the
    // result is empty, its counts are zero, and both checks below fail rather than pass by
    // accident.
    const std::string text = pass_text(q, rows);
    const size_t at = text.find("aggregates=[");
    return at == std::string::npos ? std::string() : text.substr(at, text.find(']', at) - at);
  };
  auto counts = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  for (const char* q : {"MATCH (a:L) RETURN count(a)", "MATCH (a)-[r]->(b) RETURN count(r), count(b), count(a)",
                        "MATCH (a)-[r*1..2]->(b) WHERE a.x = 1 RETURN count(r)", "MATCH (a) WITH a RETURN count(a)",
                        "MATCH (a)-->(b) WITH a, b.x AS x RETURN x, count(a)"}) {
    const std::string got = items(q);
    // "count(*)" also contains "count(", so equal numbers mean that no count of a variable is
    // left. For the query with three counts both must be 3. The test for more than zero rules out
    // an empty text.
    EXPECT_TRUE(counts(got, "count(") > 0 && counts(got, "count(") == counts(got, "count(*)")) << q << ": " << got;
  }
  // Values that may be null, and distinct counts, stay as written.
  for (const char* q : {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN count(b)",
                        "MATCH (a) OPTIONAL MATCH (a)-[r]->() RETURN count(r)", "MATCH (a) WITH a.x AS b RETURN count(b)",
                        "MATCH (a) WITH CASE WHEN a.x THEN a END AS b RETURN count(b)",
                        "UNWIND [1, null] AS b RETURN count(b)", "MATCH (b) RETURN count(DISTINCT b)",
                        "MATCH (a) RETURN count(a.x)"}) {
    const std::string got = items(q);
    // Exactly one count must remain, and not as count(*). Null can come from an unmatched OPTIONAL
    // MATCH, a missing property, a CASE without ELSE or a null in the list.
    EXPECT_TRUE(counts(got, "count(") == 1 && counts(got, "count(*)") == 0) << q << ": " << got;
  }
}

TEST(Optimizer, EdgeTypeCount) {
  // A directed hop of one type meets each relationship once, so DISTINCT changes nothing and the
  // third query may be answered the same way.
  const PassCase rewritten[] = {
      {"MATCH ()-[r:T]->() RETURN count(r)", R"(
Project [__agg0 AS count(r)]
  EdgeTypeCount [T] AS __agg0
)"},
      {"MATCH (a)<-[:T|U]-(b) RETURN count(*) AS n", R"(
Project [__agg0 AS n]
  EdgeTypeCount [T, U] AS __agg0
)"},
      {"MATCH ()-[r:T]->() RETURN count(DISTINCT r) ORDER BY 1 LIMIT 1", R"(
Project [__agg0 AS count(DISTINCT r)]
  TopN [1] skip=0 limit=1
    EdgeTypeCount [T] AS __agg0
)"},
  };
  auto edge_count = [](LogicalPlan p, const PlannerStatistics& stats) {
    return rewrite_edge_type_count(std::move(p), stats);
  };
  // No statistics are passed, and the rewrite still applies: it is held back only when they show
  // more edges than nodes.
  run_pass_cases(rewritten, edge_count);
  // More stored edges than nodes: the hop's count is the cheaper one.
  Stats dense = Stats().label("L", 10);
  // 11 edges against the 10 nodes of L is just over the bound, so the Aggregate stays.
  dense.s.edge_types["T"].edge_count = 11;
  EXPECT_EQ(pass_text("MATCH ()-[r:T]->() RETURN count(r)", edge_count, dense.s).find("EdgeTypeCount"),
            std::string::npos);
  // At 10 against 10 the rewrite applies, so equality belongs to its side.
  dense.s.edge_types["T"].edge_count = 10;
  EXPECT_NE(pass_text("MATCH ()-[r:T]->() RETURN count(r)", edge_count, dense.s).find("EdgeTypeCount"),
            std::string::npos);
  // Near misses that must keep their plan. A label on either end restricts which edges count, an
  // undirected hop can meet an edge from both of its ends, and the grouping key x asks for one
  // count per node instead of a single total.
  for (const char* q : {"MATCH (a:L)-[r:T]->() RETURN count(r)", "MATCH ()-[r]->() RETURN count(r)",
                        "MATCH ()-[r:T]-() RETURN count(r)", "OPTIONAL MATCH ()-[r:T]->() RETURN count(r)",
                        "MATCH ()-[r:T*1..2]->() RETURN count(r)",
                        "MATCH ()-[r:T]->(:L) RETURN count(r)",
                        "MATCH (x)-[r:T]->() RETURN x, count(r)",
                        "MATCH ()-[r:T]->() RETURN count(r) AS a, count(r) AS b",
                        "MATCH (a)-[r:T]->() RETURN count(a)", "MATCH ()-[r:T]->() RETURN sum(1)",
                        "MATCH ()-[r:T]->() WITH count(r) AS c WHERE c > 1 RETURN c"})
    EXPECT_EQ(pass_text(q, edge_count).find("EdgeTypeCount"), std::string::npos) << q;
}

}  // namespace
}  // namespace korvel::optimize::testing
