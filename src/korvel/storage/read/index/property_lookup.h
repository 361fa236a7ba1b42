// The shared steps of the property-value reads: the memtable property index
// of one (label, property), the read-side probe of the writer session's
// unique index, and the resolution of values against scanned rows. The
// lookups themselves are Snapshot members (snapshot.h).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"
#include "korvel/core/pset.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::memtable {

// The memtable nodes (committed, then staged) of `label` (every node when
// empty; a label unknown to the dictionary matches none) by the index key of
// their `property`. Cached in the snapshot's memtable index state when it has
// a memo; built afresh on snapshots that see staged node writes.
Result<std::shared_ptr<const MemPropertyIndex>, StorageError> property_index_lookup(
    const Snapshot& snapshot, std::string_view label, std::string_view property);

// The ids whose committed memtable version is live and carries `label`,
// cached in the snapshot's memtable index state and advanced by commits;
// null on a snapshot without a memo (the caller walks the memtable).
Result<std::shared_ptr<const PSet<NodeId>>, StorageError> label_members(const Snapshot& snapshot,
                                                                        std::string_view label);

}  // namespace korvel::memtable

namespace korvel::read {

// Undecided (none), or the ids the writer session's unique index records as
// holding `value` in `label` (every node for the empty label). Only snapshots
// that see staged node writes carry the index; the first probe of a (label,
// property) populates it from a scan.
Result<std::optional<std::vector<NodeId>>, StorageError> probe_unique_property_map(
    const Snapshot& snapshot, std::string_view label, std::string_view property,
    const PropertyValue& value, const ReadContext* ctx = nullptr);

// Per requested value, the scanned row whose `property` holds it as a string
// (greatest LSN, then smallest id). Stores the label's complete value map in
// the memo.
std::vector<std::optional<NodeRecord>> resolve_values_from_scan(const Snapshot& snapshot,
                                                                std::string_view label,
                                                                std::string_view property,
                                                                std::span<const std::string> values,
                                                                std::vector<NodeRecord> rows);

// Whether the node's property holds exactly `value` (stored values re-checked
// against index candidates: "b:1" text never matches true).
bool holds_value(const NodeRecord& node, std::string_view property, const PropertyValue& value);
bool holds_string(const NodeRecord& node, std::string_view property, std::string_view value);

}  // namespace korvel::read
