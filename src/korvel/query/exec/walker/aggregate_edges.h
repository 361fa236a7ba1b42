// Aggregate over the rows of a single hop from a scan, when the filter
// between, the keys and the arguments read the hop's two ends and its
// relationship by their stored properties alone: the ends come from column
// scans, and each edge binds one reused row that is tested and folded in the
// hop's row order, so no row is built per edge.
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

}  // namespace korvel::walker
