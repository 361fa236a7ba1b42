// Folding the declared property columns of a node SST record batch into
// the writer's HyperLogLog sketches. Arrow stays inside the .cpp.
#pragma once

#include <map>
#include <span>
#include <string>

#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/hll.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace korvel::hll {

// For every declared property with a sketch under "prop_<name>" whose
// column exists with the array type of its DataType, adds each non-null
// value. Missing sketches or columns, vector and Json types and other array
// types are skipped; it never fails.
void add_column_values(std::span<const PropertyDefRepr> properties,
                       std::map<std::string, HllSketch>& sketches, const arrow::RecordBatch& batch);

}  // namespace korvel::hll
