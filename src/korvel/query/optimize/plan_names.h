// Reading the expressions of one operator, and the names an expression
// takes from its row (its free names): what a rewrite must keep bound
// below the expression.
#pragma once

#include <functional>

#include "korvel/query/parser/ast.h"
#include "korvel/query/plan/plan.h"

namespace korvel::optimize {

// Calls f on every expression the operator itself holds (not its children's).
void for_each_expression(const plan::LogicalPlan& node,
                         const std::function<void(const cypher::Expr&)>& f);
// The same walk, handing each expression over for rewriting in place.
void rewrite_expressions(plan::LogicalPlan& node, const std::function<void(cypher::Expr&)>& f);

// The names the expression reads from its row: iteration variables of
// comprehensions and quantifiers are excluded inside their scope; the names
// of a pattern predicate all count, since some of them refer to the row.
void free_variables(const cypher::Expr& expr, NameSet& names);

// Every free name of the operator's expressions and of the names it reads
// directly (Expand source, SET and REMOVE targets, relationship ends, ...).
void operator_reads(const plan::LogicalPlan& node, NameSet& names);

}  // namespace korvel::optimize
