// Counting the rows of a graph procedure without building them: an
// Aggregate without grouping keys whose every item is count(*) or
// count([DISTINCT] v) of a yielded name, directly over an `algo` call, is
// answered from the procedure's columns.
#pragma once

#include <optional>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// None when the aggregate is not of that shape; otherwise its one row, or
// the error the procedure call or the aggregate would have given.
Result<std::optional<Rows>, QueryError> algo_count_fast_path(const plan::Aggregate& aggregate,
                                                             const ExecContext& ctx);

}  // namespace korvel::walker
