// Property projection: every NodeScan learns which properties of its nodes
// the rest of the plan reads, so the scan materialises only those. A
// variable used whole (returned, passed to a function, written) keeps all.
#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

struct WholeValue {
  friend bool operator==(const WholeValue&, const WholeValue&) = default;
};
using PropertySet = std::set<std::string, std::less<>>;
using UsageEntry = std::variant<WholeValue, PropertySet>;
using PropertyUsage = std::map<std::string, UsageEntry, std::less<>>;

// collect_property_usage, then apply_property_projection.
LogicalPlan property_projection_pass(LogicalPlan plan, const PlannerStatistics& statistics);

void collect_property_usage(const LogicalPlan& plan, PropertyUsage& usage);

// While one lives, the usage collectors on this thread take id(), elementId(),
// labels() and type() of a variable as reading none of its properties (the
// planner's own projection reads its id).
class IdentityReadsNothing {
 public:
  IdentityReadsNothing();
  ~IdentityReadsNothing();
  IdentityReadsNothing(const IdentityReadsNothing&) = delete;
  IdentityReadsNothing& operator=(const IdentityReadsNothing&) = delete;
};
void expr_property_usage(const Expr& expr, PropertyUsage& usage);
void note_property_use(PropertyUsage& usage, const std::string& variable,
                       const std::string& property);
void note_variable_use(PropertyUsage& usage, const std::string& variable);
void set_item_property_usage(const plan::SetItem& item, PropertyUsage& usage);
LogicalPlan apply_property_projection(LogicalPlan plan, const PropertyUsage& usage);
std::vector<std::string> retain_listed(const std::vector<std::string>& existing,
                                       const std::vector<std::string>& names);

}  // namespace korvel::optimize
