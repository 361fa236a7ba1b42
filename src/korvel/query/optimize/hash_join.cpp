#include "korvel/query/optimize/hash_join.h"

#include "korvel/query/cost/cardinality.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/output_variables.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

using namespace plan;

void swap_join_keys(std::vector<KeyPair>& keys) {
  for (KeyPair& k : keys) std::swap(k.left, k.right);
}

namespace {

// Whether rows of `plan` come out of an ORDER BY somewhere below.
bool sorts(const LogicalPlan& plan) {
  if (const auto* t = plan.get_if<TopN>(); t && !t->sort_keys.empty()) return true;
  for (const LogicalPlan* c : children(plan))
    if (sorts(*c)) return true;
  return false;
}

}  // namespace

LogicalPlan cross_product_to_hash_join(LogicalPlan node, const PlannerStatistics& statistics) {
  auto* f = node.get_if<Filter>();
  if (!f) return node;
  auto* cp = f->input->get_if<CrossProduct>();
  if (!cp) return node;
  NameSet nl, nr;
  lower::output_variables(*cp->left, nl);
  lower::output_variables(*cp->right, nr);
  std::vector<KeyPair> keys;
  std::vector<Expr> rest;
  for (Expr& c : split_conjuncts(f->predicate)) {
    const auto* b = std::get_if<cypher::BinaryExpr>(&c.kind);
    if (!b || b->op != cypher::BinaryOp::Eq) {
      rest.push_back(std::move(c));
      continue;
    }
    const NameSet va = expr_variables(*b->left);
    const NameSet vb = expr_variables(*b->right);
    const bool named = !va.empty() && !vb.empty();
    if (named && is_subset(va, nl) && is_subset(vb, nr)) {
      keys.push_back(KeyPair{clone_expr(*b->left), clone_expr(*b->right)});
    } else if (named && is_subset(va, nr) && is_subset(vb, nl)) {
      keys.push_back(KeyPair{clone_expr(*b->right), clone_expr(*b->left)});
    } else {
      rest.push_back(std::move(c));
    }
  }
  if (keys.empty()) return node;
  const double el = estimate_cardinality(*cp->left, statistics).rows;
  const double er = estimate_cardinality(*cp->right, statistics).rows;
  PlanPtr left = std::move(cp->left);
  PlanPtr right = std::move(cp->right);
  // The join yields its rows in the right input's order, as the product
  // yields them in the left's: a sorted left input goes to the right so
  // that its order survives. Otherwise the smaller side is built; this also
  // swaps when an estimate is not a number.
  if (sorts(*left) || !(er >= el)) {
    std::swap(left, right);
    swap_join_keys(keys);
  }
  return HashJoin{std::move(left), std::move(right), std::move(keys), conjoin(std::move(rest))};
}

LogicalPlan introduce_hash_joins(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::OuterOnly, [&statistics](LogicalPlan child) {
    return introduce_hash_joins(std::move(child), statistics);
  });
  return cross_product_to_hash_join(std::move(plan), statistics);
}

}  // namespace korvel::optimize
