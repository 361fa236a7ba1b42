#include "korvel/storage/flush/build_ssts.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

#include "korvel/core/little_endian.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/read_context.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/flush/bloom_sidecar.h"
#include "korvel/storage/flush/node_batch.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/label_index.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/property_index_sidecars.h"
#include "korvel/storage/sst/property_stats.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {

namespace {

constexpr uint64_t kNodeBatchRows = 16384;
// Node batches built ahead of the writer: enough to keep the compressor
// fed, few enough that their memory stays small.
constexpr size_t kMaxBatchesAhead = 4;
// Rows per thread below which one thread decodes them all.
constexpr uint64_t kNodeRowsPerDecoder = 4096;
// Rows per thread of the first node batch.
constexpr uint64_t kFirstBatchRowsPerPart = 2048;

Result<NodeWriteRecord, StorageError> decode_node(const Bytes& payload) {
  auto r = NodeWriteRecord::from_json(payload);
  if (!r) return unexpected(StorageError(std::move(r).error()));
  return std::move(*r);
}


bool stopped(const ReadContext* ctx) { return ReadContext::check(ctx) != ReadContext::Status::Ok; }

StorageError cancelled() { return StorageError::invariant(kBuildCancelled); }

}  // namespace

Result<BuiltSst, StorageError> build_node_sst(const NamespacePaths& paths,
                                              std::vector<FlushNodeRow> rows, const Schema& schema,
                                              const LabelDict& label_dict, size_t threads,
                                              const ObjectSink* sink, const ReadContext* ctx) {
  // N1
  const LabelDef indexed = compact::indexed_property_defs(schema);
  const Uuid sst_id = sst_file::new_object_id();

  // N2-N4: the Parquet body, the longest part, beside the rest. Failures are
  // reported in step order whichever part finishes first.
  const size_t workers = build_threads(threads);
  SideTask body_task([&rows, workers, ctx]() -> Result<NodeSstOutput, StorageError> {
    NodeSstWriter writer = KORVEL_TRY(NodeSstWriter::create(
        LabelDef{}, NodeSstWriterOptions::level_zero(rows.size()), kNodeBatchRows));
    // The writer's own batches, built on several threads ahead of the one
    // being compressed and written, and written strictly in row order.
    const std::shared_ptr<arrow::Schema> schema = nodes::node_sst_schema({});
    // The first batch holds up the compressor, so it is built in parts on
    // several threads and joined; the rows it holds are the same.
    const size_t first_parts = std::min(parts_for(std::min<uint64_t>(rows.size(), kNodeBatchRows), kFirstBatchRowsPerPart), workers);
    auto build_batch = [&rows, &schema, first_parts](size_t begin) -> Result<std::shared_ptr<arrow::RecordBatch>, StorageError> {
      const size_t end = std::min<size_t>(rows.size(), begin + kNodeBatchRows);
      std::vector<NodeSstRow> chunk;
      chunk.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) chunk.push_back(NodeSstRow{rows[i].payload, rows[i].id, rows[i].lsn});
      const size_t parts = begin == 0 ? first_parts : 1;
      if (parts <= 1) return build_node_batch(schema, {}, chunk);
      std::vector<Result<std::shared_ptr<arrow::RecordBatch>, StorageError>> pieces(
          parts, unexpected(StorageError::invariant("node batch part not built")));
      const std::span<const NodeSstRow> all(chunk);
      run_parts(parts, [&](size_t part) {
        const size_t lo = all.size() * part / parts;
        const size_t hi = all.size() * (part + 1) / parts;
        pieces[part] = build_node_batch(schema, {}, all.subspan(lo, hi - lo));
      });
      arrow::RecordBatchVector joined;
      for (auto& piece : pieces) joined.push_back(KORVEL_TRY(std::move(piece)));
      auto batch = arrow::ConcatenateRecordBatches(joined);
      if (!batch.ok()) return unexpected(StorageError::invariant("node batch join: " + batch.status().ToString()));
      return std::move(*batch);
    };
    using BatchTask = SideTask<std::function<decltype(build_batch(0))()>>;
    const size_t window = std::clamp<size_t>(workers, 1, kMaxBatchesAhead);
    std::deque<BatchTask> ahead;
    size_t next_begin = 0;
    auto start_more = [&] {
      while (ahead.size() < window && next_begin < rows.size()) {
        ahead.emplace_back([&build_batch, begin = next_begin] { return build_batch(begin); });
        next_begin += kNodeBatchRows;
      }
    };
    start_more();
    while (!ahead.empty()) {
      // The batches ahead are joined as `ahead` goes.
      if (stopped(ctx)) return unexpected(cancelled());
      std::shared_ptr<arrow::RecordBatch> batch = KORVEL_TRY(ahead.front().get());
      ahead.pop_front();
      start_more();
      KORVEL_TRY(writer.write_arrow_batch(*batch));
    }
    return std::move(writer).finish();
  });
  // N9: the exact records and the locator.
  SideTask locator_task([&rows, ctx]() -> Result<NodeLocatorParts, StorageError> {
    PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
    PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
    zstd::Compressor compressor;
    uint64_t ordinal = 0;
    for (const FlushNodeRow& row : rows) {
      if (ordinal % kNodeBatchRows == 0 && stopped(ctx)) return unexpected(cancelled());
      std::optional<std::span<const uint8_t>> payload;
      if (row.payload) payload = row.payload->span();
      KORVEL_TRY(paged_index::push_node_row(locator, exact, payload, row.id, row.lsn, compressor, ordinal));
    }
    return paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal);
  });

  // Live records are decoded once, a slice at a time on several threads,
  // and folded into the equality, label and statistics passes in row order,
  // so no more than one slice of decoded records is held at once. The first
  // payload that does not decode ends the step.
  std::vector<std::pair<std::string, sidecars::EqualityMap>> equality;
  for (const PropertyDefRepr& d : indexed.properties) {
    if (d.indexed && compact::is_filter_type(d.data_type)) equality.emplace_back(d.name, sidecars::EqualityMap{});
  }
  std::map<uint32_t, std::vector<NodeId>> labels;
  hll::PropertyStatsAccumulator stats;
  std::optional<StorageError> undecodable;
  {
    const size_t slice_rows = kNodeRowsPerDecoder * workers;
    std::vector<std::optional<NodeWriteRecord>> records;
    for (size_t first = 0; first < rows.size() && !undecodable; first += slice_rows) {
      if (stopped(ctx)) {
        undecodable = cancelled();
        break;
      }
      const size_t n = std::min(slice_rows, rows.size() - first);
      records.assign(n, std::nullopt);
      const size_t parts = std::min(parts_for(n, kNodeRowsPerDecoder), workers);
      std::vector<std::optional<StorageError>> failed(parts);
      run_parts(parts, [&](size_t part) {
        for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
          const FlushNodeRow& row = rows[first + i];
          if (!row.payload) continue;
          auto record = decode_node(*row.payload);
          if (!record) {
            failed[part] = std::move(record).error();
            return;
          }
          records[i] = std::move(*record);
        }
      });
      for (std::optional<StorageError>& e : failed) {
        if (e && !undecodable) undecodable = std::move(*e);
      }
      if (undecodable) break;
      for (size_t i = 0; i < n; ++i) {
        if (!records[i]) continue;
        const NodeWriteRecord& record = *records[i];
        const NodeId& id = rows[first + i].id;
        for (auto& [property, map] : equality) {
          auto it = record.properties.find(property);
          if (it == record.properties.end()) continue;
          if (auto key = property_index_key(it->second)) map[*key].push_back(id);
        }
        for (uint32_t label : record.labels) labels[label].push_back(id);
        hll::property_stats_insert(stats, record);
      }
    }
  }

  // N7-N9 need only the decoded records and the locator pass, so with a sink
  // they are built and handed on while the body is still being written.
  // Failures are still reported in step order below.
  using EqualityBuilt = Result<sidecars::EqualityIndexBuild, StorageError>;
  using LabelsBuilt = decltype(sidecars::build_label_index(labels, paths, 0, sst_id));
  EqualityBuilt eq_built = unexpected(StorageError::invariant("unreachable"));
  LabelsBuilt labels_built = unexpected(StorageError::invariant("unreachable"));
  std::optional<Result<NodeLocatorParts, StorageError>> locator_built;
  if (!undecodable) {
    eq_built = sidecars::build_equality_index(equality, paths, 0, sst_id, "");
    equality.clear();
    labels_built = sidecars::build_label_index(labels, paths, 0, sst_id);
    labels.clear();
  }
  BuiltSst built;
  auto add_sidecar = [&](std::string key, UploadBody body) {
    if (sink != nullptr) {
      (*sink)(std::move(key), std::move(body));
    } else {
      built.sidecars.push_back({std::move(key), std::move(body)});
    }
  };
  std::vector<EqualityIndexDescriptor> eq_descriptors;
  std::optional<LabelIndexDescriptor> label_descriptor;
  std::optional<NodeLocatorDescriptor> locator_descriptor;
  auto finish_sidecars = [&] {
    eq_descriptors = std::move(eq_built->descriptors);
    for (sidecars::SidecarUpload& u : eq_built->uploads) {
      add_sidecar(std::move(u.object_path), payload_from_bytes(std::move(u.body)));
    }
    if (*labels_built) {
      label_descriptor = std::move((*labels_built)->descriptor);
      add_sidecar(std::move((*labels_built)->object_path), payload_from_bytes(std::move((*labels_built)->body)));
    }
    sidecars::NodeLocatorSidecar nloc =
        sidecars::node_locator_sidecar(paths, 0, sst_id, std::move(**locator_built));
    locator_descriptor = NodeLocatorDescriptor{nloc.relative_path, nloc.index.total_size, nloc.index.entry_count};
    SpooledBody locator_body;
    locator_body.chunks = std::move(nloc.index.parts);
    locator_body.spool_file = std::move(nloc.index.spool);
    locator_body.spool_len = nloc.index.spool_len;
    locator_body.len = nloc.index.total_size;
    add_sidecar(std::move(nloc.object_path), UploadBody{std::move(locator_body)});
  };
  const bool early = sink != nullptr && !undecodable && eq_built && labels_built;
  if (early) {
    locator_built = locator_task.get();
    if (*locator_built) finish_sidecars();
  }

  NodeSstOutput out = KORVEL_TRY(body_task.get());

  // N5, N6
  const std::string name = sst_file::nodes(sst_id, "");
  built.body_key = paths.sst_object(0, name);
  auto bloom = KORVEL_TRY(write_bloom_sidecar(paths, 0, sst_id, sst_file::BloomOwner::Nodes, "", out.bloom));
  if (undecodable) return unexpected(std::move(*undecodable));

  // N7, N8
  if (!eq_built) return unexpected(std::move(eq_built).error());
  if (!labels_built) return unexpected(std::move(labels_built).error());

  // N9
  if (!locator_built) locator_built = locator_task.get();
  if (!*locator_built) return unexpected(std::move(*locator_built).error());
  if (!early) finish_sidecars();

  // N10, N11
  const UtcInstant created_at = UtcInstant::now();
  std::vector<PerLabelPropertyStat> per_label =
      hll::fold_property_stats(std::move(stats), schema.labels, label_dict.names());

  // N12
  SstDescriptor& d = built.descriptor;
  d.id = sst_id;
  d.kind = SstKind::Nodes;
  d.scope = "";
  d.level = 0;
  d.path = sst_descriptor_path(0, name);
  d.created_at = created_at;
  d.size_bytes = out.bytes.size();
  d.row_count = out.row_count;
  d.min_key = out.min_key.bytes;
  d.max_key = out.max_key.bytes;
  d.min_lsn = out.min_lsn;
  d.max_lsn = out.max_lsn;
  d.schema_version_min = out.schema_version_min;
  d.schema_version_max = out.schema_version_max;
  d.property_stats = std::move(out.property_stats);
  d.kind_specific.v = NodesStats{out.tombstone_count};
  d.equality_property_indices = std::move(eq_descriptors);
  d.per_label_property_stats = std::move(per_label);
  if (bloom) {
    d.bloom = bloom->descriptor;
    built.bloom_key = std::move(bloom->object_path);
    built.bloom_body = std::move(bloom->body);
  }
  if (label_descriptor) d.label_index = std::move(*label_descriptor);
  d.node_locator = std::move(*locator_descriptor);
  built.body = std::move(out.bytes);
  if (sink != nullptr) hand_off(built, *sink);
  return built;
}

