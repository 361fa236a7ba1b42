#include "korvel/query/optimize/join_sides.h"

#include "korvel/query/cost/cardinality.h"
#include "korvel/query/optimize/hash_join.h"

namespace korvel::optimize {

LogicalPlan cost_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::AllChildren, [&statistics](LogicalPlan child) {
    return cost_pass(std::move(child), statistics);
  });
  auto* join = plan.get_if<plan::HashJoin>();
  // An optional join's sides are fixed: the right side's rows are kept. A
  // join that the outer row probes as the Argument builds its left side
  // once for all outer rows.
  if (!join || join->optional || join->right->is<plan::Argument>()) return plan;
  const double el = estimate_cardinality(*join->left, statistics).rows;
  const double er = estimate_cardinality(*join->right, statistics).rows;
  if (el > er) {
    std::swap(join->left, join->right);
    swap_join_keys(join->keys);
  }
  return plan;
}

}  // namespace korvel::optimize
