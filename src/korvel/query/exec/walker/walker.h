// The read entry and the plan walker. The walker runs a read plan node by
// node: every operator runs its children to completion, one after another,
// and completes with its whole row list; only an Aggregate takes its input
// in batches as it comes (row_stream.h), so that it never holds every row.
// Operators are blocking calls; the recursion follows the plan, whose depth
// lowering bounds. Each operator's family lives in its own file of this
// directory.
#pragma once

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/query/span.h"

namespace korvel {

namespace walker {

// The read entry: picks the executor by KORVEL_FACTORIZE
// (optimize::factorize_enabled, read at every call), builds the
// variable usage, runs the plan and records the "walker::execute" span.
Result<Rows, QueryError> execute(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                 const QueryParams& params, const ReadContext* read = nullptr);
// The same with the executor chosen by the caller.
Result<Rows, QueryError> execute_with(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                      const QueryParams& params, bool factorize,
                                      const ReadContext* read = nullptr);

// One plan node on the walker: the deadline test, the operator, the row cap
// on its output. `outer` is the row of the innermost correlated operator.
Result<Rows, QueryError> execute_plan(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                      const Row* outer);

// A Node gives its id; a String is parsed as a UUID; anything else fails.
Result<NodeId, QueryError> node_id_from_value(const RuntimeValue& value, Span span);
// The id `id(n) = value` holds for: none unless the value is an id's own
// text (lower-case, hyphenated), as `=` compares texts exactly.
std::optional<NodeId> node_id_equal_to(const RuntimeValue& value);
// The node a NodeById looks up for `value`: none for null, or when an
// exact lookup's value is no id's own text; an error when another lookup's
// value is no id.
Result<std::optional<NodeId>, QueryError> node_by_id_target(const plan::NodeById& lookup,
                                                            const RuntimeValue& value);

// The read entry's executor messages.
inline constexpr const char* kWriteOperatorMessage =
    "write operators require execute_write(plan, &mut WriterSession, params)";
inline constexpr const char* kMultiwayWalkerMessage =
    "MultiwayJoin requires the factorised executor; set KORVEL_FACTORIZE=1 (RFC-024)";

}  // namespace walker
}  // namespace korvel
