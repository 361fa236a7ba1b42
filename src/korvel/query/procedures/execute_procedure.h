// The CALL dispatcher: runs one procedure call of a read plan and applies
// its YIELD items.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"

namespace korvel {

class Snapshot;

Result<std::vector<Row>, QueryError> execute_procedure(
    const std::optional<std::string>& procedure_namespace, const std::string& name,
    const std::vector<cypher::Expr>& args, const std::vector<plan::YieldItem>& yields,
    const Snapshot& snapshot, const QueryParams& params, const ReadContext* read,
    // For search procedures: the properties the query reads from the hit
    // nodes, when known; only those are decoded.
    const std::optional<std::vector<std::string>>& node_properties = std::nullopt);

}  // namespace korvel
