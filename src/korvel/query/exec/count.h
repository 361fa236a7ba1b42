// Counts answered without building rows: count(*) over a whole label (or all
// nodes) through the memo, the SST metadata or one reconciling scan, the
// summed edge counts of EdgeTypeCount, and edge counts taken over the
// compacted part of a store and corrected by its fresh sources.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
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

// The live edges of `edge_types` whose two ends are live, as `count` gives
// them over a snapshot (none: it cannot), taken over the compacted part of
// a store that has fresh sources beside it (whose SSTs are disjoint and so
// cheaper to count) and corrected by what the fresh sources change. None
// when the store does not split so or the fresh sources touch too many
// edges for testing them one by one to pay.
using PartCount = std::function<Result<std::optional<uint64_t>, QueryError>(const ExecContext&)>;
Result<std::optional<uint64_t>, QueryError> count_over_compacted_part(const ExecContext& ctx,
                                                                     std::span<const std::string> edge_types,
                                                                     const PartCount& count);

}  // namespace korvel::walker
