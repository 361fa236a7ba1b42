// Commit of a manifest change made by a flush or a compaction install.
// A pointer copy that landed although its put reported a failure is a
// commit; a body that was written for a version never published is taken
// back, so the next commit of the session finds the version's key free.
#pragma once

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::flush {

Result<ManifestState, StorageError> commit_manifest_change(const StoreHandle& store, Manifest next,
                                                           const WriterIdentity& identity,
                                                           const ManifestState& base);

}  // namespace korvel::flush
