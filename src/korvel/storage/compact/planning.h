// Compaction planning: which SSTs of one (kind, scope) group a pass merges
// and into which level. Pure computation over descriptors; the two
// settings are read from the environment at every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sst_descriptor.h"

namespace korvel::compact {

inline constexpr uint64_t kDefaultBaseBytes = 8388608;
inline constexpr uint64_t kDefaultLevelRatio = 10;

// KORVEL_COMPACTION_BASE_BYTES (0 or unparsable: 8 MiB).
uint64_t base_bytes();
// KORVEL_COMPACTION_LEVEL_RATIO (below 2 or unparsable: 10).
uint64_t level_ratio();

struct CompactionPick {
  std::vector<const SstDescriptor*> inputs;  // into the planned manifest
  uint32_t target_level = 1;
  bool is_bottom = false;
};

// One compaction group: members in manifest order.
struct CompactionGroup {
  SstKind kind = SstKind::Nodes;
  std::string scope;
  std::vector<const SstDescriptor*> members;
};

// Groups of Nodes, EdgesFwd and EdgesInv SSTs keyed by (kind, scope), in
// (kind, scope) order.
std::vector<CompactionGroup> compaction_groups(const Manifest& manifest);

std::optional<CompactionPick> pick_level(const std::vector<const SstDescriptor*>& members,
                                         uint64_t base, uint64_t ratio);
// The pick of an edge group: pick_level, except that members all in one
// level below 0 are the outputs of one earlier merge and stay as they are;
// and a lone forward SST without an edge-point index that the index's SST
// limit must have dropped (`cut_charge` from the merge, 0 when the index
// is off or the group is inverse) is rewritten in place, so that the merge
// cuts it into outputs that each keep their index; so is a lone SST of more
// than twice `cut_bytes` (0: none), so that the merge cuts it by bytes.
std::optional<CompactionPick> pick_edges(const std::vector<const SstDescriptor*>& members,
                                         uint64_t base, uint64_t ratio, uint64_t cut_charge,
                                         uint64_t cut_bytes = 0);
std::optional<CompactionPick> plan(const std::vector<const SstDescriptor*>& members, uint64_t base,
                                   uint64_t ratio, const std::vector<PropertyDefRepr>& defs,
                                   bool force);
bool sst_needs_index_upgrade(const SstDescriptor& sst, const std::vector<PropertyDefRepr>& defs);
// What the planner and the node merge take for a node group of `scope`.
std::vector<PropertyDefRepr> group_property_defs(const Schema& schema, const std::string& scope);
// False when the manifest holds node SSTs of two or more scopes, else
// whether its search indexes are stale.
bool force_flag(const Manifest& manifest);

// The largest count of level-0 SSTs sharing one (kind, scope) group.
uint64_t max_l0_per_group(const Manifest& manifest);


}  // namespace korvel::compact
