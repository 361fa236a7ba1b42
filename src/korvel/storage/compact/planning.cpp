/*
 * Sorts a manifest's node and edge SSTs into groups and decides, per group, which members to merge
 * and at which level the output goes. has_work and prepare both call compaction_groups, then hand
 * node groups to plan and edge groups to pick_edges; these use pick_level for the choice by size
 * and add their own reasons to rewrite SSTs that size alone would leave. Groups and picks hold
 * pointers into the manifest's ssts, so the manifest must stay alive and unchanged while they are
 * in use.
 */
#include "korvel/storage/compact/planning.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "korvel/core/env.h"
#include "korvel/storage/compact/search_index_staleness.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/property_index_sidecars.h"

namespace korvel::compact {

namespace {

// Clamps instead of wrapping: with the default base and ratio the budget in pick_level overflows
// at level 14, and a wrapped, small budget would push merges deeper. The test for a guards the
// division.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

uint64_t base_bytes() {
  auto v = env::count("KORVEL_COMPACTION_BASE_BYTES");
  return v && *v != 0 ? *v : kDefaultBaseBytes;
}

uint64_t level_ratio() {
  auto v = env::count("KORVEL_COMPACTION_LEVEL_RATIO");
  return v && *v >= 2 ? *v : kDefaultLevelRatio;
}

std::vector<CompactionGroup> compaction_groups(const Manifest& manifest) {
  std::map<std::pair<SstKind, std::string>, std::vector<const SstDescriptor*>> groups;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind != SstKind::Nodes && d.kind != SstKind::EdgesFwd && d.kind != SstKind::EdgesInv) continue;
    groups[{d.kind, d.scope}].push_back(&d);
  }
  std::vector<CompactionGroup> out;
  for (auto& [key, members] : groups) out.push_back({key.first, key.second, std::move(members)});
  return out;
}

// Walks down from level 1, adding each level's SSTs to all of level 0, and stops at the first
// level whose budget holds the running sum. With base 8 and ratio 10, 5 in level 0 and 6 in level
// 1 make 11, over the budget of 8; with 50 more in level 2 the sum is 61, within 80, so everything
// goes to level 2.
std::optional<CompactionPick> pick_level(const std::vector<const SstDescriptor*>& members,
                                         uint64_t base, uint64_t ratio) {
  std::vector<const SstDescriptor*> candidates;
  std::map<uint32_t, std::vector<const SstDescriptor*>> buckets;
  uint64_t sum = 0;
  for (const SstDescriptor* d : members) {
    if (d->level == 0) {
      candidates.push_back(d);
      sum = saturating_add(sum, d->size_bytes);
    } else {
      buckets[d->level].push_back(d);
    }
  }
  const uint32_t g = buckets.empty() ? 0 : buckets.rbegin()->first;
  // At least 1, so that a group with only level-0 SSTs still ends the loop at level 1.
  const uint32_t last = std::max<uint32_t>(g, 1);
  uint32_t target = 1;
  uint64_t budget = base;
  for (uint32_t l = 1;; ++l) {
    if (auto it = buckets.find(l); it != buckets.end()) {
      for (const SstDescriptor* d : it->second) {
        candidates.push_back(d);
        sum = saturating_add(sum, d->size_bytes);
      }
    }
    if (l > 1) budget = saturating_mul(budget, ratio);
    if (sum <= budget) {
      target = l;
      break;
    }
    // The sum is over budget even at the deepest level in use, so the merge opens a new level
    // below it; with level 0 alone the output goes to level 1 whatever its size.
    if (l == last) {
      target = g >= 1 ? g + 1 : 1;
      break;
    }
  }
  if (candidates.size() < 2) return std::nullopt;
  // A target at or past g means that no member was left out of the merge; prepare lets a node
  // rewrite drop tombstones only then.
  return CompactionPick{std::move(candidates), target, target >= g};
}

namespace {

// Members all at one level below 0: the outputs of one earlier merge cut
// into key ranges, which merging again would only write once more.
bool one_run(const std::vector<const SstDescriptor*>& members) {
  const uint32_t first_level = members.front()->level;
  return first_level > 0 && std::all_of(members.begin(), members.end(), [&](const SstDescriptor* d) {
           return d->level == first_level;
         });
}

}  // namespace

