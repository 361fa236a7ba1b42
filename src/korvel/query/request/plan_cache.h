// Optimised plans of recent requests by their text. A plan depends only on
// the text, the planner statistics it was optimised with and the optimiser
// switches, and clients send the same parameterised texts again and again:
// a hit skips parsing, lowering and optimising.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/optimize/switches.h"
#include "korvel/query/plan/plan.h"

namespace korvel::request {

class PlanCache {
 public:
  struct Entry {
    // Held so that its address names the statistics while the entry lives.
    std::shared_ptr<const PlannerStatistics> statistics;
    std::shared_ptr<const plan::LogicalPlan> plan;
  };

  // At most this many texts, each shorter than kMaxTextBytes, all planned
  // with the same statistics: an insert drops the entries of other
  // statistics, and a full cache starts over.
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTextBytes = 2048;

  // The entry of the text under these switches, whatever its statistics.
  std::optional<Entry> find(std::string_view text, const optimize::OptimizerSwitches& switches) const;
  void insert(std::string_view text, const optimize::OptimizerSwitches& switches, Entry entry);
  size_t size() const;

 private:
  static std::string key_of(std::string_view text, const optimize::OptimizerSwitches& switches);

  mutable std::mutex mu_;  // leaf lock
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvel::request
