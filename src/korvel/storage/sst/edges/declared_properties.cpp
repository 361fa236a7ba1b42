#include "korvel/storage/sst/edges/declared_properties.h"


#include "korvel/core/str_cat.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel::edges {

Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row) {
  PropertyMap properties;
  if (overflow_json) {
    auto overflow = value_json::property_map_from_slice(*overflow_json);
    if (!overflow) return unexpected(StorageError(std::move(overflow).error()));
    properties = std::move(*overflow);
  }
  for (const DeclaredColumnCells& column : columns) {
    if (row >= column.cells.size() || !column.cells[row]) continue;
    auto value = value_json::value_from_slice(*column.cells[row]);
    if (!value) {
      return unexpected(StorageError::invariant(str_cat("edge declared property '", column.name,
                                                        "' decode at idx ", row, ": ",
                                                        value.error().to_string())));
    }
    properties.insert_or_assign(column.name, std::move(*value));
  }
  return properties;
}

}  // namespace korvel::edges
