// The properties of one edge from its edge SST cells: the overflow JSON
// object, then each declared property's tagged JSON cell on top of it (a
// declared value replaces an overflow entry of the same name).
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

namespace korvel::edges {

// One declared property's column: its name and one optional JSON text per
// edge row.
struct DeclaredColumnCells {
  std::string name;
  std::vector<std::optional<std::string>> cells;
};

// A row at or beyond a column's cell count leaves that property out. An
// overflow text that does not parse is StorageError::Json; a declared cell
// that does not decode is Invariant "edge declared property '{}' decode at
// idx {}: {}".
Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row);

}  // namespace korvel::edges
