/*
 * Drives a plan through the rewrite passes until they settle. optimize_plan applies two rewrites
 * once, then calls optimize_round in a loop, feeding each result in as the next input, and applies
 * a last rewrite on the way out. A round works on a clone, so its input survives for the
 * comparison that ends the loop. Passes run in table order, and each one sees what those before it
 * produced.
 */
#include "korvel/query/optimize/optimizer.h"

#include "korvel/core/profile.h"
#include "korvel/core/read_context.h"
#include "korvel/query/optimize/chain_start.h"
#include "korvel/query/optimize/decorrelate.h"
#include "korvel/query/optimize/distinct_hop_sources.h"
#include "korvel/query/optimize/count_rows.h"
#include "korvel/query/optimize/edge_type_count.h"
#include "korvel/query/optimize/hash_join.h"
#include "korvel/query/optimize/join_sides.h"
#include "korvel/query/optimize/multiway_join.h"
#include "korvel/query/optimize/normalize.h"
#include "korvel/query/optimize/optional_hop.h"
#include "korvel/query/optimize/property_projection.h"
#include "korvel/query/optimize/pushdown.h"
#include "korvel/query/optimize/reverse_grouped_hop.h"
#include "korvel/query/optimize/shortest_path_ends.h"
#include "korvel/query/optimize/unique_lookup.h"
#include "korvel/query/optimize/value_join.h"
#include "korvel/query/optimize/vector_search.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

namespace {

// When a pass runs: always, or only with a switch on.
enum class Gate { Always, MultiwayJoins, ReverseGroupedHops, ChainStarts };

struct PassEntry {
  const char* profile_name;
  Pass run;
  Gate gate;
};

// The passes of one round, in order.
constexpr PassEntry kRound[] = {
    {"optimize::chain_starts", choose_chain_starts, Gate::ChainStarts},
    {"optimize::unique_lookup", unique_lookup_pass, Gate::Always},
    {"optimize::vector_search", rewrite_vector_search, Gate::Always},
    {"optimize::pushdown", push_down_predicates, Gate::Always},
    {"optimize::shortest_path_ends", bind_shortest_path_ends, Gate::Always},
    {"optimize::normalize", normalize_pass, Gate::Always},
    {"optimize::optional_hops", optional_hops, Gate::Always},
    {"optimize::hash_joins", introduce_hash_joins, Gate::Always},
    {"optimize::value_joins", value_joins, Gate::Always},
    {"optimize::decorrelate", decorrelate_pass, Gate::Always},
    {"optimize::distinct_hop_sources", distinct_hop_sources, Gate::Always},
    {"optimize::join_sides", cost_pass, Gate::Always},
    {"optimize::multiway_join", multiway_join_pass, Gate::MultiwayJoins},
    {"optimize::reverse_grouped_hops", reverse_grouped_hops, Gate::ReverseGroupedHops},
    {"optimize::property_projection", property_projection_pass, Gate::Always},
};

bool stopped(const ReadContext* ctx) { return ReadContext::check(ctx) != ReadContext::Status::Ok; }

}  // namespace

plan::LogicalPlan optimize_round(const plan::LogicalPlan& previous,
                                 const PlannerStatistics& statistics, OptimizerSwitches switches,
                                 const ReadContext* ctx) {
  // The clone leaves `previous` intact. optimize_plan compares the two plans afterwards, which it
  // could not do if the passes consumed its only copy.
  plan::LogicalPlan current = plan::clone_plan(previous);
  for (const PassEntry& pass : kRound) {
    if (pass.gate == Gate::MultiwayJoins && !switches.multiway_joins()) continue;
    if (pass.gate == Gate::ReverseGroupedHops && !switches.reverse_grouped_hops) continue;
    if (pass.gate == Gate::ChainStarts && !switches.chain_starts) continue;
    // Tested only between passes, so `current` is a whole plan here. A stop before the first pass
    // that would run returns the clone unchanged.
    if (stopped(ctx)) break;
    ProfileSpan span(pass.profile_name);
    current = pass.run(std::move(current), statistics);
  }
  return current;
}

plan::LogicalPlan optimize_plan(plan::LogicalPlan plan, const PlannerStatistics& statistics,
                                OptimizerSwitches switches, size_t* rounds,
                                const ReadContext* ctx) {
  ProfileSpan span("optimize::optimize_plan");
  fold_negated_literals(plan);
  // Outside the loop, so it runs once, and after the folding, so it already meets negated literals
  // as constants.
  plan::LogicalPlan previous = rewrite_edge_type_count(std::move(plan), statistics);
  for (size_t round = 1;; ++round) {
    plan::LogicalPlan current = optimize_round(previous, statistics, switches, ctx);
    // A plan that no pass changes ends in round 1. One that changes only in round 1 needs round 2
    // to show it has settled, so `rounds` is 2. In round kMaxRounds, or after a stop, the result
    // is taken without comparing.
    if (round == kMaxRounds || stopped(ctx) || plan::plan_eq(current, previous)) {
      if (rounds) *rounds = round;
      // Applied after the last round, so the passes in kRound do not see its result. A stopped
      // plan goes through it too.
      return count_bound_variables_as_rows(std::move(current));
    }
    previous = std::move(current);
  }
}

}  // namespace korvel::optimize
