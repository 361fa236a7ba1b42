// Decoding of single node versions for scans: the map into which a scan folds
// every version it meets (keeping the newest per node), and the decoding of
// one memtable or staged node entry into it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/memtable.h"
#include "korvel/storage/node_record.h"

namespace korvel::read {

// The newest version of one node met so far; no record marks a tombstone.
struct NodeVersion {
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

// Node id -> newest version, in id byte order.
using NodeVersionMap = std::map<NodeId, NodeVersion>;

// Keep-newer: the version replaces the stored one only when its LSN is
// strictly greater, so between equal LSNs the version folded first stays.
void merge_node_version(NodeVersionMap& map, const NodeId& id, uint64_t lsn,
                        std::optional<NodeRecord> version);

// The names of the ids that the dictionary holds; other ids are ignored.
LabelSet label_names_of(std::span<const uint32_t> ids, std::span<const std::string> dictionary);

// Folds one memtable (or staged) node entry: a tombstone, or its write
// record with every property. A payload that does not parse is its Json error.
Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionMap& map);

}  // namespace korvel::read
