// Whether evaluating an expression in a read can fail on some row: what a
// rewrite that changes which rows an expression is evaluated on must know.
#pragma once

#include "korvel/query/parser/ast.h"

namespace korvel::lower {

// Functions that answer null for an argument they cannot take, whatever
// its value.
bool function_never_fails(const cypher::FunctionCall& call);

// Functions whose value follows from their arguments alone: neither the
// clock nor search scores.
bool pure_function(const cypher::FunctionCall& call);

// Whether the expression's value (or error) follows from the row and the
// parameters alone: pure functions only, and no pattern or subquery, whose
// answers the planner has yet to turn into operators.
bool deterministic(const cypher::Expr& e);

// Only forms that answer null where they have no answer are let through:
// literals, parameters, variables, property reads, comparisons, boolean
// logic, IN, the string predicates, IS NULL, a few functions and lenient
// tests.
bool never_fails(const cypher::Expr& e);

}  // namespace korvel::lower
