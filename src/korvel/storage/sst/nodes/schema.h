// The node SST's column set: the Arrow schema that the writer writes and
// every reader checks, the names readers find columns by, the row-group
// size of new files and the short id text of the writer's order message.
// Arrow is only forward-declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/storage/manifest/schema.h"

namespace arrow {
class Schema;
class DataType;
}  // namespace arrow

namespace korvel::nodes {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowJsonColumn = "__overflow_json";
// Columns that cached scan row groups add, one per overflow property whose
// values are all of one scalar type (Bool, Int64, Float64 or Utf8; null where
// the row lacks it), named this prefix and the property name. Never in a file.
inline constexpr std::string_view kScanColumnPrefix = "__scan:";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropColumnPrefix = "prop_";
// The child field of both list columns (`__labels`, FloatVector columns).
inline constexpr std::string_view kListItemName = "item";
inline constexpr size_t kNodeIdWidth = 16;
// System columns besides the declared ones.
inline constexpr size_t kSystemColumnCount = 6;

inline constexpr uint64_t kDefaultRowGroupRows = 131072;
inline constexpr std::string_view kRowGroupRowsEnv = "KORVEL_NODE_SST_ROW_GROUP_ROWS";

// "prop_" followed by the name, nothing escaped.
std::string prop_column_name(std::string_view property);

// The Arrow type of a declared property's column.
std::shared_ptr<arrow::DataType> property_column_type(const DataType& type);

// node_id, tombstone, lsn, __labels, one nullable prop_ column per property
// in order, __overflow_json, __schema_version; no metadata anywhere.
std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const PropertyDefRepr> properties);

// Type equality that also compares nested child fields (name, type,
// nullability), which Arrow's own equality leaves out for lists.
bool same_type(const arrow::DataType& a, const arrow::DataType& b);
// Same fields in order (names, types as same_type, nullability, metadata)
// and the same schema metadata.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b);

// KORVEL_NODE_SST_ROW_GROUP_ROWS as an unsigned decimal (one optional
// leading '+', digits only, no overflow), read at every call; anything
// else, unset or 0 gives 131072.
uint64_t row_group_rows();
// The same rule applied to a value (nullopt = unset).
uint64_t parse_row_group_rows(std::optional<std::string_view> value);

// The first four bytes of the id as eight lower-case hex digits, then "…".
std::string short_hex(const NodeId& id);

}  // namespace korvel::nodes
