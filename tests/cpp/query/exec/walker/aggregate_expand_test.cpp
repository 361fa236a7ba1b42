// An Aggregate straight over a single hop folds per far node without rows;
// its results (values, types, group order, errors, limits) must be those of
// the row-by-row run, which the tests force with a pass-all Filter between
// the two operators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/query/exec/walker/aggregate_expand.h"
#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

// A pass-all Filter between every Aggregate and the Expand under it (or the
// filter on its far node), so the Expand's rows are built.
void build_rows(plan::LogicalPlan& p) {
  const auto over_expand = [](const plan::LogicalPlan& in) {
    const auto* f = in.get_if<plan::Filter>();
    return in.is<plan::Expand>() || (f != nullptr && f->input->is<plan::Expand>());
  };
  if (auto* a = p.get_if<plan::Aggregate>(); a != nullptr && over_expand(*a->input)) {
    cypher::Expr yes{cypher::Literal{true}, {}};
    a->input = plan::make_plan(plan::Filter{std::move(a->input), std::move(yes)});
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) build_rows(**c);
}

bool folds(const plan::LogicalPlan& p, const ExecContext& ctx) {
  if (const auto* a = p.get_if<plan::Aggregate>(); a != nullptr && walker::fusable_expand(*a, ctx).expand != nullptr)
    return true;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr && folds(*c, ctx)) return true;
  return false;
}

PropertyValue text(const char* s) { return PropertyValue(std::string(s)); }
PropertyValue num(int64_t i) { return PropertyValue(i); }
PropertyValue real(double d) { return PropertyValue(d); }

struct FoldCase {
  const char* query;
  bool folded;
  const char* expected = nullptr;  // rows_text (in order), when pinned
  QueryParams params = {};
};

class AggregateOverExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    graph_.add(
        {{1, {"Person"}, {{"name", text("a")}, {"city", text("Oslo")}, {"age", num(50)}, {"score", real(1.5)}, {"m", num(1)}}},
         {2, {"Person"}, {{"name", text("b")}, {"city", text("Rome")}, {"age", num(30)}, {"score", real(0.1)}, {"m", text("x")}}},
         {3, {"Person"}, {{"name", text("c")}, {"city", text("Oslo")}, {"age", num(45)}, {"score", real(-0.0)}, {"m", num(2)}}},
         {4, {"Person"}, {{"name", text("d")}, {"city", text("Lima")}, {"age", num(60)}, {"score", real(1e16)}, {"m", real(1.0)}}},
         {5, {"Person"}, {{"name", text("e")}, {"city", text("Rome")}, {"age", num(41)}, {"score", real(0.2)}}},
         {6, {"Other"}, {{"name", text("f")}}},
         {7, {"Person", "Admin"}, {{"name", text("g")}, {"city", text("Oslo")}, {"age", num(70)}, {"score", real(nan)}, {"m", real(nan)}}},
         {8, {"Person"}, {{"name", text("h")}, {"age", num(std::numeric_limits<int64_t>::max())}, {"score", real(0.3)}}}},
        {{"KNOWS", 1, 2, {}}, {"KNOWS", 1, 3, {}}, {"KNOWS", 2, 3, {}}, {"KNOWS", 2, 4, {}},
         {"KNOWS", 3, 1, {}}, {"KNOWS", 3, 4, {}}, {"KNOWS", 4, 1, {}}, {"KNOWS", 1, 5, {}},
         {"KNOWS", 4, 6, {}}, {"KNOWS", 7, 7, {}}, {"KNOWS", 1, 1, {}}, {"KNOWS", 7, 1, {}},
         {"KNOWS", 8, 8, {}}, {"KNOWS", 2, 8, {}}, {"KNOWS", 3, 8, {}}, {"KNOWS", 2, 7, {}},
         {"LIKES", 1, 2, {}}, {"LIKES", 2, 1, {}}, {"LIKES", 3, 3, {}}, {"LIKES", 7, 4, {}}});
    graph_.flush();
    // Later commits in the memtable: a new far node, a gone one (its edges
    // left dangling) and a gone edge.
    graph_.add({{9, {"Person"}, {{"name", text("i")}, {"city", text("Oslo")}, {"age", num(44)}, {"score", real(0.0)}}}},
               {{"KNOWS", 9, 1, {}}, {"LIKES", 1, 9, {}}, {"KNOWS", 9, 2, {}}});
    // Floats whose sum depends on the order of the rows: 1 + 1e16 + 1 in
    // row order, while the far node reached twice comes first.
    graph_.add({{20, {"Q"}, {}}, {21, {"Q"}, {{"score", real(1.0)}}}, {22, {"Q"}, {{"score", real(1e16)}}}, {23, {"Q"}, {}}},
               {{"T", 20, 21, {}}, {"T", 20, 22, {}}, {"T", 23, 21, {}}});
    graph_.tombstone(5);
    graph_.tombstone_edge("KNOWS", 2, 4);
  }

  // On each executor, optimised as the request driver would, the folded
  // run gives the row-by-row run's text.
  void check(const FoldCase& c, const QueryLimits& limits = {}) {
    Snapshot snapshot = graph_.snapshot();
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(factorize ? "factorised" : "walker");
      auto planned = optimised(c.query, snapshot, factorize);
      ASSERT_TRUE(planned) << planned.error();
      auto rows = optimised(c.query, snapshot, factorize);
      build_rows(*rows);
      VariableUsage usage = VariableUsage::of(*planned);
      ExecContext ctx{snapshot, c.params, usage, nullptr};
      EXPECT_EQ(folds(*planned, ctx), c.folded);
      EXPECT_FALSE(folds(*rows, ctx));
      const std::string expected = run_plan(*rows, snapshot, c.params, factorize, true, limits);
      if (c.expected != nullptr && !factorize) EXPECT_EQ(expected, c.expected);
      EXPECT_EQ(run_plan(*planned, snapshot, c.params, factorize, true, limits), expected);
    }
  }

  static Result<plan::LogicalPlan, std::string> optimised(const std::string& query, const Snapshot& snapshot,
                                                          bool factorize) {
    auto plan = plan_of(query);
    if (!plan) return plan;
    optimize::OptimizerSwitches switches{factorize, factorize};
    // The fold of the far ends is what these cases test: the hop runs the
    // way it is written.
    switches.reverse_grouped_hops = false;
    switches.chain_starts = false;
    return optimize::optimize_plan(std::move(*plan), gather_planner_statistics(snapshot.manifest()), switches);
  }

  QueryGraph graph_;
};

