// The canonical Cypher text of an expression: deterministic and fully
// parenthesised for operators, so equal trees give equal texts. It names
// the result columns of unaliased projection items and shows expressions
// inside messages. Keywords come out in upper case and the path selector of
// a path pattern is not written.
#pragma once

#include <string>
#include <vector>

#include "korvel/query/parser/ast.h"

namespace korvel::cypher {

// Appends the canonical text of `expr` to `out`.
void expr_to_cypher_text(std::string& out, const Expr& expr);
std::string expr_to_cypher_text(const Expr& expr);

// The name parts joined with "." as written, never quoted; "" for none.
std::string join_name_parts(const std::vector<Ident>& parts);

}  // namespace korvel::cypher
