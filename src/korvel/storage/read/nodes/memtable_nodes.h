// The walk over a snapshot's unflushed node entries that searches make:
// the committed memtable's node entries in key order, then the staged ones.
#pragma once

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::read {

// Calls fn(id, entry) -> Result<bool, StorageError> for each node entry; the
// walk stops at an error or when fn answers false. Returns whether it ran to
// the end.
template <class Fn>
Result<bool, StorageError> walk_memtable_nodes(const Snapshot& snapshot, Fn&& fn) {
  for (const MemMap* map : {&snapshot.memtable(), snapshot.staged()}) {
    if (map == nullptr) continue;
    // Node keys sort before edge keys: the node range is the map's head.
    for (auto it = map->begin(); it != map->end() && it.key().is_node(); ++it) {
      const bool go_on = KORVEL_TRY(fn(it.key().as_node()->id, it.value()));
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace korvel::read
