#include "korvel/query/optimize/optimizer.h"

#include "korvel/core/profile.h"
#include "korvel/core/read_context.h"
#include "korvel/query/optimize/decorrelate.h"
#include "korvel/query/optimize/edge_type_count.h"
#include "korvel/query/optimize/hash_join.h"
#include "korvel/query/optimize/join_sides.h"
#include "korvel/query/optimize/multiway_join.h"
#include "korvel/query/optimize/normalize.h"
#include "korvel/query/optimize/property_projection.h"
#include "korvel/query/optimize/pushdown.h"
#include "korvel/query/optimize/shortest_path_ends.h"
#include "korvel/query/optimize/unique_lookup.h"
#include "korvel/query/optimize/vector_search.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

namespace {

struct PassEntry {
  const char* profile_name;
  Pass run;
  bool multiway_only;
};

// The passes of one round, in order.
constexpr PassEntry kRound[] = {
    {"optimize::unique_lookup", unique_lookup_pass, false},
    {"optimize::vector_search", rewrite_vector_search, false},
    {"optimize::pushdown", push_down_predicates, false},
    {"optimize::shortest_path_ends", bind_shortest_path_ends, false},
    {"optimize::normalize", normalize_pass, false},
    {"optimize::hash_joins", introduce_hash_joins, false},
    {"optimize::decorrelate", decorrelate_pass, false},
    {"optimize::join_sides", cost_pass, false},
    {"optimize::multiway_join", multiway_join_pass, true},
    {"optimize::property_projection", property_projection_pass, false},
};

bool stopped(const ReadContext* ctx) { return ReadContext::check(ctx) != ReadContext::Status::Ok; }

}  // namespace

plan::LogicalPlan optimize_round(const plan::LogicalPlan& previous,
                                 const PlannerStatistics& statistics, OptimizerSwitches switches,
                                 const ReadContext* ctx) {
  plan::LogicalPlan current = plan::clone_plan(previous);
  for (const PassEntry& pass : kRound) {
    if (pass.multiway_only && !switches.multiway_joins()) continue;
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
  plan::LogicalPlan previous = rewrite_edge_type_count(std::move(plan));
  for (size_t round = 1;; ++round) {
    plan::LogicalPlan current = optimize_round(previous, statistics, switches, ctx);
    if (round == kMaxRounds || stopped(ctx) || plan::plan_eq(current, previous)) {
      if (rounds) *rounds = round;
      return current;
    }
    previous = std::move(current);
  }
}

}  // namespace korvel::optimize
