// Predicate pushdown: filter conjuncts move down to the operators that
// produce the names they read, and property tests on a scanned node become
// scan predicates. A scan predicate only ever narrows what the scan must
// read: the conjunct it came from stays in a Filter above the scan (scan
// tests compare integers and floats as different kinds, and take a stored
// NaN as equal to every float), except the null tests, which scans apply
// exactly.
#pragma once

#include <optional>
#include <vector>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

// With an empty conjunct list: the pipeline's pass.
LogicalPlan push_down_predicates(LogicalPlan plan, const PlannerStatistics& statistics);
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> conjuncts);

// The scan predicate a conjunct over `variable` becomes, when it has a
// convertible shape. A numeric comparison becomes a test that also keeps
// values of the other numeric kind.
std::optional<ScanPredicate> scan_predicate_for(const Expr& conjunct, const std::string& variable);

}  // namespace korvel::optimize
