// The one-shot rewrite of a global count of typed relationships between
// unlabelled nodes into EdgeTypeCount, answered from edge counts.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

// Looks through Project, TopN and Distinct from the root only.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

}  // namespace korvel::optimize
