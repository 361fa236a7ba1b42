// Plans the lowering does not build (multiway joins, bare Argument, write
// operators inside read plans, name clashes across a product), query limits
// at the executors' test points, and the executor switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel/query/exec/factor/factor_tree.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/optimize/switches.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

// The name is also what the expected texts show for a node, as in {x=(a)}.
PropertyMap named(const char* name) { return PropertyMap{{"name", PropertyValue(std::string(name))}}; }

// Moves the plan of a query to the heap, so that it can serve as the input of a hand-built
// operator.
plan::PlanPtr lowered(const std::string& query) {
  auto p = plan_of(query);
  EXPECT_TRUE(p) << p.error();
  return std::make_unique<plan::LogicalPlan>(std::move(*p));
}

// The expected counts in the tests rest on these nodes: three labelled P, one labelled Q, and no
// edges.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_.add({{1, {"P"}, named("a")}, {2, {"P"}, named("b")}, {3, {"P"}, named("c")},
                {4, {"Q"}, named("d")}});
  }
  // The result on both executors, which must agree.
  std::string both(const plan::LogicalPlan& p, const QueryLimits& limits = {},
                   const QueryParams& params = {}) {
    // The snapshot is taken on each call, so nodes that a test adds between two calls are seen by
    // the later one.
    Snapshot snap = graph_.snapshot();
    std::string walker = run_plan(p, snap, params, false, false, limits);
    std::string factor = run_plan(p, snap, params, true, false, limits);
    EXPECT_EQ(walker, factor);
    return walker;
  }
  QueryGraph graph_;
};

// The smallest join that runs: one labelled variable, no edges, and an order whose entries are
// indices into nodes.
plan::MultiwayJoin single_var_join(bool required) {
  plan::MultiwayJoin j;
  j.factorize_required = required;
  j.nodes.push_back(plan::JoinNode{"x", "P", {}});
  j.order = {0};
  return j;
}

// The walker refuses this operator outright, and the factorised executor accepts it only when the
// plan carries the factorize_required flag.
TEST_F(PlanTest, MultiwayJoinRunsOnlyFactorised) {
  plan::LogicalPlan join(single_var_join(true));
  Snapshot snap = graph_.snapshot();
  EXPECT_EQ(run_plan(join, snap, {}, false, false),
            "error: runtime: MultiwayJoin requires the factorised executor; set "
            "KORVEL_FACTORIZE=1 (RFC-024)");
  EXPECT_EQ(run_plan(join, snap, {}, true, false), "{x=(a)} {x=(b)} {x=(c)}");
  plan::LogicalPlan loose(single_var_join(false));
  EXPECT_EQ(run_plan(loose, snap, {}, true, false),
            "error: runtime: MultiwayJoin v0 requires factorize_required=true");
}

TEST_F(PlanTest, MultiwayJoinRejectsBadPlans) {
  Snapshot snap = graph_.snapshot();
  // Each edit breaks one rule of a valid join and names the exact error. The last one is no error:
  // without any variables the result is a single empty row, and the stray order entry 3 is not
  // looked at.
  struct Case {
    std::function<void(plan::MultiwayJoin&)> edit;
    const char* expected;
  } cases[] = {
      {[](plan::MultiwayJoin& j) { j.order = {}; },
       "error: runtime: MultiwayJoin: ordering length 0 does not match vars length 1"},
      {[](plan::MultiwayJoin& j) { j.order = {7}; },
       "error: runtime: MultiwayJoin: ordering entry 7 is not an index into 1 variables"},
      {[](plan::MultiwayJoin& j) {
         j.edges.push_back(plan::JoinEdge{0, 9, {"T"}, cypher::Direction::Outgoing});
       },
       "error: runtime: MultiwayJoin: to_idx 9 is not an index into 1 variables"},
      {[](plan::MultiwayJoin& j) {
         // The index in distinct_from refers to the list of edges, which holds only this one edge.
         j.edges.push_back(plan::JoinEdge{0, 0, {"T"}, cypher::Direction::Outgoing, {4}});
       },
       "error: runtime: MultiwayJoin: distinct_from 4 is not an index into 1 edges"},
      {[](plan::MultiwayJoin& j) { j.nodes[0].label.reset(); },
       "error: runtime: MultiwayJoin v0: outer variable `x` requires a label"},
      {[](plan::MultiwayJoin& j) {
         j.nodes.push_back(plan::JoinNode{"y", "Q", {}});
         j.order = {0, 1};
       },
       "error: runtime: MultiwayJoin: variable `y` at level 1 has no edge to a prior variable; "
       "planner emitted an unconnected ordering"},
      {[](plan::MultiwayJoin& j) {
         // A repeated entry has the right length and range, so it is the connectivity check that
         // catches it. The message names x, since entry 0 stands at level 1 again.
         j.nodes.push_back(plan::JoinNode{"y", "Q", {}});
         j.order = {0, 0};
       },
       "error: runtime: MultiwayJoin: variable `x` at level 1 has no edge to a prior variable; "
       "planner emitted an unconnected ordering"},
      {[](plan::MultiwayJoin& j) { j.nodes.clear(); j.order = {3}; }, "{}"},
  };
  for (auto& c : cases) {
    // Every case starts from a fresh join; otherwise the edits would pile up.
    plan::MultiwayJoin j = single_var_join(true);
    c.edit(j);
    plan::LogicalPlan p(std::move(j));
    EXPECT_EQ(run_plan(p, snap, {}, true, false), c.expected);
  }
}

