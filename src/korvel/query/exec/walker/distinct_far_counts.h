// Counts over one hop grouped by the source's stored properties, with a
// count of distinct far nodes among them: `MATCH (a)-->(b) RETURN a.city,
// count(DISTINCT b)`. The sources' key cells class them, each source's
// partners are tested against one scan of the far labels, and the far
// nodes are told apart per group by their scan rows; no row is built.
#pragma once

#include <optional>

#include "korvel/query/exec/exec_context.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// The Aggregate's rows, in its group order; none when the shape differs
// (keys other than plain properties of the source, items other than
// counts of the rows or of the target, a filter between, few sources).
Result<std::optional<Rows>, QueryError> count_distinct_far_by_source(const plan::Aggregate& aggregate,
                                                                     const ExecContext& ctx, const Row* outer);

}  // namespace korvel::walker
