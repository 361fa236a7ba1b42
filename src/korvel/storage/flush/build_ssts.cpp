#include "korvel/storage/flush/build_ssts.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <system_error>
#include <limits>
#include <utility>

#include "korvel/core/little_endian.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/read_context.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/flush/bloom_sidecar.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/label_index.h"
#include "korvel/storage/sst/nodes/node_batch.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/property_index_sidecars.h"
#include "korvel/storage/sst/property_stats.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {

namespace {

constexpr uint64_t kNodeBatchRows = 16384;
// Node batches built (and their records decoded) ahead of the writer:
// enough to keep the compressor fed, few enough that their memory stays
// small.
constexpr size_t kMaxBatchesAhead = 4;
// Rows per thread of the first node batch.
constexpr uint64_t kFirstBatchRowsPerPart = 2048;

// What the flush reads of a payload: the record less its float vectors
// (nothing it folds reads them) and the text of its properties, which the
// body stores as it is.
Result<NodeWriteRecord, StorageError> decode_node(const Bytes& payload, std::string_view& properties_text) {
  auto r = NodeWriteRecord::from_json_without_vectors(payload.view(), properties_text);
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
  const LabelDef indexed = sidecars::indexed_property_defs(schema);
  const Uuid sst_id = sst_file::new_object_id();

  // Live records are decoded once, a batch at a time on the threads that
  // build the body's batches, and folded into the equality, label and
  // statistics passes in row order, one batch after the other beside the
  // writer; no more than the batches ahead hold is decoded at once. The
  // first payload that does not decode ends the build.
  std::vector<std::pair<std::string, sidecars::EqualityMap>> equality;
  for (const PropertyDefRepr& d : indexed.properties) {
    if (d.indexed && sidecars::is_filter_type(d.data_type)) equality.emplace_back(d.name, sidecars::EqualityMap{});
  }
  std::vector<sidecars::EqualityFacts> eq_facts(equality.size());
  std::map<uint32_t, std::vector<NodeId>> labels;
  hll::PropertyStatsAccumulator stats;
  auto fold = [&rows, &equality, &eq_facts, &labels, &stats](size_t begin, const std::vector<std::optional<NodeWriteRecord>>& records) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (!records[i]) continue;
      const NodeWriteRecord& record = *records[i];
      const NodeId& id = rows[begin + i].id;
      for (size_t p = 0; p < equality.size(); ++p) {
        auto it = record.properties.find(equality[p].first);
        if (it == record.properties.end()) continue;
        if (auto key = property_index_key(it->second)) {
          equality[p].second[*key].push_back(id);
          eq_facts[p].note(record.labels, it->second);
        } else {
          eq_facts[p].note_unkeyed(it->second);
        }
      }
      for (uint32_t label : record.labels) labels[label].push_back(id);
      hll::property_stats_insert(stats, record);
    }
  };

  // N2-N4: the Parquet body, the longest part, beside the rest. Failures are
  // reported in step order whichever part finishes first.
  const size_t workers = build_threads(threads);
  SideTask body_task([&rows, workers, ctx, &fold]() -> Result<NodeSstOutput, StorageError> {
    NodeSstWriter writer = KORVEL_TRY(NodeSstWriter::create(
        LabelDef{}, NodeSstWriterOptions::level_zero(rows.size()), kNodeBatchRows));
    // The writer's own batches, built on several threads ahead of the one
    // being compressed and written, and written strictly in row order.
    const std::shared_ptr<arrow::Schema> schema = nodes::node_sst_schema({});
    // The first batch holds up the compressor, so it is built in parts on
    // several threads and joined; the rows it holds are the same.
    const size_t first_parts = std::min(parts_for(std::min<uint64_t>(rows.size(), kNodeBatchRows), kFirstBatchRowsPerPart), workers);
    struct Decoded {
      std::shared_ptr<arrow::RecordBatch> batch;
      std::vector<std::optional<NodeWriteRecord>> records;
      std::vector<std::string_view> texts;  // views of the rows' payloads
    };
    auto build_batch = [&rows, &schema, first_parts](size_t begin) -> Result<Decoded, StorageError> {
      const size_t end = std::min<size_t>(rows.size(), begin + kNodeBatchRows);
      std::vector<NodeSstRow> chunk;
      chunk.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) chunk.push_back(NodeSstRow{rows[i].payload, rows[i].id, rows[i].lsn});
      Decoded out;
      out.records.resize(chunk.size());
      out.texts.resize(chunk.size());
      const std::span<const NodeSstRow> all(chunk);
      // Rows [lo, hi) of the chunk: decoded in order, then built.
      auto piece = [&](size_t lo, size_t hi) -> Result<std::shared_ptr<arrow::RecordBatch>, StorageError> {
        for (size_t i = lo; i < hi; ++i) {
          if (!all[i].payload) continue;
          out.records[i] = KORVEL_TRY(decode_node(*all[i].payload, out.texts[i]));
        }
        return build_node_batch_decoded(schema, {}, all.subspan(lo, hi - lo),
                                        std::span<const std::optional<NodeWriteRecord>>(out.records).subspan(lo, hi - lo),
                                        std::span<const std::string_view>(out.texts).subspan(lo, hi - lo));
      };
      const size_t parts = begin == 0 ? first_parts : 1;
      if (parts <= 1) {
        out.batch = KORVEL_TRY(piece(0, all.size()));
        return out;
      }
      std::vector<Result<std::shared_ptr<arrow::RecordBatch>, StorageError>> pieces(
          parts, unexpected(StorageError::invariant("node batch part not built")));
      run_parts(parts, [&](size_t part) {
        pieces[part] = piece(all.size() * part / parts, all.size() * (part + 1) / parts);
      });
      arrow::RecordBatchVector joined;
      for (auto& p : pieces) joined.push_back(KORVEL_TRY(std::move(p)));
      auto batch = arrow::ConcatenateRecordBatches(joined);
      if (!batch.ok()) return unexpected(StorageError::invariant("node batch join: " + batch.status().ToString()));
      out.batch = std::move(*batch);
      return out;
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
    // A batch's records are folded while the next batch is written; each
    // fold is joined before the next starts, so they run in row order.
    using FoldTask = SideTask<std::function<bool()>>;
    std::optional<FoldTask> folding;
    size_t begin = 0;
    start_more();
    while (!ahead.empty()) {
      // The batches ahead are joined as `ahead` goes.
      if (stopped(ctx)) return unexpected(cancelled());
      Decoded decoded = KORVEL_TRY(ahead.front().get());
      ahead.pop_front();
      start_more();
      KORVEL_TRY(writer.write_arrow_batch(*decoded.batch));
      if (folding) folding->get();
      folding.reset();
      auto records = std::make_shared<std::vector<std::optional<NodeWriteRecord>>>(std::move(decoded.records));
      std::function<bool()> step = [&fold, begin, records] {
        fold(begin, *records);
        return true;
      };
      try {
        folding.emplace(step);
      } catch (const std::system_error&) {
        step();
      }
      begin += records->size();
    }
    if (folding) folding->get();
    return std::move(writer).finish();
  });
  // N9: the exact records and the locator.
  const size_t encoders = std::min(build_threads(threads), paged_index::kMaxNodeRecordEncoders);
  SideTask locator_task([&rows, ctx, encoders, sst_id]() -> Result<NodeLocatorParts, StorageError> {
    PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
    PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
    // Room for the indexes in front of the records: the spool becomes the
    // whole sidecar, put in place without a copy.
    exact.reserve_spool_front(paged_index::node_locator_front_bytes(rows.size()));
    // The next batch is encoded while this one is pushed: each of the two
    // batches in hand has its own compressors.
    std::vector<zstd::Compressor> compressors(2 * encoders);
    auto encode = [&rows, &compressors, encoders](size_t begin) {
      const size_t n = std::min<size_t>(kNodeBatchRows, rows.size() - begin);
      const size_t half = (begin / kNodeBatchRows) % 2;
      return paged_index::encode_node_rows(
          n,
          [&rows, begin](size_t i) {
            const FlushNodeRow& row = rows[begin + i];
            paged_index::NodeRowRef ref{std::nullopt, &row.id, row.lsn};
            if (row.payload) ref.payload = row.payload->span();
            return ref;
          },
          std::span<zstd::Compressor>(compressors).subspan(half * encoders, encoders),
          ExactNodeRecord::kLevelZeroZstdLevel);
    };
    using EncodeTask = SideTask<std::function<paged_index::EncodedNodeRows()>>;
    uint64_t ordinal = 0;
    std::optional<paged_index::EncodedNodeRows> current;
    if (!rows.empty()) current = encode(0);
    for (size_t begin = 0; begin < rows.size(); begin += kNodeBatchRows) {
      if (stopped(ctx)) return unexpected(cancelled());
      const size_t next = begin + kNodeBatchRows;
      std::optional<EncodeTask> ahead;
      std::optional<paged_index::EncodedNodeRows> inline_next;
      if (next < rows.size()) {
        try {
          ahead.emplace([&encode, next] { return encode(next); });
        } catch (const std::system_error&) {
          // No thread to be had: the next batch is encoded after this one.
        }
      }
      auto pushed = paged_index::push_encoded_node_rows(locator, exact, std::move(*current), ordinal);
      current.reset();
      if (next < rows.size()) current = ahead ? ahead->get() : encode(next);
      KORVEL_TRY(std::move(pushed));
    }
    return paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal,
                                            sst_file::node_locator(sst_id));
  });

  NodeSstOutput out = KORVEL_TRY(body_task.get());

  // N5, N6
  const std::string name = sst_file::nodes(sst_id, "");
  BuiltSst built;
  built.body_key = paths.sst_object(0, name);
  const uint64_t body_size = out.bytes.size();
  // The body goes up while the locator, which ends later, is finished.
  if (sink != nullptr) (*sink)(built.body_key, payload_from_bytes(std::exchange(out.bytes, Bytes())));
  auto bloom = KORVEL_TRY(write_bloom_sidecar(paths, 0, sst_id, sst_file::BloomOwner::Nodes, "", out.bloom));

  // N7, N8
  auto eq_built = sidecars::build_equality_index(equality, paths, 0, sst_id, "", eq_facts);
  equality.clear();
  if (!eq_built) return unexpected(std::move(eq_built).error());
  auto labels_built = sidecars::build_label_index(labels, paths, 0, sst_id);
  labels.clear();
  if (!labels_built) return unexpected(std::move(labels_built).error());

  // N9
  auto locator_built = locator_task.get();
  if (!locator_built) return unexpected(std::move(locator_built).error());
  auto add_sidecar = [&](std::string key, UploadBody body) {
    if (sink != nullptr) {
      (*sink)(std::move(key), std::move(body));
    } else {
      built.sidecars.push_back({std::move(key), std::move(body)});
    }
  };
  std::vector<EqualityIndexDescriptor> eq_descriptors = std::move(eq_built->descriptors);
  for (sidecars::SidecarUpload& u : eq_built->uploads) {
    add_sidecar(std::move(u.object_path), payload_from_bytes(std::move(u.body)));
  }
  std::optional<LabelIndexDescriptor> label_descriptor;
  if (*labels_built) {
    label_descriptor = std::move((*labels_built)->descriptor);
    add_sidecar(std::move((*labels_built)->object_path), payload_from_bytes(std::move((*labels_built)->body)));
  }
  sidecars::NodeLocatorSidecar nloc = sidecars::node_locator_sidecar(paths, 0, sst_id, std::move(*locator_built));
  const NodeLocatorDescriptor locator_descriptor{nloc.relative_path, nloc.index.total_size, nloc.index.entry_count};
  SpooledBody locator_body;
  locator_body.chunks = std::move(nloc.index.parts);
  locator_body.spool_file = std::move(nloc.index.spool);
  locator_body.spool_len = nloc.index.spool_len;
  locator_body.len = nloc.index.total_size;
  add_sidecar(std::move(nloc.object_path), UploadBody{std::move(locator_body)});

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
  d.size_bytes = body_size;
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
  d.node_locator = locator_descriptor;
  built.body = std::move(out.bytes);
  if (sink != nullptr) hand_off_sidecars(built, *sink);
  return built;
}

void hand_off(BuiltSst& sst, const ObjectSink& sink) {
  sink(sst.body_key, payload_from_bytes(std::exchange(sst.body, Bytes())));
  hand_off_sidecars(sst, sink);
}

void hand_off_sidecars(BuiltSst& sst, const ObjectSink& sink) {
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
      edges_built = build_edge_ssts(input.paths, edge_type, rows, input.schema, edge_ssts, input.threads, sink);
      if (!edges_built) break;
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
