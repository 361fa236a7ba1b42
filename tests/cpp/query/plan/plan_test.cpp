// The operator tree itself: printed names, child order, the write test and
// depth, and teardown of plans far deeper than the call stack.
#include <gtest/gtest.h>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

// The Span is left default because the checks in these tests look at tree shape, not at source
// positions.
Expr lit(int64_t v) { return Expr{cypher::Literal{v}, Span{}}; }

PlanPtr empty() { return make_plan(Empty{}); }
// Only the variable is filled in, so a test can tell two scans apart by reading it back from the
// child it got.
PlanPtr scan(std::string v) { return make_plan(NodeScan{std::nullopt, std::move(v), {}, std::nullopt}); }
PlanPtr argument(std::vector<std::string> names) { return make_plan(Argument{std::move(names)}); }

// Sets one bool through a pointer to member and leaves the other fields default, so a table row
// can build a flagged operator in a single expression. with_flag<Union>(&Union::all) is a default
// Union with all set to true.
template <class Op>
LogicalPlan with_flag(bool Op::*flag) {
  Op op{};
  op.*flag = true;
  return LogicalPlan(std::move(op));
}

// The index is the position of a type in the Operator variant, so inserting a type in the middle
// shifts every later number. CallProcedure at 29 with a size of 30 also pins it as the last one.
TEST(LogicalPlan, VariantNumbersFollowTheOperatorTable) {
  EXPECT_EQ(LogicalPlan(NodeScan{}).index(), 0u);
  EXPECT_EQ(LogicalPlan(Filter{}).index(), 4u);
  EXPECT_EQ(LogicalPlan(Empty{}).index(), 12u);
  EXPECT_EQ(LogicalPlan(Create{}).index(), 20u);
  EXPECT_EQ(LogicalPlan(Foreach{}).index(), 25u);
  EXPECT_EQ(LogicalPlan(CallProcedure{}).index(), 29u);
  EXPECT_EQ(std::variant_size_v<Operator>, 30u);
}

// Some names depend on a flag as well as on the type, so those operators appear twice. keep_input
// is the counterexample: setting it must leave the name at plain Project.
TEST(LogicalPlan, OperatorNames) {
  const std::pair<LogicalPlan, const char*> cases[] = {
      {NodeScan{}, "NodeScan"},
      {NodeById{}, "NodeById"},
      {NodeByPropertyValue{}, "NodeByPropertyValue"},
      {Expand{}, "Expand"},
      {with_flag<Expand>(&Expand::optional), "OptionalExpand"},
      {Filter{}, "Filter"},
      {Project{}, "Project"},
      {with_flag<Project>(&Project::distinct), "ProjectDistinct"},
      {with_flag<Project>(&Project::keep_input), "Project"},
      {DiscardResult{}, "DiscardResult"},
      {Aggregate{}, "Aggregate"},
      {TopN{}, "TopN"},
      {Distinct{}, "Distinct"},
      {Union{}, "Union"},
      {with_flag<Union>(&Union::all), "UnionAll"},
      {Unwind{}, "Unwind"},
      {Empty{}, "Empty"},
      {CrossProduct{}, "CrossProduct"},
      {HashJoin{}, "HashJoin"},
      {HashSemiJoin{}, "HashSemiJoin"},
      {with_flag<HashSemiJoin>(&HashSemiJoin::anti), "AntiHashSemiJoin"},
      {Argument{}, "Argument"},
      {SemiApply{}, "SemiApply"},
      {with_flag<SemiApply>(&SemiApply::anti), "AntiSemiApply"},
      {Apply{}, "Apply"},
      {PatternList{}, "PatternList"},
      {Create{}, "Create"},
      {Merge{}, "Merge"},
      {Set{}, "Set"},
      {Remove{}, "Remove"},
      {Delete{}, "Delete"},
      {with_flag<Delete>(&Delete::detach), "DetachDelete"},
      {Foreach{}, "Foreach"},
      {MultiwayJoin{}, "MultiwayJoin"},
      {EdgeTypeCount{}, "EdgeTypeCount"},
      {VectorSearch{}, "VectorSearch"},
      {CallProcedure{}, "CallProcedure"},
  };
  for (const auto& [plan, name] : cases) EXPECT_EQ(operator_name(plan), name);
}

