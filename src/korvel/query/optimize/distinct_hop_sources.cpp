/*
 * Replaces the hop under a global count(DISTINCT source) by a HashSemiJoin. semi_joined first
 * walks down from the Aggregate through the filters, the Expand and the source's own filters to
 * the NodeScan, only reading the plan. Once the shape is accepted it moves the pieces: the
 * original source side becomes the left input, and a fresh scan with the hop and its filters
 * becomes the right. The Aggregate is put back on top with its items unchanged.
 */
#include "korvel/query/optimize/distinct_hop_sources.h"

#include <algorithm>

#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/never_fails.h"

namespace korvel::optimize {
namespace {

using namespace plan;

// The argument must be the bare variable: count(DISTINCT a.name) has a property access there and
// is refused.
bool counts_distinct(const AggregateItem& item, const std::string& variable) {
  const auto* count = std::get_if<AggregateFunction::Count>(&item.function.value);
  if (count == nullptr || !count->distinct || !count->argument) return false;
  const auto* v = std::get_if<cypher::Variable>(&count->argument->kind);
  return v != nullptr && v->name.name == variable;
}

Expr hop_identity(const std::string& v) {
  Expr base{cypher::Variable{cypher::Ident{v, {}, false}}, {}};
  return Expr{cypher::PropertyAccess{std::make_unique<Expr>(std::move(base)), cypher::Ident{"_id", {}, false}, {}},
              {}};
}

std::optional<LogicalPlan> semi_joined(Aggregate& a) {
  // Every aggregate must count the same source, because the semi-join's output no longer has a row
  // for each far node.
  if (!a.group_keys.empty() || a.aggregates.empty() || !a.input) return std::nullopt;
  // Filters (outermost first) down to the hop.
  std::vector<Filter*> filters;
  LogicalPlan* at = a.input.get();
  while (auto* f = at->get_if<Filter>()) {
    filters.push_back(f);
    at = f->input.get();
  }
  auto* e = at->get_if<Expand>();
  if (e == nullptr || e->optional || e->target_bound || e->var_length || e->path_variable ||
      e->shortest != PathSearch::Plain || e->source == e->target || !e->input)
    return std::nullopt;
  for (const AggregateItem& item : a.aggregates)
    if (!counts_distinct(item, e->source)) return std::nullopt;
  // A filter that also reads the source or the relationship stops the rewrite; one that reads no
  // variable at all passes.
  const NameSet far{e->target};
  for (const Filter* f : filters)
    if (!is_subset(expr_variables(f->predicate), far)) return std::nullopt;
  // The sources: a scan of the source, maybe filtered.
  const LogicalPlan* below = e->input.get();
  while (const auto* f = below->get_if<Filter>()) below = f->input.get();
  const auto* scan = below->get_if<NodeScan>();
  if (scan == nullptr || scan->variable != e->source) return std::nullopt;
  // The join's hop runs from every node of the scan's label, not only
  // those the source side keeps: a filter that could fail would be tested
  // on rows the query never makes.
  const bool whole_scan = e->input->is<NodeScan>() && scan->predicates.empty();
  if (!whole_scan && !std::all_of(filters.begin(), filters.end(),
                                  [](const Filter* f) { return lower::never_fails(f->predicate); }))
    return std::nullopt;

  // From here on parts of the old plan are copied or moved out, so no later step may give up and
  // return nullopt.
  Expand hop;
  hop.input = make_plan(NodeScan{scan->label, e->source, {}, std::nullopt});
  hop.source = e->source;
  hop.rel_types = e->rel_types;
  hop.direction = e->direction;
  hop.rel_variable = e->rel_variable;
  hop.target = e->target;
  hop.target_labels = e->target_labels;
  LogicalPlan right(std::move(hop));
  // The list is outermost first, so it is rebuilt from the back: for F1 over F2 over the hop, F2
  // is wrapped around the new hop first and F1 around that.
  for (auto f = filters.rbegin(); f != filters.rend(); ++f)
    right = LogicalPlan(Filter{make_plan(std::move(right)), std::move((*f)->predicate)});
  std::vector<KeyPair> keys;
  keys.push_back(KeyPair{hop_identity(e->source), hop_identity(e->source)});
  Aggregate out;
  // The source side keeps its own filters, so nodes that only the fresh scan finds match no left
  // row and are not counted.
  out.input = make_plan(
      HashSemiJoin{false, std::move(e->input), make_plan(std::move(right)), std::move(keys), std::nullopt});
  out.aggregates = std::move(a.aggregates);
  return LogicalPlan(std::move(out));
}

}  // namespace

LogicalPlan distinct_hop_sources(LogicalPlan plan, const PlannerStatistics& statistics) {
  // A match needs no further descent, as the subtree held only filters, one hop and a scan.
  if (auto* a = plan.get_if<Aggregate>())
    if (auto r = semi_joined(*a)) return std::move(*r);
  rewrite_children(plan, Reach::OuterOnly,
                   [&statistics](LogicalPlan child) { return distinct_hop_sources(std::move(child), statistics); });
  return plan;
}

}  // namespace korvel::optimize
