/*
 * Replaces a global count over one plain, directed, typed hop from an unlabelled scan by an
 * EdgeTypeCount. The rewrite steps down from the root through a few operators to the Aggregate,
 * and match then checks the shape and the edge statistics.
 */
#include "korvel/query/optimize/edge_type_count.h"

namespace korvel::optimize {

namespace {

using namespace plan;

std::optional<EdgeTypeCount> match(const Aggregate& a, const PlannerStatistics& statistics) {
  if (!a.group_keys.empty() || a.aggregates.size() != 1) return std::nullopt;
  const auto* count = std::get_if<AggregateFunction::Count>(&a.aggregates.front().function.value);
  if (!count) return std::nullopt;
  const auto* e = a.input ? a.input->get_if<Expand>() : nullptr;
  if (!e) return std::nullopt;
  // count(*) has no argument. count(r) gives the same number if r is the hop's relationship,
  // because a hop that is not optional, as required below, binds it on every row.
  if (count->argument) {
    const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
    if (!v || !e->rel_variable || v->name.name != *e->rel_variable) return std::nullopt;
  }
  if (e->optional || e->target_bound || e->path_variable || e->var_length ||
      !e->target_labels.empty() || e->shortest != PathSearch::Plain ||
      e->direction == Direction::Undirected || !e->rel_types || e->rel_types->empty())
    return std::nullopt;
  const auto* s = e->input ? e->input->get_if<NodeScan>() : nullptr;
  if (!s || s->label || !s->predicates.empty() || s->variable != e->source) return std::nullopt;
  uint64_t edges = 0;
  // A type without statistics adds nothing to the sum.
  for (const std::string& type : *e->rel_types)
    if (auto it = statistics.edge_types.find(type); it != statistics.edge_types.end()) edges += it->second.edge_count;
  // Equality still rewrites: with 100 nodes, 100 edges become an EdgeTypeCount and 101 keep the
  // hop.
  if (edges > statistics.total_nodes) return std::nullopt;
  return EdgeTypeCount{*e->rel_types, a.aggregates.front().alias};
}

}  // namespace

LogicalPlan rewrite_edge_type_count(LogicalPlan plan, const PlannerStatistics& statistics) {
  if (plan.is<Project>() || plan.is<TopN>() || plan.is<Distinct>()) {
    PlanPtr& input = *child_slots(plan)[0];
    *input = rewrite_edge_type_count(std::move(*input), statistics);
    return plan;
  }
  if (const auto* a = plan.get_if<Aggregate>())
    if (auto count = match(*a, statistics)) return std::move(*count);
  return plan;
}

}  // namespace korvel::optimize
