#include "korvel/query/optimize/decorrelate.h"

#include "korvel/query/optimize/unique_lookup.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass decorrelate = decorrelate_pass;

TEST(Decorrelate, ExistsThroughOneLabelledNodeBecomesASemiJoin) {
  const PassCase cases[] = {
      {"MATCH (a:Person) WHERE EXISTS { (a)-[:KNOWS]->(:Person) } RETURN a", R"(
Project [a AS a]
  HashSemiJoin [a._id = a._id]
    NodeScan a:Person
    Expand (a)-[:KNOWS]->(__anon0:Person)
      NodeScan a:Person
)"},
      {"MATCH (a:Person) WHERE NOT EXISTS { (a)-[:KNOWS]->(b) WHERE b.x = 1 } RETURN a", R"(
Project [a AS a]
  AntiHashSemiJoin [a._id = a._id]
    NodeScan a:Person
    Filter (b.x = 1)
      Expand (a)-[:KNOWS]->(b)
        NodeScan a:Person
)"},
      {"MATCH (x)-[:R]->(a:B:C) WHERE EXISTS { (a)-->() } RETURN a", R"(
Project [a AS a]
  HashSemiJoin [a._id = a._id]
    Expand (x)-[:R]->(a:B:C)
      NodeScan x
    Expand (a)-[]->(__anon0)
      NodeScan a:B
)"},
      // No label for the correlated node: kept.
      {"MATCH (a) WHERE EXISTS { (a)-->() } RETURN a", R"(
Project [a AS a]
  SemiApply
    NodeScan a
    Expand (a)-[]->(__anon0)
      Argument [a]
)"},
      // The subquery reads another outer name: running it once for all
      // nodes would lose that name.
      {"MATCH (a:Person), (b:Person) WHERE EXISTS { (a)-[:KNOWS]->(c) WHERE c.name = b.name } "
       "RETURN a, b",
       R"(
Project [a AS a, b AS b]
  SemiApply
    CrossProduct
      NodeScan a:Person
      NodeScan b:Person
    Filter (c.name = b.name)
      Expand (a)-[:KNOWS]->(c)
        Argument [a, b]
)"},
      // any() fails on a c.tags that is no list: run from every P it would
      // meet nodes no outer row reaches, so the subquery stays correlated.
      {"MATCH (a:P) WHERE EXISTS { (a)-->(c) WHERE any(x IN c.tags WHERE x = a.k) } RETURN a",
       R"(
Project [a AS a]
  SemiApply
    NodeScan a:P
    Filter any(x IN c.tags WHERE (x = a.k))
      Expand (a)-[]->(c)
        Argument [a]
)"},
  };
  run_pass_cases(cases, decorrelate);
}

TEST(Decorrelate, AnyLabelLookupCountsAsNoLabel) {
  // The lookup across all labels carries label "": a scan of that label
  // would find nothing and turn every EXISTS false.
  Stats st = Stats().label("User", 5).indexed("User", "email");
  plan::LogicalPlan p = unique_lookup_pass(
      lowered("MATCH (n) WHERE n.email = 'x' WITH n WHERE EXISTS { (n)-->() } RETURN n"), st);
  EXPECT_EQ(plan_text(decorrelate_pass(std::move(p), st)), trimmed(R"(
Project [n AS n]
  SemiApply
    Project [n AS n]
      NodeByPropertyValue n:.email = 'x' kind=1
        Empty
    Expand (n)-[]->(__anon0)
      Argument [n]
)"));
}

TEST(Decorrelate, RejectedSubqueriesAndIdempotence) {
  auto semi = [](plan::PlanPtr right) {
    return plan::LogicalPlan(plan::SemiApply{false, scan("a", "L"), std::move(right)});
  };
  auto arg = [](std::vector<std::string> v) { return plan::make_plan(plan::Argument{std::move(v)}); };
  auto expand_over = [](plan::PlanPtr in) {
    plan::Expand e;
    e.input = std::move(in);
    e.source = "a";
    e.target = "c";
    return plan::make_plan(std::move(e));
  };
  std::vector<plan::LogicalPlan> kept;
  kept.push_back(semi(expand_over(arg({"a", "b"}))));
  kept.push_back(semi(plan::make_plan(plan::CrossProduct{expand_over(arg({"a"})), arg({"a"})})));
  kept.push_back(semi(plan::make_plan(plan::Distinct{expand_over(arg({"a"}))})));
  kept.push_back(semi(plan::make_plan(plan::DiscardResult{expand_over(arg({"a"}))})));
  for (plan::LogicalPlan& p : kept)
    EXPECT_TRUE(plan_text(decorrelate_pass(std::move(p), {})).starts_with("SemiApply"));
  plan::LogicalPlan once = decorrelate_pass(semi(expand_over(arg({"a"}))), {});
  EXPECT_TRUE(plan_text(once).starts_with("HashSemiJoin"));
  EXPECT_TRUE(plan::plan_eq(decorrelate_pass(plan::clone_plan(once), {}), once));
}

}  // namespace
}  // namespace korvel::optimize::testing
