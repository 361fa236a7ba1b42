// Hash-join introduction: a Filter over a CrossProduct whose conjuncts
// equate the two sides becomes a HashJoin on those equalities, the smaller
// estimated input on the left.
#pragma once

#include <vector>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan introduce_hash_joins(LogicalPlan plan, const PlannerStatistics& statistics);
// The rule on one node whose children are already processed.
LogicalPlan cross_product_to_hash_join(LogicalPlan node, const PlannerStatistics& statistics);
// (l, r) -> (r, l), order kept.
void swap_join_keys(std::vector<plan::KeyPair>& keys);

}  // namespace korvel::optimize
