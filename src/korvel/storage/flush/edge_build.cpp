#include "korvel/storage/flush/edge_build.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/sort_in_parts.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/flush/bloom_sidecar.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {

size_t build_threads(size_t threads) {
  if (threads != 0) return threads;
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

namespace {

// Texts copied one after another into large blocks that never move, so
// that views of them stay valid and rows read in order read memory in
// order, with no allocation per text.
class TextArena {
 public:
  std::string_view copy(std::string_view text) {
    if (text.size() > kBlockBytes) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
    if (left_ < text.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      next_ = blocks_.back().get();
      left_ = kBlockBytes;
    }
    std::memcpy(next_, text.data(), text.size());
    const std::string_view out(next_, text.size());
    next_ += text.size();
    left_ -= text.size();
    return out;
  }
  void take(TextArena&& other) {
    for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
    other.blocks_.clear();
    other.left_ = 0;
  }

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// The decoded rows of one edge type: a reference per row for the writers,
// and the texts they view.
struct EdgeRefs {
  std::vector<edges::EdgeRecordRef> refs;
  // Row-major, one per declared property of each row.
  std::vector<std::optional<std::string>> declared;
  TextArena overflow;
};

// Row `row` into `r`; `declared` is its place in EdgeRefs (unused when the
// type declares nothing), its undeclared properties' object goes to
// `arena`. A payload that does not decode is its error.
Result<void, StorageError> edge_ref(const FlushEdgeRow& row, const EdgeTypeDef* def, edges::EdgeRecordRef& r,
                                    std::optional<std::string>* declared, TextArena& arena) {
  const size_t n = def ? def->properties.size() : 0;
  r.declared_values = std::span<const std::optional<std::string>>(declared, n);
  r.key_id = row.src;
  r.partner = row.dst;
  r.lsn = row.lsn;
  r.tombstone = !row.payload;
  if (row.payload && n == 0) {
    // Every property is another property: the payload's own text is stored.
    auto text = EdgeWriteRecord::properties_text(row.payload->view());
    if (!text) return unexpected(StorageError(std::move(text).error()));
    if (!text->empty()) {
      r.overflow_json = arena.copy(*text);
      r.has_overflow = true;
    }
    return {};
  }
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
        declared[slot] = std::move(text);
      } else {
        undeclared.emplace(name, std::move(value));
      }
    }
    if (!undeclared.empty()) {
      std::string text;
      value_json::write_property_map(undeclared, text);
      r.overflow_json = arena.copy(text);
      r.has_overflow = true;
    }
  }
  return {};
}

// Rows per decoding thread below which one thread does it all.
constexpr size_t kRowsPerDecoder = 32768;
constexpr size_t kMaxDecoders = 8;
// Records per thread gathering the inverse sort's keys.
constexpr uint64_t kMinKeysPerPart = uint64_t{1} << 16;

Result<EdgeRefs, StorageError> edge_refs(const std::vector<FlushEdgeRow>& rows, const EdgeTypeDef* def,
                                         size_t threads) {
  // Rows decode independently: contiguous slices on threads of their own,
  // each into its own place, so the records and the error reported (the
  // first failing row's) do not depend on timing.
  const size_t parts =
      std::clamp<size_t>(rows.size() / kRowsPerDecoder, 1, std::min(build_threads(threads), kMaxDecoders));
  const size_t n = def ? def->properties.size() : 0;
  EdgeRefs out;
  resize_prefaulted(out.refs, rows.size());
  if (n > 0) resize_prefaulted(out.declared, rows.size() * n);
  std::vector<TextArena> arenas(parts);
  std::vector<std::optional<StorageError>> failed(parts);
  auto decode_part = [&](size_t part) {
    const size_t begin = rows.size() * part / parts;
    const size_t end = rows.size() * (part + 1) / parts;
    // Each payload is a cache miss of its own unless fetched ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end && rows[i + kAhead].payload) __builtin_prefetch(rows[i + kAhead].payload->data());
      auto r = edge_ref(rows[i], def, out.refs[i], n == 0 ? nullptr : out.declared.data() + i * n, arenas[part]);
      if (!r) {
        failed[part] = std::move(r).error();
        return;
      }
    }
  };
  {
    std::deque<SideTask<std::function<bool()>>> helpers;
    for (size_t part = 1; part < parts; ++part) {
      helpers.emplace_back([&decode_part, part] {
        decode_part(part);
        return true;
      });
    }
    decode_part(0);
    for (auto& h : helpers) h.get();
  }
  for (std::optional<StorageError>& e : failed) {
    if (e) return unexpected(std::move(*e));
  }
  for (TextArena& a : arenas) out.overflow.take(std::move(a));
  return out;
}

}  // namespace

Result<std::vector<edges::EdgeSstRecord>, StorageError> edge_records(
    const std::vector<FlushEdgeRow>& rows, const EdgeTypeDef* def, size_t threads) {
  const EdgeRefs decoded = KORVEL_TRY(edge_refs(rows, def, threads));
  std::vector<edges::EdgeSstRecord> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const edges::EdgeRecordRef& ref = decoded.refs[i];
    edges::EdgeSstRecord& r = out[i];
    r.declared_values.assign(ref.declared_values.begin(), ref.declared_values.end());
    if (ref.has_overflow) r.overflow_json = std::string(ref.overflow_json);
    r.key_id = ref.key_id;
    r.partner = ref.partner;
    r.lsn = ref.lsn;
    r.tombstone = ref.tombstone;
  }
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
  config.stream_thread = true;
  return config;
}

