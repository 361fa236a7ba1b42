// An OPTIONAL MATCH of one hop from a node the rows bind is an optional
// Expand over the rows: each row's edges that pass the WHERE's tests (the
// Expand's predicates), or the row once with the hop's variables null. Run as one operator, its rows come in batches
// and its counts fold per source, where the Apply ran the hop per row.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan optional_hops(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
