// Which sidecar read failures a reader may answer by falling back to the
// authoritative data: a sidecar is an accelerator, never the authority.
#pragma once

#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store_error.h"

namespace korvel::read {

// Corrupted, Invariant, or an object-store error reporting a missing object
// or a failed precondition. Every other error (I/O, deadline) ends the read.
inline bool is_soft_sidecar_error(const StorageError& e) {
  if (e.is<StorageError::Corrupted>() || e.is<StorageError::Invariant>()) return true;
  if (const auto* store = e.get_if<ObjectStoreError>()) {
    return store->is_not_found() || store->is_precondition();
  }
  return false;
}

}  // namespace korvel::read
