// Node SST statistics from the Parquet footer: column-chunk statistics as
// typed scalars (for scan pruning), and the per-property statistics of a
// finished SST that go into its descriptor (null count, minimum, maximum,
// HyperLogLog sketch). Parquet is only forward-declared here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/stats.h"
#include "korvel/storage/sst/hll.h"
#include "korvel/storage/sst/predicates.h"

namespace parquet {
class FileMetaData;
class Statistics;
}  // namespace parquet

namespace korvel::nodes {

// The node SST writer's sketches, keyed by column name ("prop_" + name), as
// hll::add_column_values fills them.
using SketchMap = std::map<std::string, HllSketch>;

enum class StatBound : uint8_t { Min, Max };

// A chunk's minimum or maximum typed by the declared type: boolean/Bool,
// int32/Int32 or Date32, int64/Int64 or TimestampMicrosUtc, float/Float32,
// double/Float64, byte array/Utf8 or LargeUtf8 (valid UTF-8 only) and
// byte array/Binary or Json (as Binary). Any other pairing is absent.
std::optional<StatScalar> stat_scalar_from_parquet(const parquet::Statistics& statistics,
                                                   const DataType& type, StatBound bound);

// One row group's statistics of one leaf: typed bounds and the recorded
// null count (0 when none is recorded); empty without statistics.
ColumnChunkStats chunk_stats(const parquet::FileMetaData& metadata, int row_group, int leaf,
                             const DataType& type);

// One entry per declared property, in order, from the footer of a finished
// SST; "parquet open for stats: {}" when it does not parse. Without
// declared properties the bytes are not read at all.
Result<std::vector<PropertyColumnStats>, StorageError> collect_sst_stats(
    std::span<const PropertyDefRepr> properties, const Bytes& sst, const SketchMap& sketches);

}  // namespace korvel::nodes
