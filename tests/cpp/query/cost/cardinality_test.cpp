/*
 * Checks the row counts the planner estimates for a logical plan under given statistics. Plans are
 * built node by node or lowered from query text, and none of them is run: a plan and statistics go
 * in, one number comes out. Predicate selectivity and property lookups are also tested directly,
 * below the level of a plan. The tests build their own statistics, so an expected figure can be
 * worked out from the counts set beside it, and whatever has no statistics shows the fallback in
 * use.
 */
#include "korvel/query/cost/cardinality.h"

#include <cmath>

#include "query/optimize/optimize_text.h"

namespace korvel::testing {
namespace {

using optimize::testing::ex;
using optimize::testing::lowered;
using optimize::testing::scan;
using optimize::testing::Stats;
using namespace plan;

double rows(const LogicalPlan& p, const PlannerStatistics& st) {
  return estimate_cardinality(p, st).rows;
}

// Puts the test inside the scan node itself rather than in a Filter above it, so the estimate has
// to combine the label's count with the property's statistics in one step.
PlanPtr with_predicate(const std::string& v, const std::string& label, ScanPredicate p) {
  return make_plan(NodeScan{label, v, {std::move(p)}, std::nullopt});
}

TEST(Cardinality, Scans) {
  Stats st = Stats().label("Person", 1000).label("Other", 0).range("Person", "age",
                                                                    StatScalar::int64(20),
                                                                    StatScalar::int64(40));
  st.s.total_nodes = 1000;
  EXPECT_EQ(rows(LogicalPlan(NodeScan{std::nullopt, "n", {}, std::nullopt}), st), 1000);
  EXPECT_EQ(rows(*scan("n", "Missing"), st), 0);
  // The bound 30 lies halfway between 20 and 40, so (40 - 30) / (40 - 20) = 0.5 of the 1000 nodes
  // remain.
  EXPECT_EQ(rows(*with_predicate("n", "Person", {ScanPredicate::Gt{"age", StatScalar::int64(30)}}), st), 500);
  st.ndv("Person", "name", 100);
  // With 100 distinct names an equality keeps 1000 / 100 = 10 nodes. The property in the next case
  // has no distinct count, so its equality falls back to 0.1 and keeps 100.
  EXPECT_EQ(rows(*with_predicate("n", "Person", {ScanPredicate::Eq{"name", StatScalar::utf8("x")}}), st), 10);
  EXPECT_EQ(rows(*with_predicate("n", "Person", {ScanPredicate::Eq{"city", StatScalar::utf8("x")}}), st), 100);
}

TEST(Cardinality, PredicateSelectivity) {
  Stats st = Stats().label("P", 100);
  // Minimum and maximum coincide, so a fraction taken by the width of the range would divide by
  // zero; the range cases on this property expect whole answers, 0 or 1.
  st.range("P", "age", StatScalar::int64(30), StatScalar::int64(30));
  // Equality keeps 1 / 2 and inequality the other half. An IN list adds up one equality per
  // element and is capped at 1: three elements give 3 / 2, hence 1, while without a distinct count
  // three give 3 * 0.1 = 0.3.
  st.ndv("P", "city", 2);
  st.prop("P", "x").null_count = 25;
  st.prop("P", "x").non_null_count = 75;
  // Creates the entry without any counts, so the null tests on it use the fallbacks 0.05 and 0.95,
  // unlike x, where 25 nulls of 100 give 0.25.
  st.prop("P", "y");
  cardinality::Bindings b;
  b["n"] = BindingInfo{"P", std::nullopt};
  auto ctx = cardinality::selectivity_context(b, st);
  // Connectives combine their sides as independent events: OR gives 0.1 + 0.1 - 0.01 = 0.19 and
  // XOR gives 0.1 + 0.9 - 2 * 0.09 = 0.82.
  struct Case {
    const char* expr;
    double selectivity;
  } cases[] = {
      {"n.a = $p", 0.1},
      // A parameter is one value: its equality is sized like a literal's.
      {"n.city = $p", 0.5},
      {"$p <> n.city", 0.5},
      {"n.age < $p", 0.33},
      {"n.age < 30", 1},
      {"n.age > 31", 0},
      {"5 < n.age", 1},
      {"n.city IN ['a', 'b', 'c']", 1},
      {"n.zip IN ['a', 'b', 'c']", 0.3},
      {"n.zip IN [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", 1},
      {"n.x IS NULL", 0.25},
      {"n.x IS NOT NULL", 0.75},
      {"n.y IS NULL", 0.05},
      {"n.y IS NOT NULL", 0.95},
      {"NOT (n.q = 1)", 0.9},
      {"n.q STARTS WITH 'a'", 0.1},
      {"true", 1},
      {"null", 0},
      {"__label_eq(n, 'P')", 1},
      {"(n.q = 1) XOR (n.z <> 2)", 0.1 + 0.9 - 2 * 0.1 * 0.9},
      {"(n.a = 1) OR (n.b = 2)", 0.1 + 0.1 - 0.01},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(cardinality::predicate_selectivity(ex(c.expr), ctx), c.selectivity, 1e-12) << c.expr;
  // With a second label the label test starts to filter: 100 of 100 + 300 nodes is 0.25. The
  // context is built again so that it reflects the added label.
  st.label("Q", 300);
  auto ctx2 = cardinality::selectivity_context(b, st);
  EXPECT_NEAR(cardinality::predicate_selectivity(ex("__label_eq(n, 'P')"), ctx2), 0.25, 1e-12);
}

TEST(Cardinality, Operators) {
  Stats st;
  // The list comes from a call, not a literal, so its length is estimated as 5, not 100; Distinct
  // then keeps 5 to the power 0.7.
  auto distinct = LogicalPlan(Distinct{make_plan(Unwind{make_plan(plan::Empty{}), ex("range(1, 100)"), "x"})});
  EXPECT_NEAR(rows(distinct, st), std::pow(5.0, 0.7), 1e-9);
  auto unwind = LogicalPlan(Unwind{make_plan(plan::Empty{}), ex("[1, 2, 3]"), "x"});
  EXPECT_EQ(rows(unwind, st), 3);
  EXPECT_EQ(rows(lowered("UNWIND null AS x RETURN x"), st), 0);

  auto topn = [](double skip, uint64_t limit) {
    std::vector<SortKey> keys;
    return LogicalPlan(TopN{make_plan(Unwind{make_plan(plan::Empty{}), ex("[1,2,3,4,5,6,7,8,9,10,11,12]"), "x"}),
                            std::move(keys), CountSpec::integer(static_cast<uint64_t>(skip)),
                            CountSpec::integer(limit)});
  };
  // The skip comes off first, 12 - 5 = 7, and 7 is already under the limit of 10.
  EXPECT_EQ(rows(topn(5, 10), st), 7);
  EXPECT_EQ(rows(topn(0, CountSpec::kNoLimit), st), 12);

  // Ten nodes with 3.5 outgoing and 1.5 incoming edges each give 35 and 15 rows, and an undirected
  // hop adds both to 50. A type without statistics counts as degree 2, hence 20.
  Stats degrees = Stats().label("A", 10).edge("KNOWS", 100, 3.5, 1.5);
  for (auto [q, expected] : std::initializer_list<std::pair<const char*, double>>{
           {"MATCH (a:A)-[:KNOWS]->(b) RETURN b", 35},
           {"MATCH (a:A)<-[:KNOWS]-(b) RETURN b", 15},
           {"MATCH (a:A)-[:KNOWS]-(b) RETURN b", 50},
           {"MATCH (a:A)-[:NONE]->(b) RETURN b", 20},
           {"MATCH (a:A)-[:KNOWS*1..3]->(b) RETURN b", 10 * std::pow(3.5, 3)},
           {"MATCH (a:A)-[:KNOWS*]->(b) RETURN b", 10 / 3.5},
           {"MATCH (a:A) RETURN count(*)", 1},
           {"MATCH (a:A), (b:A) RETURN a", 100},
           {"MATCH (a:A) RETURN a UNION ALL MATCH (b:A) RETURN b AS a", 20},
           {"CREATE (n:A)", 0},
           {"CALL db.labels() YIELD label RETURN label", 1000},
       })
    EXPECT_NEAR(rows(lowered(q), degrees), expected, 1e-9) << q;
  // An Expand's predicates narrow it as a Filter over it would; an optional
  // one keeps every input row.
  auto hop = [](bool optional, bool tested) {
    Expand e;
    e.optional = optional;
    e.input = scan("a", "A");
    e.source = "a";
    e.rel_types = std::vector<std::string>{"KNOWS"};
    e.target = "b";
    if (tested) e.predicates.push_back(ex("b.x = 1"));
    return e;
  };
  const double filtered = rows(LogicalPlan(Filter{make_plan(hop(false, false)), ex("b.x = 1")}), degrees);
  // The filtered hop is 35 * 0.1 = 3.5 rows. It must stay below the 10 input rows, or the optional
  // case below could not show that unmatched rows are kept.
  ASSERT_LT(filtered, 10);
  EXPECT_EQ(rows(LogicalPlan(hop(false, true)), degrees), filtered);
  EXPECT_EQ(rows(LogicalPlan(hop(true, true)), degrees), 10);
  Stats none;
  // Twenty hops at the fallback degree of 2 would give 2^20 = 1048576 rows from the single node;
  // the growth is capped at 10000.
  EXPECT_EQ(rows(lowered("MATCH (a)-[:KNOWS*1..20]->(b) RETURN b"), Stats().label("A", 1)), 10000 * 1);
  (void)none;

  // Hash join: L × R / max(ndv) per key.
  Stats j = Stats().label("A", 100).label("B", 1000).ndv("A", "id", 100).ndv("B", "aid", 50);
  std::vector<KeyPair> keys;
  keys.push_back({ex("a.id"), ex("b.aid")});
  LogicalPlan join = HashJoin{scan("a", "A"), scan("b", "B"), std::move(keys), std::nullopt};
  // 100 * 1000 pairs divided by the larger distinct count, max(100, 50), leave 1000. The keys of
  // the next join have no distinct counts, so nothing divides its 100000.
  EXPECT_EQ(rows(join, j), 1000);
  std::vector<KeyPair> bare;
  bare.push_back({ex("a.q"), ex("b.q")});
  EXPECT_EQ(rows(LogicalPlan(HashJoin{scan("a", "A"), scan("b", "B"), std::move(bare), std::nullopt}), j), 100000);

  // Semi-joins and applies.
  EXPECT_EQ(rows(LogicalPlan(SemiApply{false, scan("a", "Z"), scan("b", "A")}), j), 0);
  EXPECT_EQ(rows(LogicalPlan(SemiApply{true, scan("a", "A"), scan("b", "B")}), j), 0);
  EXPECT_EQ(rows(LogicalPlan(VectorSearch{"A", "d", "e", ex("$q"), CountSpec::integer(5), 0, "s", {}}), j), 5);
  // A limit passed as a parameter is unknown at planning time and counts as 10.
  EXPECT_EQ(rows(LogicalPlan(VectorSearch{"A", "d", "e", ex("$q"), CountSpec::parameter("k"), 0, "s", {}}), j), 10);
}

TEST(Cardinality, AggregateAndLookups) {
  Stats st = Stats().label("P", 1000).ndv("P", "city", 20);
  EXPECT_EQ(rows(lowered("MATCH (n:P) RETURN n.city, count(*)"), st), 20);
  // An aggregate without grouping keys returns one row even over a label that has no nodes.
  EXPECT_EQ(rows(lowered("MATCH (n:Q) RETURN count(*)"), st), 1);
  EXPECT_EQ(rows(lowered("MATCH (n:P) RETURN DISTINCT n.city"), st), 20);
  st.prop("P", "email").unique = true;
  st.prop("P", "email").non_null_count = 900;
  st.prop("P", "tag").indexed = true;
  st.prop("P", "tag").non_null_count = 900;
  st.prop("P", "tag").ndv = 30;
  EXPECT_EQ(cardinality::property_lookup_rows(st, "P", "email"), 1);
  // An indexed property that is not unique returns the average group, 900 / 30 = 30 rows, while a
  // unique one returns 1 whatever its counts.
  EXPECT_EQ(cardinality::property_lookup_rows(st, "P", "tag"), 30);
  EXPECT_EQ(cardinality::property_lookup_rows(st, "P", "nothing"), 1);
  EXPECT_EQ(cardinality::property_lookup_rows(st, "", "tag"), 30);
}

TEST(Cardinality, MultiwayJoins) {
  Stats st = Stats().label("L", 100).edge("R", 1000, 10, 10);
  MultiwayJoin m{true, {{"a", "L", {}}, {"b", "L", {}}, {"c", "L", {}}},
                 {{0, 1, {"R"}, Direction::Outgoing}, {1, 2, {"R"}, Direction::Outgoing},
                  {2, 0, {"R"}, Direction::Outgoing}},
                 {0, 1, 2}};
  // Three edge lists of 1000 closing a triangle are bounded by 1000^1.5, about 31623 rows, far
  // below the product of the lists. Empty statistics give the same figure, as an unknown edge type
  // also counts as 1000 edges.
  EXPECT_NEAR(rows(LogicalPlan(m), st), std::exp(3 * std::log(1000.0) / 2), 1e-6);
  EXPECT_NEAR(rows(LogicalPlan(m), Stats()), std::exp(3 * std::log(1000.0) / 2), 1e-6);
  // An edge index past the node list reads nothing outside it.
  m.edges.push_back({7, 9, {"R"}, Direction::Outgoing});
  EXPECT_TRUE(std::isfinite(rows(LogicalPlan(m), st)));
}

}  // namespace
}  // namespace korvel::testing
