// count(v) of a variable every input row binds to a value (a node a scan
// or a hop found, a relationship a hop matched) counts the rows: it is
// rewritten to count(*), which the executors answer from stored degrees
// and counts without building the rows.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan count_bound_variables_as_rows(LogicalPlan plan);

}  // namespace korvel::optimize
