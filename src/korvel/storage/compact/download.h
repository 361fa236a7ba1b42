// Fetches one compaction input whole, checking what the store returned
// against the descriptor before any byte is merged. The body is never held
// in ordinary memory: a local-directory store's own file is mapped as it
// is; any other store's stream goes to an unnamed spool file (KORVEL_SPOOL_DIR
// or the system's temporary directory), which is synced and mapped. The
// spool file disappears with the last Bytes viewing it, on every path.
#pragma once

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

// Invariant "compaction GET returned an inverted range", "full compaction GET
// unexpectedly returned a partial range" or "compaction SST spool length
// disagrees with object metadata"; Corrupted at the descriptor's path: "SST
// object size {} disagrees with manifest size {}", "SST body is empty" or,
// for an edge SST whose descriptor lists a footer checksum, "edge SST footer
// checksum {} disagrees with the catalog's {}"; Io
// when the spool file cannot be created, written, synced or mapped; the
// store's error otherwise.
Result<Bytes, StorageError> download_input(const StoreHandle& store, const SstDescriptor& input);

}  // namespace korvel::compact
