// The one shape every optimiser pass has: it takes the plan, rewrites it and
// returns it, reading the request's statistics where it needs them. Passes
// never fail; a pass whose conditions are not met returns its input.
#pragma once

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/plan/plan.h"

namespace korvel::optimize {

using plan::LogicalPlan;
using plan::PlanPtr;
using cypher::Expr;

using Pass = LogicalPlan (*)(LogicalPlan plan, const PlannerStatistics& statistics);

// Which children a pass walks. A Foreach body is never walked; the
// correlated sides (`right` of SemiApply, Apply and PatternList) are walked
// only with AllChildren.
enum class Reach { AllChildren, OuterOnly };

// Replaces each walked child c by f(std::move(c)), in visiting order.
template <class F>
void rewrite_children(LogicalPlan& plan, Reach reach, F&& f) {
  const bool foreach = plan.is<plan::Foreach>();
  const bool correlated =
      plan.is<plan::SemiApply>() || plan.is<plan::Apply>() || plan.is<plan::PatternList>();
  auto slots = plan::child_slots(plan);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i == 1 && (foreach || (correlated && reach == Reach::OuterOnly))) continue;
    LogicalPlan& child = **slots[i];
    child = f(std::move(child));
  }
}

}  // namespace korvel::optimize
