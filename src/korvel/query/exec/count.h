// Counts answered without building rows: count(*) over a whole label (or all
// nodes) through the memo, the SST metadata or one reconciling scan, and the
// summed edge counts of EdgeTypeCount.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// One answer row, or none when the aggregate does not qualify (nothing read).
Result<std::optional<Rows>, QueryError> count_fast_path(const plan::Aggregate& aggregate,
                                                        const ExecContext& ctx);

// count(*) alone (no keys, every item a bare count(*)) over a node scan or a
// filter straight over one: the matches are counted without becoming rows,
// the checks execute_plan makes around the input kept. None when it does not
// qualify (nothing read).
Result<std::optional<Rows>, QueryError> count_scan_matches(const plan::Aggregate& aggregate,
                                                           const ExecContext& ctx);

// Live nodes carrying `label` (all live nodes without one).
Result<uint64_t, QueryError> count_nodes(const ExecContext& ctx,
                                         std::optional<std::string_view> label);

Result<Rows, QueryError> edge_type_count(const plan::EdgeTypeCount& count, const ExecContext& ctx);

}  // namespace korvel::walker
