/*
 * Reads Parquet column-chunk statistics as typed scalars and folds them into one entry per
 * declared property. A bound is converted by physical and declared type together, a chunk's two
 * bounds and null count are gathered from that, and the whole-file collection merges the chunks of
 * each property over the row groups. The sketches come from the caller, as the footer does not
 * supply them. Only a footer that fails to parse is reported as an error; a statistic that is
 * missing or cannot be decoded is left absent.
 */
#include "korvel/storage/sst/nodes/stats.h"

#include <parquet/statistics.h>
#include <parquet/types.h>

#include "korvel/core/utf8.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::nodes {
namespace {

template <class ParquetType>
const auto& bound_of(const parquet::Statistics& s, StatBound bound) {
  // The cast is unchecked, so ParquetType must match the physical type; the caller picks it inside
  // the matching case of its switch.
  const auto& typed = static_cast<const parquet::TypedStatistics<ParquetType>&>(s);
  return bound == StatBound::Min ? typed.min() : typed.max();
}

bool less(const StatScalar& a, const StatScalar& b) {
  return predicates::compare_stat_scalars(a, b) == Comparison::Less;
}

// Saturates instead of wrapping.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::optional<StatScalar> stat_scalar_from_parquet(const parquet::Statistics& statistics,
                                                   const DataType& type, StatBound bound) {
  using K = DataType::Kind;
  // Must come before bound_of, since min() and max() mean nothing when no bounds are recorded, as
  // for a chunk holding only nulls.
  if (!statistics.HasMinMax()) return std::nullopt;
  switch (statistics.physical_type()) {
    case parquet::Type::BOOLEAN:
      if (type.kind == K::Bool) return StatScalar::boolean(bound_of<parquet::BooleanType>(statistics, bound));
      return std::nullopt;
    case parquet::Type::INT32: {
      const int32_t v = bound_of<parquet::Int32Type>(statistics, bound);
      if (type.kind == K::Int32) return StatScalar::int32(v);
      if (type.kind == K::Date32) return StatScalar::date32(v);
      return std::nullopt;
    }
    case parquet::Type::INT64: {
      const int64_t v = bound_of<parquet::Int64Type>(statistics, bound);
      if (type.kind == K::Int64) return StatScalar::int64(v);
      if (type.kind == K::TimestampMicrosUtc) return StatScalar::timestamp_micros_utc(v);
      return std::nullopt;
    }
    case parquet::Type::FLOAT:
      if (type.kind == K::Float32) {
        return StatScalar::float32(bound_of<parquet::FloatType>(statistics, bound));
      }
      return std::nullopt;
    case parquet::Type::DOUBLE:
      if (type.kind == K::Float64) {
        return StatScalar::float64(bound_of<parquet::DoubleType>(statistics, bound));
      }
      return std::nullopt;
    case parquet::Type::BYTE_ARRAY: {
      const parquet::ByteArray& v = bound_of<parquet::ByteArrayType>(statistics, bound);
      const uint8_t* data = v.ptr;
      const size_t len = v.len;
      switch (type.kind) {
        case K::Utf8:
        case K::LargeUtf8: {
          // A bound that is not valid UTF-8 is left absent rather than repaired, because a changed
          // string could sort differently from the stored value. An empty value skips the check,
          // so its pointer is not read.
          if (len > 0 && !utf8::is_valid(data, len)) return std::nullopt;
          std::string s(reinterpret_cast<const char*>(data), len);
          return type.kind == K::Utf8 ? StatScalar::utf8(std::move(s))
                                      : StatScalar::large_utf8(std::move(s));
        }
        // The bytes are copied, since v.ptr points into memory owned by the statistics object.
        case K::Binary:
        case K::Json: return StatScalar::binary(ByteString(data, data + len));
        default: return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}

ColumnChunkStats chunk_stats(const parquet::FileMetaData& metadata, int row_group, int leaf,
                             const DataType& type) {
  ColumnChunkStats out;
  auto stats = parquet_file::catching([&] {
    return metadata.RowGroup(row_group)->ColumnChunk(leaf)->statistics();
  });
  // There are two ways to have nothing: the outer result fails when Parquet throws, and the inner
  // pointer is null when the chunk records no statistics. Past this point, stats keeps the object
  // behind s alive.
  if (!stats || *stats == nullptr) return out;
  const parquet::Statistics& s = **stats;
  if (s.HasNullCount()) out.null_count = static_cast<uint64_t>(s.null_count());
  // Decoding a bound can throw on a malformed footer; it then stays absent.
  if (auto min = parquet_file::catching([&] { return stat_scalar_from_parquet(s, type, StatBound::Min); })) {
    // *min is itself an optional, so a bound that decoded without throwing but has no typed form
    // is stored as absent.
    out.min = std::move(*min);
  }
  if (auto max = parquet_file::catching([&] { return stat_scalar_from_parquet(s, type, StatBound::Max); })) {
    out.max = std::move(*max);
  }
  return out;
}

Result<std::vector<PropertyColumnStats>, StorageError> collect_sst_stats(
    std::span<const PropertyDefRepr> properties, const Bytes& sst, const SketchMap& sketches) {
  std::vector<PropertyColumnStats> out;
  if (properties.empty()) return out;
  auto metadata = parquet_file::parse_footer(sst);
  if (!metadata) return unexpected(parquet_file::status_error("parquet open for stats", metadata.error()));
  const parquet::FileMetaData& md = **metadata;
  const parquet::SchemaDescriptor& schema = *md.schema();
  out.reserve(properties.size());
  for (const PropertyDefRepr& p : properties) {
    PropertyColumnStats entry;
    entry.name = prop_column_name(p.name);
    // A FloatVector column's leaf bears the list child's name: no entry data.
    if (std::optional<int> leaf = parquet_file::find_leaf(schema, entry.name)) {
      for (int rg = 0; rg < md.num_row_groups(); ++rg) {
        ColumnChunkStats chunk = chunk_stats(md, rg, *leaf, p.data_type);
        // Chunks without a recorded count add 0, and a sum past the 64-bit range stays at
        // UINT64_MAX instead of starting again near zero.
        entry.null_count = add_saturating(entry.null_count, chunk.null_count);
        // Keeps the smaller bound: chunk minima 5, 3, 9 leave 5, then 3, then 3. A chunk without a
        // minimum leaves the running value as it was.
        if (chunk.min && !(entry.min && less(*entry.min, *chunk.min))) entry.min = std::move(chunk.min);
        // The mirror case: maxima 5, 3, 9 leave 5, 5, 9.
        if (chunk.max && (!entry.max || less(*entry.max, *chunk.max))) entry.max = std::move(chunk.max);
      }
      auto sketch = sketches.find(entry.name);
      // An absent or empty sketch leaves ndv_estimate unset, so that "no estimate" stays distinct
      // from a serialized one.
      if (sketch != sketches.end() && !sketch->second.is_empty()) {
        const std::string bytes = sketch->second.to_bytes();
        entry.ndv_estimate = ByteString(bytes.begin(), bytes.end());
      }
    }
    // Pushed even when no leaf was found, so the result stays parallel to the properties.
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace korvel::nodes
