// Join-side choice: every HashJoin gets its smaller estimated input on the
// left, its key pairs reversed to match.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan cost_pass(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
