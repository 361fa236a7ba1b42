/*
 * Keeps optimised plans in a hash map behind one mutex, keyed by the optimiser switches and the
 * query text. A lookup copies the entry out under the lock, so its shared pointers keep plan and
 * statistics alive even if another thread's insert drops the entry right after. It does not
 * compare statistics, so a hit may carry older ones.
 */
#include "korvel/query/request/plan_cache.h"

namespace korvel::request {

// The two switch characters have a fixed place before the text, so different switches cannot share
// a key: wcoj on and factorize off turn `RETURN 1` into `10RETURN 1`.
std::string PlanCache::key_of(std::string_view text, const optimize::OptimizerSwitches& switches) {
  std::string key;
  key.reserve(text.size() + 2);
  key += switches.wcoj ? '1' : '0';
  key += switches.factorize ? '1' : '0';
  key += text;
  return key;
}

std::optional<PlanCache::Entry> PlanCache::find(std::string_view text,
                                                const optimize::OptimizerSwitches& switches) const {
  if (text.size() >= kMaxTextBytes) return std::nullopt;
  const std::string key = key_of(text, switches);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PlanCache::insert(std::string_view text, const optimize::OptimizerSwitches& switches, Entry entry) {
  if (text.size() >= kMaxTextBytes || !entry.plan || !entry.statistics) return;
  std::string key = key_of(text, switches);
  std::lock_guard lock(mu_);
  // Plans of other statistics no longer hit once newer ones are planned:
  // dropping them keeps one statistics object alive, not one per entry.
  std::erase_if(entries_, [&](const auto& e) { return e.second.statistics != entry.statistics; });
  // Replacing a key does not grow the map, so a full cache is emptied just for a new text.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

size_t PlanCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korvel::request
