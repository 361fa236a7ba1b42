/*
 * Finds the expressions an operator holds and the names those expressions take from the row. One
 * visitor, each_expression, knows where each operator keeps its expressions and serves both the
 * reading and the rewriting walk. A second, free_in, descends through a single expression,
 * carrying the set of names bound by enclosing comprehensions and quantifiers. operator_reads
 * joins the two and adds the names an operator holds as plain strings. Results are added to the
 * caller's set, which is not cleared first.
 */
#include "korvel/query/optimize/plan_names.h"

#include <type_traits>

#include "korvel/query/optimize/conjuncts.h"

namespace korvel::optimize {

namespace {

using namespace plan;
using cypher::Expr;

// Declared ahead because the pointer overload below and the main walk call each other.
void free_in(const Expr& e, const NameSet& local, NameSet& out);

// Optional parts, such as a slice bound or the ELSE of a CASE, may be null and then contribute no
// names.
void free_in(const cypher::ExprPtr& e, const NameSet& local, NameSet& out) {
  if (e) free_in(*e, local, out);
}

// `local` holds the iteration variables in scope at `e`, and a name found there is not reported. A
// kind without a branch here adds nothing, so a new kind with subexpressions needs its own branch
// or its names go missing.
void free_in(const Expr& e, const NameSet& local, NameSet& out) {
  using namespace cypher;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Variable>) {
          if (!local.contains(k.name.name)) out.insert(k.name.name);
        } else if constexpr (std::is_same_v<K, ListComprehension>) {
          // The source is evaluated before the variable exists, so it is walked with the outer
          // scope. In `[x IN xs WHERE x > y | x]` the result is xs and y, while in `[x IN x | x]`
          // the first x after IN is free and is reported.
          free_in(k.source, local, out);
          // A copy, so the variable shadows an outer name only inside the filter and projection
          // and not in sibling expressions.
          NameSet inner = local;
          inner.insert(k.variable.name);
          free_in(k.filter, inner, out);
          free_in(k.projection, inner, out);
        } else if constexpr (std::is_same_v<K, Quantifier>) {
          free_in(k.source, local, out);
          NameSet inner = local;
          inner.insert(k.variable.name);
          free_in(k.predicate, inner, out);
        } else if constexpr (std::is_same_v<K, ExistsPattern> || std::is_same_v<K, ExistsSubquery> ||
                             std::is_same_v<K, PatternComprehension>) {
          // Names are gathered for the whole pattern at once and then stripped of the enclosing
          // iteration variables. If x and b are gathered inside a comprehension over x, only b is
          // reported.
          NameSet all;
          expr_variables(e, all);
          for (const std::string& n : all)
            if (!local.contains(n)) out.insert(n);
        } else if constexpr (std::is_same_v<K, PropertyAccess>) {
          free_in(k.base, local, out);
        } else if constexpr (std::is_same_v<K, IndexExpr>) {
          free_in(k.base, local, out);
          free_in(k.index, local, out);
        } else if constexpr (std::is_same_v<K, SliceExpr>) {
          free_in(k.base, local, out);
          free_in(k.from, local, out);
          free_in(k.to, local, out);
        } else if constexpr (std::is_same_v<K, UnaryExpr> || std::is_same_v<K, IsNullExpr>) {
          free_in(k.operand, local, out);
        } else if constexpr (std::is_same_v<K, BinaryExpr> || std::is_same_v<K, InExpr> ||
                             std::is_same_v<K, StringPredicate>) {
          free_in(k.left, local, out);
          free_in(k.right, local, out);
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          for (const Expr& a : k.args) free_in(a, local, out);
        } else if constexpr (std::is_same_v<K, CaseExpr>) {
          free_in(k.subject, local, out);
          for (const CaseBranch& b : k.branches) {
            free_in(b.when, local, out);
            free_in(b.then, local, out);
          }
          free_in(k.else_branch, local, out);
        } else if constexpr (std::is_same_v<K, ListExpr>) {
          for (const Expr& i : k.items) free_in(i, local, out);
        } else if constexpr (std::is_same_v<K, MapExpr>) {
          // Only the values are walked, since map keys are not variables.
          for (const MapEntry& m : k.entries) free_in(m.value, local, out);
        }
      },
      e.kind);
}

