// Property statistics of an SST descriptor: typed scalars for minima and
// maxima, per-property column statistics and per-(label, property)
// statistics, with their catalog JSON writers and readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel {

// A typed scalar; the payload's alternative index is the type's position.
// Int32/Date32 and Int64/TimestampMicrosUtc share a C++ payload type but are
// distinct alternatives, so values of the two types never compare equal.
struct StatScalar {
  enum class Type : uint8_t {
    Bool, Int32, Int64, Float32, Float64, Utf8, LargeUtf8, Binary, Date32, TimestampMicrosUtc
  };
  using Payload = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                               ByteString, int32_t, int64_t>;
  Payload value;

  Type type() const { return static_cast<Type>(value.index()); }
  // False only for a Float32 or Float64 that is NaN or infinite: such a value
  // has no stored form.
  bool is_finite() const;

  static StatScalar boolean(bool v) { return {Payload(std::in_place_index<0>, v)}; }
  static StatScalar int32(int32_t v) { return {Payload(std::in_place_index<1>, v)}; }
  static StatScalar int64(int64_t v) { return {Payload(std::in_place_index<2>, v)}; }
  static StatScalar float32(float v) { return {Payload(std::in_place_index<3>, v)}; }
  static StatScalar float64(double v) { return {Payload(std::in_place_index<4>, v)}; }
  static StatScalar utf8(std::string v) { return {Payload(std::in_place_index<5>, std::move(v))}; }
  static StatScalar large_utf8(std::string v) {
    return {Payload(std::in_place_index<6>, std::move(v))};
  }
  static StatScalar binary(ByteString v) { return {Payload(std::in_place_index<7>, std::move(v))}; }
  static StatScalar date32(int32_t v) { return {Payload(std::in_place_index<8>, v)}; }
  static StatScalar timestamp_micros_utc(int64_t v) {
    return {Payload(std::in_place_index<9>, v)};
  }

  // Same type and equal value; floats by IEEE value (NaN never equal).
  bool eq(const StatScalar& o) const { return value == o.value; }
  friend bool operator==(const StatScalar&, const StatScalar&) = default;
};

// The tag spelling of a scalar type ("Bool", ..., "TimestampMicrosUtc").
const char* stat_scalar_type_name(StatScalar::Type t);

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<ByteString> ndv_estimate;  // serialised HyperLogLog sketch

  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

struct PerLabelPropertyStat {
  uint32_t label_id = 0;
  std::string property;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<ByteString> ndv_estimate;

  friend bool operator==(const PerLabelPropertyStat&, const PerLabelPropertyStat&) = default;
};

namespace manifest {

// Writes `"key":` and the scalar object, or null when absent. A Float32 or
// Float64 scalar that is not finite is written as null too: its only other
// form ({"value":null}) would make the whole manifest unreadable, and a
// missing bound is what readers already handle.
void encode_stat_scalar_field(std::string& out, std::string_view key,
                              const std::optional<StatScalar>& v);
void encode_property_column_stats(std::string& out, const PropertyColumnStats& s);
void encode_per_label_property_stats(std::string& out, const PerLabelPropertyStat& s);

Result<std::optional<StatScalar>, JsonError> decode_stat_scalar(json::JsonReader& r);
Result<std::optional<ByteString>, JsonError> decode_ndv_estimate(json::JsonReader& r);
Result<std::vector<PropertyColumnStats>, JsonError> decode_property_column_stats(json::JsonReader& r);
Result<std::vector<PerLabelPropertyStat>, JsonError> decode_per_label_property_stats(
    json::JsonReader& r);

}  // namespace manifest

namespace json {
KORVEL_DECLARE_CATALOG_CODEC(PropertyColumnStats)
KORVEL_DECLARE_CATALOG_CODEC(PerLabelPropertyStat)
}  // namespace json

}  // namespace korvel
