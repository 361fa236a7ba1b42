/*
 * Simplifies expressions and Filters in two separate walks. fold_negated_literals turns negated
 * number literals into plain ones throughout the plan. normalize_pass works bottom-up on Filters:
 * it drops one that is literally true, merges two adjacent ones that cannot fail, and drops a
 * label test that the Expand below already ensures.
 */
#include "korvel/query/optimize/normalize.h"

#include <algorithm>
#include <limits>

#include "korvel/core/ascii_text.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/plan/expr_children.h"
#include "korvel/query/plan/never_fails.h"

namespace korvel::optimize {

namespace {

using namespace plan;

// Matches only the literal true; an expression that would merely evaluate to true is left alone.
bool is_true(const Expr& e) {
  const auto* l = std::get_if<cypher::Literal>(&e.kind);
  const bool* b = l ? std::get_if<bool>(&l->value) : nullptr;
  return b && *b;
}

// The Expand guarantees the label only for a target it actually binds: an
// optional Expand may leave the target null, and the test would drop that
// row.
bool label_guaranteed(const Expr& p, const Expand& e) {
  if (e.target_labels.empty() || e.optional) return false;
  const auto* f = std::get_if<cypher::FunctionCall>(&p.kind);
  if (!f || f->name.empty() || ascii_lower(f->name.front().name) != "__label_eq" ||
      f->args.size() != 2)
    return false;
  const auto* v = std::get_if<cypher::Variable>(&f->args[0].kind);
  if (!v || v->name.name != e.target) return false;
  const auto* l = std::get_if<cypher::Literal>(&f->args[1].kind);
  const auto* label = l ? std::get_if<std::string>(&l->value) : nullptr;
  return label && std::find(e.target_labels.begin(), e.target_labels.end(), *label) !=
                      e.target_labels.end();
}

// Children are folded first, so a double negation of 5 becomes the negation of -5 and then 5. The
// callback returns false so that the walk goes on to the remaining children.
void fold_negations(Expr& e) {
  lower::any_child(e, [](Expr& child) {
    fold_negations(child);
    return false;
  });
  const auto* u = std::get_if<cypher::UnaryExpr>(&e.kind);
  if (!u || u->op != cypher::UnaryOp::Negate || !u->operand) return;
  const auto* l = std::get_if<cypher::Literal>(&u->operand->kind);
  if (!l) return;
  if (const int64_t* i = std::get_if<int64_t>(&l->value)) {
    // The smallest int64 has no positive counterpart, so negating it would overflow; that
    // expression stays a negation.
    if (*i != std::numeric_limits<int64_t>::min()) e.kind = cypher::Literal{-*i};
  } else if (const double* d = std::get_if<double>(&l->value)) {
    e.kind = cypher::Literal{-*d};
  }
}

}  // namespace

void fold_negated_literals(LogicalPlan& plan) {
  rewrite_expressions(plan, [](Expr& e) { fold_negations(e); });
  // Empty child slots are skipped.
  for (PlanPtr* child : child_slots(plan))
    if (*child) fold_negated_literals(**child);
}

LogicalPlan normalize_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  // With the children done first, a stack of three mergeable Filters collapses from the bottom:
  // the lower two become one, which the top one then joins.
  rewrite_children(plan, Reach::OuterOnly, [&statistics](LogicalPlan child) {
    return normalize_pass(std::move(child), statistics);
  });
  auto* f = plan.get_if<Filter>();
  if (!f) return plan;
  if (is_true(f->predicate)) return std::move(*f->input);
  // One Filter evaluates all its tests on every row: a test that can fail
  // stays apart from those that would narrow or widen its rows.
  if (auto* inner = f->input->get_if<Filter>();
      inner && lower::never_fails(f->predicate) && lower::never_fails(inner->predicate)) {
    // The inner tests come first in the list, keeping the order in which the two Filters applied
    // them.
    std::vector<Expr> list = split_conjuncts(inner->predicate);
    split_conjuncts(f->predicate, list);
    return Filter{std::move(inner->input), *conjoin(std::move(list))};
  }
  // The label test must be the whole predicate; one that is part of an AND is not recognised and
  // stays.
  if (const auto* e = f->input->get_if<Expand>(); e && label_guaranteed(f->predicate, *e))
    return std::move(*f->input);
  return plan;
}

}  // namespace korvel::optimize
