// Multiway-join planning: a cyclic chain of typed, directed single hops over
// a labelled scan becomes one MultiwayJoin for the factorised executor,
// which binds the node variables one at a time in the join's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan multiway_join_pass(LogicalPlan plan, const PlannerStatistics& statistics);

namespace multiway_join {

// Union-find over the variables, the pattern taken as undirected; two edges
// between the same two variables, or a self-loop, are a cycle.
bool has_cycle(size_t variable_count, const std::vector<plan::JoinEdge>& edges);

// The head, then repeatedly the unplaced variable of highest degree (then
// smallest name) among those sharing an edge with a placed one: the executor
// needs each variable joined to an earlier one. Nullopt when the head is
// missing or some variable cannot be reached.
std::optional<std::vector<uint64_t>> order_variables(const std::vector<plan::JoinNode>& nodes,
                                                     const std::vector<plan::JoinEdge>& edges,
                                                     const std::string& head);

}  // namespace multiway_join
}  // namespace korvel::optimize