void hand_off(BuiltSst& sst, const ObjectSink& sink) {
  sink(sst.body_key, payload_from_bytes(std::exchange(sst.body, Bytes())));
  if (sst.bloom_key && sst.bloom_body) {
    sink(*sst.bloom_key, payload_from_bytes(std::move(*sst.bloom_body)));
    sst.bloom_body.reset();
  }
  for (PendingSidecar& side : sst.sidecars) sink(std::move(side.object_path), std::move(side.body));
  sst.sidecars.clear();
}

Result<std::vector<BuiltSst>, StorageError> build_ssts(BuildInput input) {
  // The node SST and the edge SSTs share nothing, so they are built side by
  // side; the node SST still comes first in the list and in its failures.
  const ObjectSink* sink = input.sink ? &input.sink : nullptr;
  std::optional<SideTask<std::function<Result<BuiltSst, StorageError>()>>> node_task;
  if (!input.node_rows.empty()) {
    node_task.emplace([&input, sink]() -> Result<BuiltSst, StorageError> {
      return build_node_sst(input.paths, std::move(input.node_rows), input.schema, input.label_dict,
                            input.threads, sink, input.ctx);
    });
  }
  Result<void, StorageError> edges_built;
  try {
    if (input.edge_source) input.edge_groups = input.edge_source();
  } catch (const std::exception& e) {
    edges_built = unexpected(StorageError::invariant(std::string("flush edge gathering failed: ") + e.what()));
  }
  std::vector<BuiltSst> edge_ssts;
  if (edges_built) {
    for (const auto& [edge_type, rows] : input.edge_groups) {
      if (stopped(input.ctx)) {
        edges_built = unexpected(cancelled());
        break;
      }
      const size_t first = edge_ssts.size();
      edges_built = build_edge_ssts(input.paths, edge_type, rows, input.schema, edge_ssts, input.threads);
      if (!edges_built) break;
      if (sink != nullptr) {
        for (size_t i = first; i < edge_ssts.size(); ++i) hand_off(edge_ssts[i], *sink);
      }
    }
  }
  // Released while the node SST is still being written, not after it.
  FlushEdgeGroups().swap(input.edge_groups);
  std::vector<BuiltSst> out;
  if (node_task) out.push_back(KORVEL_TRY(node_task->get()));
  KORVEL_TRY(std::move(edges_built));
  for (BuiltSst& sst : edge_ssts) out.push_back(std::move(sst));
  return out;
}

}  // namespace korvel::flush
