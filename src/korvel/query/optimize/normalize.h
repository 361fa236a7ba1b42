// Predicate normalisation: drops Filters that always hold, merges a Filter
// on a Filter into one AND chain, and drops a label test that the Expand
// below already guarantees.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan normalize_pass(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
