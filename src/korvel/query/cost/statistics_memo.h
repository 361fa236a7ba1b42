// The planner statistics of the last manifest state a client planned on.
// Gathering decodes and merges every SST's sketches (tens of milliseconds
// for a thousand SSTs with twenty properties), while a namespace changes
// its manifest far less often than it answers queries. A committed state
// is immutable and owns one SST index, shared by its copies, so the index's
// identity with the manifest's version names it; a copy whose label
// dictionary was extended by staged labels also differs in that length.
// The live counts are immutable too: a commit that changes them puts a new
// object in the session's memo.
#pragma once

#include <memory>
#include <mutex>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/read/snapshot_memo.h"

namespace korvel {

class PlannerStatisticsMemo {
 public:
  // The state's statistics, gathered at most once per state and live
  // counts (null: none known, the SSTs' counts stand).
  std::shared_ptr<const PlannerStatistics> get(const ManifestState& state,
                                               std::shared_ptr<const LabelCounts> live = nullptr);

 private:
  std::mutex mu_;
  std::weak_ptr<const ManifestIndex> index_;
  uint64_t version_ = 0;
  uint64_t epoch_ = 0;
  size_t label_count_ = 0;
  std::shared_ptr<const LabelCounts> live_;
  std::shared_ptr<const PlannerStatistics> value_;
};

}  // namespace korvel
