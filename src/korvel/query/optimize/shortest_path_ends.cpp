#include "korvel/query/optimize/shortest_path_ends.h"

#include <optional>
#include <vector>

#include "korvel/query/cost/cardinality.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/unique_lookup.h"
#include "korvel/query/plan/never_fails.h"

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
    return make_plan(NodeById{make_plan(Empty{}), label, e.target, std::move(*id), true});
  auto m = unique_lookup::match_property_equality(c, e.target);
  if (!m || !label ||
      unique_lookup::lookup_kind_for(statistics, *label, m->property) != LookupKind::Unique)
    return nullptr;
  return make_plan(NodeByPropertyValue{LookupKind::Unique, make_plan(Empty{}), *label, e.target,
                                       std::move(m->property), std::move(m->value)});
}

// At most this many targets expected: each is searched for on its own
// (from both ends, a few levels each), where a free target is a search
// that settles every node within reach.
constexpr double kFewTargets = 16.0;

// A scan of the target's label under the conjuncts that read the target
// alone, when it is expected to give only a few nodes; those conjuncts
// are taken out of `conjuncts`. Conjuncts that can fail stay: the scan
// would test them on nodes the search never reaches.
PlanPtr few_targets(std::vector<Expr>& conjuncts, const Expand& e, const PlannerStatistics& statistics) {
  std::vector<Expr> own, rest;
  const NameSet target{e.target};
  for (Expr& c : conjuncts) {
    const NameSet vars = expr_variables(c);
    (vars == target && lower::never_fails(c) ? own : rest).push_back(std::move(c));
  }
  auto predicate = conjoin(std::move(own));
  if (!predicate) {
    conjuncts = std::move(rest);
    return nullptr;
  }
  NodeScan scan;
  if (!e.target_labels.empty()) scan.label = e.target_labels.front();
  scan.variable = e.target;
  LogicalPlan plan(Filter{make_plan(std::move(scan)), std::move(*predicate)});
  if (estimate_cardinality(plan, statistics).rows > kFewTargets) {
    split_conjuncts(plan.get_if<Filter>()->predicate, rest);
    conjuncts = std::move(rest);
    return nullptr;
  }
  conjuncts = std::move(rest);
  return make_plan(std::move(plan));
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
  if (!target) target = few_targets(kept, *e, statistics);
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