std::optional<CompactionPick> pick_edges(const std::vector<const SstDescriptor*>& members,
                                         uint64_t base, uint64_t ratio, uint64_t cut_charge,
                                         uint64_t cut_bytes) {
  if (members.empty()) return std::nullopt;
  if (members.size() > 1) {
    if (one_run(members)) return std::nullopt;
    return pick_level(members, base, ratio);
  }
  const SstDescriptor& d = *members.front();
  const auto* stats = std::get_if<EdgesStats>(&d.kind_specific.v);
  // Every row charges the index at least its value header and entry
  // overhead; past the cut the merge is certain to cut, so a rewrite never
  // comes back lone and unindexed.
  constexpr uint64_t kMinRowCharge = edges::kEdgePointHeaderSize + edges::kEdgePointEntryOverhead;
  // An SST with a single key cannot be cut between keys, so a rewrite would give the same lone SST
  // and be picked again on the next pass.
  if (!stats || stats->key_count < 2) return std::nullopt;
  const bool unindexed = cut_charge > 0 && d.kind == SstKind::EdgesFwd && !ends_with(d.path, ".ep.csr") &&
                         saturating_mul(d.row_count, kMinRowCharge) > cut_charge;
  // A lone SST well past the byte cut (a load's single flush) is cut too;
  // the merge's outputs stay within it unless one key alone passes it, and
  // such a key ends up alone, so outputs never come back here.
  const bool oversized = cut_bytes > 0 && d.size_bytes > saturating_mul(cut_bytes, 2);
  if (!unindexed && !oversized) return std::nullopt;
  // A lone level-0 SST moves to level 1, and a deeper one stays at its level.
  return CompactionPick{members, std::max<uint32_t>(d.level, 1), true};
}

// An index entry is current once it is paged or marked as impossible to page. One that is neither
// asks for an upgrade even when defs is empty; after that, each indexed property of a filter type
// must have a current equality entry that is complete for mixed types.
bool sst_needs_index_upgrade(const SstDescriptor& sst, const std::vector<PropertyDefRepr>& defs) {
  std::vector<const std::string*> names;
  for (const PropertyDefRepr& d : defs) {
    if (d.indexed && sidecars::is_filter_type(d.data_type)) names.push_back(&d.name);
  }
  for (const auto& u : sst.unique_property_indices) {
    if (!u.paged && !u.paged_build_unsupported) return true;
  }
  for (const auto& e : sst.equality_property_indices) {
    if (!e.paged && !e.paged_build_unsupported) return true;
  }
  if (names.empty()) return false;
  for (const std::string* name : names) {
    bool found = false;
    for (const auto& e : sst.equality_property_indices) {
      if (e.property == *name && e.mixed_type_complete && (e.paged || e.paged_build_unsupported)) {
        found = true;
        break;
      }
    }
    if (!found) return true;
  }
  return false;
}

// Tries the merge by size first and checks for outdated sidecars only when that yields nothing. A
// group of several SSTs that form one run skips pick_level, which looks only at sizes and would
// merge it again.
std::optional<CompactionPick> plan(const std::vector<const SstDescriptor*>& members, uint64_t base,
                                   uint64_t ratio, const std::vector<PropertyDefRepr>& defs,
                                   bool force) {
  if (members.empty()) return std::nullopt;
  if (members.size() < 2 || !one_run(members)) {
    if (auto pick = pick_level(members, base, ratio)) return pick;
  }
  bool rewrite = force;
  if (!rewrite) {
    for (const SstDescriptor* d : members) {
      // One outdated member is enough to rewrite the whole group.
      if (!d->node_locator || !ends_with(d->node_locator->path, ".nloc2") ||
          sst_needs_index_upgrade(*d, defs)) {
        rewrite = true;
        break;
      }
    }
  }
  if (!rewrite) return std::nullopt;
  uint32_t deepest = 0;
  for (const SstDescriptor* d : members) deepest = std::max(deepest, d->level);
  // Members at levels 1 and 3 give target 3; since all of them are inputs, the output is the
  // bottom.
  return CompactionPick{members, std::max<uint32_t>(deepest, 1), true};
}

// An unknown label yields no definitions, so sst_needs_index_upgrade then reacts only to entries
// already in the SST.
std::vector<PropertyDefRepr> group_property_defs(const Schema& schema, const std::string& scope) {
  if (scope.empty()) return sidecars::indexed_property_defs(schema).properties;
  auto it = schema.labels.find(scope);
  if (it == schema.labels.end()) return {};
  return it->second.properties;
}

// prepare rebuilds search indexes only when there is a single node scope; forcing with several
// would rewrite groups pass after pass while the indexes stayed stale.
bool force_flag(const Manifest& manifest) {
  std::set<std::string_view> scopes;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind == SstKind::Nodes) scopes.insert(d.scope);
  }
  if (scopes.size() >= 2) return false;
  return search_indexes_stale(manifest);
}

// Counts level-0 SSTs of every kind, including those that compaction_groups leaves out.
uint64_t max_l0_per_group(const Manifest& manifest) {
  std::map<std::pair<SstKind, std::string_view>, uint64_t> counts;
  uint64_t best = 0;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.level != 0) continue;
    best = std::max(best, ++counts[{d.kind, d.scope}]);
  }
  return best;
}

}  // namespace korvel::compact
