/*
 * Converts the schema document and its parts to and from JSON, and edits and searches property
 * definitions in memory. Field tables tie struct members to stored keys, and one record table
 * serves both directions, so encode_schema and decode_schema cannot drift apart. Property lists,
 * nested in a label or edge type or decoded alone, go through decode_property_defs, which applies
 * the property-name rule that upsert_property_def applies to a new definition. The order of
 * declarations matters: the label, edge type and constraint records come first, then their
 * json::Codec specializations, then the schema record that needs both.
 */
#include "korvel/storage/manifest/schema.h"

#include "korvel/core/schema_names.h"

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

// Indexed by the value of DataType::Kind, for writing and for reading. The entries must keep the
// enum's order: swapping two of them would make stored types decode as a different kind without an
// error.
constexpr std::string_view kDataTypeNames[] = {
    "Bool",      "Int32",  "Int64",         "Float32",            "Float64",
    "Utf8",      "LargeUtf8", "Binary",     "Date32",             "TimestampMicrosUtc",
    "FloatVector", "Int8Vector", "Json"};

// Holds the object stored under a vector's type name while it is read; decode_data_type moves its
// dim into the DataType. The two records below share this one field and differ only in the type
// name they carry.
struct VectorDim {
  uint32_t dim = 0;
};
constexpr json::Field<VectorDim> kDimFields[] = {json::field<&VectorDim::dim>("dim")};
constexpr json::Record<VectorDim> kFloatVectorRecord{"struct variant DataType::FloatVector",
                                                     kDimFields};
constexpr json::Record<VectorDim> kInt8VectorRecord{"struct variant DataType::Int8Vector",
                                                    kDimFields};

struct DataTypeCodec {
  static Result<void, JsonError> read(JsonReader& r, DataType& v) {
    v = KORVEL_TRY(manifest::decode_data_type(r));
    return {};
  }
  // A scalar type becomes a bare string, such as "Int64". A vector type becomes an object with one
  // key, so a FloatVector of dimension 4 is written as {"FloatVector":{"dim":4}}. The braces are
  // written by hand here, so this form must stay in step with what decode_data_type accepts.
  static void write(std::string& out, const DataType& v) {
    const std::string_view name = kDataTypeNames[static_cast<size_t>(v.kind)];
    if (!v.is_vector()) {
      json::append_string(out, name);
      return;
    }
    out += '{';
    json::append_string(out, name);
    out += ":{\"dim\":";
    json::append_u64(out, v.dim);
    out += "}}";
  }
};

struct ConstraintKindSpellings {
  static constexpr std::string_view names[] = {"Unique"};
  static constexpr std::string_view expecting = "enum ConstraintKind";
};
using ConstraintKindCodec = json::EnumCodec<ConstraintKind, ConstraintKindSpellings>;

constexpr json::Field<PropertyDefRepr> kPropertyFields[] = {
    json::field<&PropertyDefRepr::name>("name"),
    json::field<&PropertyDefRepr::data_type, DataTypeCodec>("data_type"),
    json::field<&PropertyDefRepr::nullable>("nullable", Presence::Defaulted),
    json::field<&PropertyDefRepr::unique>("unique", Presence::Defaulted),
    json::field<&PropertyDefRepr::indexed>("indexed", Presence::Defaulted),
};
// PropertyDefRepr is an alias of PropertyDef, which is why PropertyDefsCodec can write its
// definitions with the same record that decode_property_defs reads.
constexpr json::Record<PropertyDefRepr> kPropertyRecord{"struct PropertyDefRepr",
                                                        kPropertyFields};

// Each stored definition becomes a PropertyDef only through the name rule.
struct PropertyDefsCodec {
  // The target is assigned only after the whole list has decoded, so a failed read leaves it as it
  // was.
  static Result<void, JsonError> read(JsonReader& r, std::vector<PropertyDef>& v) {
    v = KORVEL_TRY(manifest::decode_property_defs(r));
    return {};
  }
  static void write(std::string& out, const std::vector<PropertyDef>& defs) {
    out += '[';
    for (size_t i = 0; i < defs.size(); ++i) {
      if (i > 0) out += ',';
      json::write_record(out, defs[i], kPropertyRecord);
    }
    out += ']';
  }
};

