// The rewrites of one compaction group: a node locator rebuilt beside an
// unchanged node SST, a node group merged into one SST with all sidecars
// (and the search indexes rebuilt when asked), a node group read only to
// rebuild its search indexes, or an edge group merged.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/compact/prepared.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

// A new ".nloc2" locator at the SST's own level; the descriptor is replaced
// under its own id.
Result<GroupRewrite, StorageError> rebuild_locator(Runtime& runtime, const StoreHandle& store,
                                                   const LabelDef& label, const SstDescriptor& input);

struct NodeRewriteSpec {
  std::string scope;
  LabelDef label;
  std::vector<PropertyDefRepr> defs;
  const CompactionPick* pick = nullptr;
  bool drop_tombstones = false;
  bool rebuild_indexes = false;
  // The group needs no rewrite of its own: its rows are read for the search
  // index rebuild and its SSTs stay as they are.
  bool keep_nodes = false;
  std::stop_token stop;  // ends the merge early (kPassCancelled)
};

Result<GroupRewrite, StorageError> rewrite_nodes(Runtime& runtime, const StoreHandle& store,
                                                 const Manifest& basis, const NodeRewriteSpec& spec);

// Merges an edge group's pick into at most one SST at the target level.
Result<GroupRewrite, StorageError> rewrite_edges(Runtime& runtime, const StoreHandle& store,
                                                 const Schema& schema, const std::string& edge_type,
                                                 const CompactionPick& pick, bool inverse,
                                                 std::stop_token stop = {});

}  // namespace korvel::compact
