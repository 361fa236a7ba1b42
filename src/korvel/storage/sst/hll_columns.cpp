/*
 * Feeds the non-null cells of a record batch's property columns into per-column sketches.
 * add_column_values pairs each property with a sketch and a column by name, and array_type_of says
 * which Arrow type that column must have. When they agree, add_column casts the array to its
 * concrete class and hashes each value as bytes: little-endian for numbers, the raw content for
 * strings and binary.
 */
#include "korvel/storage/sst/hll_columns.h"

#include <arrow/api.h>

#include <bit>
#include <cmath>

#include "korvel/core/little_endian.h"

namespace korvel::hll {

namespace {

using Kind = DataType::Kind;

// The Arrow type a declared scalar type's column must have; NA for the
// types that get no sketch.
arrow::Type::type array_type_of(Kind kind) {
  switch (kind) {
    case Kind::Bool: return arrow::Type::BOOL;
    case Kind::Int32: return arrow::Type::INT32;
    case Kind::Int64: return arrow::Type::INT64;
    case Kind::Float32: return arrow::Type::FLOAT;
    case Kind::Float64: return arrow::Type::DOUBLE;
    case Kind::Utf8: return arrow::Type::STRING;
    case Kind::LargeUtf8: return arrow::Type::LARGE_STRING;
    case Kind::Binary: return arrow::Type::BINARY;
    case Kind::Date32: return arrow::Type::DATE32;
    case Kind::TimestampMicrosUtc: return arrow::Type::TIMESTAMP;
    case Kind::FloatVector:
    case Kind::Int8Vector:
    case Kind::Json: return arrow::Type::NA;
  }
  return arrow::Type::NA;
}

// T must be four or eight bytes wide, because any other width takes the 64-bit store. The fixed
// byte order makes hashes independent of the host: an Int32 5 is hashed as 05 00 00 00, while an
// Int64 5 is hashed as eight bytes and so gives a different hash input.
template <class T>
void add_fixed(HllSketch& sketch, T bits) {
  uint8_t b[sizeof(T)];
  if constexpr (sizeof(T) == 4)
    le::store_u32(b, bits);
  else
    le::store_u64(b, bits);
  sketch.add(std::span<const uint8_t>(b, sizeof(T)));
}

// The cast is unchecked, so ArrayT must match the array's type id. Nulls are skipped and therefore
// do not count as a distinct value.
template <class ArrayT, class F>
void for_each_valid(const arrow::Array& array, F&& f) {
  const auto& a = static_cast<const ArrayT&>(array);
  for (int64_t i = 0; i < a.length(); ++i)
    if (a.IsValid(i)) f(a, i);
}

void add_column(Kind kind, const arrow::Array& array, HllSketch& s) {
  switch (kind) {
    case Kind::Bool:
      for_each_valid<arrow::BooleanArray>(array, [&](const auto& a, int64_t i) {
        const uint8_t v = a.Value(i) ? 1 : 0;
        s.add(std::span<const uint8_t>(&v, 1));
      });
      break;
    case Kind::Int32:
      for_each_valid<arrow::Int32Array>(array, [&](const auto& a, int64_t i) {
        add_fixed<uint32_t>(s, static_cast<uint32_t>(a.Value(i)));
      });
      break;
    case Kind::Date32:
      for_each_valid<arrow::Date32Array>(array, [&](const auto& a, int64_t i) {
        add_fixed<uint32_t>(s, static_cast<uint32_t>(a.Value(i)));
      });
      break;
    case Kind::Int64:
      for_each_valid<arrow::Int64Array>(array, [&](const auto& a, int64_t i) {
        add_fixed<uint64_t>(s, static_cast<uint64_t>(a.Value(i)));
      });
      break;
    case Kind::TimestampMicrosUtc:
      for_each_valid<arrow::TimestampArray>(array, [&](const auto& a, int64_t i) {
        add_fixed<uint64_t>(s, static_cast<uint64_t>(a.Value(i)));
      });
      break;
    case Kind::Float32:
      // Every NaN counts as one value; zero and negative zero stay two.
      for_each_valid<arrow::FloatArray>(array, [&](const auto& a, int64_t i) {
        const float v = a.Value(i);
        add_fixed<uint32_t>(s, std::isnan(v) ? 0x7fc00000u : std::bit_cast<uint32_t>(v));
      });
      break;
    case Kind::Float64:
      for_each_valid<arrow::DoubleArray>(array, [&](const auto& a, int64_t i) {
        const double v = a.Value(i);
        // NaNs can differ in sign and payload bits, so they are replaced by one pattern before
        // hashing; other values keep their exact bits.
        add_fixed<uint64_t>(s, std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<uint64_t>(v));
      });
      break;
    case Kind::Utf8:
      for_each_valid<arrow::StringArray>(array, [&](const auto& a, int64_t i) { s.add(a.GetView(i)); });
      break;
    case Kind::LargeUtf8:
      for_each_valid<arrow::LargeStringArray>(array,
                                              [&](const auto& a, int64_t i) { s.add(a.GetView(i)); });
      break;
    case Kind::Binary:
      for_each_valid<arrow::BinaryArray>(array, [&](const auto& a, int64_t i) { s.add(a.GetView(i)); });
      break;
    case Kind::FloatVector:
    case Kind::Int8Vector:
    case Kind::Json:
      break;
  }
}

}  // namespace

void add_column_values(std::span<const PropertyDefRepr> properties,
                       std::map<std::string, HllSketch>& sketches, const arrow::RecordBatch& batch) {
  if (sketches.empty()) return;
  const auto& schema = *batch.schema();
  for (const PropertyDefRepr& p : properties) {
    const std::string column = "prop_" + p.name;
    auto sketch = sketches.find(column);
    if (sketch == sketches.end()) continue;
    int index = -1;
    // Takes the first field of that name; index stays -1 when there is none, and the property is
    // passed over.
    for (int f = 0; f < schema.num_fields(); ++f)
      if (schema.field(f)->name() == column) {
        index = f;
        break;
      }
    if (index < 0) continue;
    const arrow::Type::type want = array_type_of(p.data_type.kind);
    if (want == arrow::Type::NA) continue;
    const auto& array = *batch.column(index);
    // The static casts in for_each_valid rest on this comparison, so a new kind needs matching
    // cases in both array_type_of and add_column.
    if (array.type_id() != want) continue;
    // Timestamps count only in microseconds.
    if (want == arrow::Type::TIMESTAMP &&
        static_cast<const arrow::TimestampType&>(*array.type()).unit() != arrow::TimeUnit::MICRO)
      continue;
    add_column(p.data_type.kind, array, sketch->second);
  }
}

}  // namespace korvel::hll
