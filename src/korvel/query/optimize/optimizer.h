// The optimiser pipeline: the one-shot edge-type-count rewrite, then rounds
// of the rewrite passes, each round on a copy of the last, until a round
// reproduces its input or the round limit is reached. Never fails.
#pragma once

#include <cstddef>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/optimize/switches.h"
#include "korvel/query/plan/plan.h"

namespace korvel {
class ReadContext;
}

namespace korvel::optimize {

inline constexpr size_t kMaxRounds = 8;

// `rounds`, when given, receives the number of rounds run (1 to kMaxRounds).
// `ctx` is tested between passes: once it reports a stop, the plan is
// returned as the passes so far left it, for a caller that drops it.
plan::LogicalPlan optimize_plan(plan::LogicalPlan plan, const PlannerStatistics& statistics,
                                OptimizerSwitches switches, size_t* rounds = nullptr,
                                const ReadContext* ctx = nullptr);

// One round on a copy of `previous` (exposed for tests and benchmarks).
plan::LogicalPlan optimize_round(const plan::LogicalPlan& previous,
                                 const PlannerStatistics& statistics, OptimizerSwitches switches,
                                 const ReadContext* ctx = nullptr);

}  // namespace korvel::optimize
