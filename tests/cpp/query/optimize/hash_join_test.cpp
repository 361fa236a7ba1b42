/*
 * Checks how a filter over a cross product becomes a hash join and how the join's inputs are
 * ordered by estimated size. Equalities with one side of the product on each hand become keys, and
 * the other conjuncts remain as a residual. One pass introduces the joins from queries; the cost
 * pass is then tested on joins built by hand.
 */
#include "korvel/query/optimize/hash_join.h"

#include "korvel/query/optimize/join_sides.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass joins = introduce_hash_joins;

TEST(HashJoin, EqualitiesAcrossTheSidesBecomeKeys) {
  // Equal counts leave two single scans in written order. In the three-pattern case the product of
  // A and C is the larger input, so B moves left and the key a.x = b.y turns into b.y = a.x.
  Stats equal = Stats().label("A", 10).label("B", 10).label("C", 10);
  const PassCase cases[] = {
      {"MATCH (a:A), (b:B) WHERE a.x = b.y AND a.z > 1 RETURN a", R"(
Project [a AS a]
  HashJoin [a.x = b.y] residual=(a.z > 1)
    NodeScan a:A
    NodeScan b:B
)"},
      {"MATCH (a:A), (b:B) WHERE b.y = a.x RETURN a", R"(
Project [a AS a]
  HashJoin [a.x = b.y]
    NodeScan a:A
    NodeScan b:B
)"},
      {"MATCH (a:A), (b:B) WHERE a.x = 1 RETURN a", R"(
Project [a AS a]
  Filter (a.x = 1)
    CrossProduct
      NodeScan a:A
      NodeScan b:B
)"},
      {"MATCH (a:A), (b:B) WHERE a.x = b.y OR a.z = b.w RETURN a", R"(
Project [a AS a]
  Filter ((a.x = b.y) OR (a.z = b.w))
    CrossProduct
      NodeScan a:A
      NodeScan b:B
)"},
      {"MATCH (a:A), (b:B) WHERE a.x = a.y AND a.x + b.y = 3 RETURN a", R"(
Project [a AS a]
  Filter ((a.x = a.y) AND ((a.x + b.y) = 3))
    CrossProduct
      NodeScan a:A
      NodeScan b:B
)"},
      {"MATCH (a:A), (c:C), (b:B) WHERE a.x = b.y AND b.k = c.k AND a.w <> b.w RETURN a", R"(
Project [a AS a]
  HashJoin [b.y = a.x, b.k = c.k] residual=(a.w <> b.w)
    NodeScan b:B
    CrossProduct
      NodeScan a:A
      NodeScan c:C
)"},
      // The subquery side of a SemiApply is left alone.
      {"MATCH (a:A) WHERE EXISTS { MATCH (b:B), (c:C) WHERE b.k = c.k } RETURN a", R"(
Project [a AS a]
  SemiApply
    NodeScan a:A
    Filter (b.k = c.k)
      CrossProduct
        NodeScan b:B
        NodeScan c:C
)"},
  };
  run_pass_cases(cases, joins, equal);
}

// With 10 against 100 rows B goes left, and the key flips with it, so its first expression still
// reads the left input.
TEST(HashJoin, SmallerEstimateGoesLeft) {
  Stats st = Stats().label("A", 100).label("B", 10);
  EXPECT_EQ(pass_text("MATCH (a:A), (b:B) WHERE a.x = b.y RETURN a", joins, st), trimmed(R"(
Project [a AS a]
  HashJoin [b.y = a.x]
    NodeScan b:B
    NodeScan a:A
)"));
}

TEST(HashJoin, CostPassOrientsEveryHashJoin) {
  // Two keys, so that a swap must flip each pair and not just the first.
  auto join = [](const char* l, const char* r) {
    std::vector<plan::KeyPair> keys;
    keys.push_back({ex(std::string(l) + ".x"), ex(std::string(r) + ".y")});
    keys.push_back({ex(std::string(l) + ".z"), ex(std::string(r) + ".w")});
    return plan::LogicalPlan(plan::HashJoin{scan(l, "L"), scan(r, "R"), std::move(keys), ex("true")});
  };
  // A difference of one row, 11 against 10, is enough to swap; the tie below keeps the sides.
  EXPECT_EQ(plan_text(cost_pass(join("a", "b"), Stats().label("L", 11).label("R", 10))), trimmed(R"(
HashJoin [b.y = a.x, b.w = a.z] residual=TRUE
  NodeScan b:R
  NodeScan a:L
)"));
  EXPECT_EQ(plan_text(cost_pass(join("a", "b"), Stats().label("L", 10).label("R", 10))), trimmed(R"(
HashJoin [a.x = b.y, a.z = b.w] residual=TRUE
  NodeScan a:L
  NodeScan b:R
)"));
  // Semi-joins keep their sides whatever the estimates; subquery sides are
  // oriented too.
  plan::LogicalPlan semi = plan::SemiApply{
      false, plan::make_plan(plan::HashSemiJoin{false, scan("a", "L"), scan("b", "R"), {}, {}}),
      plan::make_plan(join("c", "d"))};
  // Sizes of 100 and 1 would swap a plain join, but a semi-join returns rows of its left input, so
  // swapping would return b in place of a.
  EXPECT_EQ(plan_text(cost_pass(std::move(semi), Stats().label("L", 100).label("R", 1))), trimmed(R"(
SemiApply
  HashSemiJoin []
    NodeScan a:L
    NodeScan b:R
  HashJoin [d.y = c.x, d.w = c.z] residual=TRUE
    NodeScan d:R
    NodeScan c:L
)"));
}

}  // namespace
}  // namespace korvel::optimize::testing
