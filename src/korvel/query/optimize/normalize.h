// Predicate normalisation: drops Filters that always hold, merges a Filter
// on a Filter into one AND chain, and drops a label test that the Expand
// below already guarantees.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan normalize_pass(LogicalPlan plan, const PlannerStatistics& statistics);

// `-1` and `-2.5` as the constants they are, so that the rewrites that look
// for a literal (scan predicates, index ranges, lookups) see them. A
// negation that would overflow is left to the evaluator.
void fold_negated_literals(LogicalPlan& plan);

}  // namespace korvel::optimize
