// Decorrelation: an EXISTS subquery correlated through exactly one labelled
// node runs once over every node of that label, and a HashSemiJoin on node
// identity keeps or drops the outer rows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan decorrelate_pass(LogicalPlan plan, const PlannerStatistics& statistics);

namespace decorrelation {

using LabelMap = std::map<std::string, std::optional<std::string>, std::less<>>;

void collect_argument_variables(const LogicalPlan& subtree, std::vector<std::string>& out);
// A lookup across all labels (label "") counts as no label.
void collect_node_labels(const LogicalPlan& subtree, LabelMap& labels);
bool is_decorrelatable(const LogicalPlan& subtree);
// Whether a test or item of the subtree can fail: run once for all outer
// rows, it would meet rows that no outer row makes it read.
bool can_fail(const LogicalPlan& subtree);
// Every name the subtree's expressions read is `variable` or bound inside.
bool reads_only_own_names(const LogicalPlan& subtree, const std::string& variable);

}  // namespace decorrelation
}  // namespace korvel::optimize