TEST_F(AggregateOverExpandTest, FoldedEqualsRowByRow) {
  const FoldCase cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 40 RETURN b.city AS city, count(*) AS n", true,
       "{city='Lima', n=1} {city='Oslo', n=7} {city='Rome', n=2} {city=null, n=3}"},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS city, count(*) AS n, count(b.age) AS ca, sum(b.age) AS s, "
       "avg(b.age) AS av, min(b.age) AS lo, max(b.age) AS hi",
       true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(DISTINCT b.city) AS d, sum(DISTINCT b.age) AS sd, "
       "avg(DISTINCT b.score) AS ad, count(DISTINCT b) AS nodes",
       true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, sum(b.score) AS s, avg(b.score) AS av, "
       "min(b.score) AS lo, max(b.score) AS hi",
       true},
      {"MATCH (a)-[:KNOWS|LIKES]->(b) RETURN min(b.m) AS lo, max(b.m) AS hi, sum(b.score) AS s", true},
      {"MATCH (a)-[:T]->(b) RETURN sum(b.score) AS s, avg(b.score) AS av", true, "{av=3333333333333333.5, s=1e16}"},
      {"MATCH (a)-[:KNOWS]-(b) RETURN b.name AS n, count(*) AS c, sum(b.score) AS s", true},
      {"MATCH (a)<-[:KNOWS]-(b) RETURN b.name AS n, count(*) AS c", true},
      {"MATCH (a)-[:KNOWS|LIKES]->(b) RETURN b.name AS n, count(*) AS c", true,
       "{c=6, n='a'} {c=3, n='b'} {c=3, n='c'} {c=2, n='d'} {c=1, n='f'} {c=2, n='g'} {c=3, n='h'} {c=1, n='i'}"},
      {"MATCH (a)-[]-(b) RETURN b.city AS c, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b:Person) RETURN b.city AS c, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b:Person:Admin) RETURN b.name AS c, count(*) AS n", true, "{c='g', n=2}"},
      {"MATCH (a)-[:KNOWS]->(b:Other) RETURN count(*) AS n", true, "{n=1}"},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN count(*) AS n, sum(b.age) AS s", true},
      {"MATCH (a:Nope)-[:KNOWS]->(b) RETURN count(*) AS n, sum(b.age) AS s, min(b.age) AS lo", true,
       "{lo=null, n=0, s=0}"},
      {"MATCH (a:Nope)-[:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", true, ""},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b AS b, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN toUpper(b.city) AS c, count(b) AS n, labels(b) AS l", true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, sum(b.name) AS s", true,
       "error: runtime: sum/avg requires numeric values, got STRING"},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.age / 0 AS x, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.age AS age, sum($p) AS s, sum($f) AS f, max($l) AS l", true,
       nullptr, {{"p", RuntimeValue(int64_t{3})}, {"f", RuntimeValue(0.1)}, {"l", RuntimeValue(RuntimeList{})}}},
      {"MATCH (a)-[:KNOWS]->(b) WITH b.city AS x, count(*) AS n RETURN x, n ORDER BY n", true},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b.age > 40 RETURN b.city AS c, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b.age > 40 AND b.name STARTS WITH 'n' RETURN count(*) AS n, max(b.name) AS m", true},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b:Person RETURN count(*) AS n, max(b.name) AS m", false},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b.age * 2 > b.name RETURN b.city AS c, count(*) AS n", true},
      {"MATCH (a)-[:KNOWS]->(b) WHERE b.age > a.age RETURN b.city AS c, count(*) AS n", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN a.name AS n, count(*) AS c", false},
      // count(r) counts the rows a hop binds r in: count(*).
      {"MATCH (a)-[r:KNOWS]->(b) RETURN b.city AS c, count(r) AS n", true},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN b.city AS c, max(type(r)) AS n", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, collect(b.name) AS names", false},
      {"MATCH (a)-[:KNOWS]->(b) WITH b ORDER BY b.name LIMIT 4 RETURN b.city AS c, count(*) AS n", false},
      {"MATCH (a)-[:KNOWS]->(b) WITH b AS x RETURN x.city AS c, count(*) AS n", false},
      {"MATCH (a)-[:KNOWS*1..2]->(b) RETURN b.city AS c, count(*) AS n", false},
      {"MATCH (a) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", false},
      {"MATCH p = (a)-[:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, timestamp() > 0 AS t, count(*) AS n", false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN [x IN [1] | b.age] AS l, count(*) AS n", false},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.query);
    check(c);
  }
}

// Far nodes read either by lookups (few) or by one scan merged by id (a
// large share of the nodes): both must give the row-by-row answer whatever
// the versions say. Node 1000 reaches every far node, node 1001 three
// (two of them also reached from 1000).
class FarReadRouteTest : public AggregateOverExpandTest {
 protected:
  void SetUp() override {
    const char* cities[] = {"Oslo", "Rome", "Lima"};
    std::vector<NodeSpec> people;
    std::vector<EdgeSpec> edges;
    for (uint64_t n = 1; n <= 40; ++n) {
      people.push_back({n, {"Person"}, {{"city", text(cities[n % 3])}, {"age", num(static_cast<int64_t>(n))}}});
      edges.push_back({"E", 1000, n, {}});
    }
    people.push_back({1000, {"Hub"}, {{"name", text("big")}}});
    people.push_back({1001, {"Hub"}, {{"name", text("small")}}});
    edges.push_back({"E", 1001, 3, {}});
    edges.push_back({"E", 1001, 4, {}});
    graph_.add(people, edges);
    graph_.flush();
    // A second SST with newer versions: other cities, no city, another label,
    // no label at all, a deletion.
    graph_.add({{5, {"Person"}, {{"city", text("Bern")}, {"age", num(5)}}},
                {6, {"Person"}, {{"age", num(6)}}},
                {7, {"Other"}, {{"city", text("Oslo")}}},
                {8, {}, {{"city", text("Rome")}}},
                {3, {"Person"}, {{"city", text("Kyiv")}}}});
    graph_.tombstone(9);
    graph_.flush();
    // Still in the memtable: nodes only it holds, a newest version without
    // the property, a deletion of a flushed node, an edge to a node never
    // written.
    graph_.add({{41, {"Person"}, {{"city", text("Oslo")}}}, {42, {"Person"}, {}}, {4, {"Person"}, {{"age", num(4)}}}},
               {{"E", 1000, 41, {}}, {"E", 1000, 42, {}}, {"E", 1000, 43, {}}, {"E", 1001, 41, {}}});
    graph_.tombstone(10);
  }
};

