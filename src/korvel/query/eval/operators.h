// The binary operators, IN and the string predicates of the query language,
// applied to already evaluated operands: three-valued logic, Null
// propagation, integer arithmetic that fails on overflow, IEEE floats, text
// concatenation and whole-string regular-expression matching.
#pragma once

#include <cstdint>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

// The operator codes of the syntax tree.
using cypher::BinaryOp;
using cypher::StringOp;

// "integer overflow": an Integer result outside the 64-bit range, from an
// operator, unary minus or abs().
EvalError integer_overflow(Span span);

// Errors carry `span`, the operator expression's.
Result<RuntimeValue, EvalError> apply_binary_operator(BinaryOp op, const RuntimeValue& left,
                                                      const RuntimeValue& right, Span span);

// left IN right: Null for a Null left or a non-list right; true at the
// first element equal to left; else Null when the list holds a Null, false
// otherwise.
RuntimeValue in_list(const RuntimeValue& left, const RuntimeValue& right);

// STARTS WITH, ENDS WITH, CONTAINS over bytes; Null unless both are texts.
RuntimeValue string_predicate(StringOp op, const RuntimeValue& left, const RuntimeValue& right);

// left =~ right: whether the pattern matches the whole text; Null unless
// both are texts. The pattern is Perl-compatible, Unicode-aware and
// case-sensitive. Matching is bounded: a pattern whose backtracking exceeds
// the engine's limits fails instead of running on.
Result<RuntimeValue, EvalError> pattern_full_match(const RuntimeValue& left,
                                                   const RuntimeValue& right, Span span);

}  // namespace korvel