// Hands over property values and the properties parameter, if set. Names that an element keeps as
// strings are not expressions and do not reach f.
template <class Elements, class F>
void element_expressions(Elements& elements, F& f) {
  for (auto& el : elements)
    std::visit(
        [&f](auto& e) {
          for (auto& p : e.properties) f(p.value);
          if (e.properties_param) f(*e.properties_param);
        },
        el.value);
}

template <class Items, class F>
void set_item_expressions(Items& items, F& f) {
  for (auto& item : items)
    std::visit(
        [&f](auto& i) {
          // Items without a `value` member hold no expression and are passed over at compile time.
          if constexpr (requires { i.value; }) f(i.value);
        },
        item.value);
}

// Both constnesses of the walk: `Node` is LogicalPlan or const LogicalPlan.
template <class Node, class F>
void each_expression(Node& node, F& f) {
  // `auto&` takes its constness from `Node`, so f gets const or mutable expressions from the same
  // code. The decay strips that const again so that the type tests match in both cases.
  std::visit(
      [&](auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeById>) {
          f(op.id);
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          f(op.value);
        } else if constexpr (std::is_same_v<Op, Expand>) {
          for (auto& p : op.predicates) f(p);
        } else if constexpr (std::is_same_v<Op, Filter>) {
          f(op.predicate);
        } else if constexpr (std::is_same_v<Op, Project>) {
          for (auto& i : op.items) f(i.expr);
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          for (auto& k : op.group_keys) f(k.expr);
          for (auto& a : op.aggregates)
            std::visit(
                [&f](auto& fn) {
                  // Some aggregate functions hold an optional argument and others a plain one. The
                  // test for has_value() picks the form, and an empty argument is not passed on.
                  if constexpr (requires { fn.argument.has_value(); }) {
                    if (fn.argument) f(*fn.argument);
                  } else {
                    f(fn.argument);
                  }
                },
                a.function.value);
        } else if constexpr (std::is_same_v<Op, TopN>) {
          for (auto& k : op.sort_keys) f(k.expr);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          f(op.list);
        } else if constexpr (std::is_same_v<Op, HashJoin> || std::is_same_v<Op, HashSemiJoin>) {
          for (auto& k : op.keys) {
            f(k.left);
            f(k.right);
          }
          if (op.residual) f(*op.residual);
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          f(op.expr);
        } else if constexpr (std::is_same_v<Op, Create>) {
          element_expressions(op.elements, f);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          element_expressions(op.pattern, f);
          set_item_expressions(op.on_match, f);
          set_item_expressions(op.on_create, f);
        } else if constexpr (std::is_same_v<Op, Set>) {
          set_item_expressions(op.items, f);
        } else if constexpr (std::is_same_v<Op, Delete>) {
          for (auto& t : op.targets) f(t);
        } else if constexpr (std::is_same_v<Op, Foreach>) {
          f(op.list);
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          f(op.query);
          if (op.filter) f(*op.filter);
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          for (auto& a : op.args) f(a);
        }
      },
      node.op);
}

}  // namespace

void free_variables(const Expr& expr, NameSet& names) { free_in(expr, NameSet{}, names); }

// f gets each top-level expression once and not its subexpressions. A Filter on `a.x > 1 AND b.y <
// 2` gives one call, so f must descend by itself.
void for_each_expression(const LogicalPlan& node, const std::function<void(const Expr&)>& f) {
  each_expression(node, f);
}

void rewrite_expressions(LogicalPlan& node, const std::function<void(Expr&)>& f) { each_expression(node, f); }

// Names that the operator itself binds can be among the results. An Expand from a with the
// predicate `r.w > k` yields a, r and k, though r may be the hop's own relationship.
void operator_reads(const LogicalPlan& node, NameSet& names) {
  for_each_expression(node, [&names](const Expr& e) { free_variables(e, names); });
  // These names are strings in the operator, so the expression walk above does not find them.
  if (const auto* e = node.get_if<Expand>()) names.insert(e->source);
  if (const auto* s = node.get_if<Set>())
    for (const SetItem& i : s->items) names.insert(i.variable());
  if (const auto* r = node.get_if<Remove>())
    for (const RemoveItem& i : r->items) names.insert(i.variable());
}

}  // namespace korvel::optimize

