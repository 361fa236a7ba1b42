// Deep copies and structural equality of plans and syntax-tree expressions.
// Both follow every declared field: copies share nothing with their source,
// and equality compares spans, flags and optional presence exactly. Floats
// compare as IEEE numbers (NaN never equal, 0.0 equal to -0.0), so a plan
// holding a NaN never equals its own copy.
#pragma once

#include "korvel/query/parser/ast.h"
#include "korvel/query/plan/plan.h"

namespace korvel::plan {

using cypher::clone_expr;

LogicalPlan clone_plan(const LogicalPlan& plan);

// Same operator, every field equal, children included; stops at the first
// difference.
bool plan_eq(const LogicalPlan& a, const LogicalPlan& b);

// Same kind, every field equal, spans of every part included.
bool expr_eq(const Expr& a, const Expr& b);

}  // namespace korvel::plan
