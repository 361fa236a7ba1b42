// The one walk over an expression's direct children that the lowering's
// "does any sub-expression ..." questions share.
#pragma once

#include <type_traits>
#include <variant>

#include "korvel/query/parser/ast.h"

namespace korvel::lower {

// Calls `test` on each direct sub-expression of `e` (comprehension and
// quantifier scopes included, pattern comprehensions and subqueries not);
// stops at the first true. `e` may be mutable, for rewrites.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, cypher::Expr>
bool any_child(E& e, F&& test) {
  auto at = [&test](auto& p) { return p && test(*p); };
  return std::visit(
      [&](auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, cypher::PropertyAccess>) {
          return at(k.base);
        } else if constexpr (std::is_same_v<K, cypher::IndexExpr>) {
          return at(k.base) || at(k.index);
        } else if constexpr (std::is_same_v<K, cypher::SliceExpr>) {
          return at(k.base) || at(k.from) || at(k.to);
        } else if constexpr (std::is_same_v<K, cypher::UnaryExpr> || std::is_same_v<K, cypher::IsNullExpr>) {
          return at(k.operand);
        } else if constexpr (std::is_same_v<K, cypher::BinaryExpr> || std::is_same_v<K, cypher::InExpr> ||
                             std::is_same_v<K, cypher::StringPredicate>) {
          return at(k.left) || at(k.right);
        } else if constexpr (std::is_same_v<K, cypher::FunctionCall>) {
          for (auto& a : k.args)
            if (test(a)) return true;
          return false;
        } else if constexpr (std::is_same_v<K, cypher::CaseExpr>) {
          if (at(k.subject)) return true;
          for (auto& b : k.branches)
            if (test(b.when) || test(b.then)) return true;
          return at(k.else_branch);
        } else if constexpr (std::is_same_v<K, cypher::ListExpr>) {
          for (auto& i : k.items)
            if (test(i)) return true;
          return false;
        } else if constexpr (std::is_same_v<K, cypher::MapExpr>) {
          for (auto& m : k.entries)
            if (test(m.value)) return true;
          return false;
        } else if constexpr (std::is_same_v<K, cypher::ListComprehension>) {
          return at(k.source) || at(k.filter) || at(k.projection);
        } else if constexpr (std::is_same_v<K, cypher::Quantifier>) {
          return at(k.source) || at(k.predicate);
        } else {
          return false;
        }
      },
      e.kind);
}

}  // namespace korvel::lower
