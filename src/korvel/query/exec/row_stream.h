// Row streams: the input of an Aggregate reaches it in bounded batches
// rather than as one whole row list. UNWIND, Filter, Project, node scans,
// Expand, the cross product and the correlated applies hand their rows on a
// batch at a time; any other operator runs whole on its executor (walker or
// factorised) and its rows are handed on in batches. The answers, and which
// error a failing query reports, are those of whole lists: a stage whose
// consumer failed, or whose output passed the row cap, stops handing rows
// on but runs to its end, since as a whole list it would have met its own
// errors first.
#pragma once

#include <cstddef>
#include <functional>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

inline constexpr size_t kStreamBatch = 4096;

// Takes one batch of rows, which it may move from. An error stops the
// rows; the stages above still finish their own work before reporting it.
using RowSink = std::function<Result<void, QueryError>(Rows&)>;

// Runs `plan` (on the factorised executor's terms with `factorize`) and
// hands its rows to `sink` in order.
Result<void, QueryError> stream_plan(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                     const Row* outer, bool factorize, const RowSink& sink);

// The rows of `expand` over input rows already at hand.
Result<void, QueryError> stream_expand(Rows input, const plan::Expand& expand, const ExecContext& ctx,
                                       bool factorize, const RowSink& sink);

}  // namespace korvel::walker
