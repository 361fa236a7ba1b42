// The decoded property streams of one edge SST, as the edge-stream cache
// keeps them: one column per declared property of the edge type that the
// SST holds (declared order) and the optional overflow column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/edges/declared_properties.h"
#include "korvel/storage/sst/edges/property_stream.h"

namespace korvel {

namespace edges {
class EdgeSstReader;
}

struct EdgeStreamSet {
  std::vector<edges::DeclaredColumnTexts> streams;
  std::optional<edges::PropertyTexts> overflow;
  // Declared properties of the edge type, counted by the weight whether or
  // not this SST has their streams.
  uint64_t declared_count = 0;

  // The properties of edge row `row`: overflow object first, declared cells
  // over it.
  Result<PropertyMap, StorageError> properties_at(uint64_t row) const;
  // Property `name` alone of edge row `row` (edges::decode_declared_property).
  Result<std::optional<PropertyValue>, StorageError> property_at(uint64_t row,
                                                                 std::string_view name) const;
};

namespace read {

// For each name in order, its decoded stream; names the SST lacks are left
// out. "__overflow_json" names the overflow stream.
Result<std::vector<edges::DeclaredColumnTexts>, StorageError> decode_edge_property_streams(
    const edges::EdgeSstReader& reader, std::span<const std::string> names);

// The edge-stream cache's weight of an entry under a key of `key_len` bytes.
uint64_t edge_stream_weight(uint64_t key_len, const EdgeStreamSet& set);

}  // namespace read
}  // namespace korvel
