// Random read queries on random graphs give the same rows from the lowered
// plan and from the optimised plan, on the walker and on the factorised
// executor, with multiway joins on and off.
#include <gtest/gtest.h>

#include <cmath>

#include <random>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/plan/plan_eq.h"
#include "query/exec/query_table.h"
#include "query/plan/plan_text.h"

namespace korvel::optimize::testing {
namespace {

using exec_testing::EdgeSpec;
using exec_testing::NodeSpec;
using exec_testing::QueryGraph;

// The standard fixes the engine's sequence for a given seed, and below() takes a plain remainder
// instead of a library distribution, so the numbers drawn repeat from run to run.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Gives 0 to n - 1. n must not be zero, since it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(gen_() % n); }
  // True about once in one_in draws, so chance(3) holds for a third of them.
  bool chance(size_t one_in) { return below(one_in) == 0; }
  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::mt19937_64 gen_;
};

// `mixed` stores 2 as an integer on some nodes and as 2.0 (or -0.0 beside
// 0, or NaN) on others: hash join keys must agree with a Filter's `=`.
PropertyValue random_x(Rng& rng, bool mixed) {
  // In mixed mode a quarter of the draws end here, split between -0.0, integer 0 and NaN. The
  // first two are equal under `=` though stored as different kinds, and NaN equals nothing.
  if (mixed && rng.chance(4)) {
    switch (rng.below(3)) {
      case 0: return PropertyValue(-0.0);
      case 1: return PropertyValue(int64_t{0});
      default: return PropertyValue(std::nan(""));
    }
  }
  switch (rng.below(6)) {
    case 0: return PropertyValue(int64_t{1});
    case 1: return PropertyValue(int64_t{2});
    case 2: return mixed ? PropertyValue(2.0) : PropertyValue(int64_t{3});
    case 3: return PropertyValue(2.5);
    case 4: return PropertyValue("s");
    // Null here means that random_graph leaves x off the node.
    default: return PropertyValue();
  }
}

// Ten nodes share three names and a handful of x values, so joins on either often match. Edge ends
// are drawn independently from the ids 1 to 10, which allows self-loops and parallel edges.
void random_graph(Rng& rng, QueryGraph& g, bool mixed) {
  std::vector<NodeSpec> nodes;
  const char* const names[] = {"ann", "bob", "cy"};
  for (uint64_t n = 1; n <= 10; ++n) {
    NodeSpec s{n, {}, {}};
    // A third of the nodes get neither A nor B. C is drawn separately, so a node has between zero
    // and two labels.
    if (!rng.chance(3)) s.labels.push_back(rng.chance(2) ? "A" : "B");
    if (rng.chance(4)) s.labels.push_back("C");
    PropertyValue x = random_x(rng, mixed);
    if (!x.is_null()) s.props.emplace("x", std::move(x));
    s.props.emplace("name", PropertyValue(names[rng.below(3)]));
    nodes.push_back(std::move(s));
  }
  std::vector<EdgeSpec> edges;
  for (int i = 0; i < 18; ++i)
    edges.push_back(EdgeSpec{rng.chance(3) ? "S" : "R", 1 + rng.below(10), 1 + rng.below(10), {}});
  g.add(nodes, edges);
}

const char* const kLabels[] = {":A", ":B", ""};
// 2 and 2.0 set integers against floats, while 's' and true meet x values of another kind.
const char* const kLiterals[] = {"1", "2", "2.0", "2.5", "'s'", "true"};
const char* const kOps[] = {"=", "<", ">=", "<>"};

// Puts together a pattern over a and b, an optional WHERE and one of five endings. Both variables
// are bound in each pattern shape, so a conjunct may name either.
std::string random_query(Rng& rng) {
  auto var = [&] { return rng.chance(2) ? std::string("a") : std::string("b"); };
  // The lambda receives itself as self because it cannot name itself in its own initialiser, and
  // the written return type is what lets it recurse.
  auto conjunct = [&](auto& self, int depth) -> std::string {
    // From depth 2 on only cases 0 to 7 can be drawn, which ends the recursion: an OR at depth 0
    // may hold ORs at depth 1, whose parts are then plain tests.
    switch (rng.below(depth > 1 ? 8 : 10)) {
      case 0: return var() + ".x " + rng.pick(kOps) + " " + rng.pick(kLiterals);
      case 1: return std::string(rng.pick(kLiterals)) + " < " + var() + ".x";
      case 2: return "a.x = b.x";
      case 3: return var() + ".x IS NULL";
      case 4: return var() + ".x IN [1, 2.5, 's']";
      case 5: return "a.name = b.name";
      case 6: return var() + ".name = 'ann'";
      case 7: return rng.chance(2) ? "true" : "false";
      case 8: return "(" + self(self, depth + 1) + " OR " + self(self, depth + 1) + ")";
      default:
        return std::string(rng.chance(2) ? "" : "NOT ") + "EXISTS { (" + var() + ")-[:R]->(c" +
               rng.pick(kLabels) + ")" + (rng.chance(2) ? " WHERE c.name = b.name" : "") + " }";
    }
  };
  std::string q = "MATCH ";
  const std::string a = std::string("(a") + rng.pick(kLabels) + ")";
  const std::string b = std::string("(b") + rng.pick(kLabels) + ")";
  switch (rng.below(4)) {
    case 0: q += a + ", " + b; break;
    case 1: q += a + "-[:R]->" + b; break;
    // This shape closes a cycle back to a; the others are a cross product or a single
    // relationship.
    case 2: q += a + "-[:R]->" + b + "-[:R]->(a)"; break;
    default: q += a + "<-[:R|S]-" + b; break;
  }
  // Two queries in three get a WHERE, with one to three conjuncts.
  if (rng.chance(3) == false) {
    q += " WHERE " + conjunct(conjunct, 0);
    for (size_t i = rng.below(3); i > 0; --i) q += " AND " + conjunct(conjunct, 0);
  }
  switch (rng.below(5)) {
    case 0: return q + " RETURN a.name AS an, b.name AS bn";
    // Without grouping keys count(*) gives one row even for no input, so a `false` here must
    // remove that row. Moved below the aggregate it would leave a row with c = 0.
    case 1: return q + " WITH count(*) AS c WHERE " + conjunct(conjunct, 2) + " RETURN c";
    case 2: return q + " RETURN DISTINCT a.x AS ax";
    case 3: return q + " WITH a, b WHERE b.x IS NOT NULL RETURN a.name AS an, b.x AS bx";
    default: return q + " RETURN b.name AS bn, count(*) AS c";
  }
}

// At most 4 graphs * 60 queries * 2 executors * 2 join settings = 960 comparisons are made.
void compare_random_queries(bool mixed) {
  Rng rng(99);
  size_t compared = 0;
  for (int graph = 0; graph < 4; ++graph) {
    QueryGraph g;
    random_graph(rng, g, mixed);
    const Snapshot snapshot = g.snapshot();
    const PlannerStatistics gathered = gather_planner_statistics(snapshot.manifest());
    for (int i = 0; i < 60; ++i) {
      const std::string q = random_query(rng);
      auto lowered = exec_testing::plan_of(q);
      if (!lowered) continue;
      // A fresh copy for each query keeps invented counts out of the next one.
      PlannerStatistics st = gathered;
      if (rng.chance(2)) {
        // Invented counts move join sides and lookups around.
        st.labels["A"].node_count = rng.below(100);
        st.labels["B"].node_count = rng.below(100);
        st.labels["A"].properties["x"].ndv = 1 + rng.below(5);
        st.edge_types["R"] = EdgeTypeStatistics{rng.below(50), 1.5, 2.0};
      }
      for (bool factorize : {false, true}) {
        // The expected rows come from the same executor that later runs the optimised plan, so
        // each executor is its own baseline.
        const std::string expected =
            exec_testing::run_plan(*lowered, snapshot, {}, factorize, false);
        // Only an error from the lowered plan skips the query. If the optimised plan alone fails,
        // its text differs from expected and the test reports it.
        if (expected.starts_with("error")) continue;
        for (bool wcoj : {false, true}) {
          const OptimizerSwitches sw{wcoj, factorize};
          // The pass works on a clone because the lowered plan is used again for the remaining
          // settings.
          plan::LogicalPlan out = optimize_plan(plan::clone_plan(*lowered), st, sw);
          EXPECT_EQ(exec_testing::run_plan(out, snapshot, {}, factorize, false), expected)
              << q << (factorize ? " [factorised]" : " [walker]") << (wcoj ? " wcoj" : "")
              << "\n" << plan::testing::plan_text(out);
          ++compared;
        }
      }
    }
  }
  // Guards against a run that passes because nearly all queries were skipped.
  EXPECT_GT(compared, 300u);
}

// Without mixed, x is 1, 2, 3, 2.5, 's' or absent, so a float equal to an integer comes only from
// a literal such as 2.0.
TEST(OptimizeResultRandom, OptimisedPlansReturnTheSameRows) { compare_random_queries(false); }

// Integers and floats mixed in join keys: a hash join introduced for
// `a.x = b.x` keeps the rows the Filter keeps (2 = 2.0, NaN and null never).
TEST(OptimizeResultRandom, MixedNumericJoinKeys) { compare_random_queries(true); }

}  // namespace
}  // namespace korvel::optimize::testing
