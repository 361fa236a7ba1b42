// count(DISTINCT a) over one filtered hop from a scan of a counts the
// scanned nodes with at least one passing far node: the hop becomes a
// semi-join on a's identity, which tests each far node once and stops at a
// source's first passing edge, instead of a row per relationship hashed
// into a set of sources.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan distinct_hop_sources(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
