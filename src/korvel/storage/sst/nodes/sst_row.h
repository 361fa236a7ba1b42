// NodeSstRow: one node version on its way into a node SST, as flush and
// compaction hand it to the node SST writer.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"

namespace korvel {

struct NodeSstRow {
  // The version's NodeWriteRecord as JSON; absent for a tombstone.
  std::optional<Bytes> payload;
  NodeId node_id;
  uint64_t lsn = 0;
};

}  // namespace korvel
