#include "korvel/query/optimize/normalize.h"

#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass normalize = normalize_pass;

TEST(Normalize, Filters) {
  const PassCase cases[] = {
      {"MATCH (n) WHERE true RETURN n", R"(
Project [n AS n]
  NodeScan n
)"},
      {"MATCH (n) WHERE false RETURN n", R"(
Project [n AS n]
  Filter FALSE
    NodeScan n
)"},
      // Stacked filters merge innermost first into one left-deep chain.
      {"MATCH (n {a: 1, b: 2}) WHERE n.c = 3 AND n.d = 4 RETURN n", R"(
Project [n AS n]
  Filter ((((n.a = 1) AND (n.b = 2)) AND (n.c = 3)) AND (n.d = 4))
    NodeScan n
)"},
      // The Expand guarantees its target's label.
      {"MATCH (a)-[:R]->(b:Person) MATCH (b:Person)-[:S]->(c) RETURN c", R"(
Project [c AS c]
  Expand (b)-[:S]->(c)
    Expand (a)-[:R]->(b:Person)
      NodeScan a
)"},
      // Other letter case, or a test on the source: kept.
      {"MATCH (a)-[:R]->(b:Person) MATCH (b:person)-[:S]->(c) RETURN c", R"(
Project [c AS c]
  Expand (b)-[:S]->(c)
    Filter __label_eq(b, 'person')
      Expand (a)-[:R]->(b:Person)
        NodeScan a
)"},
      {"MATCH (a)-[:R]->(b:Person) MATCH (a:Q)-[:S]->(c) RETURN c", R"(
Project [c AS c]
  Expand (a)-[:S]->(c)
    Filter __label_eq(a, 'Q')
      Expand (a)-[:R]->(b:Person)
        NodeScan a
)"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE true } RETURN n", R"(
Project [n AS n]
  SemiApply
    NodeScan n
    Filter TRUE
      Expand (n)-[]->(m)
        Argument [n]
)"},
  };
  run_pass_cases(cases, normalize);
}

TEST(Normalize, OptionalExpandDoesNotGuaranteeItsTargetLabel) {
  // The optional target may be null; the label test would drop that row.
  plan::Expand e;
  e.optional = true;
  e.input = scan("a");
  e.source = "a";
  e.target = "b";
  e.target_labels = {"Person"};
  plan::LogicalPlan p = plan::Filter{plan::make_plan(std::move(e)), ex("__label_eq(b, 'Person')")};
  EXPECT_TRUE(plan_text(normalize_pass(std::move(p), {})).starts_with("Filter"));
}

}  // namespace
}  // namespace korvel::optimize::testing
