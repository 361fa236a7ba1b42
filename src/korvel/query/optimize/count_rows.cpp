/*
 * Turns `count(v)` into a plain row count where the plan below proves that `v` is not null in any
 * row. The proof follows `v` down through the operators that pass it on, and an operator it does
 * not know counts as no proof, which leaves the count as written.
 */
#include "korvel/query/optimize/count_rows.h"

#include <algorithm>

namespace korvel::optimize {

namespace {

using namespace plan;

// Whether every row of `p` binds `v` to a value that is not null.
bool binds_non_null(const LogicalPlan& p, const std::string& v) {
  if (const auto* s = p.get_if<NodeScan>()) return s->variable == v;
  if (const auto* f = p.get_if<Filter>()) return f->input && binds_non_null(*f->input, v);
  if (const auto* e = p.get_if<Expand>()) {
    // An optional hop gives null for what it introduces when nothing matches, so it proves nothing
    // about those names.
    const bool introduced = (e->target == v && !e->target_bound) || (e->rel_variable && *e->rel_variable == v) ||
                            (e->path_variable && *e->path_variable == v);
    // A hop that must match binds its target even when the row brought it.
    if (introduced || e->target == v) return !e->optional;
    return e->input && binds_non_null(*e->input, v);
  }
  if (const auto* n = p.get_if<NodeById>()) return n->variable == v || (n->input && binds_non_null(*n->input, v));
  if (const auto* n = p.get_if<NodeByPropertyValue>())
    return n->variable == v || (n->input && binds_non_null(*n->input, v));
  if (const auto* pr = p.get_if<Project>()) {
    if (!pr->input) return false;
    const auto item = std::find_if(pr->items.begin(), pr->items.end(),
                                   [&](const ProjectionItem& i) { return i.alias == v; });
    // A name missing from the items survives only if the Project keeps its input. A listed one
    // must be the same variable passed through: `n AS m` gives no proof for `m`.
    if (item == pr->items.end()) return pr->keep_input && binds_non_null(*pr->input, v);
    const auto* passed = std::get_if<cypher::Variable>(&item->expr.kind);
    return passed != nullptr && passed->name.name == v && binds_non_null(*pr->input, v);
  }
  return false;
}

}  // namespace

LogicalPlan count_bound_variables_as_rows(LogicalPlan plan) {
  rewrite_children(plan, Reach::AllChildren, [](LogicalPlan child) { return count_bound_variables_as_rows(std::move(child)); });
  auto* a = plan.get_if<Aggregate>();
  if (a == nullptr || !a->input) return plan;
  for (AggregateItem& item : a->aggregates) {
    auto* count = std::get_if<AggregateFunction::Count>(&item.function.value);
    // A distinct count depends on the values themselves, so its argument has to stay.
    if (count == nullptr || count->distinct || !count->argument) continue;
    const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
    if (v != nullptr && binds_non_null(*a->input, v->name.name)) count->argument.reset();
  }
  return plan;
}

}  // namespace korvel::optimize
