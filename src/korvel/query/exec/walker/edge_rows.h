// Aggregates and projections over the rows of a single hop from a scan,
// when the filter between, the keys, arguments or items read the hop's two
// ends and its relationship by their stored properties alone: the ends come
// from column scans, and each edge binds one reused row that is tested and
// folded or projected in the hop's row order, so no row is built per edge.
#pragma once

#include <optional>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// The Aggregate's rows, or none when the shape does not apply or the rows
// must be built after all (an error they report in their own order, the
// row cap).
Result<std::optional<Rows>, QueryError> aggregate_over_edges(const plan::Aggregate& aggregate,
                                                             const ExecContext& ctx);
// The same for a projection (not DISTINCT): the projected rows in order.
Result<std::optional<Rows>, QueryError> project_over_edges(const plan::Project& project, const ExecContext& ctx);

}  // namespace korvel::walker
