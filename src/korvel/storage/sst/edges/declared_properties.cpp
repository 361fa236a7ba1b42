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

Result<std::optional<PropertyValue>, StorageError> decode_declared_property(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name) {
  // The last column of the name wins, as it does when all are decoded.
  const DeclaredColumnCells* declared = nullptr;
  for (const DeclaredColumnCells& column : columns) {
    if (column.name == name && row < column.cells.size() && column.cells[row]) declared = &column;
  }
  if (declared != nullptr) {
    auto value = value_json::value_from_slice(*declared->cells[row]);
    if (!value) {
      return unexpected(StorageError::invariant(str_cat("edge declared property '", declared->name,
                                                        "' decode at idx ", row, ": ",
                                                        value.error().to_string())));
    }
    return std::optional<PropertyValue>(std::move(*value));
  }
  if (!overflow_json) return std::optional<PropertyValue>();
  // A key equal to `name` shows its bytes unless the writer escaped some of
  // them, and an escape leaves a backslash.
  if (overflow_json->find(name) == std::string_view::npos &&
      overflow_json->find('\\') == std::string_view::npos) {
    return std::optional<PropertyValue>();
  }
  auto overflow = value_json::property_map_from_slice(*overflow_json);
  if (!overflow) return unexpected(StorageError(std::move(overflow).error()));
  auto it = overflow->find(name);
  if (it == overflow->end()) return std::optional<PropertyValue>();
  return std::optional<PropertyValue>(std::move(it->second));
}

}  // namespace korvel::edges
