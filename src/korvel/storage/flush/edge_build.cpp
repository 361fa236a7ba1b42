#include "korvel/storage/flush/edge_build.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/flush/bloom_sidecar.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {

namespace {

bool id_less(const NodeId& a, const NodeId& b) { return a.bytes < b.bytes; }

}  // namespace

size_t build_threads(size_t threads) {
  if (threads != 0) return threads;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

namespace {

// The record of one row; a payload that does not decode is its error.
Result<edges::EdgeSstRecord, StorageError> edge_record(const FlushEdgeRow& row, const EdgeTypeDef* def) {
  const size_t n = def ? def->properties.size() : 0;
  edges::EdgeSstRecord r;
  r.declared_values.resize(n);
  r.key_id = row.src;
  r.partner = row.dst;
  r.lsn = row.lsn;
  r.tombstone = !row.payload;
  if (row.payload) {
    auto record = EdgeWriteRecord::from_json(*row.payload);
    if (!record) return unexpected(StorageError(std::move(record).error()));
    PropertyMap undeclared;
    for (auto& [name, value] : record->properties) {
      size_t slot = n;
      for (size_t i = 0; i < n; ++i) {
        if (def->properties[i].name == name) {
          slot = i;
          break;
        }
      }
      if (slot < n) {
        std::string text;
        text.reserve(128);
        value_json::write_value(value, text);
        r.declared_values[slot] = std::move(text);
      } else {
        undeclared.emplace(name, std::move(value));
      }
    }
    if (!undeclared.empty()) {
      std::string text;
      value_json::write_property_map(undeclared, text);
      r.overflow_json = std::move(text);
    }
  }
  return r;
}

// Rows per decoding thread below which one thread does it all.
constexpr size_t kRowsPerDecoder = 32768;
constexpr size_t kMaxDecoders = 8;

}  // namespace

namespace {

// Decodes rows[at(first)] .. rows[at(first + out.size() - 1)] into `out` on
// up to `threads` threads, in contiguous slices each into its own place, so
// the records and the error reported (the first failing row's) do not
// depend on timing.
template <class At>
Result<void, StorageError> decode_rows(const std::vector<FlushEdgeRow>& rows, const EdgeTypeDef* def,
                                       At&& at, size_t first, std::vector<edges::EdgeSstRecord>& out,
                                       size_t threads) {
  const size_t n = out.size();
  const size_t parts = std::clamp<size_t>(n / kRowsPerDecoder, 1, std::min(threads, kMaxDecoders));
  std::vector<std::optional<StorageError>> failed(parts);
  run_parts(parts, [&](size_t part) {
    for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
      auto r = edge_record(rows[at(first + i)], def);
      if (!r) {
        failed[part] = std::move(r).error();
        return;
      }
      out[i] = std::move(*r);
    }
  });
  for (std::optional<StorageError>& e : failed) {
    if (e) return unexpected(std::move(*e));
  }
  return {};
}

}  // namespace

Result<std::vector<edges::EdgeSstRecord>, StorageError> edge_records(
    const std::vector<FlushEdgeRow>& rows, const EdgeTypeDef* def, size_t threads) {
  std::vector<edges::EdgeSstRecord> out(rows.size());
  KORVEL_TRY(decode_rows(rows, def, [](size_t i) { return i; }, 0, out, build_threads(threads)));
  return out;
}

namespace {

// The writer's settings for one edge SST of `keys` distinct keys.
edges::EdgeSstWriterConfig edge_writer_config(const std::string& edge_type, const EdgeTypeDef* def,
                                              uint64_t keys, bool inverse) {
  edges::EdgeSstWriterConfig config;
  config.edge_type = edge_type;
  if (def) {
    config.src_label = def->src_label;
    config.dst_label = def->dst_label;
    for (const PropertyDef& p : def->properties) config.properties.push_back(p.name);
  }
  config.expected_keys = keys;
  config.bloom_bits_per_key = 10;
  config.fence_min_keys = 65536;
  config.fence_stride = 256;
  config.inverse = inverse;
  config.compress_streams = true;
  config.schema_version = 0;
  return config;
}

// The forward or inverse SST of `rows` ((src, dst) order). Rows are decoded
// a bounded slice at a time just before the writer takes them, so neither
// direction holds the decoded records of the whole type.
Result<edges::EdgeSstBuild, StorageError> write_edge_sst_rows(const std::string& edge_type,
                                                              const EdgeTypeDef* def,
                                                              const std::vector<FlushEdgeRow>& rows,
                                                              bool inverse, size_t threads) {
  if (rows.size() > std::numeric_limits<uint32_t>::max()) {
    return unexpected(StorageError::invariant("edge SST build: too many rows for one SST"));
  }
  std::vector<uint32_t> order;
  if (inverse) {
    order.resize(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    // (src, dst) pairs are unique, so (dst, src) orders the rows fully.
    std::sort(order.begin(), order.end(), [&rows](uint32_t a, uint32_t b) {
      if (rows[a].dst != rows[b].dst) return id_less(rows[a].dst, rows[b].dst);
      if (rows[a].src != rows[b].src) return id_less(rows[a].src, rows[b].src);
      return a < b;
    });
  }
  auto at = [&order, inverse](size_t i) -> size_t { return inverse ? order[i] : i; };
  auto key_of = [&](size_t i) -> const NodeId& { return inverse ? rows[at(i)].dst : rows[at(i)].src; };
  uint64_t keys = 1;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (key_of(i) != key_of(i - 1)) ++keys;
  }
  edges::EdgeSstWriter writer(edge_writer_config(edge_type, def, keys, inverse));
  // Each slice is decoded while the writer takes the one before it.
  const size_t slice = kRowsPerDecoder * std::min(threads, kMaxDecoders);
  using Slice = Result<std::vector<edges::EdgeSstRecord>, StorageError>;
  auto decode_slice = [&](size_t first) -> Slice {
    std::vector<edges::EdgeSstRecord> records(std::min(slice, rows.size() - first));
    KORVEL_TRY(decode_rows(rows, def, at, first, records, threads));
    return records;
  };
  Slice next = rows.empty() ? Slice(std::vector<edges::EdgeSstRecord>{}) : decode_slice(0);
  for (size_t first = 0; first < rows.size(); first += slice) {
    std::vector<edges::EdgeSstRecord> records = KORVEL_TRY(std::move(next));
    std::optional<SideTask<std::function<Slice()>>> ahead;
    if (first + slice < rows.size()) ahead.emplace([&decode_slice, after = first + slice] { return decode_slice(after); });
    for (edges::EdgeSstRecord& r : records) {
      if (inverse) std::swap(r.key_id, r.partner);
      KORVEL_TRY(writer.push_key(std::move(r)));
    }
    if (ahead) next = ahead->get();
  }
  return std::move(writer).finish();
}

}  // namespace

