// Decoding of single node versions for scans: the map into which a scan folds
// every version it meets (keeping the newest per node), the decoding of one
// memtable or staged node entry into it, and of one record batch read from a
// node SST. Arrow is only forward-declared here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/memtable/memtable.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace korvel::read {

// The newest version of one node met so far; no record marks a tombstone.
struct NodeVersion {
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

// Node id -> newest version, in id byte order.
using NodeVersionMap = std::map<NodeId, NodeVersion>;

// The versions one source (memtable, overlay or SST) yields, in the order
// it yields them; a scan merges the runs of all its sources.
struct RunVersion {
  NodeId id;
  NodeVersion version;
};
using NodeVersionRun = std::vector<RunVersion>;

// Keep-newer: the version replaces the stored one only when its LSN is
// strictly greater, so between equal LSNs the version folded first stays.
void merge_node_version(NodeVersionMap& map, const NodeId& id, uint64_t lsn,
                        std::optional<NodeRecord> version);

// Folds one memtable (or staged) node entry: a tombstone, or its write
// record with every property. A payload that does not parse is its Json error.
Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionMap& map);

// A memtable (or staged) node entry's record, none for a tombstone; with
// `keep` (sorted, distinct names) only those properties are decoded.
Result<std::optional<NodeRecord>, StorageError> memtable_record(const NodeId& id, const MemValue& entry,
                                                                std::span<const std::string> dictionary,
                                                                const std::vector<std::string>* keep = nullptr);

// The same as decode_memtable_node, appending the version to a run.
Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionRun& run);

// Folds every row of one node SST record batch. `scope` is the SST's scope
// (the fallback label of rows without resolvable label ids), `declared` the
// label's declared properties, `decode_set` (sorted, distinct; absent: all)
// the properties to decode. The system columns are checked even for a batch
// without rows; on failure the rows folded so far stay in the map.
Result<void, StorageError> decode_node_record_batch(const arrow::RecordBatch& batch,
                                                    std::string_view scope,
                                                    std::span<const PropertyDef> declared,
                                                    const std::optional<std::vector<std::string>>& decode_set,
                                                    std::span<const std::string> dictionary,
                                                    NodeVersionMap& map);

// The same as decode_node_record_batch, appending each row's version to a
// run in row order instead of folding it.
Result<void, StorageError> decode_node_record_batch(const arrow::RecordBatch& batch,
                                                    std::string_view scope,
                                                    std::span<const PropertyDef> declared,
                                                    const std::optional<std::vector<std::string>>& decode_set,
                                                    std::span<const std::string> dictionary,
                                                    NodeVersionRun& run);

// The newest version per id over runs listed in fold order, in ascending id
// order: the greatest LSN wins, and between equal LSNs the version folded
// first (earlier run, or earlier in its run) stays, as merge_node_version
// keeps it. The runs are consumed.
NodeVersionRun merge_version_runs(std::vector<NodeVersionRun> runs);

}  // namespace korvel::read
