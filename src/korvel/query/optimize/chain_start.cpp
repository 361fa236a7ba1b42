#include "korvel/query/optimize/chain_start.h"

#include <algorithm>

#include "korvel/query/cost/cardinality.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/never_fails.h"

namespace korvel::optimize {
namespace {

using namespace plan;

// How much smaller the far end's estimate must be. Estimates of unknown
// predicates are coarse; a margin keeps near ties as written.
constexpr double kReverseMargin = 4.0;

// Filters, fixed single hops and the scan they start from, bottom-up.
struct Chain {
  const NodeScan* start = nullptr;
  std::vector<const Expand*> hops;
  std::vector<Expr> conjuncts;
};

bool plain_hop(const Expand& e) {
  return !e.optional && !e.target_bound && !e.var_length && !e.path_variable &&
         e.shortest == PathSearch::Plain && e.source != e.target;
}

std::optional<Chain> take_chain(const LogicalPlan& top) {
  Chain c;
  const LogicalPlan* p = &top;
  while (p != nullptr) {
    if (const auto* f = p->get_if<Filter>()) {
      split_conjuncts(f->predicate, c.conjuncts);
      p = f->input.get();
    } else if (const auto* e = p->get_if<Expand>()) {
      if (!plain_hop(*e)) return std::nullopt;
      c.hops.push_back(e);
      p = e->input.get();
    } else if (const auto* s = p->get_if<NodeScan>()) {
      c.start = s;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (c.start == nullptr || c.hops.empty()) return std::nullopt;
  std::reverse(c.hops.begin(), c.hops.end());
  // A linear chain of distinct nodes, each hop leaving the last one reached.
  NameSet nodes{c.start->variable};
  std::string at = c.start->variable;
  for (const Expand* e : c.hops) {
    if (e->source != at || !nodes.insert(e->target).second) return std::nullopt;
    at = e->target;
  }
  return c;
}

std::vector<Expr> copies_about(const std::vector<Expr>& conjuncts, const std::string& variable) {
  std::vector<Expr> out;
  const NameSet only{variable};
  for (const Expr& c : conjuncts)
    if (is_subset(expr_variables(c), only)) split_conjuncts(c, out);
  return out;
}

double start_rows(NodeScan scan, std::vector<Expr> conjuncts, const PlannerStatistics& statistics) {
  LogicalPlan p(std::move(scan));
  if (auto predicate = conjoin(std::move(conjuncts))) p = LogicalPlan(Filter{make_plan(std::move(p)), std::move(*predicate)});
  return estimate_cardinality(p, statistics).rows;
}

Expr null_test_of(const std::string& variable, const std::string& property, bool negated) {
  return Expr{cypher::IsNullExpr{std::make_unique<Expr>(cardinality::property_access_expr(variable, property)),
                                 negated},
              {}};
}

// Puts the conjuncts whose names are all bound on top of `plan`.
LogicalPlan place_bound(LogicalPlan plan, std::vector<Expr>& conjuncts, const NameSet& bound) {
  std::vector<Expr> now, later;
  for (Expr& c : conjuncts) (is_subset(expr_variables(c), bound) ? now : later).push_back(std::move(c));
  conjuncts = std::move(later);
  auto predicate = conjoin(std::move(now));
  if (!predicate) return plan;
  return Filter{make_plan(std::move(plan)), std::move(*predicate)};
}

// Where a chain stands decides what else may drive it.
enum class Seat {
  Free,
  // Input of a grouped Aggregate: the grouped-hop pass drives a hop from the
  // end it groups by; only the far end's own predicates reverse it here.
  Grouped,
  // Build side of a semi join.
  SemiJoined,
};

// The tests that can fail in the Filters above a plan: the names they
// read, and whether one reads none. Such a test stays above the chain, but
// a LIMIT between may stop it on the rows that come first, which a chain
// driven from another end gives in another order.
struct FailingAbove {
  NameSet names;
  bool unnamed = false;
};

std::optional<LogicalPlan> chain_reversed(const LogicalPlan& top, const PlannerStatistics& statistics,
                                          Seat seat, const FailingAbove& failing_above) {
  auto chain = take_chain(top);
  if (!chain) return std::nullopt;
  // Driven from another node, a test meets other rows first: one that can
  // fail could fail on a row the written order never makes, or miss one.
  // Tests above that read the chain's names may be pushed into it later.
  if (!std::all_of(chain->conjuncts.begin(), chain->conjuncts.end(),
                   [](const Expr& c) { return lower::never_fails(c); }))
    return std::nullopt;
  NameSet names{chain->start->variable};
  for (const Expand* e : chain->hops) {
    names.insert(e->target);
    if (e->rel_variable) names.insert(*e->rel_variable);
  }
  if (failing_above.unnamed || overlaps(names, failing_above.names)) return std::nullopt;
  const std::vector<const Expand*>& hops = chain->hops;
  const NodeScan& old_start = *chain->start;
  // Node m of the chain is hops[m - 1]'s target; node 0 is the scan's.
  const double from = start_rows(old_start, copies_about(chain->conjuncts, old_start.variable), statistics);
  double best_rows = from / kReverseMargin;
  size_t best = 0;
  for (size_t m = 1; m <= hops.size(); ++m) {
    const Expand& reaching = *hops[m - 1];
    if (reaching.target_labels.size() > 1) continue;
    // A single hop under a semi join is walked from the joined rows.
    if (seat == Seat::SemiJoined && hops.size() == 1) continue;
    std::vector<Expr> own = copies_about(chain->conjuncts, reaching.target);
    if (seat == Seat::Grouped && own.empty()) continue;
    NodeScan candidate;
    if (!reaching.target_labels.empty()) candidate.label = reaching.target_labels.front();
    candidate.variable = reaching.target;
    const double rows = start_rows(std::move(candidate), std::move(own), statistics);
    if (rows < best_rows) best_rows = rows, best = m;
  }
  if (best == 0) return std::nullopt;

  // The old scan's predicates narrow what its Filters test again, except
  // null tests, which a scan applies alone; they go back as conjuncts.
  std::vector<Expr> conjuncts = std::move(chain->conjuncts);
  for (const ScanPredicate& p : old_start.predicates) {
    if (const auto* n = std::get_if<ScanPredicate::IsNull>(&p.value))
      conjuncts.push_back(null_test_of(old_start.variable, n->property, false));
    else if (const auto* nn = std::get_if<ScanPredicate::IsNotNull>(&p.value))
      conjuncts.push_back(null_test_of(old_start.variable, nn->property, true));
  }

  const Expand& reaching = *hops[best - 1];
  NodeScan new_start;
  if (!reaching.target_labels.empty()) new_start.label = reaching.target_labels.front();
  new_start.variable = reaching.target;
  NameSet bound{new_start.variable};
  LogicalPlan out = place_bound(LogicalPlan(std::move(new_start)), conjuncts, bound);
  auto step = [&](Expand e) {
    bound.insert(e.target);
    if (e.rel_variable) bound.insert(*e.rel_variable);
    e.input = make_plan(std::move(out));
    out = place_bound(LogicalPlan(std::move(e)), conjuncts, bound);
  };
  // Back from the new start to the scanned node...
  for (size_t i = best; i-- > 0;) {
    Expand back = walked_back(*hops[i]);
    if (i > 0) {
      back.target_labels = hops[i - 1]->target_labels;
    } else if (old_start.label) {
      back.target_labels.push_back(*old_start.label);
    }
    step(std::move(back));
  }
  // ...then on from it as written.
  for (size_t i = best; i < hops.size(); ++i) {
    const Expand& e = *hops[i];
    Expand on;
    on.source = e.source;
    on.rel_types = e.rel_types;
    on.direction = e.direction;
    on.rel_variable = e.rel_variable;
    on.target = e.target;
    on.target_labels = e.target_labels;
    step(std::move(on));
  }
  // Names from outside the chain (a correlated row's) are tested last.
  if (auto predicate = conjoin(std::move(conjuncts)))
    out = LogicalPlan(Filter{make_plan(std::move(out)), std::move(*predicate)});
  return out;
}

LogicalPlan choose_from(LogicalPlan plan, const PlannerStatistics& statistics, Seat seat, FailingAbove failing_above) {
  if (plan.is<Filter>() || plan.is<Expand>())
    if (auto r = chain_reversed(plan, statistics, seat, failing_above)) return std::move(*r);
  if (const auto* f = plan.get_if<Filter>())
    for (const Expr& c : split_conjuncts(f->predicate)) {
      if (lower::never_fails(c)) continue;
      const NameSet read = expr_variables(c);
      failing_above.names.insert(read.begin(), read.end());
      failing_above.unnamed |= read.empty();
    }
  const auto* a = plan.get_if<Aggregate>();
  const bool grouped = a != nullptr && !a->group_keys.empty();
  const bool semi = plan.is<HashSemiJoin>();
  size_t child = 0;
  rewrite_children(plan, Reach::AllChildren, [&](LogicalPlan c) {
    const Seat s = grouped ? Seat::Grouped : semi && child == 1 ? Seat::SemiJoined : Seat::Free;
    ++child;
    return choose_from(std::move(c), statistics, s, failing_above);
  });
  return plan;
}

}  // namespace

LogicalPlan choose_chain_starts(LogicalPlan plan, const PlannerStatistics& statistics) {
  return choose_from(std::move(plan), statistics, Seat::Free, {});
}

}  // namespace korvel::optimize
