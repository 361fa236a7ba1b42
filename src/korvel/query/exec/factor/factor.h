// The factorised executor: the same read plans as the walker over
// FactorTrees. Operators that add bindings append small nodes under the
// input's leaves; operators that need whole rows flatten, run the walker's
// row logic and rebuild. It alone runs MultiwayJoin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/exec/factor/factor_tree.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

Result<FactorTree, QueryError> execute_factor(const plan::LogicalPlan& plan,
                                              const ExecContext& ctx, const Row* outer);

// The entry's form: run, flatten, the row cap on the flattened rows.
Result<Rows, QueryError> execute_factor_rows(const plan::LogicalPlan& plan,
                                             const ExecContext& ctx);

Result<FactorTree, QueryError> factor_node_scan(const plan::NodeScan& scan, const ExecContext& ctx);
// The tree factor_node_scan makes of a scan's records binding `variable`.
Result<FactorTree, QueryError> factor_scanned(std::vector<NodeRecord> records, const std::string& variable);
Result<FactorTree, QueryError> factor_node_by_id(FactorTree input, const plan::NodeById& lookup,
                                                 const ExecContext& ctx);
Result<FactorTree, QueryError> factor_node_by_property(FactorTree input,
                                                       const plan::NodeByPropertyValue& lookup,
                                                       const ExecContext& ctx);

Result<FactorTree, QueryError> factor_cross_product(const plan::CrossProduct& product,
                                                    const ExecContext& ctx, const Row* outer);
Result<FactorTree, QueryError> factor_hash_join(const plan::HashJoin& join, const ExecContext& ctx,
                                                const Row* outer);
Result<FactorTree, QueryError> factor_hash_semi_join(const plan::HashSemiJoin& join,
                                                     const ExecContext& ctx, const Row* outer);
Result<FactorTree, QueryError> factor_top_n(const plan::TopN& top, const ExecContext& ctx,
                                            const Row* outer);

Result<FactorTree, QueryError> execute_expand_factor(FactorTree input, const plan::Expand& expand,
                                                     const std::optional<plan::VarLength>& range,
                                                     const ExecContext& ctx, EdgeFetch fetch);

Result<FactorTree, QueryError> execute_multiway_join_factor(const plan::MultiwayJoin& join,
                                                            const ExecContext& ctx);

}  // namespace korvel::walker