TEST_F(PlanTest, BudgetedTopNOverMultiwayJoinStaysFactorised) {
  // With no sort keys, skipping one row and taking one leaves b out of a, b, c. Getting a row at
  // all shows that the join below was not handed to the walker, which would refuse it.
  plan::TopN top{plan::make_plan(single_var_join(true)), {}, plan::CountSpec::integer(1),
                 plan::CountSpec::integer(1)};
  plan::LogicalPlan p(std::move(top));
  Snapshot snap = graph_.snapshot();
  EXPECT_EQ(run_plan(p, snap, {}, true, false), "{x=(b)}");
}

TEST_F(PlanTest, NodeByPropertyValueStrategies) {
  // Builds a lookup that reads v from each input row and finds the nodes whose name equals it. An
  // empty label stands for any label.
  auto lookup = [](plan::LookupKind kind, const char* label, const char* list) {
    plan::NodeByPropertyValue p;
    p.lookup_kind = kind;
    p.input = lowered(std::string("UNWIND ") + list + " AS v RETURN v");
    p.label = label;
    p.variable = "x";
    p.property = "name";
    auto value = plan_of("UNWIND [1] AS v RETURN v AS v");
    // The key expression is cloned out of a throwaway plan, which is destroyed when the lambda
    // returns. This counts on the root of that plan being a Project.
    p.value = cypher::clone_expr(std::get<plan::Project>(value->op).items.front().expr);
    return plan::LogicalPlan(std::move(p));
  };
  using K = plan::LookupKind;
  // Unique (batched texts), per-row labelled, and batched any-label.
  EXPECT_EQ(both(lookup(K::Unique, "P", "['b', 'zz', 'a', 'b']")),
            "{v='a', x=(a)} {v='b', x=(b)} {v='b', x=(b)}");
  // The node named d exists but carries Q, so the label test drops it.
  EXPECT_EQ(both(lookup(K::Indexed, "P", "['c', 'd']")), "{v='c', x=(c)}");
  EXPECT_EQ(both(lookup(K::Indexed, "", "['d', null, 'a']")), "{v='a', x=(a)} {v='d', x=(d)}");
  // Values that are not texts match under `=`: 7 finds 7 and 7.0, never '7'.
  graph_.add({{5, {"P"}, {{"name", PropertyValue(int64_t{7})}}},
              {6, {"Q"}, {{"name", PropertyValue(7.0)}}},
              {7, {"P"}, {{"name", PropertyValue(std::string("7"))}}},
              {8, {"P"}, {{"name", PropertyValue(true)}}}});
  // The two equal rows are nodes 5 and 6; the stored 7.0 also shows as (7).
  EXPECT_EQ(both(lookup(K::Indexed, "", "[7]")), "{v=7, x=(7)} {v=7, x=(7)}");
  EXPECT_EQ(both(lookup(K::Indexed, "P", "[7.0, false]")), "{v=7.0, x=(7)}");
  // Values that are no texts work with Unique as well: 7 finds node 5, true finds node 8, and the
  // list [7] finds nothing.
  EXPECT_EQ(both(lookup(K::Unique, "P", "[7, true, [7]]")), "{v=7, x=(7)} {v=true, x=(true)}");
}

