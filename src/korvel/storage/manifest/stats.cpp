/*
 * Reads and writes column statistics as JSON, for whole columns and per label, including the typed
 * scalars that serve as min and max. A scalar is written as an object with "type" and "value";
 * reading also takes a two-element array, or null for no scalar. The type tag selects the payload
 * reader, and the variant index selects the tag on the way out. Names, type enumerators and
 * variant alternatives are therefore tied together by position and must change together.
 */
#include "korvel/storage/manifest/stats.h"

#include <cmath>

#include "korvel/core/json_value.h"

namespace korvel {

namespace {

using json::JsonReader;

// The position is the scalar's identity: read_tag casts it to StatScalar::Type, and write_scalar
// looks it up by variant index. Reordering or inserting in the middle would relabel values; the
// strings themselves stand in stored manifests.
constexpr std::string_view kScalarTypeNames[] = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8", "Binary", "Date32",
    "TimestampMicrosUtc"};
constexpr std::string_view kScalarExpecting = "adjacently tagged enum StatScalar";

template <size_t I, class T>
Result<StatScalar, JsonError> with(Result<T, JsonError> v) {
  if (!v) return unexpected(std::move(v.error()));
  return StatScalar{StatScalar::Payload(std::in_place_index<I>, std::move(*v))};
}

// Turns the codec's out-parameter into a returned value, the shape that `with` takes.
Result<ByteString, JsonError> read_byte_array(JsonReader& r) {
  ByteString bytes;
  auto e = json::Codec<ByteString>::read(r, bytes);
  if (!e) return unexpected(std::move(e.error()));
  return bytes;
}

void write_byte_array(std::string& out, const ByteString& bytes) {
  json::Codec<ByteString>::write(out, bytes);
}

// The payload as its type requires, wherever "value" stood.
Result<StatScalar, JsonError> read_payload(JsonReader& r, StatScalar::Type t) {
  using T = StatScalar::Type;
  switch (t) {
    case T::Bool: return with<0>(r.read_bool());
    case T::Int32: return with<1>(r.read_i32());
    case T::Int64: return with<2>(r.read_i64());
    case T::Float32: return with<3>(r.read_f32());
    case T::Float64: return with<4>(r.read_f64());
    case T::Utf8: return with<5>(r.read_string());
    case T::LargeUtf8: return with<6>(r.read_string());
    case T::Binary: return with<7>(read_byte_array(r));
    case T::Date32: return with<8>(r.read_i32());
    case T::TimestampMicrosUtc: return with<9>(r.read_i64());
  }
  // Reached only when `t` matches no case above; a new type needs its own case with the matching
  // index.
  return unexpected(json::custom_error("unknown scalar type"));
}

Result<StatScalar::Type, JsonError> read_tag(JsonReader& r) {
  auto i = json::read_unit_variant(r, kScalarTypeNames, "variant identifier");
  if (!i) return unexpected(std::move(i.error()));
  return static_cast<StatScalar::Type>(*i);
}

// Accepts the members in either order. With "type" first the payload is read straight from the
// input; with "value" first it is buffered as a generic JSON value and decoded once the type is
// known. For {"value":7,"type":"Int32"} the 7 waits in early_value, then read_payload turns it
// into alternative 1.
Result<StatScalar, JsonError> read_tagged_object(JsonReader& r) {
  std::optional<StatScalar::Type> type;
  std::optional<StatScalar> scalar;
  std::optional<json::JsonValue> early_value;  // "value" met before "type"
  // Needed besides `scalar`, which stays empty while an early value waits for its type, so it
  // could not reveal a second "value".
  bool seen_value = false;
  auto member = [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    if (key == "type") {
      if (type) return unexpected(json::duplicate_field_error("type"));
      KORVEL_TRY(r.read_colon());
      type = KORVEL_TRY(read_tag(r));
      if (early_value) {
        scalar = KORVEL_TRY(json::read_buffered(
            *early_value, [&](JsonReader& br) { return read_payload(br, *type); }));
        early_value.reset();
      }
      return {};
    }
    if (key == "value") {
      if (seen_value) return unexpected(json::duplicate_field_error("value"));
      seen_value = true;
      KORVEL_TRY(r.read_colon());
      if (type) scalar = KORVEL_TRY(read_payload(r, *type));
      else early_value = KORVEL_TRY(json::JsonValue::read(r));
      return {};
    }
    // Members with other names are skipped, not refused.
    KORVEL_TRY(r.read_colon());
    return r.skip_value();
  };
  // The missing-field checks run before the closing brace is consumed, so
  // that the reader places them at the brace like every record reader does.
  KORVEL_TRY(r.read_object("a map", member, [&]() -> Result<void, JsonError> {
    // "type" is tested first, so an empty object reports "type" as missing. Once a type is
    // present, `scalar` is empty only if no "value" came, since an early one was decoded when the
    // type arrived.
    if (!type) return unexpected(json::missing_field_error("type"));
    if (!scalar) return unexpected(json::missing_field_error("value"));
    return {};
  }));
  return std::move(*scalar);
}

// Reads the form ["Int64",5]. The tag has to come first, so nothing is buffered. An empty array is
// reported as length 0, a lone tag as length 1.
Result<StatScalar, JsonError> read_tagged_array(JsonReader& r) {
  KORVEL_TRY(r.begin_array());
  bool first = true;
  auto body = [&]() -> Result<StatScalar, JsonError> {
    auto more = KORVEL_TRY(r.next_element(first));
    if (!more) return unexpected(json::invalid_length_error(0, kScalarExpecting));
    auto type = KORVEL_TRY(read_tag(r));
    more = KORVEL_TRY(r.next_element(first));
    if (!more) return unexpected(json::invalid_length_error(1, kScalarExpecting));
    return read_payload(r, type);
  };
  // The body is a lambda so that an error from any of its steps passes through the one settle call
  // below, with the array's closing bracket.
  auto scalar = body();
  if (!scalar) return unexpected(r.settle(std::move(scalar.error()), ']'));
  KORVEL_TRY(r.end_fixed_array(2));
  return std::move(*scalar);
}

// Writes "type" before "value", so reading the result back takes the direct path without
// buffering.
void write_scalar(std::string& out, const StatScalar& s) {
  out += "{\"type\":";
  json::append_string(out, kScalarTypeNames[s.value.index()]);
  out += ",\"value\":";
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Both integer widths share one writer, as the tag already records the width. Float has
        // its own branch: widened to double, 0.1f would become 0.10000000149011612.
        if constexpr (std::is_same_v<V, bool>) json::append_bool(out, v);
        else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>)
          json::append_i64(out, v);
        else if constexpr (std::is_same_v<V, float>) json::append_f32(out, v);
        else if constexpr (std::is_same_v<V, double>) json::append_f64(out, v);
        else if constexpr (std::is_same_v<V, std::string>) json::append_string(out, v);
        else write_byte_array(out, v);
      },
      s.value);
  out += '}';
}

