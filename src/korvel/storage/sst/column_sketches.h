// The node SST writer's per-column HyperLogLog sketches: one sketch per
// declared scalar property, keyed by its column name, fed from every record
// batch written. Arrow is only forward-declared here.
#pragma once

#include <map>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/hll.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace korvel::hll {

// Column name ("prop_" + property name) -> sketch.
using SketchMap = std::map<std::string, HllSketch, std::less<>>;

// The canonical bytes every statistics sketch hashes: fixed widths
// little-endian, every NaN as the one quiet NaN of its width (negative zero
// keeps its own bits), texts and bytes as they are.
void add_bool(HllSketch& sketch, bool v);
void add_i32(HllSketch& sketch, int32_t v);
void add_i64(HllSketch& sketch, int64_t v);
void add_f32(HllSketch& sketch, float v);
void add_f64(HllSketch& sketch, double v);
void add_bytes(HllSketch& sketch, std::string_view v);

// Whether properties of this type get a sketch: Bool to TimestampMicrosUtc
// do, FloatVector, Int8Vector and Json do not.
bool has_sketch(const DataType& type);

// One empty sketch of precision 10 per sketched property.
SketchMap column_sketches(std::span<const PropertyDefRepr> properties);

// Adds every non-null value of each sketched property's column to its
// sketch. Columns that are missing or not of the declared type's Arrow
// array type add nothing.
void add_column_values(std::span<const PropertyDefRepr> properties, SketchMap& sketches,
                       const arrow::RecordBatch& batch);

}  // namespace korvel::hll
