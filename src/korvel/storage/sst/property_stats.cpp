/*
 * Collects statistics in two phases: records are folded one by one into an accumulator, which is
 * then consumed to build the finished list. Nulls are not counted as they pass; they come out at
 * the end as a label's rows minus the non-null values of the pair, so both counters must be fed by
 * the same calls. Scalars reach a sketch through one byte encoding, which lets the membership test
 * rebuild a value's registers and compare them.
 */
#include "korvel/storage/sst/property_stats.h"

#include <bit>
#include <cmath>
#include <string_view>

#include "korvel/storage/sst/predicates.h"

namespace korvel::hll {
namespace {

// Shifts instead of copying memory, so the hashed bytes do not depend on the host's byte order:
// 0x01020304 is hashed as 04 03 02 01. Signed values are cast to unsigned by the caller, so an
// Int32 of -1 becomes four 0xFF bytes.
template <class U>
void add_le(HllSketch& sketch, U u) {
  uint8_t bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  sketch.add(std::span<const uint8_t>(bytes, sizeof bytes));
}

void add_bytes(HllSketch& sketch, const void* data, size_t size) {
  sketch.add(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

bool less(const StatScalar& a, const StatScalar& b) {
  return predicates::compare_stat_scalars(a, b) == Comparison::Less;
}

// A pair without any folded value gets no estimate instead of a serialized empty sketch.
std::optional<ByteString> sketch_bytes(const HllSketch& sketch) {
  if (sketch.is_empty()) return std::nullopt;
  const std::string bytes = sketch.to_bytes();
  return ByteString(bytes.begin(), bytes.end());
}

}  // namespace

// The pointers from get_if are dereferenced unchecked because kind() has already selected the
// alternative. A new case needs the matching type.
std::optional<StatScalar> folded_scalar(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool: return StatScalar::boolean(*value.get_if<bool>());
    case PropertyKind::I64: return StatScalar::int64(*value.get_if<int64_t>());
    case PropertyKind::F64: return StatScalar::float64(*value.get_if<double>());
    case PropertyKind::Str: return StatScalar::utf8(*value.get_if<std::string>());
    case PropertyKind::Bytes: return StatScalar::binary(*value.get_if<ByteString>());
    case PropertyKind::Date: return StatScalar::date32(value.get_if<Date>()->days);
    case PropertyKind::DateTime:
      return StatScalar::timestamp_micros_utc(value.get_if<DateTime>()->micros);
    default: return std::nullopt;
  }
}

// The type tag is not hashed: an Int64 and a timestamp holding the same number add the same bytes,
// as do a text and a binary value of equal content. The std::get indices follow the order of the
// variant's alternatives and must change with it.
void add_scalar(HllSketch& sketch, const StatScalar& value) {
  using T = StatScalar::Type;
  switch (value.type()) {
    case T::Bool: return add_le(sketch, uint8_t{std::get<0>(value.value) ? uint8_t{1} : uint8_t{0}});
    case T::Int32: return add_le(sketch, static_cast<uint32_t>(std::get<1>(value.value)));
    case T::Int64: return add_le(sketch, static_cast<uint64_t>(std::get<2>(value.value)));
    case T::Float32: {
      // Every NaN is one value; negative zero keeps its own bits.
      const float f = std::get<3>(value.value);
      return add_le(sketch, std::isnan(f) ? uint32_t{0x7FC00000} : std::bit_cast<uint32_t>(f));
    }
    case T::Float64: {
      const double d = std::get<4>(value.value);
      return add_le(sketch, std::isnan(d) ? uint64_t{0x7FF8000000000000} : std::bit_cast<uint64_t>(d));
    }
    case T::Utf8: {
      const std::string& s = std::get<5>(value.value);
      return add_bytes(sketch, s.data(), s.size());
    }
    case T::LargeUtf8: {
      const std::string& s = std::get<6>(value.value);
      return add_bytes(sketch, s.data(), s.size());
    }
    case T::Binary: {
      const ByteString& b = std::get<7>(value.value);
      return add_bytes(sketch, b.data(), b.size());
    }
    case T::Date32: return add_le(sketch, static_cast<uint32_t>(std::get<8>(value.value)));
    case T::TimestampMicrosUtc: return add_le(sketch, static_cast<uint64_t>(std::get<9>(value.value)));
  }
}

bool may_hold(const HllSketch& sketch, const StatScalar& value) {
  // The precision must match that of the tested sketch, or the value would land in a different
  // register.
  HllSketch alone(sketch.precision());
  add_scalar(alone, value);
  const std::vector<uint8_t>& own = alone.registers();
  const std::vector<uint8_t>& held = sketch.registers();
  for (size_t i = 0; i < own.size() && i < held.size(); ++i) {
    // A register keeps the highest rank it was given. If the value sets 5 and the sketch holds 3,
    // it was never added; 5 or 7 may also come from other values, so the answer stays true.
    if (own[i] > held[i]) return false;
  }
  return true;
}

void property_stats_insert(PropertyStatsAccumulator& accumulator, const NodeWriteRecord& record) {
  for (uint32_t label : record.labels) {
    // Counted before the properties are looked at, so a record lacking a property still adds to
    // that property's nulls.
    accumulator.label_rows[label] += 1;
    for (const auto& [name, value] : record.properties) {
      std::optional<StatScalar> scalar = folded_scalar(value);
      // Skipping before the lookup means an unsupported value creates no entry and later counts as
      // null.
      if (!scalar) continue;
      PropertyStatsEntry& entry = accumulator.stats[{label, name}];
      entry.non_null += 1;
      add_scalar(entry.sketch, *scalar);
      // A value of another kind displaces the minimum but never the maximum.
      if (!entry.min || entry.min->type() != scalar->type() || !less(*entry.min, *scalar)) {
        // Copied because the maximum below still needs the scalar. For 5, then "a", then 3, the
        // minimum becomes 5, "a" and 3 in turn, while the maximum stays 5.
        entry.min = *scalar;
      }
      if (!entry.max || (entry.max->type() == scalar->type() && less(*entry.max, *scalar))) {
        entry.max = std::move(*scalar);
      }
    }
  }
}

std::vector<PerLabelPropertyStat> fold_property_stats(
    PropertyStatsAccumulator&& accumulator, const std::map<std::string, LabelDef>& label_defs,
    std::span<const std::string> dictionary) {
  for (const auto& [label, rows] : accumulator.label_rows) {
    // An id outside the dictionary has no name to find a definition by; its pairs already seen are
    // still returned.
    if (label >= dictionary.size()) continue;
    auto def = label_defs.find(dictionary[label]);
    if (def == label_defs.end()) continue;
    // try_emplace leaves collected entries untouched. A declared property that never had a value
    // gets an empty entry, so all its label's rows count as null.
    for (const PropertyDef& p : def->second.properties) accumulator.stats.try_emplace({label, p.name});
  }
  std::vector<PerLabelPropertyStat> out;
  out.reserve(accumulator.stats.size());
  for (auto& [key, entry] : accumulator.stats) {
    PerLabelPropertyStat stat;
    stat.label_id = key.first;
    stat.property = key.second;
    auto rows = accumulator.label_rows.find(key.first);
    // With 10 rows and 7 values the null count is 3. The comparison also keeps the unsigned
    // subtraction from wrapping.
    if (rows != accumulator.label_rows.end() && rows->second > entry.non_null) {
      stat.null_count = rows->second - entry.non_null;
    }
    stat.min = std::move(entry.min);
    stat.max = std::move(entry.max);
    stat.ndv_estimate = sketch_bytes(entry.sketch);
    out.push_back(std::move(stat));
  }
  return out;
}

}  // namespace korvel::hll