// min and max: null for an absent or non-finite scalar.
struct ScalarFieldCodec {
  static Result<void, JsonError> read(JsonReader& r, std::optional<StatScalar>& v) {
    v = KORVEL_TRY(manifest::decode_stat_scalar(r));
    return {};
  }
  static void write(std::string& out, const std::optional<StatScalar>& v) {
    // JSON has no number for NaN or infinity, so such a bound becomes null and reads back as
    // absent; it does not survive a round trip.
    if (v && v->is_finite()) write_scalar(out, *v);
    else json::append_null(out);
  }
};

using json::Presence;

// ndv_estimate is marked Optional here but Defaulted in the per-label table below, so the two
// tables are not interchangeable.
constexpr json::Field<PropertyColumnStats> kColumnFields[] = {
    json::field<&PropertyColumnStats::name>("name"),
    json::field<&PropertyColumnStats::null_count>("null_count"),
    json::field<&PropertyColumnStats::min, ScalarFieldCodec>("min", Presence::Optional),
    json::field<&PropertyColumnStats::max, ScalarFieldCodec>("max", Presence::Optional),
    json::field<&PropertyColumnStats::ndv_estimate>("ndv_estimate", Presence::Optional),
};
constexpr json::Record<PropertyColumnStats> kColumnRecord{"struct PropertyColumnStats",
                                                          kColumnFields};