constexpr json::Field<LabelDef> kLabelFields[] = {
    json::field<&LabelDef::name>("name"),
    json::field<&LabelDef::properties, PropertyDefsCodec>("properties"),
};
constexpr json::Record<LabelDef> kLabelRecord{"struct LabelDef", kLabelFields};

constexpr json::Field<EdgeTypeDef> kEdgeTypeFields[] = {
    json::field<&EdgeTypeDef::name>("name"),
    json::field<&EdgeTypeDef::src_label>("src_label"),
    json::field<&EdgeTypeDef::dst_label>("dst_label"),
    json::field<&EdgeTypeDef::properties, PropertyDefsCodec>("properties", Presence::Defaulted),
};
constexpr json::Record<EdgeTypeDef> kEdgeTypeRecord{"struct EdgeTypeDef", kEdgeTypeFields};

constexpr json::Field<Constraint> kConstraintFields[] = {
    json::field<&Constraint::name>("name"),
    json::field<&Constraint::label>("label"),
    json::field<&Constraint::properties>("properties"),
    json::field<&Constraint::kind, ConstraintKindCodec>("kind"),
};
constexpr json::Record<Constraint> kConstraintRecord{"struct Constraint", kConstraintFields};

}  // namespace

Result<void, StorageError> Schema::upsert_property_def(std::string_view label,
                                                       std::string_view property,
                                                       DataType data_type, bool unique,
                                                       bool indexed) {
  // The label is created before the property name is looked at, so a refused name can still leave
  // a new label with no properties behind.
  auto it = labels.find(std::string(label));
  if (it == labels.end()) it = labels.emplace(std::string(label), LabelDef{std::string(label), {}}).first;
  for (PropertyDef& def : it->second.properties) {
    if (def.name == property) {
      // Flags are only ever added. A definition with unique false and indexed true, declared again
      // with unique true and indexed false, ends with both true. The data_type argument is ignored
      // on this path, even when it differs from the stored type.
      def.unique = def.unique || unique;
      def.indexed = def.indexed || indexed;
      return {};
    }
  }
  if (property.empty()) {
    return unexpected(StorageError(CoreError::schema("property name must be non-empty")));
  }
  if (auto ok = validate_property_name(property); !ok) return unexpected(StorageError(ok.error()));
  it->second.properties.push_back(PropertyDef{std::string(property), data_type, true, unique, indexed});
  return {};
}

namespace ingest {

std::optional<PropertyDef> find_def_by_name(const LabelDef* label,
                                            std::span<const std::string> property_names) {
  if (label == nullptr || label->properties.empty() || property_names.empty()) return std::nullopt;
  // Only the first requested name takes part in the search; later names are ignored. The result is
  // a copy, so it stays valid when the label's property list changes.
  for (const PropertyDef& def : label->properties) {
    if (def.name == property_names.front()) return def;
  }
  return std::nullopt;
}

std::optional<PropertyDef> find_def_by_name_alt(const LabelDef* label,
                                                std::span<const std::string> property_names) {
  return find_def_by_name(label, property_names);
}

}  // namespace ingest
}  // namespace korvel

// The map and list codecs below find these through json::Codec<V>.
namespace korvel::json {
// These specializations must stand after the records whose addresses they take and before
// kSchemaFields, because a specialization has to be declared before its first implicit use. That
// is why the surrounding namespace is closed and opened again here.
template <>
struct Codec<LabelDef> : RecordCodec<LabelDef, &kLabelRecord> {};
template <>
struct Codec<EdgeTypeDef> : RecordCodec<EdgeTypeDef, &kEdgeTypeRecord> {};
template <>
struct Codec<Constraint> : RecordCodec<Constraint, &kConstraintRecord> {};
}  // namespace korvel::json

