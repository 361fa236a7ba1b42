// Joins by value under correlated subqueries: an OPTIONAL MATCH or an EXISTS
// whose pattern shares nothing with the outer row but equalities of its
// WHERE runs its pattern once, and a hash join on those equalities takes
// the place of the apply that ran the pattern again for every outer row: an
// optional HashJoin for OPTIONAL MATCH, a HashSemiJoin (anti for NOT EXISTS)
// for EXISTS. Where an index lookup of the outer row's value starts the
// pattern, the join replaces it only for outer rows enough that their
// lookups would cost more than one scan of the pattern; so it does for the
// lookups a plain MATCH makes per row. A pattern comprehension or a CALL
// subquery joined so keeps its per-row apply, but its pattern becomes a
// HashJoin probed by the Argument, whose built side the apply reads once.
#pragma once

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan value_joins(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace korvel::optimize
