// Whether evaluating an expression in a read can fail on some row: what a
// rewrite that changes which rows an expression is evaluated on must know.
#pragma once

#include "korvel/query/parser/ast.h"

namespace korvel::lower {

// Functions that answer null for an argument they cannot take, whatever
// its value.
bool function_never_fails(const cypher::FunctionCall& call);

// Only forms that answer null where they have no answer are let through:
// literals, parameters, variables, property reads, comparisons, boolean
// logic, IN, the string predicates, IS NULL and a few functions.
bool never_fails(const cypher::Expr& e);

}  // namespace korvel::lower
