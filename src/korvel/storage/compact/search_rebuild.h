// Rebuild of every vector and text index from the rows of a bottom-level
// node rewrite: new objects at the pick's target level, the objects they
// replace dropped, one build record per index. A build that fails keeps
// the index's objects and record and fails the pass with its error, so a
// broken build never leaves an index empty yet marked current.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/compact/prepared.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

Result<GroupRewrite, StorageError> rebuild_search_indexes(Runtime& runtime, const StoreHandle& store,
                                                          const Manifest& basis,
                                                          std::vector<VectorIndexGather> vectors,
                                                          std::vector<TextIndexGather> texts,
                                                          uint32_t level, uint64_t lsn_bound);

}  // namespace korvel::compact
