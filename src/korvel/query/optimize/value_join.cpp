#include "korvel/query/optimize/value_join.h"

#include <algorithm>

#include "korvel/query/cost/cardinality.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/optimize/decorrelate.h"
#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/query/plan/output_variables.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {
namespace {

using namespace plan;

// An index lookup per outer row costs about what scanning this many nodes
// does (bench/value_join_bench.py: ~200 us a lookup, ~2 us a scanned node).
constexpr double kScannedNodesPerLookup = 100;

// A subquery of the shape Filter* over a pattern that starts from
// CrossProduct{Argument, scan} (or from an index lookup of a value of the
// outer row), its tests sorted: key pairs (pattern side, outer side), tests
// of the pattern alone, and the rest, read on joined rows.
struct Correlation {
  PlanPtr pattern;
  std::vector<KeyPair> keys;
  std::vector<Expr> own;
  std::vector<Expr> rest;
  std::vector<std::string> argument;  // the names the outer row passed
  bool indexed = false;  // the pattern started from an index lookup
};

// The start of a pattern, without the Argument: the names it passed, and
// for an index lookup its equality as a key pair.
struct Start {
  std::vector<std::string> argument;
  NameSet passed;
  std::optional<KeyPair> lookup;
};

bool holds_argument(const LogicalPlan& p) {
  if (p.is<Argument>()) return true;
  for (const LogicalPlan* c : children(p))
    if (holds_argument(*c)) return true;
  return false;
}

bool deterministic_everywhere(const LogicalPlan& p) {
  bool all = true;
  for_each_expression(p, [&all](const Expr& e) { all = all && lower::deterministic(e); });
  for (const LogicalPlan* c : children(p)) all = all && deterministic_everywhere(*c);
  return all;
}

// The pattern under the WHERE (Expands and Filters down to the product
// with the Argument, or to a lookup over it) without the Argument, which a
// scan of the looked-up label replaces; none for any other shape.
std::optional<LogicalPlan> pattern_alone(const LogicalPlan& below, Start& start) {
  LogicalPlan pattern = clone_plan(below);
  LogicalPlan* at = &pattern;
  while ((at->is<Filter>() || at->is<Expand>()) && *child_slots(*at)[0]) at = child_slots(*at)[0]->get();
  if (auto* lookup = at->get_if<NodeByPropertyValue>(); lookup && !lookup->label.empty()) {
    const auto* argument = lookup->input->get_if<Argument>();
    if (argument == nullptr) return std::nullopt;
    start.argument = argument->variables;
    start.passed.insert(argument->variables.begin(), argument->variables.end());
    start.lookup = KeyPair{cardinality::property_access_expr(lookup->variable, lookup->property),
                           std::move(lookup->value)};
    *at = NodeScan{std::move(lookup->label), std::move(lookup->variable), {}, std::nullopt};
    return pattern;
  }
  auto* product = at->get_if<CrossProduct>();
  const auto* argument = product == nullptr ? nullptr : product->left->get_if<Argument>();
  if (argument == nullptr) return std::nullopt;
  start.argument = argument->variables;
  start.passed.insert(argument->variables.begin(), argument->variables.end());
  LogicalPlan scan = std::move(*product->right);
  *at = std::move(scan);
  return pattern;
}

// Run once, the pattern must give the rows it gave each outer row: no
// name from outside, no write, nothing drawn at random, and nothing that
// fails (made for no outer row, or on rows the join's keys would spare).
bool runs_alike_once(const LogicalPlan& pattern) {
  NameSet read, bound;
  lower::output_variables(pattern, bound);
  std::vector<const LogicalPlan*> pending{&pattern};
  while (!pending.empty()) {
    const LogicalPlan* p = pending.back();
    pending.pop_back();
    operator_reads(*p, read);
    for (const LogicalPlan* c : children(*p)) pending.push_back(c);
  }
  return is_subset(read, bound) && !holds_argument(pattern) && !is_write_plan(pattern) &&
         !decorrelation::can_fail(pattern) && deterministic_everywhere(pattern);
}

// Sorts the subquery's tests when it has the shape, none can fail (the
// apply read every test on every pair; the join reads them on fewer, and
// the pattern's own tests go where pushdown may narrow their rows), and
// some equality relates the pattern to the outer row. `outer` holds the
// names the outer rows bind. The subquery is left as it was when the
// answer is none.
std::optional<Correlation> correlation_of(LogicalPlan& subquery, const NameSet& outer) {
  std::vector<const Filter*> filters;
  LogicalPlan* at = &subquery;
  while (const auto* f = at->get_if<Filter>()) {
    filters.push_back(f);
    at = f->input.get();
  }
  Start start;
  std::optional<LogicalPlan> pattern = pattern_alone(*at, start);
  if (!pattern || !runs_alike_once(*pattern)) return std::nullopt;
  const NameSet& passed = start.passed;
  NameSet bound;
  lower::output_variables(*pattern, bound);
  if (overlaps(bound, outer)) return std::nullopt;
  NameSet visible = passed;
  visible.insert(bound.begin(), bound.end());
  Correlation out;
  if (start.lookup) {
    // The looked-up value is read per outer row, as the lookup read it.
    NameSet read;
    free_variables(start.lookup->right, read);
    if (read.empty() || !is_subset(read, passed) || !lower::never_fails(start.lookup->right) ||
        !lower::deterministic(start.lookup->right))
      return std::nullopt;
    out.indexed = true;
    out.keys.push_back(std::move(*start.lookup));
  }
  // The innermost Filter's tests first, as they ran.
  for (auto f = filters.rbegin(); f != filters.rend(); ++f)
    for (Expr& c : split_conjuncts((*f)->predicate)) {
      NameSet read;
      free_variables(c, read);
      if (!lower::never_fails(c) || !lower::deterministic(c) || !is_subset(read, visible)) return std::nullopt;
      const auto* eq = std::get_if<cypher::BinaryExpr>(&c.kind);
      if (eq != nullptr && eq->op == cypher::BinaryOp::Eq) {
        NameSet l, r;
        free_variables(*eq->left, l);
        free_variables(*eq->right, r);
        if (!l.empty() && !r.empty() && is_subset(l, bound) && is_subset(r, passed)) {
          out.keys.push_back(KeyPair{clone_expr(*eq->left), clone_expr(*eq->right)});
          continue;
        }
        if (!l.empty() && !r.empty() && is_subset(r, bound) && is_subset(l, passed)) {
          out.keys.push_back(KeyPair{clone_expr(*eq->right), clone_expr(*eq->left)});
          continue;
        }
      }
      (!read.empty() && is_subset(read, bound) ? out.own : out.rest).push_back(std::move(c));
    }
  if (out.keys.empty()) return std::nullopt;
  out.argument = std::move(start.argument);
  out.pattern = make_plan(std::move(*pattern));
  return out;
}

// The pattern under its own tests: the side the join builds.
PlanPtr build_side(Correlation& c) {
  if (auto test = conjoin(std::move(c.own))) return make_plan(Filter{std::move(c.pattern), std::move(*test)});
  return std::move(c.pattern);
}

// An index answers one outer row by itself: the join takes its place only
// where the outer rows would cost more lookups than the pattern's scan.
bool lookups_cost_more(const Correlation& c, const LogicalPlan& outer, const PlannerStatistics& statistics) {
  if (!c.indexed) return true;
  const double rows = estimate_cardinality(outer, statistics).rows;
  return rows > 1 && rows * kScannedNodesPerLookup >= estimate_cardinality(*c.pattern, statistics).rows;
}

NameSet outer_names(const LogicalPlan& left) {
  NameSet names;
  lower::output_variables(left, names);
  return names;
}

// A lookup per row of its input by a property of the row
// (`MATCH (a:A), (b:B) WHERE b.k = a.k` with B.k indexed) as a hash join
// with a scan of the label, where the rows would cost more lookups than
// the scan; none otherwise. Lookups of listed values (IN) stay lookups.
std::optional<LogicalPlan> lookups_as_join(NodeByPropertyValue& lookup, const PlannerStatistics& statistics) {
  if (lookup.label.empty() || !lookup.input || lookup.input->is<Argument>() || lookup.input->is<plan::Empty>() ||
      contains_write(lookup.input) || !std::holds_alternative<cypher::PropertyAccess>(lookup.value.kind))
    return std::nullopt;
  const NameSet rows = outer_names(*lookup.input);
  NameSet read;
  free_variables(lookup.value, read);
  if (read.empty() || !is_subset(read, rows) || rows.contains(lookup.variable) ||
      !lower::never_fails(lookup.value) || !lower::deterministic(lookup.value))
    return std::nullopt;
  LogicalPlan scan = NodeScan{lookup.label, lookup.variable, {}, std::nullopt};
  const double outer = estimate_cardinality(*lookup.input, statistics).rows;
  if (!(outer > 1 && outer * kScannedNodesPerLookup >= estimate_cardinality(scan, statistics).rows))
    return std::nullopt;
  std::vector<KeyPair> keys;
  keys.push_back(KeyPair{cardinality::property_access_expr(lookup.variable, lookup.property), std::move(lookup.value)});
  return HashJoin{make_plan(std::move(scan)), std::move(lookup.input), std::move(keys), std::nullopt};
}

// A subquery run per outer row whose pattern is joined to the row by value
// under operators that read only the rows it gives (a CALL body's RETURN:
// projection, aggregation, ORDER BY, LIMIT, DISTINCT; a pattern
// comprehension's list, or a pattern predicate's first match): the pattern
// becomes the left side of a HashJoin that the outer row probes as the
// Argument, built once for all rows. The operators above run per row as
// before, on the same rows in the same order, so an aggregate still gives
// its value over no rows. Any other subquery is left as it was.
void probe_by_value(LogicalPlan& subquery, const LogicalPlan& outer, const PlannerStatistics& statistics) {
  const NameSet names = outer_names(outer);
  for (LogicalPlan* at = &subquery;;) {
    if (auto c = correlation_of(*at, names)) {
      if (!lookups_cost_more(*c, outer, statistics)) return;
      PlanPtr build = build_side(*c);
      *at = HashJoin{std::move(build), make_plan(Argument{std::move(c->argument)}), std::move(c->keys),
                     conjoin(std::move(c->rest)), false, {}};
      return;
    }
    if (!at->is<Project>() && !at->is<Aggregate>() && !at->is<TopN>() && !at->is<Distinct>()) return;
    at = child_slots(*at)[0]->get();
  }
}

}  // namespace

