// A count grouped by the far end of a single hop from a scan drives the hop
// from that end: (a:L)-[:T]->(b) grouped by b becomes b's scan with its
// in-edges from L. The groups and their counts are the same edges counted
// the same way, and groups come out in key order whichever way the rows
// came; a scan of the grouped end counts each node's edges where it stands
// instead of hashing every edge's far end into its group.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan reverse_grouped_hops(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
