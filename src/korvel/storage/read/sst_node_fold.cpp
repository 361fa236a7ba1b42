// Batched node SST read: exact-record route, locator route, row-group route.
#include "korvel/storage/read/sst_node_fold.h"

#include <arrow/api.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/paged_pages.h"
#include "korvel/storage/read/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memos.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/row_selection.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::read {

namespace {

// A complete locator whose path ends like this also offers the exact-record route; others go
// straight to the locator route.
constexpr std::string_view kLocatorSuffix = ".nloc2";

// One version decoded from the exact-record index. An empty record marks a deletion, whose lsn
// still counts when versions are compared.
struct ExactVersion {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

// Merges one version into the result by highest lsn. On a tie the version already there stays:
// with lsn 7 present, another 7 is dropped and a 9 replaces it.
void keep_newer(korvel::NodeVersionMap& found, const NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
  auto it = found.find(id);
  if (it != found.end() && it->second.lsn >= lsn) return;
  // Braced initialisers run left to right, so has_value is read before the record is moved away.
  korvel::NodeVersion v{lsn, record.has_value(), std::move(record)};
  found.insert_or_assign(id, std::move(v));
}

// The keys are the raw 16 bytes of each id, in the order of the ids.
std::vector<std::string> id_keys(std::span<const NodeId> sorted) {
  std::vector<std::string> keys;
  keys.reserve(sorted.size());
  for (const NodeId& id : sorted) keys.emplace_back(reinterpret_cast<const char*>(id.bytes.data()), 16);
  return keys;
}

// The key must be exactly 16 bytes, as the copy takes its length from the key. Both callers check
// this first.
NodeId id_of_key(std::string_view key) {
  NodeId id;
  std::copy(key.begin(), key.end(), id.bytes.begin());
  return id;
}

// Without a cache set there are no statistics to add to, and the lookup goes uncounted.
void count_lookup(const Snapshot& snap, const PagedLookupStats& stats) {
  if (!snap.cache_set()) return;
  CacheStats& s = snap.cache_set()->stats();
  CacheStats::add(s.paged_lookups);
  CacheStats::add(s.paged_pages_fetched, stats.pages_fetched);
  CacheStats::add(s.paged_leaf_entries_scanned, stats.leaf_entries_scanned);
  CacheStats::add(s.paged_bytes_fetched, stats.bytes_fetched);
}

// In automatic mode an SST exactly as large as the threshold is already read by ranges. The last
// return covers a value outside the enum.
bool read_ranged(const Snapshot& snap, const SstDescriptor& d) {
  switch (snap.ranged_reads()) {
    case Snapshot::RangedReads::On: return true;
    case Snapshot::RangedReads::Off: return false;
    case Snapshot::RangedReads::Automatic: return d.size_bytes >= snap.ranged_read_threshold();
  }
  return false;
}

// Corruption and timeout pass through unchanged so that callers can still tell them apart; other
// errors become an invariant error naming the path.
StorageError reader_failure(std::string_view what, const std::string& path, const StorageError& e) {
  if (e.is<StorageError::Corrupted>() || e.is<StorageError::Timeout>()) return e;
  return StorageError::invariant(std::string(what) + ' ' + path + ": " + e.to_string());
}

// Every version the exact-record index holds for the wanted ids; none when
// the route must fall back without an error of its own.
Result<std::optional<std::vector<ExactVersion>>, StorageError> exact_records(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted,
    const ReadContext* ctx, const std::vector<std::string>* keep) {
  // The locator object holds two paged indexes: the locator at offset 0 and, at the header's
  // values_offset, the record index searched here. Both go through the same page cache key.
  const NodeLocatorDescriptor& locator = *d.node_locator;
  const std::string path = snap.paths().resolve_descriptor_path(locator.path);
  cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(locator.path));
  const PagedIndexHeader header =
      KORVEL_TRY(paged_index::read_header(*snap.store(), path, 0, PagedIndexKind::NodeLocator, pages.get()))
          .header;
  const std::vector<std::string> keys = id_keys(sorted);
  PagedLookupResult found = KORVEL_TRY(PagedIndex::lookup(*snap.store(), path, header.values_offset,
                                                          PagedIndexKind::NodeRecord, keys,
                                                          std::nullopt, ctx, pages.get()));
  // The two indexes in one object must agree on their entry count; if not, the object contradicts
  // itself, which is an error and not a quiet fallback.
  if (found.entry_count != header.entry_count) {
    return unexpected(StorageError::invariant("node-record index entry count differs from locator prefix"));
  }
  for (const auto& [key, value] : found.values) {
    if (key.size() != 16) {
      return unexpected(StorageError::invariant("node-record paged-index key is not 16 bytes"));
    }
  }
  // Here the object agrees with itself but not with its descriptor, so the route steps aside
  // without an error.
  if (found.entry_count != locator.entry_count) return std::nullopt;

