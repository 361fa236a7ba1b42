/*
 * Serves planner statistics from a one-entry cache and gathers them afresh when the manifest state
 * or the live counts differ from those last used.
 */
#include "korvel/query/cost/statistics_memo.h"

namespace korvel {

std::shared_ptr<const PlannerStatistics> PlannerStatisticsMemo::get(
    const ManifestState& state, std::shared_ptr<const LabelCounts> live) {
  // Held through the gathering, so callers arriving together with one state wait for a single
  // result.
  std::lock_guard lock(mu_);
  const Manifest& m = state.manifest;
  if (value_ && index_.lock() == state.index && version_ == m.version && epoch_ == m.epoch &&
      label_count_ == m.label_dict.names().size() && live_ == live)
    return value_;
  PlannerStatistics gathered = gather_planner_statistics(m);
  if (live) apply_live_node_counts(gathered, *live);
  value_ = std::make_shared<const PlannerStatistics>(std::move(gathered));
  live_ = std::move(live);
  index_ = state.index;
  version_ = m.version;
  epoch_ = m.epoch;
  label_count_ = m.label_dict.names().size();
  return value_;
}

}  // namespace korvel
