#include "korvel/query/optimize/optional_hop.h"

#include <algorithm>

#include "korvel/query/optimize/plan_names.h"

namespace korvel::optimize {
namespace {

using namespace plan;

// The hop under the Apply's Filters (outermost first), when the Apply is
// one optional hop from its Argument's node, else null.
Expand* optional_hop(Apply& a, std::vector<Filter*>& filters) {
  if (!a.optional || !a.left || !a.right) return nullptr;
  LogicalPlan* at = a.right.get();
  while (auto* f = at->get_if<Filter>()) {
    if (!f->input) return nullptr;
    filters.push_back(f);
    at = f->input.get();
  }
  auto* e = at->get_if<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
      e->shortest != PathSearch::Plain || !e->input || !e->predicates.empty())
    return nullptr;
  const auto* argument = e->input->get_if<Argument>();
  if (argument == nullptr) return nullptr;
  const std::vector<std::string>& passed = argument->variables;
  if (std::find(passed.begin(), passed.end(), e->source) == passed.end()) return nullptr;
  // The names the Apply nulls are the hop's own, which the Expand nulls.
  std::vector<std::string> hop{e->target};
  if (e->rel_variable) hop.push_back(*e->rel_variable);
  std::vector<std::string> nulls = a.optional_names;
  std::sort(hop.begin(), hop.end());
  std::sort(nulls.begin(), nulls.end());
  if (hop != nulls) return nullptr;
  // Run over the whole outer row, a test must read only what the Argument
  // passes it and what the hop binds.
  for (const Filter* f : filters) {
    NameSet read;
    free_variables(f->predicate, read);
    for (const std::string& name : read)
      if (std::find(passed.begin(), passed.end(), name) == passed.end() &&
          !std::binary_search(hop.begin(), hop.end(), name))
        return nullptr;
  }
  // Without tests, nothing but the source may come through.
  if (filters.empty() && passed.size() != 1) return nullptr;
  return e;
}

}  // namespace

LogicalPlan optional_hops(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::OuterOnly,
                   [&statistics](LogicalPlan child) { return optional_hops(std::move(child), statistics); });
  auto* a = plan.get_if<Apply>();
  std::vector<Filter*> filters;
  Expand* hop = a == nullptr ? nullptr : optional_hop(*a, filters);
  if (hop == nullptr) return plan;
  Expand e = std::move(*hop);
  // The innermost Filter tests first.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it)
    e.predicates.push_back(std::move((*it)->predicate));
  e.optional = true;
  e.input = std::move(a->left);
  return LogicalPlan(std::move(e));
}

}  // namespace korvel::optimize
