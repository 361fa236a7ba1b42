/*
 * Looks for an Aggregate over a single Expand over a bare NodeScan, and rebuilds those three
 * operators so that the scan starts at the hop's other end. The recursive walk offers each
 * Aggregate it reaches to the matcher, which answers nullopt for any shape or cost it does not
 * accept, and the walk then goes on into the children. Keys and aggregates are moved out only
 * after the last check, so a refused plan is still whole.
 */
#include "korvel/query/optimize/reverse_grouped_hop.h"

#include "korvel/query/optimize/conjuncts.h"

namespace korvel::optimize {
namespace {

using namespace plan;

// count(*), or count([DISTINCT] v) of one of the hop's variables: what the
// rows hold whichever end drives them, in any order.
bool counts_hop_variable(const AggregateFunction& f, const Expand& e) {
  const auto* count = std::get_if<AggregateFunction::Count>(&f.value);
  if (count == nullptr) return false;
  if (!count->argument) return true;
  const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
  if (v == nullptr) return false;
  const std::string& name = v->name.name;
  return name == e.source || name == e.target || (e.rel_variable && name == *e.rel_variable);
}

uint64_t nodes_of(const PlannerStatistics& s, const std::optional<std::string>& label) {
  if (!label) return s.total_nodes;
  auto it = s.labels.find(*label);
  // A label the statistics do not list counts as zero nodes, so as the far end it never stops the
  // reversal.
  return it == s.labels.end() ? 0 : it->second.node_count;
}

uint64_t edges_of(const PlannerStatistics& s, const std::optional<std::vector<std::string>>& types) {
  uint64_t n = 0;
  const auto add = [&n](uint64_t c) { n = c > UINT64_MAX - n ? UINT64_MAX : n + c; };
  if (!types) {
    for (const auto& [name, stats] : s.edge_types) add(stats.edge_count);
    return n;
  }
  for (const std::string& t : *types)
    if (auto it = s.edge_types.find(t); it != s.edge_types.end()) add(it->second.edge_count);
  return n;
}

std::optional<LogicalPlan> reversed(Aggregate& a, const PlannerStatistics& statistics) {
  if (a.group_keys.empty() || !a.input) return std::nullopt;
  const auto* e = a.input->get_if<Expand>();
  // The new scan carries one label at most, so a target with two or more is refused.
  if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
      e->shortest != PathSearch::Plain || e->target_labels.size() > 1 || e->source == e->target)
    return std::nullopt;
  const auto* scan = e->input ? e->input->get_if<NodeScan>() : nullptr;
  if (scan == nullptr || scan->variable != e->source || !scan->predicates.empty()) return std::nullopt;
  // Keys may read nothing but the target; a key that reads no variable passes too.
  const NameSet far{e->target};
  for (const GroupKey& key : a.group_keys)
    if (!is_subset(expr_variables(key.expr), far)) return std::nullopt;
  for (const AggregateItem& item : a.aggregates)
    if (!counts_hop_variable(item.function, *e)) return std::nullopt;
  // The far end's nodes against what the hop reads from the source's side:
  // a far end of many more nodes than that would be scanned for nothing.
  std::optional<std::string> far_label;
  if (!e->target_labels.empty()) far_label = e->target_labels.front();
  const uint64_t from = nodes_of(statistics, scan->label), via = edges_of(statistics, e->rel_types);
  // With 1000 source nodes and 5000 edges, a far end of 6000 nodes is still reversed and one of
  // 6001 is not.
  if (nodes_of(statistics, far_label) > from + via) return std::nullopt;

  NodeScan start{far_label, e->target, {}, std::nullopt};
  Expand back = walked_back(*e);
  back.input = make_plan(std::move(start));
  // The scan that tested the source's label is gone, so the hop has to test it now.
  if (scan->label) back.target_labels.push_back(*scan->label);
  Aggregate out;
  out.input = make_plan(std::move(back));
  out.group_keys = std::move(a.group_keys);
  out.aggregates = std::move(a.aggregates);
  return LogicalPlan(std::move(out));
}

}  // namespace

LogicalPlan reverse_grouped_hops(LogicalPlan plan, const PlannerStatistics& statistics) {
  // A rewritten Aggregate is returned without descending, as only the hop and its scan lie below
  // it.
  if (auto* a = plan.get_if<Aggregate>())
    if (auto r = reversed(*a, statistics)) return std::move(*r);
  rewrite_children(plan, Reach::OuterOnly,
                   [&statistics](LogicalPlan child) { return reverse_grouped_hops(std::move(child), statistics); });
  return plan;
}

}  // namespace korvel::optimize
