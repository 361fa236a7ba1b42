// Copies of expressions in which some sub-expressions are replaced: ORDER BY
// keys read aggregation's columns, and pattern predicates become reads of
// the lists their hoisted sub-plans fill.
#include <memory>
#include <utility>

#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// Copying runs top-down. copy offers each node to the replacer first, and only when that declines
// does copy_kind rebuild the node from copies of its children, which pass through copy in turn.
// The outermost match therefore wins. The replacer is held by reference, so it must outlive this
// object; substitute keeps both to a single call.
struct Substitution {
  const Replacer& replace;
  // When false, the filter, projection or predicate under a local variable is cloned without
  // consulting the replacer. The source list is still walked, because it is evaluated outside that
  // variable.
  bool enter_bodies;

  LowerResult<Expr> copy(const Expr& e, const NameSet& locals) {
    // The replacement goes into the result as it is and is not walked again, so one that contains
    // the expression it stands for cannot recurse without end.
    if (auto replaced = KORVEL_TRY(replace(e, locals))) return std::move(*replaced);
    ExprKind kind = KORVEL_TRY(copy_kind(e, locals));
    // A rebuilt node keeps its source span, so later errors can still point at the query text.
    return Expr{std::move(kind), e.span};
  }

  LowerResult<ExprPtr> copy_ptr(const ExprPtr& e, const NameSet& locals) {
    // Optional parts, such as a slice bound, a CASE subject or a missing ELSE, are null and stay
    // null in the copy.
    if (!e) return ExprPtr{};
    Expr out = KORVEL_TRY(copy(*e, locals));
    return boxed(std::move(out));
  }

  // The body of a comprehension or quantifier, where `variable` is local.
  LowerResult<ExprPtr> body(const ExprPtr& e, const Ident& variable, const NameSet& locals) {
    if (!e) return ExprPtr{};
    if (!enter_bodies) return boxed(clone_expr(*e));
    // The set is copied so that the variable is local to this body only. In `[x IN xs WHERE x > 1
    // | x + y]` the source `xs` is walked with the outer locals, while the filter and the
    // projection each see `x` added, which lets the replacer tell this `x` from an outer one.
    NameSet inner = locals;
    inner.insert(variable.name);
    return copy_ptr(e, inner);
  }

