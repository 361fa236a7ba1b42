/*
 * Rebuilds an edge's properties for one row, either all of them or a single named one, from an
 * overflow object and per-property columns. The public overloads differ only in how a column
 * stores its cells; two templates do the work and reach the cells through the matching cell_at.
 * Both templates must keep the same precedence, declared cell over overflow entry and later column
 * over earlier, or a single read would disagree with a full one.
 */
#include "korvel/storage/sst/edges/declared_properties.h"


#include "korvel/core/str_cat.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel::edges {

namespace {

// A short column and an empty cell both read as absent. The returned view borrows the column's
// string, so the column must outlive it.
std::optional<std::string_view> cell_at(const DeclaredColumnCells& column, uint64_t row) {
  if (row >= column.cells.size() || !column.cells[row]) return std::nullopt;
  return std::string_view(*column.cells[row]);
}

std::optional<std::string_view> cell_at(const DeclaredColumnTexts& column, uint64_t row) {
  return column.cells[row];
}

template <class Column>
Result<PropertyMap, StorageError> decode_all(
    std::span<const Column> columns, std::optional<std::string_view> overflow_json,
    uint64_t row) {
  PropertyMap properties;
  if (overflow_json) {
    auto overflow = value_json::property_map_from_slice(*overflow_json);
    // An overflow error is passed on as it is, while a failing cell below is wrapped with its
    // property name and row.
    if (!overflow) return unexpected(StorageError(std::move(overflow).error()));
    properties = std::move(*overflow);
  }
  for (const Column& column : columns) {
    const std::optional<std::string_view> cell = cell_at(column, row);
    if (!cell) continue;
    auto value = value_json::value_from_slice(*cell);
    if (!value) {
      return unexpected(StorageError::invariant(str_cat("edge declared property '", column.name,
                                                        "' decode at idx ", row, ": ",
                                                        value.error().to_string())));
    }
    // Assigning, not inserting, is what gives declared cells precedence: with a and b in the
    // overflow and a cell for a, the result has the cell's a and the overflow's b.
    properties.insert_or_assign(column.name, std::move(*value));
  }
  return properties;
}

// Parses no more than the answer needs. A malformed cell of another column, or a malformed
// overflow text behind a declared cell, therefore goes unreported here although decode_all would
// fail on it.
template <class Column>
Result<std::optional<PropertyValue>, StorageError> decode_one(
    std::span<const Column> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name) {
  // The last column of the name wins, as it does when all are decoded.
  const Column* declared = nullptr;
  std::optional<std::string_view> declared_cell;
  for (const Column& column : columns) {
    if (column.name != name) continue;
    // A later column of the same name that has no cell for this row does not displace an earlier
    // one that has.
    if (auto cell = cell_at(column, row)) {
      declared = &column;
      declared_cell = cell;
    }
  }
  if (declared != nullptr) {
    auto value = value_json::value_from_slice(*declared_cell);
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
  // Passing the text test does not prove the key exists: the name id also occurs inside width. The
  // parse decides, and its result may still be none.
  auto value = value_json::property_from_slice(*overflow_json, name);
  if (!value) return unexpected(StorageError(std::move(value).error()));
  return std::move(*value);
}

}  // namespace

Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row) {
  return decode_all(columns, overflow_json, row);
}

Result<std::optional<PropertyValue>, StorageError> decode_declared_property(
    std::span<const DeclaredColumnCells> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name) {
  return decode_one(columns, overflow_json, row, name);
}

Result<PropertyMap, StorageError> decode_declared_properties(
    std::span<const DeclaredColumnTexts> columns, std::optional<std::string_view> overflow_json,
    uint64_t row) {
  return decode_all(columns, overflow_json, row);
}

Result<std::optional<PropertyValue>, StorageError> decode_declared_property(
    std::span<const DeclaredColumnTexts> columns, std::optional<std::string_view> overflow_json,
    uint64_t row, std::string_view name) {
  return decode_one(columns, overflow_json, row, name);
}

}  // namespace korvel::edges
