// What a compaction prepare phase hands to its install: the manifest change
// it built from its basis, and the basis parts the change depends on.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/core/uuid.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sst_descriptor.h"

namespace korvel::compact {

struct PreparedCompaction {
  std::vector<SstDescriptor> new_ssts;
  std::vector<Uuid> removed_sst_ids;
  Schema schema;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchIndexBuildState> search_index_builds;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;
};

// The changes of one rewritten group, appended to the prepared lists.
struct GroupRewrite {
  std::vector<SstDescriptor> new_ssts;
  std::vector<Uuid> removed_sst_ids;
  uint64_t bloom_sidecars_written = 0;
  std::vector<SearchIndexBuildState> search_index_builds;
  bool rebuilt_search_indexes = false;
};

}  // namespace korvel::compact
