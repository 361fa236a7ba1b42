// The newest vectors that unflushed node versions carry for one vector index:
// vector graphs cover flushed nodes only, so a search scores these exactly
// and lets every id listed here hide that node's graph hits.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

class Snapshot;

struct MemtableVector {
  NodeId id;
  // None for a tombstone, or a version without the label or without a
  // vector under the property.
  std::optional<std::vector<float>> vector;
};

namespace read {

// One entry per node id of the memtable and the staged map, ascending by id:
// the version with the greatest LSN (the first met between equal LSNs). A
// float vector is copied, an int8 vector becomes code x scale in single
// precision. Fails with the decoding error of the first payload that is not
// a node write record.
Result<std::vector<MemtableVector>, StorageError> memtable_vectors(const Snapshot& snapshot,
                                                                   std::string_view label,
                                                                   std::string_view property);

// The float form of a stored vector value; none for any other value.
std::optional<std::vector<float>> vector_of(const PropertyValue& value);

}  // namespace read
}  // namespace korvel