Result<edges::EdgeSstBuild, StorageError> write_edge_sst(const std::string& edge_type,
                                                         const EdgeTypeDef* def,
                                                         std::vector<edges::EdgeSstRecord> records,
                                                         bool inverse) {
  uint64_t keys = 1;
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].key_id != records[i - 1].key_id) ++keys;
  }
  edges::EdgeSstWriter writer(edge_writer_config(edge_type, def, keys, inverse));
  for (edges::EdgeSstRecord& r : records) KORVEL_TRY(writer.push_key(std::move(r)));
  return std::move(writer).finish();
}

Result<BuiltSst, StorageError> describe_edge_sst(const NamespacePaths& paths, uint32_t level,
                                                 const std::string& scope, bool inverse,
                                                 edges::EdgeSstBuild build) {
  const Uuid sst_id = sst_file::new_object_id();
  const auto dir = inverse ? sst_file::EdgeDir::Inv : sst_file::EdgeDir::Fwd;
  const bool edge_point = build.edge_point_index.has_value();
  const std::string name = sst_file::edges(sst_id, dir, scope, edge_point);
  BuiltSst built;
  built.body_key = paths.sst_object(level, name);
  if (edge_point) {
    const std::string ep_name = *sst_file::edge_point_index(name);
    built.sidecars.push_back({paths.sst_object(level, ep_name), payload_from_bytes(std::move(*build.edge_point_index))});
  }
  auto bloom = KORVEL_TRY(write_bloom_sidecar(
      paths, level, sst_id, inverse ? sst_file::BloomOwner::EdgesInv : sst_file::BloomOwner::EdgesFwd,
      scope, build.bloom));
  SstDescriptor& d = built.descriptor;
  d.id = sst_id;
  d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
  d.scope = scope;
  d.level = level;
  d.path = sst_descriptor_path(level, name);
  d.created_at = UtcInstant::now();
  d.size_bytes = build.bytes.size();
  d.row_count = build.edge_count;
  d.min_key = build.min_key.bytes;
  d.max_key = build.max_key.bytes;
  d.min_lsn = build.min_lsn;
  d.max_lsn = build.max_lsn;
  d.schema_version_min = build.schema_version_min;
  d.schema_version_max = build.schema_version_max;
  EdgesStats stats;
  stats.key_count = build.key_count;
  stats.tombstone_count = build.tombstone_count;
  stats.degree_histogram.counts = build.degree_histogram;
  stats.degree_histogram.max_degree = build.max_degree;
  stats.degree_histogram.sum_degree = build.total_partners;
  d.kind_specific.v = stats;
  if (bloom) {
    d.bloom = bloom->descriptor;
    built.bloom_key = std::move(bloom->object_path);
    built.bloom_body = std::move(bloom->body);
  }
  built.body = Bytes(std::move(build.bytes));
  return built;
}

Result<void, StorageError> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                           const std::vector<FlushEdgeRow>& rows,
                                           const Schema& schema, std::vector<BuiltSst>& out,
                                           size_t threads) {
  const EdgeTypeDef* def = nullptr;
  if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) def = &it->second;
  // The inverse SST is sorted and written beside the forward one when a
  // second thread is allowed; each direction decodes with half of them.
  const size_t workers = build_threads(threads);
  Result<edges::EdgeSstBuild, StorageError> fwd_built = unexpected(StorageError::invariant("unreachable"));
  Result<edges::EdgeSstBuild, StorageError> inv_built = unexpected(StorageError::invariant("unreachable"));
  if (workers > 1) {
    const size_t each = std::max<size_t>(1, workers / 2);
    SideTask inverse_task([&] { return write_edge_sst_rows(edge_type, def, rows, true, each); });
    fwd_built = write_edge_sst_rows(edge_type, def, rows, false, each);
    inv_built = inverse_task.get();
  } else {
    fwd_built = write_edge_sst_rows(edge_type, def, rows, false, 1);
    inv_built = write_edge_sst_rows(edge_type, def, rows, true, 1);
  }
  edges::EdgeSstBuild fwd = KORVEL_TRY(std::move(fwd_built));
  edges::EdgeSstBuild inv = KORVEL_TRY(std::move(inv_built));
  out.push_back(KORVEL_TRY(describe_edge_sst(paths, 0, edge_type, false, std::move(fwd))));
  out.push_back(KORVEL_TRY(describe_edge_sst(paths, 0, edge_type, true, std::move(inv))));
  return {};
}

}  // namespace korvel::flush
