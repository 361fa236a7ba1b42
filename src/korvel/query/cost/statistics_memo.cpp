#include "korvel/query/cost/statistics_memo.h"

namespace korvel {

std::shared_ptr<const PlannerStatistics> PlannerStatisticsMemo::get(const ManifestState& state) {
  std::lock_guard lock(mu_);
  const Manifest& m = state.manifest;
  if (value_ && index_.lock() == state.index && version_ == m.version && epoch_ == m.epoch &&
      label_count_ == m.label_dict.names().size())
    return value_;
  value_ = std::make_shared<const PlannerStatistics>(gather_planner_statistics(m));
  index_ = state.index;
  version_ = m.version;
  epoch_ = m.epoch;
  label_count_ = m.label_dict.names().size();
  return value_;
}

}  // namespace korvel
