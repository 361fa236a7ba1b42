// Names an expression mentions, and predicates taken apart into AND
// conjuncts and put together again. Lowering and the optimiser's passes
// share these, so a rebuilt predicate always has the same shape and spans.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "korvel/query/parser/ast.h"
#include "korvel/query/plan/plan.h"

namespace korvel::optimize {

using cypher::Expr;

// Adds every name the expression mentions: variables, the iteration
// variables of comprehensions and quantifiers, and the names of patterns.
void expr_variables(const Expr& expr, NameSet& names);
NameSet expr_variables(const Expr& expr);

// Appends copies of the operands of the AND chain, left to right.
void split_conjuncts(const Expr& expr, std::vector<Expr>& out);
std::vector<Expr> split_conjuncts(const Expr& expr);

// The left-deep AND chain of the conjuncts; each new AND spans from the first
// conjunct's start to its right operand's end. Absent for an empty list.
std::optional<Expr> conjoin(std::vector<Expr> conjuncts);

// First the conjuncts that mention none of `names`, then the others; both in
// input order.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts(std::vector<Expr> conjuncts,
                                                                    const NameSet& names);

bool is_subset(const NameSet& a, const NameSet& b);
bool overlaps(const NameSet& a, const NameSet& b);

}  // namespace korvel::optimize
