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
#include "korvel/storage/sst/edges/property_stream.h"

namespace korvel::edges {

// One declared property's column: its name and one optional JSON text per
// edge row.
struct DeclaredColumnCells {
  std::string name;
  std::vector<std::optional<std::string>> cells;
};

// The same column as the edge-stream cache holds it.
struct DeclaredColumnTexts {
  std::string name;
  PropertyTexts cells;
};

// A row at or beyond a column's cell count leaves that property out. An
// overflow text that does not parse is StorageError::Json; a declared cell
// that does not decode is Invariant "edge declared property '{}' decode at
// idx {}: {}".
Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row);

// Property `name` alone of that row, by the same rule: the declared cell of
// that name when the row has one, else the overflow object's entry, else
// none. The overflow text is parsed only when it could hold the name (it
// contains the name's bytes or an escape), so other rows cost no parse.
Result<std::optional<PropertyValue>, StorageError> decode_declared_property(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name);

// The same two reads over columns held as decoded streams.
Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnTexts> columns, std::optional<std::string_view> overflow_json,
    uint64_t row);
Result<std::optional<PropertyValue>, StorageError> decode_declared_property(
    std::span<const DeclaredColumnTexts> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name);

}  // namespace korvel::edges
