// The install of a prepared compaction: checked against the session's
// current manifest (fencing, unchanged catalog, every input still listed)
// and rebased onto it, then committed as the next version.
#pragma once

#include <cstdint>

#include "korvel/core/result.h"
#include "korvel/storage/compact/prepared.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

struct InstallCounts {
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  bool installed = false;  // a new manifest version was committed
};

struct InstallOutcome {
  ManifestState manifest;
  InstallCounts counts;
};

Result<InstallOutcome, StorageError> install_prepared(PreparedCompaction prepared,
                                                      const ManifestState& current,
                                                      const WriterIdentity& identity,
                                                      const StoreHandle& store);

}  // namespace korvel::compact
