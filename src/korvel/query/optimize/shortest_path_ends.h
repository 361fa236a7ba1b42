// Shortest-path ends: a shortest-path search with a free target that a
// filter pins to one node (by id, or by a unique property of its label)
// binds that node first and searches towards it, rather than settling a
// path to every node within reach and keeping the one the filter wants.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan bind_shortest_path_ends(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
