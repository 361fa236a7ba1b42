#include "korvel/query/optimize/optional_hop.h"

#include <algorithm>

namespace korvel::optimize {
namespace {

using namespace plan;

bool optional_hop(const Apply& a) {
  if (!a.optional || !a.left || !a.right) return false;
  const auto* e = a.right->get_if<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
      e->shortest != PathSearch::Plain || !e->input)
    return false;
  const auto* argument = e->input->get_if<Argument>();
  if (argument == nullptr || argument->variables != std::vector<std::string>{e->source}) return false;
  // The names the Apply nulls are the hop's own, which the Expand nulls.
  std::vector<std::string> hop{e->target};
  if (e->rel_variable) hop.push_back(*e->rel_variable);
  std::vector<std::string> nulls = a.optional_names;
  std::sort(hop.begin(), hop.end());
  std::sort(nulls.begin(), nulls.end());
  return hop == nulls;
}

}  // namespace

LogicalPlan optional_hops(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::OuterOnly,
                   [&statistics](LogicalPlan child) { return optional_hops(std::move(child), statistics); });
  auto* a = plan.get_if<Apply>();
  if (a == nullptr || !optional_hop(*a)) return plan;
  Expand e = std::move(*a->right->get_if<Expand>());
  e.optional = true;
  e.input = std::move(a->left);
  return LogicalPlan(std::move(e));
}

}  // namespace korvel::optimize
