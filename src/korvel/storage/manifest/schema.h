// The schema document of a namespace: declared labels and edge types with
// their typed property definitions, and the uniqueness constraints. Every
// manifest version carries the whole schema under its key "schema".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/constraint.h"
#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel {

struct DataType {
  enum class Kind : uint8_t {
    Bool, Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc,
    FloatVector, Int8Vector, Json
  };
  Kind kind = Kind::Bool;
  uint32_t dim = 0;  // FloatVector and Int8Vector only; 0 otherwise

  static DataType of(Kind k) { return {k, 0}; }
  static DataType float_vector(uint32_t dim) { return {Kind::FloatVector, dim}; }
  static DataType int8_vector(uint32_t dim) { return {Kind::Int8Vector, dim}; }
  bool is_vector() const { return kind == Kind::FloatVector || kind == Kind::Int8Vector; }

  friend bool operator==(const DataType&, const DataType&) = default;
};

// The variant name, which is also its stored spelling ("Bool", ..., "Json").
const char* data_type_name(DataType::Kind k);

// A declared property. Definitions read from a document satisfy the
// property-name rule; PropertyDefRepr is the same record before that check.
struct PropertyDef {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;
  friend bool operator==(const PropertyDef&, const PropertyDef&) = default;
};
using PropertyDefRepr = PropertyDef;

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;
  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;
  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

struct Schema {
  uint64_t version = 0;
  std::map<std::string, LabelDef> labels;  // byte order of the names
  std::map<std::string, EdgeTypeDef> edge_types;
  std::vector<Constraint> constraints;

  bool eq(const Schema& o) const { return *this == o; }
  friend bool operator==(const Schema&, const Schema&) = default;

  // Declares `property` on `label` (creating an empty label definition when
  // absent, kept even when the property is refused). An existing definition
  // keeps its type and nullability and gains the unique and indexed flags;
  // a new one is nullable. The name must pass validate_property_name.
  Result<void, StorageError> upsert_property_def(std::string_view label, std::string_view property,
                                                 DataType data_type, bool unique, bool indexed);
};

namespace ingest {

// The first property definition of `label` named like the first of
// `property_names`; none for an absent label, no such property, or no name.
std::optional<PropertyDef> find_def_by_name(const LabelDef* label,
                                            std::span<const std::string> property_names);
// The same contract, for the second lookup of the schema commands.
std::optional<PropertyDef> find_def_by_name_alt(const LabelDef* label,
                                                std::span<const std::string> property_names);

}  // namespace ingest

namespace manifest {

void encode_schema(std::string& out, const Schema& s);
// "properties":[...] of one label or edge type.
void encode_property_defs(std::string& out, const std::vector<PropertyDef>& defs);

Result<Schema, JsonError> decode_schema(json::JsonReader& r);
Result<std::map<std::string, LabelDef>, JsonError> decode_label_defs(json::JsonReader& r);
Result<std::map<std::string, EdgeTypeDef>, JsonError> decode_edge_type_defs(json::JsonReader& r);
Result<std::vector<PropertyDef>, JsonError> decode_property_defs(json::JsonReader& r);
Result<DataType, JsonError> decode_data_type(json::JsonReader& r);
Result<std::vector<Constraint>, JsonError> decode_constraints(json::JsonReader& r);
Result<ConstraintKind, JsonError> decode_constraint_kind(json::JsonReader& r);

}  // namespace manifest

namespace json {
KORVEL_DECLARE_CATALOG_CODEC(Schema)
}  // namespace json

}  // namespace korvel
