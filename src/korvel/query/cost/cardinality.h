// Cardinality estimation: how many rows a plan subtree is expected to
// produce, with what is known of each bound variable (a node's label, a
// relationship's types) so that predicates on `n.prop` are scored with the
// statistics of n's label. Missing statistics fall back to fixed defaults;
// nothing fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/plan/plan.h"

namespace korvel {

struct BindingInfo {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> rel_types;
};

struct CardinalityEstimate {
  double rows = 0.0;
  std::map<std::string, BindingInfo, std::less<>> bindings;
};

CardinalityEstimate estimate_cardinality(const plan::LogicalPlan& plan,
                                         const PlannerStatistics& statistics);

namespace cardinality {

using Bindings = std::map<std::string, BindingInfo, std::less<>>;

struct SelectivityContext {
  std::map<std::string, const LabelStatistics*, std::less<>> labels;
  const PlannerStatistics* statistics = nullptr;
};

SelectivityContext selectivity_context(const Bindings& bindings,
                                       const PlannerStatistics& statistics);
const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context,
                                                     std::string_view variable,
                                                     std::string_view property);

// Not clamped: the operators that use it clamp.
double predicate_selectivity(const cypher::Expr& expr, const SelectivityContext& context);
double comparison_selectivity(cypher::BinaryOp op, const PropertyStatistics& s,
                              const cypher::Literal& literal);
std::optional<double> key_distinct_count(const cypher::Expr& expr,
                                         const PlannerStatistics& statistics,
                                         const Bindings& bindings);
double property_lookup_rows(const PlannerStatistics& statistics, std::string_view label,
                            std::string_view property);
double lookup_rows_per_value(const PlannerStatistics& statistics, std::string_view label,
                             std::string_view property);
double distinct_projection_rows(double rows, const std::vector<plan::ProjectionItem>& items,
                                const PlannerStatistics& statistics, const Bindings& bindings);

cypher::Expr scalar_to_literal(const StatScalar& scalar);
cypher::Expr property_access_expr(const std::string& variable, const std::string& property);

}  // namespace cardinality
}  // namespace korvel
