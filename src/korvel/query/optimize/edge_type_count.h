// The one-shot rewrite of a global count of typed relationships between
// unlabelled nodes into EdgeTypeCount, answered from edge counts. Types
// whose stored edges outnumber the nodes keep the hop: its count runs in
// parts over stored degrees, where EdgeTypeCount merges every edge on one
// thread to test both ends.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

// Looks through Project, TopN and Distinct from the root only.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
