#include "korvel/query/optimize/shortest_path_ends.h"

#include <optional>
#include <vector>

#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/unique_lookup.h"

namespace korvel::optimize {

namespace {

using namespace plan;

// The lookup of the one node a conjunct leaves for the target, if it does.
PlanPtr pinned_target(const Expr& c, const Expand& e, const PlannerStatistics& statistics) {
  const NameSet vars = expr_variables(c);
  if (vars.size() != 1 || !vars.contains(e.target)) return nullptr;
  std::optional<std::string> label;
  if (!e.target_labels.empty()) label = e.target_labels.front();
  if (auto id = unique_lookup::match_id_equality(c, e.target))
    return make_plan(NodeById{make_plan(Empty{}), label, e.target, std::move(*id)});
  auto m = unique_lookup::match_property_equality(c, e.target);
  if (!m || !label ||
      unique_lookup::lookup_kind_for(statistics, *label, m->property) != LookupKind::Unique)
    return nullptr;
  return make_plan(NodeByPropertyValue{LookupKind::Unique, make_plan(Empty{}), *label, e.target,
                                       std::move(m->property), std::move(m->value)});
}

}  // namespace

LogicalPlan bind_shortest_path_ends(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::AllChildren, [&statistics](LogicalPlan child) {
    return bind_shortest_path_ends(std::move(child), statistics);
  });
  auto* f = plan.get_if<Filter>();
  auto* e = f ? f->input->get_if<Expand>() : nullptr;
  if (!e || e->shortest == PathSearch::Plain || e->target_bound || e->optional) return plan;
  std::vector<Expr> kept;
  PlanPtr target;
  for (Expr& c : split_conjuncts(f->predicate)) {
    if (!target && (target = pinned_target(c, *e, statistics))) continue;
    kept.push_back(std::move(c));
  }
  if (!target) return plan;
  // The search then runs once per target it is given, with the same answer:
  // it gives every target it reaches its shortest paths.
  e->input = make_plan(CrossProduct{std::move(e->input), std::move(target)});
  e->target_bound = true;
  if (kept.empty()) return std::move(*f->input);
  f->predicate = std::move(*conjoin(std::move(kept)));
  return plan;
}

}  // namespace korvel::optimize
