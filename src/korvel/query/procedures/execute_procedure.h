// The CALL dispatcher: runs one procedure call of a read plan and applies
// its YIELD items.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"

namespace korvel {

class Snapshot;

// The result of an `algo` procedure as columns, before any YIELD binding:
// column 0 ("node_id") holds the ids, the others one value kind each.
struct AlgoTable {
  using Column = std::variant<std::vector<int64_t>, std::vector<double>, std::vector<std::vector<float>>>;

  std::string procedure;             // "algo.wcc"
  std::vector<std::string> columns;  // in the procedure's column order
  std::vector<NodeId> node_ids;      // one per row
  std::vector<Column> values;        // columns 1 onwards

  size_t size() const { return node_ids.size(); }
  // The value a row binds for `column`: an id-only Node for column 0.
  RuntimeValue value(size_t column, size_t row) const;
};

// The `algo` branch of execute_procedure up to its rows, with the same
// checks and errors. Rows come in the procedure's result order when
// `ordered`, else in any order (for callers that only count them).
Result<AlgoTable, QueryError> execute_algo_procedure(const std::string& name,
                                                     const std::vector<cypher::Expr>& args,
                                                     const Snapshot& snapshot,
                                                     const QueryParams& params,
                                                     const ReadContext* read, bool ordered = true);

// Binds the table's rows under the YIELD items, as project_yield_columns
// binds value rows.
Result<std::vector<Row>, QueryError> algo_table_rows(const AlgoTable& table,
                                                     const std::vector<plan::YieldItem>& yields);

Result<std::vector<Row>, QueryError> execute_procedure(
    const std::optional<std::string>& procedure_namespace, const std::string& name,
    const std::vector<cypher::Expr>& args, const std::vector<plan::YieldItem>& yields,
    const Snapshot& snapshot, const QueryParams& params, const ReadContext* read);

}  // namespace korvel