  // Children are copied in order and the first error ends the copy. An expression kind that has
  // children needs its own branch here, or the replacer is never asked about them.
  LowerResult<ExprKind> copy_kind(const Expr& e, const NameSet& locals) {
    if (const auto* k = std::get_if<PropertyAccess>(&e.kind)) {
      ExprPtr base = KORVEL_TRY(copy_ptr(k->base, locals));
      return PropertyAccess{std::move(base), k->key, k->span};
    }
    if (const auto* k = std::get_if<IndexExpr>(&e.kind)) {
      ExprPtr base = KORVEL_TRY(copy_ptr(k->base, locals));
      ExprPtr index = KORVEL_TRY(copy_ptr(k->index, locals));
      return IndexExpr{std::move(base), std::move(index)};
    }
    if (const auto* k = std::get_if<SliceExpr>(&e.kind)) {
      ExprPtr base = KORVEL_TRY(copy_ptr(k->base, locals));
      ExprPtr from = KORVEL_TRY(copy_ptr(k->from, locals));
      ExprPtr to = KORVEL_TRY(copy_ptr(k->to, locals));
      return SliceExpr{std::move(base), std::move(from), std::move(to)};
    }
    if (const auto* k = std::get_if<UnaryExpr>(&e.kind)) {
      ExprPtr operand = KORVEL_TRY(copy_ptr(k->operand, locals));
      return UnaryExpr{k->op, std::move(operand)};
    }
    if (const auto* k = std::get_if<IsNullExpr>(&e.kind)) {
      ExprPtr operand = KORVEL_TRY(copy_ptr(k->operand, locals));
      return IsNullExpr{std::move(operand), k->negated};
    }
    if (const auto* k = std::get_if<BinaryExpr>(&e.kind)) {
      ExprPtr left = KORVEL_TRY(copy_ptr(k->left, locals));
      ExprPtr right = KORVEL_TRY(copy_ptr(k->right, locals));
      return BinaryExpr{k->op, std::move(left), std::move(right)};
    }
    if (const auto* k = std::get_if<InExpr>(&e.kind)) {
      ExprPtr left = KORVEL_TRY(copy_ptr(k->left, locals));
      ExprPtr right = KORVEL_TRY(copy_ptr(k->right, locals));
      return InExpr{std::move(left), std::move(right)};
    }
    if (const auto* k = std::get_if<StringPredicate>(&e.kind)) {
      ExprPtr left = KORVEL_TRY(copy_ptr(k->left, locals));
      ExprPtr right = KORVEL_TRY(copy_ptr(k->right, locals));
      return StringPredicate{k->op, std::move(left), std::move(right)};
    }
    if (const auto* k = std::get_if<FunctionCall>(&e.kind)) {
      FunctionCall call{k->name, k->name_span, {}, k->distinct};
      call.args.reserve(k->args.size());
      for (const Expr& a : k->args) call.args.push_back(KORVEL_TRY(copy(a, locals)));
      return call;
    }
    if (const auto* k = std::get_if<CaseExpr>(&e.kind)) {
      ExprPtr subject = KORVEL_TRY(copy_ptr(k->subject, locals));
      std::vector<CaseBranch> branches;
      branches.reserve(k->branches.size());
      for (const CaseBranch& b : k->branches) {
        Expr when = KORVEL_TRY(copy(b.when, locals));
        Expr then = KORVEL_TRY(copy(b.then, locals));
        branches.push_back(CaseBranch{std::move(when), std::move(then), b.span});
      }
      ExprPtr otherwise = KORVEL_TRY(copy_ptr(k->else_branch, locals));
      return CaseExpr{std::move(subject), std::move(branches), std::move(otherwise)};
    }
    if (const auto* k = std::get_if<ListExpr>(&e.kind)) {
      ListExpr list;
      list.items.reserve(k->items.size());
      for (const Expr& i : k->items) list.items.push_back(KORVEL_TRY(copy(i, locals)));
      return list;
    }
    if (const auto* k = std::get_if<MapExpr>(&e.kind)) {
      MapExpr map;
      map.entries.reserve(k->entries.size());
      for (const MapEntry& m : k->entries)
        map.entries.push_back(MapEntry{m.key, KORVEL_TRY(copy(m.value, locals))});
      return map;
    }
    if (const auto* k = std::get_if<ListComprehension>(&e.kind)) {
      ExprPtr source = KORVEL_TRY(copy_ptr(k->source, locals));
      ExprPtr filter = KORVEL_TRY(body(k->filter, k->variable, locals));
      ExprPtr projection = KORVEL_TRY(body(k->projection, k->variable, locals));
      return ListComprehension{k->variable, std::move(source), std::move(filter),
                               std::move(projection)};
    }
    if (const auto* k = std::get_if<Quantifier>(&e.kind)) {
      ExprPtr source = KORVEL_TRY(copy_ptr(k->source, locals));
      ExprPtr predicate = KORVEL_TRY(body(k->predicate, k->variable, locals));
      return Quantifier{k->kind, k->variable, std::move(source), std::move(predicate), k->span};
    }
    // Kinds with no branch above are cloned whole. copy has already offered the node itself to the
    // replacer, but nothing inside it is offered.
    return clone_expr(e).kind;
  }
};

}  // namespace

LowerResult<Expr> substitute(const Expr& expr, const Replacer& replace, bool enter_bodies) {
  Substitution s{replace, enter_bodies};
  // No variable is local at the root, so the walk starts from an empty set. The source expression
  // is only read.
  return s.copy(expr, NameSet{});
}

}  // namespace korvel::lower