// The forward or inverse SST of `records` (forward order), which both
// directions read at the same time.
Result<edges::EdgeSstBuild, StorageError> write_edge_sst_from(const std::string& edge_type,
                                                              const EdgeTypeDef* def,
                                                              std::span<const edges::EdgeRecordRef> records,
                                                              bool inverse) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) {
    return unexpected(StorageError::invariant("edge SST build: too many rows for one SST"));
  }
  if (!inverse) {
    uint64_t keys = 1;
    for (size_t i = 1; i < records.size(); ++i) {
      if (records[i].key_id != records[i - 1].key_id) ++keys;
    }
    // Forward records are in order already: taken as they are, the
    // edge-point index is built beside the sections.
    edges::EdgeSstWriter writer(edge_writer_config(edge_type, def, keys, inverse));
    // In slices, so the index's entries in hand stay few; the bytes are
    // those of one batch.
    constexpr size_t kSlice = size_t{1} << 16;
    for (size_t at = 0; at < records.size(); at += kSlice) {
      KORVEL_TRY(writer.push_batch(records.subspan(at, std::min(kSlice, records.size() - at))));
    }
    return std::move(writer).finish();
  }
  // Sorted on compact copies of the keys: comparing through the index
  // would jump about the records on every comparison. The records are in
  // (src, dst) order with no pair twice, so among equal destinations the
  // index follows the source: (dst, index) orders them as (dst, src) does.
  struct InverseKey {
    uint64_t dst_hi, dst_lo;
    uint32_t index;
  };
  std::vector<InverseKey> order;
  resize_prefaulted(order, records.size());
  run_slices(records.size(), kMinKeysPerPart, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const edges::EdgeRecordRef& r = records[i];
      order[i] = InverseKey{r.partner.hi(), r.partner.lo(), static_cast<uint32_t>(i)};
    }
  });
  sort_in_parts(order, [](const InverseKey& a, const InverseKey& b) {
    return std::tie(a.dst_hi, a.dst_lo, a.index) < std::tie(b.dst_hi, b.dst_lo, b.index);
  });
  uint64_t keys = 1;
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i].dst_hi != order[i - 1].dst_hi || order[i].dst_lo != order[i - 1].dst_lo) ++keys;
  }
  edges::EdgeSstWriter writer(edge_writer_config(edge_type, def, keys, inverse));
  // The records are taken in the inverse order, a cache miss each: a window
  // of them is copied out on several threads, and written from there.
  constexpr size_t kWindow = size_t{1} << 16;
  constexpr uint64_t kMinCopiesPerPart = 8192;
  std::vector<edges::EdgeRecordRef> window(std::min(kWindow, order.size()));
  for (size_t at = 0; at < order.size(); at += kWindow) {
    const size_t n = std::min(kWindow, order.size() - at);
    const size_t parts = parts_for(n, kMinCopiesPerPart);
    run_parts(parts, [&](size_t part) {
      const size_t begin = n * part / parts;
      const size_t end = n * (part + 1) / parts;
      constexpr size_t kAhead = 16;
      for (size_t k = begin; k < end; ++k) {
        if (k + kAhead < end) {
          const char* next = reinterpret_cast<const char*>(&records[order[at + k + kAhead].index]);
          for (size_t b = 0; b < sizeof(edges::EdgeRecordRef); b += 64) __builtin_prefetch(next + b);
          __builtin_prefetch(next + sizeof(edges::EdgeRecordRef) - 1);
        }
        edges::EdgeRecordRef r = records[order[at + k].index];
        std::swap(r.key_id, r.partner);
        window[k] = r;
      }
    });
    KORVEL_TRY(writer.push_batch(std::span<const edges::EdgeRecordRef>(window).first(n)));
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
  d.footer_xxh3 = build.footer_checksum;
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
                                           size_t threads, const ObjectSink* sink) {
  const EdgeTypeDef* def = nullptr;
  if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) def = &it->second;
  const EdgeRefs decoded = KORVEL_TRY(edge_refs(rows, def, threads));
  // Both directions read the one decoded list; the inverse SST is sorted
  // and written beside the forward one when a second thread is allowed.
  auto write = [&edge_type, def, &decoded](bool inverse) {
    return write_edge_sst_from(edge_type, def, decoded.refs, inverse);
  };
  auto add = [&](bool inverse, edges::EdgeSstBuild build) -> Result<void, StorageError> {
    out.push_back(KORVEL_TRY(describe_edge_sst(paths, 0, edge_type, inverse, std::move(build))));
    if (sink != nullptr) hand_off(out.back(), *sink);
    return {};
  };
  if (build_threads(threads) > 1) {
    SideTask inverse_task([&write] { return write(true); });
    Result<void, StorageError> fwd = [&]() -> Result<void, StorageError> {
      return add(false, KORVEL_TRY(write(false)));
    }();
    // The inverse build borrows the decoded list: it ends before any return.
    Result<edges::EdgeSstBuild, StorageError> inv = inverse_task.get();
    KORVEL_TRY(std::move(fwd));
    return add(true, KORVEL_TRY(std::move(inv)));
  }
  KORVEL_TRY(add(false, KORVEL_TRY(write(false))));
  return add(true, KORVEL_TRY(write(true)));
}

}  // namespace korvel::flush
