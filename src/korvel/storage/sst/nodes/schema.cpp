/*
 * Builds the Arrow schema of a node SST from a label's declared properties and holds the rules by
 * which other code compares schemas and sizes row groups. The schema is assembled in one pass:
 * fixed system columns, then one column per property, named and typed by the two helpers above it,
 * then two more system columns. The comparison functions are stricter than Arrow's own, and the
 * writer runs them on a batch before accepting it. The row-group size is looked up in the
 * environment and falls back to a default. Nothing here keeps state between calls.
 */
#include "korvel/storage/sst/nodes/schema.h"

#include "korvel/core/env.h"
#include "korvel/core/int_text.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace korvel::nodes {
namespace {

// Arrow widths are int32 and refuse negatives by aborting; a dimension no
// catalog would accept is clamped so that the schema never fails.
int32_t arrow_width(uint64_t w) {
  // A width of 3000000000 becomes 2147483647; a bare cast would make it negative.
  return static_cast<int32_t>(std::min<uint64_t>(w, INT32_MAX));
}

}  // namespace

std::string prop_column_name(std::string_view property) {
  std::string out(kPropColumnPrefix);
  out += property;
  return out;
}

std::shared_ptr<arrow::DataType> property_column_type(const DataType& type) {
  using K = DataType::Kind;
  switch (type.kind) {
    case K::Bool: return arrow::boolean();
    case K::Int32: return arrow::int32();
    case K::Int64: return arrow::int64();
    case K::Float32: return arrow::float32();
    case K::Float64: return arrow::float64();
    case K::Utf8: return arrow::utf8();
    case K::LargeUtf8: return arrow::large_utf8();
    case K::Binary: return arrow::binary();
    case K::Date32: return arrow::date32();
    case K::TimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case K::FloatVector:
      return arrow::fixed_size_list(
          arrow::field(std::string(kListItemName), arrow::float32(), /*nullable=*/false),
          arrow_width(type.dim));
    // The sum is taken in 64 bits before the clamp, so a dim of 768 gives 772 and a huge one
    // cannot wrap to a small width.
    case K::Int8Vector:
      // Four bytes of scale ahead of the codes.
      return arrow::fixed_size_binary(arrow_width(uint64_t{type.dim} + 4));
    case K::Json: return arrow::utf8();
  }
  // Reached by a kind that has no case above; text is the fallback, so the caller never gets a
  // null type.
  return arrow::utf8();
}

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const PropertyDefRepr> properties) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  // Four system columns go before the properties and two after, so two properties make eight
  // fields.
  fields.reserve(properties.size() + kSystemColumnCount);
  fields.push_back(arrow::field(std::string(kNodeIdColumn),
                                arrow::fixed_size_binary(static_cast<int32_t>(kNodeIdWidth)), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  // The list itself may not be null, so a row without labels needs an empty list; the items are
  // nullable, and same_type compares that flag too.
  fields.push_back(arrow::field(
      std::string(kLabelsColumn),
      arrow::list(arrow::field(std::string(kListItemName), arrow::uint32(), true)), false));
  for (const PropertyDefRepr& p : properties) {
    fields.push_back(arrow::field(prop_column_name(p.name), property_column_type(p.data_type), true));
  }
  fields.push_back(arrow::field(std::string(kOverflowJsonColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

bool same_type(const arrow::DataType& a, const arrow::DataType& b) {
  // The text form shows every nested field with its name and nullability.
  return a.Equals(b) && a.ToString(/*show_metadata=*/true) == b.ToString(/*show_metadata=*/true);
}

bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  // The field counts must agree before the loop, which uses a's index on b.
  if (!a.Equals(b, /*check_metadata=*/true) || a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!same_type(*a.field(i)->type(), *b.field(i)->type())) return false;
  }
  return true;
}

uint64_t parse_row_group_rows(std::optional<std::string_view> value) {
  if (!value) return kDefaultRowGroupRows;
  const std::optional<uint64_t> n = env::parse_count(*value);
  // Zero is treated like unreadable text: "4096" gives 4096, while "0" and "abc" give the default.
  return n && *n != 0 ? *n : kDefaultRowGroupRows;
}

uint64_t row_group_rows() {
  const char* v = std::getenv(std::string(kRowGroupRowsEnv).c_str());
  // The view borrows the environment's buffer and is parsed before returning, so no pointer to it
  // is kept.
  return parse_row_group_rows(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string short_hex(const NodeId& id) {
  std::string out;
  // Eight hex digits plus the three UTF-8 bytes of the ellipsis.
  out.reserve(11);
  append_hex_bytes(out, id.bytes.data(), 4);
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace korvel::nodes
