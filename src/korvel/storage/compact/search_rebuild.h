// Rebuild of every vector and text index from the rows of a bottom-level
// node rewrite: new objects at the pick's target level, the objects they
// replace dropped, one build record per index. A build that fails leaves
// its index without objects, so searches answer by scanning, yet still
// records it: one input the builder refuses must not stop every later pass,
// and the index is tried again once its definition or its nodes change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/compact/prepared.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

// The builds a rebuild runs on the blocking pool; tests swap in failing ones.
struct SearchIndexBuilders {
  std::function<Result<std::optional<BuiltVectorGraph>, StorageError>(VectorIndexGather)> vector;
  std::function<Result<std::optional<BuiltTextIndex>, StorageError>(std::vector<TextDocument>)> text;
};

// VectorGraph::build and TextIndex::build.
const SearchIndexBuilders& standard_search_index_builders();

// Fails only when a build task ends abnormally or an upload fails.
Result<GroupRewrite, StorageError> rebuild_search_indexes(
    Runtime& runtime, const StoreHandle& store, const Manifest& basis,
    std::vector<VectorIndexGather> vectors, std::vector<TextIndexGather> texts, uint32_t level,
    uint64_t lsn_bound, const SearchIndexBuilders& builders = standard_search_index_builders());

}  // namespace korvel::compact