namespace korvel {

namespace {

using LabelsCodec = json::Codec<std::map<std::string, LabelDef>>;
using EdgeTypesCodec = json::Codec<std::map<std::string, EdgeTypeDef>>;

constexpr json::Field<Schema> kSchemaFields[] = {
    json::field<&Schema::version>("version"),
    json::field<&Schema::labels, LabelsCodec>("labels"),
    json::field<&Schema::edge_types, EdgeTypesCodec>("edge_types"),
    json::field<&Schema::constraints>("constraints", Presence::Defaulted),
};
constexpr json::Record<Schema> kSchemaRecord{"struct Schema", kSchemaFields};

template <class V>
Result<V, JsonError> read_with(JsonReader& r) {
  V v{};
  KORVEL_TRY(json::Codec<V>::read(r, v));
  return v;
}

}  // namespace

const char* data_type_name(DataType::Kind k) {
  // The pointer is a usable C string because the table's entries view whole string literals, which
  // end in a zero byte. The kind must be a declared enumerator, as it indexes the table directly.
  return kDataTypeNames[static_cast<size_t>(k)].data();
}

namespace manifest {

void encode_schema(std::string& out, const Schema& s) { json::write_record(out, s, kSchemaRecord); }

// Writes the key and its array without braces or a comma, so the caller supplies the enclosing
// object and separators. An empty list gives "properties":[].
void encode_property_defs(std::string& out, const std::vector<PropertyDef>& defs) {
  out += "\"properties\":";
  PropertyDefsCodec::write(out, defs);
}

Result<Schema, JsonError> decode_schema(JsonReader& r) {
  return json::read_record(r, kSchemaRecord);
}

Result<std::map<std::string, LabelDef>, JsonError> decode_label_defs(JsonReader& r) {
  return read_with<std::map<std::string, LabelDef>>(r);
}

Result<std::map<std::string, EdgeTypeDef>, JsonError> decode_edge_type_defs(JsonReader& r) {
  return read_with<std::map<std::string, EdgeTypeDef>>(r);
}

Result<std::vector<PropertyDef>, JsonError> decode_property_defs(JsonReader& r) {
  std::vector<PropertyDef> defs;
  KORVEL_TRY(r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
    PropertyDefRepr repr = KORVEL_TRY(json::read_record(r, kPropertyRecord));
    // The name is checked as soon as its record is read, so one bad name fails the whole list and
    // no partial result reaches the caller.
    if (auto ok = validate_property_name(repr.name); !ok) {
      return unexpected(json::custom_error(ok.error().to_string()));
    }
    defs.push_back(std::move(repr));
    return {};
  }));
  return defs;
}

// Accepts a scalar type as "Int64" or as {"Int64":null}, and a vector type only in its object form
// with a dim. The cast from the tag's index to a kind is valid because kDataTypeNames follows the
// enum's order.
Result<DataType, JsonError> decode_data_type(JsonReader& r) {
  auto tag = KORVEL_TRY(json::begin_variant(r, kDataTypeNames, "enum DataType"));
  const auto kind = static_cast<DataType::Kind>(tag.index);
  DataType t = DataType::of(kind);
  if (!t.is_vector()) {
    if (tag.in_object && !KORVEL_TRY(r.take_null())) return unexpected(r.invalid_type("unit"));
  } else {
    // A bare "FloatVector" has no place for its dimension, so it is refused instead of yielding a
    // vector with dim 0.
    if (!tag.in_object) {
      return unexpected(r.error_here(
          json::invalid_type_error(json::Unexpected::of_kind(json::Unexpected::Kind::UnitVariant),
                                   "struct variant")
              .message));
    }
    const auto& spec = kind == DataType::Kind::FloatVector ? kFloatVectorRecord : kInt8VectorRecord;
    t.dim = KORVEL_TRY(json::read_record(r, spec)).dim;
  }
  KORVEL_TRY(json::end_variant(r, tag));
  return t;
}

Result<std::vector<Constraint>, JsonError> decode_constraints(JsonReader& r) {
  return read_with<std::vector<Constraint>>(r);
}

Result<ConstraintKind, JsonError> decode_constraint_kind(JsonReader& r) {
  ConstraintKind k{};
  KORVEL_TRY(ConstraintKindCodec::read(r, k));
  return k;
}

}  // namespace manifest

namespace json {

KORVEL_CATALOG_RECORD_CODEC(Schema, kSchemaRecord)

}  // namespace json
}  // namespace korvel
