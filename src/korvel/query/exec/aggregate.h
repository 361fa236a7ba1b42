// Grouping and the aggregates count, sum, avg, min, max and collect. Groups
// come out in byte order of their composite keys (key texts joined by "|").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// The grouping loop tests `read` (limits::deadline_ok_at).
Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params,
                                            const ReadContext* read = nullptr);

Result<RuntimeValue, QueryError> evaluate_aggregate(const Rows& group,
                                                    const plan::AggregateFunction& function,
                                                    const QueryParams& params);

// One argument value and how many consecutive rows of the group gave it.
struct WeightedValue {
  const RuntimeValue* value;
  uint64_t weight;
};

// The aggregate over a group of `rows` rows whose argument values, in row
// order, are `values` (Nulls included; unused by count(*)). Consecutive
// repeats fold as the rows they stand for would.
Result<RuntimeValue, QueryError> fold_weighted_aggregate(std::span<const WeightedValue> values,
                                                         uint64_t rows,
                                                         const plan::AggregateFunction& function);

}  // namespace korvel::walker
