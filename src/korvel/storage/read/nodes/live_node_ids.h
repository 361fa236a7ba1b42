// The ids of every node of a snapshot whose newest version is live, read
// from the memtable and the node SSTs' id, tombstone and LSN columns only
// (no property is decoded). The graph procedures project all nodes from it.
#pragma once

#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

// Both lists ascend by id: nodes whose newest version is live, and nodes
// whose newest version is a deletion.
struct NodeLiveness {
  std::vector<NodeId> live;
  std::vector<NodeId> deleted;
};

Result<NodeLiveness, StorageError> node_liveness(const Snapshot& snapshot,
                                                 const ReadContext* ctx = nullptr);

Result<std::vector<NodeId>, StorageError> live_node_ids(const Snapshot& snapshot,
                                                        const ReadContext* ctx = nullptr);

}  // namespace korvel::read