// Foreach and PatternList also hold an expression and a name, but only their two sub-plans count
// as children, the input side first.
TEST(LogicalPlan, ChildrenInVisitingOrder) {
  LogicalPlan foreach = Foreach{scan("input"), "x", lit(1), scan("body")};
  // The list holds pointers into foreach, so the plan has to outlive every use of kids.
  ChildList<const LogicalPlan*> kids = children(foreach);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(std::get<NodeScan>(kids[0]->op).variable, "input");
  EXPECT_EQ(std::get<NodeScan>(kids[1]->op).variable, "body");

  LogicalPlan list = PatternList{scan("outer"), scan("pattern"), lit(1), "__pc0"};
  kids = children(list);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(std::get<NodeScan>(kids[0]->op).variable, "outer");
  EXPECT_EQ(std::get<NodeScan>(kids[1]->op).variable, "pattern");

  LogicalPlan filter = Filter{scan("n"), lit(1)};
  EXPECT_EQ(children(filter).size(), 1u);
  // Leaf operators must give an empty list rather than a null entry; the name is streamed so a
  // failure tells which one broke.
  for (const LogicalPlan& leaf : {LogicalPlan(NodeScan{}), LogicalPlan(Empty{}), LogicalPlan(Argument{}),
                           LogicalPlan(MultiwayJoin{}), LogicalPlan(EdgeTypeCount{}),
                           LogicalPlan(VectorSearch{}), LogicalPlan(CallProcedure{})})
    EXPECT_TRUE(children(leaf).empty()) << operator_name(leaf);
}

// The answer depends on the kind of operator found anywhere in the tree, not on how much it would
// write: Delete, Create and Set count even with empty item lists.
TEST(LogicalPlan, WriteDetection) {
  EXPECT_FALSE(is_write_plan(Empty{}));
  EXPECT_FALSE(is_write_plan(NodeScan{}));
  EXPECT_FALSE(is_write_plan(CallProcedure{}));
  EXPECT_FALSE(is_write_plan(VectorSearch{}));
  EXPECT_FALSE(is_write_plan(Filter{scan("n"), lit(1)}));
  // A Foreach writes whatever its body holds.
  EXPECT_TRUE(is_write_plan(Foreach{scan("n"), "x", lit(1), argument({"x"})}));
  // The root is a read-only Filter here, so the result is true only if the search goes down into
  // the child.
  EXPECT_TRUE(is_write_plan(
      Filter{make_plan(Foreach{scan("n"), "x", lit(1), argument({"x"})}), lit(1)}));
  EXPECT_TRUE(is_write_plan(Delete{false, scan("n"), {}}));
  // Writes inside the right side of a SemiApply or a PatternList count.
  EXPECT_TRUE(is_write_plan(SemiApply{false, scan("a"), make_plan(Create{argument({"a"}), {}})}));
  EXPECT_TRUE(is_write_plan(
      PatternList{scan("a"), make_plan(Set{argument({"a"}), {}}), lit(1), "__pc0"}));
  // Same shape as the SemiApply above with a harmless right side, which shows that SemiApply
  // itself is not taken for a write.
  EXPECT_FALSE(is_write_plan(SemiApply{false, scan("a"), argument({"a"})}));
  EXPECT_TRUE(contains_write(make_plan(Merge{empty(), {}, {}, {}})));
  EXPECT_FALSE(contains_write(scan("n")));
}

TEST(LogicalPlan, TopNWithoutSkipAndLimitCarriesTheDefaults) {
  auto q = cypher::parse_query("MATCH (n) RETURN n ORDER BY n.x");
  ASSERT_TRUE(q.has_value());
  auto plan = lower::lower_statement(*q, true);
  ASSERT_TRUE(plan.has_value());
  // The TopN is read as the first child of the root, and std::get throws if another operator sits
  // there.
  const auto& top = std::get<TopN>(children(*plan)[0]->op);
  EXPECT_TRUE(top.skip.is_integer(0));
  // This is 2^64 - 1, the largest unsigned 64-bit value, so a missing LIMIT cuts nothing off.
  EXPECT_TRUE(top.limit.is_integer(18446744073709551615ull));
}

TEST(LogicalPlan, DepthCountsOperatorsOnTheLongestPath) {
  EXPECT_EQ(depth(Empty{}), 1u);
  // The left path is CrossProduct, Filter, NodeScan, which makes 3; the right path has only 2 and
  // must not win.
  LogicalPlan p = CrossProduct{make_plan(Filter{scan("a"), lit(1)}), scan("b")};
  EXPECT_EQ(depth(p), 3u);
}

// Building, measuring and dropping a plan never recurses on its depth.
TEST(LogicalPlan, VeryDeepPlansAreTornDownWithoutRecursion) {
  PlanPtr plan = scan("n");
  // Each round moves the old plan into a new Filter, so the scan plus 200000 filters gives the
  // depth of 200001 checked below.
  for (int i = 0; i < 200000; ++i) plan = make_plan(Filter{std::move(plan), lit(i)});
  EXPECT_EQ(depth(*plan), 200001u);
  EXPECT_FALSE(is_write_plan(*plan));
  // Drops the chain through its owning pointer; the block below drops one through assignment
  // instead.
  plan.reset();

  LogicalPlan moved_into = Empty{};
  PlanPtr other = scan("n");
  for (int i = 0; i < 200000; ++i) other = make_plan(Distinct{std::move(other)});
  // Takes over the top Distinct and with it the whole chain below. The next assignment then has to
  // release that chain while replacing the value, a different path from destroying a PlanPtr.
  moved_into = std::move(*other);
  moved_into = Empty{};
}

}  // namespace
}  // namespace korvel::plan