// Join keys equal exactly when `=` says so: numbers across Integer and
// Float, never Null or NaN, integers beyond 2^53 kept apart.
TEST_F(PlanTest, HashJoinKeysFollowEquality) {
  auto key = [](const char* name) {
    auto p = plan_of(std::string("UNWIND [1] AS ") + name + " RETURN " + name + " AS " + name);
    return cypher::clone_expr(std::get<plan::Project>(p->op).items.front().expr);
  };
  // 0.0/0.0 yields NaN, and true does not join with 1. 9007199254740993 is 2^53 + 1, which a
  // double rounds to 2^53, so comparing keys as doubles would wrongly pair it with
  // 9007199254740992. Inside lists, 2 and 2.0 stay different.
  struct Case {
    const char* left;
    const char* right;
    const char* expected;
    const char* semi;  // the right rows that find a partner
  } cases[] = {
      {"[2, 2.5, 's', true]", "[2.0, 2.5, 's', 1]", "{a='s', b='s'} {a=2, b=2.0} {a=2.5, b=2.5}",
       "{b='s'} {b=2.0} {b=2.5}"},
      {"[0, null, 0.0/0.0]", "[-0.0, null, 0.0/0.0]", "{a=0, b=-0.0}", "{b=-0.0}"},
      {"[9007199254740993]", "[9007199254740992, 9007199254740993]",
       "{a=9007199254740993, b=9007199254740993}", "{b=9007199254740993}"},
      {"[[2], [2.0]]", "[[2]]", "{a=[2], b=[2]}", "{b=[2]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " x " + c.right);
    plan::HashJoin join;
    join.left = lowered(std::string("UNWIND ") + c.left + " AS a RETURN a");
    join.right = lowered(std::string("UNWIND ") + c.right + " AS b RETURN b");
    join.keys.push_back(plan::KeyPair{key("a"), key("b")});
    plan::LogicalPlan p(std::move(join));
    EXPECT_EQ(both(p), c.expected);
    // A semi-join returns rows of its left input only, so the inputs are swapped here to list the
    // rows of c.right that have a partner.
    plan::HashSemiJoin semi;
    semi.left = lowered(std::string("UNWIND ") + c.right + " AS b RETURN b");
    semi.right = lowered(std::string("UNWIND ") + c.left + " AS a RETURN a");
    semi.keys.push_back(plan::KeyPair{key("a"), key("b")});
    plan::LogicalPlan q(std::move(semi));
    EXPECT_EQ(both(q), c.semi);
  }
}

TEST_F(PlanTest, CrossProductNameClashKeepsTheRightValue) {
  // Both sides bind x. The right value 3 replaces 1 and 2 while s survives, which makes the two
  // product rows identical.
  plan::LogicalPlan p(plan::CrossProduct{lowered("UNWIND [1, 2] AS x RETURN x, 'l' AS s"),
                                         lowered("UNWIND [3] AS x RETURN x")});
  EXPECT_EQ(both(p), "{s='l', x=3} {s='l', x=3}");
}

TEST_F(PlanTest, ArgumentAndWriteOperatorsAreRefused) {
  plan::LogicalPlan arg(plan::Argument{{"x"}});
  EXPECT_EQ(both(arg),
            "error: runtime: Argument operator requires an outer row from a containing SemiApply "
            "/ PatternList");
  plan::LogicalPlan write(plan::Create{plan::make_plan(plan::Empty{}), {}});
  EXPECT_EQ(both(write),
            "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
  plan::LogicalPlan discard(plan::DiscardResult{lowered("UNWIND [1, 2] AS x RETURN x")});
  // An empty text means no rows at all, unlike {} for one row without columns.
  EXPECT_EQ(both(discard), "");
}

TEST_F(PlanTest, RowCapAtEveryOperator) {
  // The first field is the deadline, the second the row cap. The cap is inclusive: four rows fail
  // under 3 and pass under 4.
  const QueryLimits cap3{std::nullopt, 3}, cap4{std::nullopt, 4};
  // The scan yields 4 rows; the walker fails there, the factorised executor
  // on its final rows.
  EXPECT_EQ(both(*lowered("MATCH (n) RETURN n.name AS m"), cap3),
            "error: query exceeded the configured row cap of 3");
  EXPECT_EQ(both(*lowered("MATCH (n) RETURN n.name AS m"), cap4),
            "{m='a'} {m='b'} {m='c'} {m='d'}");
  EXPECT_EQ(both(*lowered("UNWIND [1, 2, 3, 4] AS x RETURN x"), cap3),
            "error: query exceeded the configured row cap of 3");
  // A product over the cap fails before any row is combined.
  EXPECT_EQ(both(*lowered("MATCH (a:P), (b:P) RETURN count(*) AS c"), QueryLimits{std::nullopt, 8}),
            "error: query exceeded the configured row cap of 8");
  // The product has 3 * 3 = 9 rows, so 9 is the lowest cap that passes, even though the query
  // returns a single count.
  EXPECT_EQ(both(*lowered("MATCH (a:P), (b:P) RETURN count(*) AS c"), QueryLimits{std::nullopt, 9}),
            "{c=9}");
  // The factorised executor checks the cap only at its own points: a
  // product with an empty side never trips it, the walker's scan does.
  Snapshot snap = graph_.snapshot();
  // No node carries Nope, so the product is empty and only the count row is left, which fits a cap
  // of 1. The walker has already scanned three P nodes by then.
  auto empty_side = lowered("MATCH (a:P), (b:Nope) RETURN count(*) AS c");
  EXPECT_EQ(run_plan(*empty_side, snap, {}, true, false, QueryLimits{std::nullopt, 1}), "{c=0}");
  EXPECT_EQ(run_plan(*empty_side, snap, {}, false, false, QueryLimits{std::nullopt, 1}),
            "error: query exceeded the configured row cap of 1");
}

TEST_F(PlanTest, TimeoutAndCancellation) {
  // A deadline of now has passed by the time a plan runs, so the test needs no waiting.
  QueryLimits past{ReadContext::Clock::now(), std::nullopt};
  // The first query reads nothing from the graph and must still notice the deadline.
  for (const char* q : {"RETURN 1 AS x", "MATCH (n) RETURN n", "MATCH (n:P) RETURN count(*) AS c"})
    EXPECT_EQ(both(*lowered(q), past), "error: query exceeded the configured timeout") << q;
  ReadContext outer;
  outer.cancel();
  Snapshot snap = graph_.snapshot();
  auto p = lowered("MATCH (n) RETURN n");
  for (bool factorize : {false, true}) {
    // The inner limits are empty, so the failure can only come from the cancelled outer context.
    // Cancellation is reported as a Timeout error.
    auto r = limits::run_with_limits(QueryLimits{}, &outer, [&](const ReadContext* ctx) {
      return walker::execute_with(*p, snap, {}, factorize, ctx);
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<QueryError::Timeout>());
  }
  // A scope without a deadline keeps the enclosing one.
  ReadContext timed(ReadContext::Clock::now());
  limits::run_with_limits(QueryLimits{std::nullopt, 5}, &timed, [&](const ReadContext* ctx) {
    EXPECT_TRUE(ctx->deadline().has_value());
    EXPECT_EQ(ctx->row_cap(), 5u);
    return 0;
  });
}

TEST_F(PlanTest, ExecutorSwitchReadsTheEnvironment) {
  // Case and surrounding blanks do not matter, but the whole word must match: truthy leaves the
  // switch off.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"TRUE", true}, {"  on \t", true}, {"Yes", true},
               {"0", false}, {"off", false}, {"", false}, {"truthy", false}};
  for (const auto& c : cases) {
    setenv("KORVEL_FACTORIZE", c.value, 1);
    EXPECT_EQ(optimize::factorize_enabled(), c.on) << c.value;
  }
  plan::LogicalPlan join(single_var_join(true));
  Snapshot snap = graph_.snapshot();
  setenv("KORVEL_FACTORIZE", " On ", 1);
  // The join serves as a probe for execute(), which takes no executor argument: it succeeds
  // factorised and fails on the walker.
  EXPECT_TRUE(walker::execute(join, snap, {}));
  // Removing the variable checks that the default is off, and keeps the setting from leaking into
  // later tests of the same process.
  unsetenv("KORVEL_FACTORIZE");
  EXPECT_FALSE(optimize::factorize_enabled());
  EXPECT_FALSE(walker::execute(join, snap, {}));
}

TEST(NodeIdFromValue, AcceptsNodesAndUuidTexts) {
  NodeValue n;
  n.id = node_n(7);
  EXPECT_EQ(*walker::node_id_from_value(RuntimeValue(n), {}), node_n(7));
  EXPECT_EQ(*walker::node_id_from_value(RuntimeValue(node_n(7).to_string()), {}), node_n(7));
  // The span passed in reappears in the message as the half-open range [2..3).
  auto bad = walker::node_id_from_value(RuntimeValue(int64_t{1}), Span{2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "EvalError: NodeId must be a UUID string or Node, got INTEGER at [2..3)");
  auto text = walker::node_id_from_value(RuntimeValue("zz"), Span{0, 1});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().to_string().starts_with("EvalError: invalid NodeId `zz`: ")) << text.error().to_string();
}

TEST(VarLengthBounds, ResolveParameters) {
  plan::VarLength v;
  v.min_param = "lo";
  v.max_param = "hi";
  // Returns either the error text or the resolved range as min..max, so each expectation is one
  // string.
  auto with = [&](RuntimeValue lo, RuntimeValue hi) {
    QueryParams params{{"lo", std::move(lo)}, {"hi", std::move(hi)}};
    auto r = walker::resolve_var_length_range(v, params);
    if (!r) return r.error().to_string();
    return std::to_string((*r)->min) + ".." + std::to_string((*r)->max);
  };
  EXPECT_EQ(with(int64_t{3}, int64_t{2}), "runtime: variable-length range resolves to *3..2 (max < min)");
  EXPECT_EQ(with(int64_t{1}, "x"), "runtime: variable-length bound `$hi` must be an integer, got STRING");
  EXPECT_EQ(with(int64_t{1}, int64_t{-1}), "runtime: variable-length bound `$hi` must be non-negative");
  // Beyond 32 bits a bound is no bound, never its low bits.
  EXPECT_EQ(with(int64_t{1}, int64_t{4294967297}), "1..4294967295");
  // 4294967296 is 2^32, whose low 32 bits are 0. Cutting it down would give the reversed range
  // 1..0 and an error instead of an open bound.
  EXPECT_EQ(with(int64_t{1}, int64_t{4294967296}), "1..4294967295");
  // An open upper bound does not mean endless walking: hop_bounds brings it down to 64.
  EXPECT_EQ(walker::hop_bounds(plan::VarLength{1, 4294967295u, {}, {}}).max, 64u);
  QueryParams none;
  auto missing = walker::resolve_var_length_range(v, none);
  EXPECT_EQ(missing.error().to_string(), "runtime: variable-length bound parameter `$lo` not provided");
}

TEST(FactorTreeTest, RowsTakeTheNearestBindingAndAppendStopsWhenFull) {
  FactorTree t = FactorTree::root_only();
  auto a = t.append(0, {{make_name("x"), RuntimeValue(int64_t{1})}, {make_name("y"), RuntimeValue(int64_t{2})}});
  ASSERT_TRUE(a);
  // This child binds x again, so its row shows x=3 and takes y=2 from the parent.
  auto b = t.append(*a, {{make_name("x"), RuntimeValue(int64_t{3})}});
  ASSERT_TRUE(b);
  // Each leaf entry gives one row, in list order. Inner nodes may be leaves, and the same node may
  // appear twice.
  t.leaves = {*b, *a, *b};
  EXPECT_EQ(rows_text(t.flatten(), true), "{x=3, y=2} {x=1, y=2} {x=3, y=2}");
  // Setting the limit to the current size makes the very next append fail. The message still names
  // 4294967295, not the limit set here.
  t.max_nodes = t.nodes.size();
  auto full = t.append(0, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "runtime: factorised result exceeds 4294967295 nodes");
}

}  // namespace
}  // namespace korvel::exec_testing
