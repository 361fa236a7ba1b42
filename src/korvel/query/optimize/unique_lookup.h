// Unique-lookup rewrite: an equality on a unique or indexed property over a
// scan becomes a direct lookup (also correlated, once per left row), and an
// id(v) equality becomes a NodeById.
#pragma once

#include <optional>
#include <string>

#include "korvel/query/optimize/pass.h"

namespace korvel::optimize {

LogicalPlan unique_lookup_pass(LogicalPlan plan, const PlannerStatistics& statistics);

namespace unique_lookup {

struct PropertyMatch {
  std::string property;
  Expr value;
};

struct CorrelatedLookup {
  std::string label;
  plan::LookupKind lookup_kind;
  std::string variable;
  std::string property;
  Expr value;
};

std::optional<PropertyMatch> match_property_equality(const Expr& predicate,
                                                     const std::string& variable);
std::optional<Expr> match_id_equality(const Expr& predicate, const std::string& variable);
bool is_id_call(const Expr& expr, const std::string& variable);
std::optional<plan::LookupKind> lookup_kind_for(const PlannerStatistics& statistics,
                                                std::string_view label,
                                                std::string_view property);
bool any_label_indexed(const PlannerStatistics& statistics, std::string_view property);
std::optional<CorrelatedLookup> match_correlated_lookup(const LogicalPlan& left,
                                                        const std::optional<std::string>& label,
                                                        const std::string& variable,
                                                        const PlannerStatistics& statistics,
                                                        PropertyMatch match);

}  // namespace unique_lookup
}  // namespace korvel::optimize
