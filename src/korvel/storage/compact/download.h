// Fetches one compaction input whole, checking what the store returned
// against the descriptor before any byte is merged.
#pragma once

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

// Corrupted at the descriptor's path: "SST object size {} disagrees with
// manifest size {}" or "SST body is empty"; the store's error otherwise.
Result<Bytes, StorageError> download_input(const StoreHandle& store, const SstDescriptor& input);

}  // namespace korvel::compact
