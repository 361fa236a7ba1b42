// Grouping and the aggregates count, sum, avg, min, max and collect. Groups
// come out in byte order of their composite keys (key texts joined by "|").
#pragma once

#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params);

Result<RuntimeValue, QueryError> evaluate_aggregate(const Rows& group,
                                                    const plan::AggregateFunction& function,
                                                    const QueryParams& params);

}  // namespace korvel::walker
