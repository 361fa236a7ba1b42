// Expression evaluation: the value of one syntax-tree expression over a row
// and the query's parameters. Synchronous and pure: it reads only its three
// inputs and touches no storage; pattern predicates and pattern
// comprehensions must have been planned into operators before.
#pragma once

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

// Parameters by name, without the dollar sign.
using QueryParams = RuntimeMap;

// Operands are evaluated left to right, all of them (AND and OR too); the
// first error ends the whole evaluation and is returned unchanged. The
// recursion follows the tree, whose height the parser bounds.
Result<RuntimeValue, EvalError> evaluate(const cypher::Expr& expr, const Row& row,
                                         const QueryParams& params);

// A call's function name as the catalogue knows it: the dotted parts joined
// with "." and ASCII letters lower-cased (other bytes kept as written).
std::string builtin_function_name(const std::vector<cypher::Ident>& parts);

}  // namespace korvel