TEST_F(FarReadRouteTest, BothRoutesEqualRowByRow) {
  const Snapshot snapshot = graph_.snapshot();
  EXPECT_TRUE(walker::scan_far_nodes(snapshot, 43));
  EXPECT_FALSE(walker::scan_far_nodes(snapshot, 3));
  const FoldCase cases[] = {
      {"MATCH (h:Hub {name: 'big'})-[:E]->(b) RETURN b.city AS c, count(*) AS n", true,
       "{c='Bern', n=1} {c='Kyiv', n=1} {c='Lima', n=11} {c='Oslo', n=12} {c='Rome', n=12} {c=null, n=3}"},
      {"MATCH (h:Hub {name: 'small'})-[:E]->(b) RETURN b.city AS c, count(*) AS n", true,
       "{c='Kyiv', n=1} {c='Oslo', n=1} {c=null, n=1}"},
      {"MATCH (h:Hub)-[:E]->(b:Person) RETURN b.city AS c, count(*) AS n, sum(b.age) AS s, min(b.age) AS lo, "
       "max(b.age) AS hi, count(DISTINCT b.city) AS d",
       true},
      {"MATCH (h:Hub {name: 'big'})-[:E]->(b:Other) RETURN b.city AS c, count(*) AS n", true, "{c='Oslo', n=1}"},
      {"MATCH (h:Hub {name: 'small'})-[:E]->(b:Person) RETURN b.city AS c, count(b.age) AS n", true},
      {"MATCH (h:Hub)-[:E]->(b) RETURN b._id AS i, b.age AS a, count(*) AS n", true},
      {"MATCH (h:Hub)-[:E]->(b) RETURN toUpper(b.city) AS c, labels(b) AS l, count(*) AS n", true},
      {"MATCH (h:Hub {name: 'big'})-[:E]->(b) RETURN count(b) AS n, count(*) AS r", true, "{n=40, r=40}"},
      {"MATCH (h:Hub {name: 'small'})-[:E]->(b) RETURN b AS b, count(*) AS n", true},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.query);
    check(c);
  }
}

TEST_F(AggregateOverExpandTest, RowCapCountsTheRowsTheExpandWouldBuild) {
  const FoldCase c{"MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", true};
  // 16 edges reach a live node; the cap holds at 16 and fails below.
  for (uint64_t cap : {3, 15, 16, 100}) {
    SCOPED_TRACE(cap);
    QueryLimits limits;
    limits.row_cap = cap;
    check(c, limits);
  }
  QueryLimits limits;
  limits.row_cap = 15;
  EXPECT_EQ(run_query(c.query, graph_.snapshot(), {}, false, true, limits),
            "error: query exceeded the configured row cap of 15");
}

TEST_F(AggregateOverExpandTest, PassedDeadlineEndsTheFold) {
  QueryLimits limits;
  limits.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(run_query("MATCH (a)-[:KNOWS]->(b) RETURN b.city AS c, count(*) AS n", graph_.snapshot(), {},
                      false, true, limits),
            "error: query exceeded the configured timeout");
}

}  // namespace
}  // namespace korvel::exec_testing
