/*
 * Collects the names in an expression and takes AND chains apart and back together. The name
 * collector walks the syntax tree and adds to one ordered set, entering patterns and subqueries
 * through the helpers. That set feeds the subset and overlap tests, which tell a pass where a
 * conjunct may be placed. Splitting copies the operands, so the source expression stays intact,
 * while joining and partitioning consume the list they are given.
 */
#include "korvel/query/optimize/conjuncts.h"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace korvel::optimize {

namespace {

using namespace cypher;

// Accepts a null child, so optional parts such as a slice bound or a missing ELSE need no test at
// the call.
void add(const ExprPtr& e, NameSet& names) {
  if (e) expr_variables(*e, names);
}

void properties_variables(const std::optional<Properties>& props, NameSet& names) {
  if (!props) return;
  // Only a literal map has entry expressions to search; properties in another form add no names.
  if (const auto* m = std::get_if<Properties::Map>(&props->value))
    for (const MapEntry& e : m->entries) expr_variables(e.value, names);
}

// Names that the pattern may itself introduce are added along with those its property maps read,
// so the result can be larger than the set of outer names needed.
void pattern_variables(const Pattern& p, NameSet& names) {
  if (p.start.variable) names.insert(p.start.variable->name);
  properties_variables(p.start.properties, names);
  for (const PatternLink& link : p.chain) {
    if (link.rel.variable) names.insert(link.rel.variable->name);
    properties_variables(link.rel.properties, names);
    if (link.node.variable) names.insert(link.node.variable->name);
    properties_variables(link.node.properties, names);
  }
}

}  // namespace

// Adds to `names` without clearing it, which lets the recursion share one set. An expression kind
// without a branch below adds nothing.
void expr_variables(const Expr& expr, NameSet& names) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Variable>) {
          names.insert(k.name.name);
        } else if constexpr (std::is_same_v<K, PropertyAccess>) {
          add(k.base, names);
        } else if constexpr (std::is_same_v<K, IndexExpr>) {
          add(k.base, names);
          add(k.index, names);
        } else if constexpr (std::is_same_v<K, SliceExpr>) {
          add(k.base, names);
          add(k.from, names);
          add(k.to, names);
        } else if constexpr (std::is_same_v<K, UnaryExpr>) {
          add(k.operand, names);
        } else if constexpr (std::is_same_v<K, BinaryExpr> || std::is_same_v<K, InExpr> ||
                             std::is_same_v<K, StringPredicate>) {
          add(k.left, names);
          add(k.right, names);
        } else if constexpr (std::is_same_v<K, IsNullExpr>) {
          add(k.operand, names);
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          for (const Expr& a : k.args) expr_variables(a, names);
        } else if constexpr (std::is_same_v<K, CaseExpr>) {
          add(k.subject, names);
          for (const CaseBranch& b : k.branches) {
            expr_variables(b.when, names);
            expr_variables(b.then, names);
          }
          add(k.else_branch, names);
        } else if constexpr (std::is_same_v<K, ListExpr>) {
          for (const Expr& i : k.items) expr_variables(i, names);
        } else if constexpr (std::is_same_v<K, MapExpr>) {
          for (const MapEntry& e : k.entries) expr_variables(e.value, names);
        } else if constexpr (std::is_same_v<K, ListComprehension>) {
          add(k.source, names);
          add(k.filter, names);
          add(k.projection, names);
          // The iteration variable is added although it is local: `[x IN xs | x.a]` gives {x, xs}.
          // A subset test against {xs} therefore fails, which errs towards leaving a conjunct
          // where it is.
          names.insert(k.variable.name);
        } else if constexpr (std::is_same_v<K, Quantifier>) {
          add(k.source, names);
          add(k.predicate, names);
          names.insert(k.variable.name);
        } else if constexpr (std::is_same_v<K, ExistsPattern>) {
          if (k.pattern) pattern_variables(*k.pattern, names);
        } else if constexpr (std::is_same_v<K, ExistsSubquery>) {
          if (!k.match) return;
          for (const PathPattern& p : k.match->patterns) pattern_variables(p.pattern, names);
          if (k.match->where_clause) expr_variables(*k.match->where_clause, names);
        } else if constexpr (std::is_same_v<K, PatternComprehension>) {
          if (k.variable) names.insert(k.variable->name);
          if (k.pattern) pattern_variables(*k.pattern, names);
          add(k.filter, names);
          add(k.projection, names);
        }
      },
      expr.kind);
}

NameSet expr_variables(const Expr& expr) {
  NameSet names;
  expr_variables(expr, names);
  return names;
}

// Recurses into the left operand and loops on the right, which keeps source order: `(a AND b) AND
// c` appends a and b from the recursion, then c. An expression that is no AND, such as an OR, is
// appended whole.
void split_conjuncts(const Expr& expr, std::vector<Expr>& out) {
  const Expr* e = &expr;
  while (const auto* b = std::get_if<BinaryExpr>(&e->kind)) {
    if (b->op != BinaryOp::And) break;
    split_conjuncts(*b->left, out);
    e = b->right.get();
  }
  out.push_back(clone_expr(*e));
}

std::vector<Expr> split_conjuncts(const Expr& expr) {
  std::vector<Expr> out;
  split_conjuncts(expr, out);
  return out;
}

std::optional<Expr> conjoin(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  // Read before the first conjunct is moved from. With spans 5-8, 20-25 and 30-33, the inner AND
  // spans 5-25 and the outer one 5-33.
  const uint64_t start = conjuncts.front().span.start;
  Expr out = std::move(conjuncts.front());
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    Span span{start, conjuncts[i].span.end};
    out = Expr{BinaryExpr{BinaryOp::And, std::make_unique<Expr>(std::move(out)),
                          std::make_unique<Expr>(std::move(conjuncts[i]))},
               span};
  }
  return out;
}

std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts(std::vector<Expr> conjuncts,
                                                                    const NameSet& names) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (Expr& c : conjuncts) {
    // A conjunct that mentions no names overlaps nothing and so goes to the first list.
    if (overlaps(expr_variables(c), names)) {
      out.second.push_back(std::move(c));
    } else {
      out.first.push_back(std::move(c));
    }
  }
  return out;
}

bool is_subset(const NameSet& a, const NameSet& b) {
  // std::includes needs both ranges sorted by the same order, which NameSet must keep. An empty
  // `a` is a subset of any `b`.
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

bool overlaps(const NameSet& a, const NameSet& b) {
  auto i = a.begin();
  auto j = b.begin();
  // Steps through both sorted sets once, advancing the smaller side. For {a, d} and {b, d} it
  // passes a, then b, and meets at d. An empty set ends the loop at once with false.
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace korvel::optimize
