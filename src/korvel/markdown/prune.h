// The mirror phase of a vault load: every note, link, embed, tag, tag edge
// and subtag edge of the committed state that the vault no longer produces
// is tombstoned, before the load stages anything of its own. Candidates are
// whole kinds of data (the load's label and edge type, Tag, EMBEDS, TAGGED,
// SUBTAG_OF), wherever they came from.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/markdown/dedupe_pairs.h"
#include "korvel/markdown/load.h"

namespace korvel {

class WriterSession;

namespace load {

struct DesiredSets {
  std::unordered_set<NodeId, KeyedHash> notes;  // notes and placeholders
  std::set<parse::NodePair> links;
  std::set<parse::NodePair> embeds;
  std::unordered_set<NodeId, KeyedHash> tags;
  std::set<parse::NodePair> tagged;
  std::set<parse::NodePair> subtags;
};

// Six scans of one snapshot of the committed state, then the tombstones,
// each followed by maybe_commit.
Result<void, std::string> mirror_vault(WriterSession& session, const VaultLoadOptions& options,
                                       const DesiredSets& desired, uint64_t& staged_writes,
                                       VaultLoadReport& report);

}  // namespace load
}  // namespace korvel