constexpr json::Field<PerLabelPropertyStat> kPerLabelFields[] = {
    json::field<&PerLabelPropertyStat::label_id>("label_id"),
    json::field<&PerLabelPropertyStat::property>("property"),
    json::field<&PerLabelPropertyStat::null_count>("null_count"),
    json::field<&PerLabelPropertyStat::min, ScalarFieldCodec>("min", Presence::Optional),
    json::field<&PerLabelPropertyStat::max, ScalarFieldCodec>("max", Presence::Optional),
    json::field<&PerLabelPropertyStat::ndv_estimate>("ndv_estimate", Presence::Defaulted),
};
constexpr json::Record<PerLabelPropertyStat> kPerLabelRecord{"struct PerLabelPropertyStat",
                                                             kPerLabelFields};

}  // namespace

// Alternatives 3 and 4 are Float32 and Float64; get_if yields null for the others, which count as
// finite.
bool StatScalar::is_finite() const {
  if (auto* f = std::get_if<3>(&value)) return std::isfinite(*f);
  if (auto* d = std::get_if<4>(&value)) return std::isfinite(*d);
  return true;
}

const char* stat_scalar_type_name(StatScalar::Type t) {
  return kScalarTypeNames[static_cast<size_t>(t)].data();
}

namespace manifest {

// Writes one member without a comma. The key appears even when there is no usable scalar, followed
// by null.
void encode_stat_scalar_field(std::string& out, std::string_view key,
                              const std::optional<StatScalar>& v) {
  json::append_string(out, key);
  out += ':';
  ScalarFieldCodec::write(out, v);
}

void encode_property_column_stats(std::string& out, const PropertyColumnStats& s) {
  json::write_record(out, s, kColumnRecord);
}

void encode_per_label_property_stats(std::string& out, const PerLabelPropertyStat& s) {
  json::write_record(out, s, kPerLabelRecord);
}

// Picks the form from the next character: null gives an empty optional, not an error, while a bare
// number or string is a type error.
Result<std::optional<StatScalar>, JsonError> decode_stat_scalar(JsonReader& r) {
  switch (r.peek()) {
    case 'n': KORVEL_TRY(r.read_null()); return std::optional<StatScalar>();
    case '{': return read_tagged_object(r);
    case '[': return read_tagged_array(r);
    default: return unexpected(r.invalid_type(kScalarExpecting));
  }
}

Result<std::optional<ByteString>, JsonError> decode_ndv_estimate(JsonReader& r) {
  std::optional<ByteString> v;
  KORVEL_TRY(json::Codec<std::optional<ByteString>>::read(r, v));
  return v;
}

// The list is filled locally and returned only on success, so a caller never sees the part read
// before an error.
Result<std::vector<PropertyColumnStats>, JsonError> decode_property_column_stats(JsonReader& r) {
  std::vector<PropertyColumnStats> v;
  KORVEL_TRY(json::Codec<std::vector<PropertyColumnStats>>::read(r, v));
  return v;
}

Result<std::vector<PerLabelPropertyStat>, JsonError> decode_per_label_property_stats(
    JsonReader& r) {
  std::vector<PerLabelPropertyStat> v;
  KORVEL_TRY(json::Codec<std::vector<PerLabelPropertyStat>>::read(r, v));
  return v;
}

}  // namespace manifest

namespace json {

// These codecs use the same tables as the encode functions above, so a change to a table reaches
// both.
KORVEL_CATALOG_RECORD_CODEC(PropertyColumnStats, kColumnRecord)
KORVEL_CATALOG_RECORD_CODEC(PerLabelPropertyStat, kPerLabelRecord)

}  // namespace json
}  // namespace korvel
