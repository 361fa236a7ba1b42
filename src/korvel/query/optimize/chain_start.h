// A chain of hops from a scan is matched from whichever of its nodes is
// expected to give the fewest starting rows: (a:Person)-[:KNOWS]->(b:Person
// {name: $n}) is driven from b and walked back to a; a selective node in the
// middle is walked back to the first node and then on to the last. The rows
// are the same bindings; only their order, which no query without ORDER BY
// may rely on, differs. A chain stays as written unless another node is
// clearly smaller, so near ties keep the written order, and a chain once
// rewritten is never rewritten again.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan choose_chain_starts(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
