// Per-(label, property) statistics of a node SST: row and value counts,
// minimum, maximum and a HyperLogLog sketch per pair, folded from the node
// records that flush and compaction write, then finished into the
// descriptor's per_label_property_stats list. Also the canonical value
// hashing that every SST statistics sketch shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/stats.h"
#include "korvel/storage/sst/hll.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::hll {

struct PropertyStatsEntry {
  HllSketch sketch{kHllSstPrecision};
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  uint64_t non_null = 0;
};

struct PropertyStatsAccumulator {
  // Ordered by label id, then by the name's bytes.
  std::map<std::pair<uint32_t, std::string>, PropertyStatsEntry> stats;
  std::map<uint32_t, uint64_t> label_rows;
};

// The scalar a stored value is folded as: Bool, I64, F64, Str, Bytes, Date
// and DateTime have one; every other variant counts as missing.
std::optional<StatScalar> folded_scalar(const PropertyValue& value);

// Adds a scalar's canonical bytes to a sketch: fixed widths little-endian,
// every NaN as the one quiet NaN of its width (negative zero keeps its own
// bits), texts and bytes as they are. The writer's column sketches
// (hll::add_column_values) hash the same bytes.
void add_scalar(HllSketch& sketch, const StatScalar& value);

// Whether `value` may have been added to `sketch`: false proves it was not
// (its register holds less than the rank the value would set).
bool may_hold(const HllSketch& sketch, const StatScalar& value);

// Folds one record under each of its labels (a repeated id again).
void property_stats_insert(PropertyStatsAccumulator& accumulator, const NodeWriteRecord& record);

// Entries for every pair seen, plus the declared properties of every label
// whose rows were folded; in label-id, then name order.
std::vector<PerLabelPropertyStat> fold_property_stats(
    PropertyStatsAccumulator&& accumulator, const std::map<std::string, LabelDef>& label_defs,
    std::span<const std::string> dictionary);

}  // namespace korvel::hll