LogicalPlan value_joins(LogicalPlan plan, const PlannerStatistics& statistics) {
  rewrite_children(plan, Reach::AllChildren,
                   [&statistics](LogicalPlan child) { return value_joins(std::move(child), statistics); });
  // After a write the pattern must be read per row, as the write left it.
  if (auto* a = plan.get_if<Apply>(); a && a->optional && !contains_write(a->left)) {
    auto c = correlation_of(*a->right, outer_names(*a->left));
    if (!c || !lookups_cost_more(*c, *a->left, statistics)) return plan;
    PlanPtr build = build_side(*c);
    return HashJoin{std::move(build), std::move(a->left), std::move(c->keys), conjoin(std::move(c->rest)), true,
                    std::move(a->optional_names)};
  }
  if (auto* s = plan.get_if<SemiApply>(); s && !contains_write(s->left)) {
    auto c = correlation_of(*s->right, outer_names(*s->left));
    if (!c || !lookups_cost_more(*c, *s->left, statistics)) return plan;
    PlanPtr build = build_side(*c);
    return HashSemiJoin{s->anti, std::move(s->left), std::move(build), std::move(c->keys),
                        conjoin(std::move(c->rest))};
  }
  if (auto* a = plan.get_if<Apply>(); a && !a->optional && !contains_write(a->left)) {
    probe_by_value(*a->right, *a->left, statistics);
    return plan;
  }
  if (auto* l = plan.get_if<PatternList>(); l && !contains_write(l->left)) {
    probe_by_value(*l->right, *l->left, statistics);
    return plan;
  }
  if (auto* n = plan.get_if<NodeByPropertyValue>())
    if (auto join = lookups_as_join(*n, statistics)) return std::move(*join);
  return plan;
}

}  // namespace korvel::optimize
