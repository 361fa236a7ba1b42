// The ways TopN avoids running its input in full: the row-budget run for a
// LIMIT without ORDER BY, the ordered-index read for an ORDER BY on one
// property of a labelled scan, and, for an ORDER BY led by a count of a
// hop grouped per source, only the groups that can reach the window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// Rows of `plan`, at least min(K, all) of them, possibly more than K.
// `factorised` runs the variants it does not budget on the factorised
// executor instead of the walker.
Result<Rows, QueryError> execute_budgeted(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                          const Row* outer, uint64_t k, bool factorised = false);

// Rows standing for the input's first K rows under this ORDER BY (a subset
// of the input's rows, in its order, that holds them), or none when the
// read cannot answer.
Result<std::optional<Rows>, QueryError> ordered_index_top_n(
    const plan::LogicalPlan& input, const std::vector<plan::SortKey>& items,
    const ExecContext& ctx, uint64_t k);

}  // namespace korvel::walker
