// The prepare phase of a compaction pass: plans every group of the basis
// again and rewrites each group with a pick (node groups by scope, then
// forward and inverse edge groups by type; a few groups at a time, their
// results taken in that order), uploading every new object. It takes no
// lock and writes no manifest.
#pragma once

#include <cstdint>
#include <stop_token>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/compact/prepared.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::compact {

// A stop request ends it before the next rewrite starts, with
// kPassCancelled; what it uploaded by then is left to the orphan sweep.
Result<PreparedCompaction, StorageError> prepare(Runtime& runtime, const Manifest& basis,
                                                 uint64_t session_epoch, const StoreHandle& store,
                                                 uint64_t base, uint64_t ratio,
                                                 std::stop_token stop = {});

// Whether some group of the basis yields a pick.
bool has_work(const Manifest& basis, uint64_t base, uint64_t ratio);

}  // namespace korvel::compact