  std::vector<ExactVersion> out;
  for (const auto& [key, value] : found.values) {
    auto record = ExactNodeRecord::decode(value.span());
    // One undecodable record abandons the route for all ids. The versions gathered so far are
    // local, so nothing partial reaches the caller's map.
    if (!record) return std::nullopt;
    ExactVersion v{id_of_key(key), record->lsn, std::nullopt};
    // A record without payload is a deletion, and v.record stays empty.
    if (record->payload) {
      const std::string_view text(*record->payload);
      auto payload = keep ? NodeWriteRecord::from_json(text, *keep) : NodeWriteRecord::from_json(text);
      if (!payload) return std::nullopt;
      NodeRecord r;
      r.id = v.id;
      r.labels = nodes::label_names(payload->labels, snap.label_dictionary(), d.scope);
      r.properties = std::move(payload->properties);
      r.lsn = v.lsn;
      r.schema_version = payload->schema_version;
      v.record = std::move(r);
    }
    out.push_back(std::move(v));
  }
  // Counted only once the route has succeeded; a lookup that ends in fallback is not added.
  count_lookup(snap, found);
  // Wanted ids missing from the index have no entry here. An empty vector is thus a full answer,
  // unlike an empty optional.
  return out;
}

// Projected row groups are cached beside whole ones under the same object
// key, with the projection in the high bits of the group number: each
// distinct projection gets a number of its own for the process's life.
constexpr int kGroupBits = 40;
// Projection numbers stay below 2^20, which fits into the 24 bits above the 40 group bits.
constexpr uint64_t kMaxProjections = uint64_t{1} << 20;

// Returns the cache slot of a row group under a projection; none means the group must not be
// cached. Projection 3 of group 5 gives (3 << 40) | 5, while a null keep gives plain 5.
std::optional<uint64_t> projected_group(const std::vector<std::string>* keep, uint64_t group) {
  if (keep == nullptr) return group;
  if (group >> kGroupBits != 0) return std::nullopt;
  static std::mutex mu;
  static std::unordered_map<std::string, uint64_t> numbers;
  std::string name;
  for (const std::string& k : *keep) {
    name += k;
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart. The order of the names counts too, so
    // the same set in another order gets its own number.
    name += '\0';
  }
  std::lock_guard lk(mu);
  auto it = numbers.find(name);
  if (it == numbers.end()) {
    if (numbers.size() + 1 >= kMaxProjections) return std::nullopt;
    // Numbers start at 1, because 0 in the high bits is the slot of the whole, unprojected group.
    it = numbers.emplace(std::move(name), numbers.size() + 1).first;
  }
  return (it->second << kGroupBits) | group;
}

// The columns a projected record needs: the system columns and the
// declared columns of the kept properties.
std::vector<std::string> projected_roots(const LabelDef& def, const std::vector<std::string>& keep) {
  // The overflow column is in the fixed set because a kept property without a declared column can
  // only come from there.
  std::vector<std::string> roots{std::string(nodes::kNodeIdColumn),        std::string(nodes::kTombstoneColumn),
                                 std::string(nodes::kLsnColumn),           std::string(nodes::kLabelsColumn),
                                 std::string(nodes::kOverflowJsonColumn), std::string(nodes::kSchemaVersionColumn)};
  for (const PropertyDefRepr& p : def.properties) {
    // The binary search needs keep to be sorted. If keep is {age, name} and the label declares
    // only name, one property column is added.
    if (std::binary_search(keep.begin(), keep.end(), p.name)) roots.push_back(nodes::prop_column_name(p.name));
  }
  return roots;
}

// The batches with each overflow cell cut to the kept properties, so that a
// cached projected group holds and parses only those. A cell that does not
// read as a property map stays as it is, to fail as it would unprojected.
Result<RecordBatchList, StorageError> slim_overflow(RecordBatchList batches, const std::vector<std::string>& keep) {
  for (std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    const int index = batch->schema()->GetFieldIndex(std::string(nodes::kOverflowJsonColumn));
    // A batch without a string overflow column passes through unchanged.
    if (index < 0 || batch->column(index)->type_id() != arrow::Type::STRING) continue;
    const auto& cells = static_cast<const arrow::StringArray&>(*batch->column(index));
    arrow::StringBuilder builder;
    std::string text;
    for (int64_t row = 0; row < cells.length(); ++row) {
      if (cells.IsNull(row)) {
        // Each row appends exactly one cell, null or not, so that the new column keeps the batch's
        // length and its rows stay aligned.
        if (!builder.AppendNull().ok()) return unexpected(StorageError::invariant("overflow projection failed"));
        continue;
      }
      const std::string_view cell = cells.GetView(row);
      auto kept = value_json::property_map_from_slice(cell, keep);
      text.clear();
      if (kept) {
        value_json::write_property_map(*kept, text);
      } else {
        text.assign(cell);
      }
      if (!builder.Append(text).ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    }
    std::shared_ptr<arrow::Array> slim;
    if (!builder.Finish(&slim).ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    auto replaced = batch->SetColumn(index, batch->schema()->field(index), std::move(slim));
    if (!replaced.ok()) return unexpected(StorageError::invariant("overflow projection failed"));
    batch = std::move(*replaced);
  }
  return batches;
}

// Where the Parquet route gets the SST from: whole bytes (fetched, or from
// the SST-bytes cache) or ranged reads.
class SstSource {
 public:
  // Keeps references to the snapshot and the descriptor and the context pointer, so it must not
  // outlive them.
  SstSource(const Snapshot& snap, const SstDescriptor& d, const ReadContext* ctx)
      : snap_(snap), d_(d), ctx_(ctx), key_(snap.cache_root().object_key(d.path)),
        path_(snap.paths().resolve_descriptor_path(d.path)) {
    ranged_ = read_ranged(snap, d);
    if (ranged_ && snap.cache_set()) {
      // Whole bytes already in the cache beat ranged reads, so the source switches over. The probe
      // is needed just for ranged sources, as bytes() ends up asking the same cache through the
      // snapshot.
      if (std::optional<Bytes> hit = snap.cache_set()->get_sst_bytes(key_)) {
        bytes_ = std::move(*hit);
        ranged_ = false;
      }
    }
  }

  bool ranged() const { return ranged_; }
  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

  // The first successful call keeps the bytes, so metadata, reader and both Parquet routes share
  // one fetch. The context's deadline is checked only when a fetch is still needed.
  Result<Bytes, StorageError> bytes() {
    if (!bytes_) bytes_ = KORVEL_TRY(snap_.get_object_scoped(d_, ctx_));
    return *bytes_;
  }

  Result<std::shared_ptr<parquet::FileMetaData>, StorageError> metadata() {
    if (snap_.cache_set()) {
      if (auto hit = snap_.cache_set()->get_sst_metadata(key_)) return hit;
    }
    std::shared_ptr<parquet::FileMetaData> m;
    if (!ranged_) {
      m = KORVEL_TRY(nodes::open_parquet(KORVEL_TRY(bytes())));
    } else {
      auto loaded = NodeSstObjectReader(path_, snap_.store(), d_.size_bytes).get_metadata();
      if (!loaded) {
        return unexpected(StorageError::invariant("parquet metadata async " + path_ + ": " +
                                                  loaded.error().to_string()));
      }
      m = std::move(*loaded);
    }
    // Stored under the SST's object key, so later lookups on this SST skip the footer read
    // whichever way it was loaded.
    if (snap_.cache_set()) snap_.cache_set()->insert_sst_metadata(key_, m);
    return m;
  }

  Result<NodeSstReader, StorageError> reader(const LabelDef& def,
                                             const std::shared_ptr<parquet::FileMetaData>& metadata) {
    // Whole bytes are opened again with a schema check; the ranged reader is given the metadata
    // already loaded.
    if (!ranged_) return nodes::open_and_check_schema(def, KORVEL_TRY(bytes()));
    return NodeSstObjectReader(path_, snap_.store(), d_.size_bytes, metadata).open_reader(def);
  }

 private:
  const Snapshot& snap_;
  const SstDescriptor& d_;
  const ReadContext* ctx_;
  std::string key_;
  std::string path_;
  bool ranged_ = false;
  std::optional<Bytes> bytes_;
};

// The distinct node ids of the batches' node_id column.
Result<NodeIdSet, StorageError> batch_ids(const RecordBatchList& batches) {
  NodeIdSet ids;
  for (const auto& batch : batches) {
    auto column = batch->GetColumnByName("node_id");
    if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return unexpected(StorageError::invariant("node_id column missing"));
    }
    const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (fixed.byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
    for (int64_t i = 0; i < fixed.length(); ++i) {
      // Null ids are skipped, so the set can be smaller than the number of rows.
      if (fixed.IsNull(i)) continue;
      NodeId id;
      std::copy_n(fixed.GetValue(i), 16, id.bytes.begin());
      ids.insert(id);
    }
  }
  return ids;
}

// The locator route; false when it must give way to the row-group route.
Result<bool, StorageError> locator_route(const Snapshot& snap, const SstDescriptor& d,
                                         SstSource& source, const LabelDef& def,
                                         const std::shared_ptr<parquet::FileMetaData>& metadata,
                                         std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                         korvel::NodeVersionMap& found, const ReadContext* ctx,
                                         const std::vector<std::string>* keep) {
  const NodeLocatorDescriptor& locator = *d.node_locator;
  const std::string path = snap.paths().resolve_descriptor_path(locator.path);
  const std::vector<std::string> keys = id_keys(sorted);
  cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(locator.path));
  auto looked = PagedIndex::lookup(*snap.store(), path, 0, PagedIndexKind::NodeLocator, keys,
                                   std::nullopt, ctx, pages.get());
  if (!looked) {
    // A soft error of the locator gives way to the row groups, which do not need it; others end
    // the read.
    if (is_soft_sidecar_error(looked.error())) return false;
    return unexpected(std::move(looked).error());
  }
  std::vector<uint64_t> ordinals;
  NodeIdSet located;
  for (const auto& [key, value] : looked->values) {
    if (key.size() != 16 || value.size() != 8) return false;  // "invalid node-locator entry"
    uint64_t ordinal = 0;
    // The ordinal is stored little-endian, so the loop starts at the last byte. Bytes 05 01
    // followed by six zeros give (1 << 8) | 5 = 261.
    for (int i = 7; i >= 0; --i) ordinal = (ordinal << 8) | value.span()[static_cast<size_t>(i)];
    ordinals.push_back(ordinal);
    located.insert(id_of_key(key));
  }
  if (looked->entry_count != locator.entry_count) return false;
  count_lookup(snap, *looked);
  // No wanted id is in the locator. As the caller takes this route only with one entry per row,
  // the SST holds none of them and no Parquet data is read.
  if (ordinals.empty()) return true;
  ordinals = nodes::sorted_ordinals(ordinals);
  // Ordinals count from 0 and are sorted by now, so checking the last one covers all. With 100
  // rows, 99 is the highest allowed.
  if (ordinals.back() >= d.row_count) return false;

  NodeSstReader reader = KORVEL_TRY(source.reader(def, metadata));
  auto rows = reader.read_ordinals(metadata, ordinals);
  if (!rows) {
    if (!source.ranged()) return unexpected(std::move(rows).error());
    return unexpected(reader_failure("parquet ordinal collect async", source.path(), rows.error()));
  }
  const NodeIdSet ids = KORVEL_TRY(batch_ids(*rows));
  // The rows read must carry exactly the ids the locator promised. If it places an id at row 7 and
  // that row holds another, the locator is not believed. The check comes before decoding, so found
  // is still untouched when the row-group route takes over.
  if (ids.size() != located.size()) return false;
  for (const NodeId& id : located) {
    if (!ids.contains(id)) return false;
  }
  KORVEL_TRY(nodes::decode_batch_records(*rows, def.properties, snap.label_dictionary(), d.scope,
                                         wanted, found, keep));
  return true;
}

Result<void, StorageError> row_group_route(const Snapshot& snap, const SstDescriptor& d,
                                           SstSource& source, const LabelDef& def,
                                           const std::shared_ptr<parquet::FileMetaData>& metadata,
                                           std::span<const NodeId> sorted, const NodeIdSet& wanted,
                                           korvel::NodeVersionMap& found,
                                           const std::vector<std::string>* keep) {
  // The Parquet metadata narrows the read to row groups that may hold the ids.
  const std::vector<uint64_t> candidates = KORVEL_TRY(nodes::row_groups_for_ids(*metadata, sorted));
  const std::shared_ptr<CacheSet>& caches = snap.cache_set();
  // Projected row groups are cached apart from whole ones, under the key
  // of the object and the projection.
  const std::string& key = source.key();
  std::vector<std::shared_ptr<const NodeRowGroupBatches>> hits;
  std::vector<uint64_t> misses;
  for (uint64_t g : candidates) {
    const std::optional<uint64_t> slot = projected_group(keep, g);
    // With a cache set, groups are shared through it; without one, the snapshot's own memo takes
    // its place. A group without a slot counts as a miss and is read afresh.
    std::shared_ptr<const NodeRowGroupBatches> cached =
        !slot ? nullptr : caches ? caches->get_node_row_group(key, *slot) : snap.memos().row_group(key, *slot);
    if (cached) {
      hits.push_back(std::move(cached));
    } else {
      misses.push_back(g);
    }
  }
  if (!misses.empty()) {
    uint64_t rows = 0;
    for (uint64_t g : misses) {
      const auto n = static_cast<uint64_t>(metadata->RowGroup(static_cast<int>(g))->num_rows());
      // The sum stops at the maximum instead of wrapping, since a wrapped small number would hide
      // a huge read from the sparse test.
      rows = rows > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : rows + n;
    }
    NodeSstReader reader = KORVEL_TRY(source.reader(def, metadata));
    // Sparse reading pays when many rows would be decoded for few ids, so both limits must be
    // exceeded. The 128-bit product cannot overflow. Projected reads stay with whole groups, which
    // can be cached.
    const bool sparse = !keep && rows > kSparseRowThreshold &&
                        static_cast<unsigned __int128>(rows) >
                            static_cast<unsigned __int128>(kSparseRowsPerId) * wanted.size();
    if (sparse) {
      // The reader gets a shared copy of the wanted ids, independent of the caller's set.
      auto filter = std::make_shared<const NodeIdSet>(wanted);
      auto batches = reader.read_sparse(metadata, misses, filter);
      if (!batches) {
        if (!source.ranged()) return unexpected(std::move(batches).error());
        return unexpected(reader_failure("parquet stream collect async", source.path(), batches.error()));
      }
      if (caches) {
        CacheStats::add(caches->stats().sparse_reads);
        uint64_t n = 0;
        for (const auto& b : *batches) n += static_cast<uint64_t>(b->num_rows());
        CacheStats::add(caches->stats().sparse_rows, n);
      }
      // These batches were read through this call's id filter, so they are decoded at once and not
      // cached: a later lookup for other ids would miss rows.
      KORVEL_TRY(nodes::decode_batch_records(*batches, def.properties, snap.label_dictionary(), d.scope,
                                             wanted, found));
    } else {
      auto groups = keep ? reader.read_row_groups(metadata, misses, projected_roots(def, *keep))
                         : reader.read_row_groups(metadata, misses);
      if (!groups) {
        if (!source.ranged()) return unexpected(std::move(groups).error());
        return unexpected(reader_failure("parquet stream collect async", source.path(), groups.error()));
      }
      for (DecodedRowGroup& group : *groups) {
        // Trimming comes before caching, so that the stored group is already the small one.
        if (keep) group.batches = KORVEL_TRY(slim_overflow(std::move(group.batches), *keep));
        const std::optional<uint64_t> slot = projected_group(keep, group.row_group);
        auto shared = nodes::cacheable_row_group(std::move(group.batches));
        if (caches) {
          if (slot) caches->insert_node_row_group(key, *slot, shared);
        } else if (slot) {
          snap.memos().insert_row_group(key, *slot, shared);
        }
        // Fresh groups join the cached ones, and a single loop below decodes both.
        hits.push_back(std::move(shared));
      }
    }
  }
  for (const auto& group : hits) {
    // Cached groups are not tied to one lookup, so the wanted ids are applied here, at decoding.
    KORVEL_TRY(nodes::decode_batch_records(group->batches, def.properties, snap.label_dictionary(), d.scope,
                                           wanted, found, keep));
  }
  return {};
}

}  // namespace

// Adds this SST's versions of the wanted ids to found, trying the cheapest route first. Each
// earlier route either answers fully or leaves found unchanged, so the next can start afresh; the
// row-group route is the last resort and needs no locator.
Result<void, StorageError> fold_sst_node_versions(const Snapshot& snap, const SstDescriptor& d,
                                                  std::span<const NodeId> sorted,
                                                  const NodeIdSet& wanted, korvel::NodeVersionMap& found,
                                                  const ReadContext* ctx, const std::vector<std::string>* keep) {
  // Only a locator with one entry per row can prove that an id is absent. With 100 rows and 98
  // entries, both index routes are skipped.
  const bool locator_complete = d.node_locator && d.node_locator->entry_count == d.row_count;
  // A projected batch wanting a large share of the rows reads the projected
  // columns of whole row groups: cheaper than that many point reads.
  const bool large = keep != nullptr && static_cast<unsigned __int128>(sorted.size()) * kProjectedGroupShare >=
                                            static_cast<unsigned __int128>(d.row_count);
  if (large) {
    const LabelDef def = declared_label_def(snap, d.scope);
    SstSource source(snap, d, ctx);
    const std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(source.metadata());
    return row_group_route(snap, d, source, def, metadata, sorted, wanted, found, keep);
  }
  if (d.kind == SstKind::Nodes && locator_complete && d.node_locator->path.ends_with(kLocatorSuffix)) {
    auto exact = exact_records(snap, d, sorted, ctx, keep);
    if (exact && *exact) {
      // found may already hold versions from elsewhere, so each one is merged by lsn and not
      // simply written.
      for (ExactVersion& v : **exact) keep_newer(found, v.id, v.lsn, std::move(v.record));
      return {};
    }
    // An empty result or a soft error falls through to the Parquet routes; a hard error ends the
    // read.
    if (!exact && !is_soft_sidecar_error(exact.error())) return unexpected(std::move(exact).error());
  }

  const LabelDef def = declared_label_def(snap, d.scope);
  // One source serves both remaining routes, so bytes fetched for the locator route are reused if
  // it gives way.
  SstSource source(snap, d, ctx);
  const std::shared_ptr<parquet::FileMetaData> metadata = KORVEL_TRY(source.metadata());
  if (locator_complete) {
    if (KORVEL_TRY(locator_route(snap, d, source, def, metadata, sorted, wanted, found, ctx, keep))) return {};
  }
  return row_group_route(snap, d, source, def, metadata, sorted, wanted, found, keep);
}

}  // namespace korvel::read
