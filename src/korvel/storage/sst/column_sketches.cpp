/*
 * Feeds per-column distinct-count sketches from Arrow record batches. column_sketches makes the
 * map once, then add_column_values is called for each batch with the same properties and finds
 * both sketch and column by the derived column name. From there the declared type selects the
 * Arrow array class, nulls are skipped, and each value passes through one of the add functions,
 * which fix the bytes that get hashed. Changing those bytes would make equal values count as
 * different between old and new sketches.
 */
#include "korvel/storage/sst/column_sketches.h"

#include <arrow/api.h>

#include <bit>
#include <cmath>
#include <type_traits>

#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::hll {
namespace {

// The downcast is unchecked, so the caller must have compared the column's type id with ArrayT.
// Nulls add nothing.
template <class ArrayT, class F>
void for_each_value(const arrow::Array& column, F&& add) {
  const auto& a = static_cast<const ArrayT&>(column);
  for (int64_t i = 0; i < a.length(); ++i) {
    if (!a.IsNull(i)) add(a, i);
  }
}

// A value is added only when the declared kind and the Arrow type id agree. A LARGE_STRING column
// under a Utf8 property, for instance, leaves the sketch as it was.
void add_column(HllSketch& sketch, const arrow::Array& column, const DataType& type) {
  using K = DataType::Kind;
  const arrow::Type::type id = column.type_id();
  switch (type.kind) {
    case K::Bool:
      if (id == arrow::Type::BOOL) {
        for_each_value<arrow::BooleanArray>(column, [&](const auto& a, int64_t i) {
          add_bool(sketch, a.Value(i));
        });
      }
      return;
    case K::Int32:
      if (id == arrow::Type::INT32) {
        for_each_value<arrow::Int32Array>(column, [&](const auto& a, int64_t i) {
          add_i32(sketch, a.Value(i));
        });
      }
      return;
    case K::Int64:
      if (id == arrow::Type::INT64) {
        for_each_value<arrow::Int64Array>(column, [&](const auto& a, int64_t i) {
          add_i64(sketch, a.Value(i));
        });
      }
      return;
    case K::Float32:
      if (id == arrow::Type::FLOAT) {
        for_each_value<arrow::FloatArray>(column, [&](const auto& a, int64_t i) {
          add_f32(sketch, a.Value(i));
        });
      }
      return;
    case K::Float64:
      if (id == arrow::Type::DOUBLE) {
        for_each_value<arrow::DoubleArray>(column, [&](const auto& a, int64_t i) {
          add_f64(sketch, a.Value(i));
        });
      }
      return;
    case K::Utf8:
      if (id == arrow::Type::STRING) {
        for_each_value<arrow::StringArray>(column, [&](const auto& a, int64_t i) {
          add_bytes(sketch, a.GetView(i));
        });
      }
      return;
    case K::LargeUtf8:
      if (id == arrow::Type::LARGE_STRING) {
        for_each_value<arrow::LargeStringArray>(column, [&](const auto& a, int64_t i) {
          add_bytes(sketch, a.GetView(i));
        });
      }
      return;
    case K::Binary:
      if (id == arrow::Type::BINARY) {
        for_each_value<arrow::BinaryArray>(column, [&](const auto& a, int64_t i) {
          add_bytes(sketch, a.GetView(i));
        });
      }
      return;
    // Days are hashed as plain 32-bit integers, so a date gives the same bytes as an Int32 of the
    // same number.
    case K::Date32:
      if (id == arrow::Type::DATE32) {
        for_each_value<arrow::Date32Array>(column, [&](const auto& a, int64_t i) {
          add_i32(sketch, a.Value(i));
        });
      }
      return;
    case K::TimestampMicrosUtc:
      // The type id alone does not tell the unit. The same instant in milliseconds is another
      // integer and would count as another value, so other units add nothing.
      if (id == arrow::Type::TIMESTAMP &&
          static_cast<const arrow::TimestampType&>(*column.type()).unit() == arrow::TimeUnit::MICRO) {
        for_each_value<arrow::TimestampArray>(column, [&](const auto& a, int64_t i) {
          add_i64(sketch, a.Value(i));
        });
      }
      return;
    // These kinds must match the ones has_sketch turns down.
    case K::FloatVector:
    case K::Int8Vector:
    case K::Json: return;
  }
}

}  // namespace

namespace {

// U must be unsigned, so that the shifts bring in zeros. Taking bytes by shift gives the same
// order on any host: 0x01020304 is hashed as 04 03 02 01.
template <class U>
void add_le(HllSketch& sketch, U u) {
  uint8_t bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  sketch.add(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace

void add_bool(HllSketch& sketch, bool v) { add_le(sketch, uint8_t{v ? uint8_t{1} : uint8_t{0}}); }
// The cast keeps the two's complement bits, so -1 becomes four FF bytes here and eight in add_i64.
// Equal numbers of different widths therefore hash differently.
void add_i32(HllSketch& sketch, int32_t v) { add_le(sketch, static_cast<uint32_t>(v)); }
void add_i64(HllSketch& sketch, int64_t v) { add_le(sketch, static_cast<uint64_t>(v)); }
void add_f32(HllSketch& sketch, float v) {
  // NaN has many bit patterns; without folding them into one, each pattern would count as a
  // distinct value.
  add_le(sketch, std::isnan(v) ? uint32_t{0x7FC00000} : std::bit_cast<uint32_t>(v));
}
void add_f64(HllSketch& sketch, double v) {
  add_le(sketch, std::isnan(v) ? uint64_t{0x7FF8000000000000} : std::bit_cast<uint64_t>(v));
}
void add_bytes(HllSketch& sketch, std::string_view v) {
  sketch.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

bool has_sketch(const DataType& type) {
  using K = DataType::Kind;
  return type.kind != K::FloatVector && type.kind != K::Int8Vector && type.kind != K::Json;
}

SketchMap column_sketches(std::span<const PropertyDefRepr> properties) {
  SketchMap sketches;
  for (const PropertyDefRepr& p : properties) {
    // try_emplace keeps the first sketch when two properties give the same column name.
    if (has_sketch(p.data_type)) sketches.try_emplace(nodes::prop_column_name(p.name), kHllSstPrecision);
  }
  return sketches;
}

void add_column_values(std::span<const PropertyDefRepr> properties, SketchMap& sketches,
                       const arrow::RecordBatch& batch) {
  if (sketches.empty()) return;
  const arrow::Schema& schema = *batch.schema();
  for (const PropertyDefRepr& p : properties) {
    const std::string name = nodes::prop_column_name(p.name);
    // The map decides what is fed: a property with no entry in it is skipped, whatever its type.
    auto sketch = sketches.find(name);
    if (sketch == sketches.end()) continue;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() != name) continue;
      add_column(sketch->second, *batch.column(i), p.data_type);
      // Only the first field of that name is read, even if the schema repeats it.
      break;
    }
  }
}

}  // namespace korvel::hll
