/*
 * Holds one set of in-memory caches for storage objects, each with its own budget, and decides
 * which entries may enter. The inserts hand a weighed value to admit_and_insert, which refuses
 * what exceeds the budget and, in a tracked set, what the live-key record excludes; it then stores
 * the value and records the key in one locked step. Gets go straight to the caches without that
 * lock. Kinds without a typed cache share one erased path that is chosen by kind, with the search
 * index as the fallback.
 */
#include "korvel/storage/cache/cache_set.h"

#include <algorithm>

#include "korvel/core/saturating.h"

namespace korvel {

// The path is reduced to a hash first so that all parts are 64-bit words and the array has no
// padding bytes to hash. The kind takes part because one path can be tracked under several kinds,
// such as its bytes and its metadata.
size_t CacheKeySet::Hash::operator()(const TrackedKey& k) const noexcept {
  const uint64_t parts[6] = {static_cast<uint64_t>(k.kind), keyed_hash_bytes(k.path.data(), k.path.size()),
                             k.row_group,   static_cast<uint64_t>(k.piece.part),
                             k.piece.base,  k.piece.page};
  return keyed_hash_bytes(parts, sizeof parts);
}

// Forwards to the view overload so that a stored key and a view of it hash alike; the gets look up
// by MetadataKeyView and would miss existing entries if the two differed.
size_t CacheSet::MetadataKeyHash::operator()(const MetadataKey& k) const {
  return (*this)(MetadataKeyView{k.path, k.piece});
}

size_t CacheSet::MetadataKeyHash::operator()(const MetadataKeyView& k) const {
  const uint64_t parts[4] = {keyed_hash_bytes(k.path.data(), k.path.size()),
                             static_cast<uint64_t>(k.piece.part), k.piece.base, k.piece.page};
  return keyed_hash_bytes(parts, sizeof parts);
}

// A budget of 0 still constructs a cache, with capacity 1. The unclamped value stays in budgets_,
// where admit_and_insert reads the 0 and refuses each entry, so that cache stays empty.
CacheSet::CacheSet(const CacheSetBudgets& budgets, KeyTracking tracking)
    : budgets_(budgets),
      tracking_(tracking),
      sst_bytes_(std::max<uint64_t>(budgets.sst_bytes, 1)),
      decoded_node_rg_(std::max<uint64_t>(budgets.decoded_node_rg, 1)),
      property_sidecar_(std::max<uint64_t>(budgets.property_sidecar, 1)),
      sst_metadata_(std::max<uint64_t>(budgets.sst_metadata, 1)),
      edge_stream_(std::max<uint64_t>(budgets.edge_stream, 1)),
      edge_reader_(std::max<uint64_t>(budgets.edge_reader, 1)),
      bloom_filter_(std::max<uint64_t>(budgets.bloom_filter, 1)),
      search_index_(std::max<uint64_t>(budgets.search_index, 1)) {}

// Returns null when every budget is 0, so callers must be ready to run without a cache set.
std::shared_ptr<CacheSet> CacheSet::from_config(const CacheConfig& c) {
  uint64_t sum = 0;
  for (uint64_t b : {c.sst_bytes, c.decoded_node_rg, c.property_sidecar, c.sst_metadata,
                     c.edge_stream, c.edge_reader, c.bloom_filter}) {
    // The sum saturates because plain addition could wrap: two budgets of 2^63 would add up to 0
    // and look like disabled caches.
    sum = sat_add(sum, b);
  }
  // The search index is tested apart from the sum, and a budget for it alone is enough to build
  // the set.
  if (sum == 0 && c.search_index == 0) return nullptr;
  return std::make_shared<CacheSet>(c.cache_set_budgets(), KeyTracking::Tracked);
}

// The configuration is read on the first call and the result kept for the life of the process, a
// null one included. Initialisation of the local static is thread-safe.
std::shared_ptr<CacheSet> CacheSet::process_wide() {
  static const std::shared_ptr<CacheSet> set = from_config(CacheConfig::global());
  return set;
}

std::shared_ptr<CacheSet> CacheSet::from_env(uint64_t cache_bytes) {
  return from_env(cache_bytes, cache::process_env());
}

// Unlike from_config, this returns a set even when all budgets are 0; its inserts are then simply
// refused.
std::shared_ptr<CacheSet> CacheSet::from_env(uint64_t cache_bytes, const cache::EnvLookup& env) {
  // A client's set is never retired, so tracking its keys would only grow
  // a record nothing reads.
  CacheSetBudgets budgets = CacheSetBudgets::from_env(cache_bytes, env);
  // CacheCapacity errors tell the user to raise this variable; a client's
  // own set (which searches use) must then follow it too.
  if (auto search = cache::env_number(env, "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES")) budgets.search_index = *search;
  return std::make_shared<CacheSet>(budgets, KeyTracking::Untracked);
}

// ---- admission ----------------------------------------------------------

bool CacheSet::admits_key(const CacheBookkeeping& bk, std::string_view path) {
  // Once a prefix has a live set, that set alone decides: a path listed in it is admitted and any
  // other is refused. The caller must hold bookkeeping_mu_ if the record is shared.
  auto admitted_by = [&](const PathSet& live) { return live.contains(path); };
  // Tries the usual layout with a single lookup: for "r/sst/a", rfind yields 1 and the prefix
  // looked up is "r/". If that prefix is not recorded, the walk below still runs.
  if (size_t at = path.rfind("/sst/"); at != std::string_view::npos) {
    if (auto it = bk.live_keys.find(path.substr(0, at + 1)); it != bk.live_keys.end()) {
      return admitted_by(it->second);
    }
  }
  // Every recorded prefix ends with "/", so the longest one that path begins
  // with ends at one of path's slashes.
  for (size_t end = path.size(); end > 0; --end) {
    // Walks from the end so that the longest prefix wins: "r/x/y" tries "r/x/" and then "r/".
    if (path[end - 1] != '/') continue;
    if (auto it = bk.live_keys.find(path.substr(0, end)); it != bk.live_keys.end()) {
      return admitted_by(it->second);
    }
  }
  // A path under no recorded prefix is admitted, since there is no live set to judge it by.
  return true;
}

// Returns true exactly when insert() was run. The callers' lambdas move their key and value into
// the cache, so insert() must run at most once, and a refused entry is dropped with the caller's
// arguments.
template <class InsertFn>
bool CacheSet::admit_and_insert(uint64_t budget, uint64_t weight, CacheKind kind,
                                std::string_view path, uint64_t row_group, InsertFn&& insert,
                                MetadataPiece piece) {
  // The budget is checked for 0 separately so that a weightless entry cannot enter a disabled
  // cache. With a budget of 100, a weight of 100 passes and 101 is refused.
  if (budget == 0 || weight > budget) return false;
  if (tracking_ == KeyTracking::Untracked) {
    insert();
    return true;
  }
  // The path must be copied before insert() runs: it is a view of the caller's key, which insert()
  // moves away. From here on only the copy in tracked is used.
  TrackedKey tracked{kind, std::string(path), row_group, piece};
  // The check, the insert and the record share one lock, so another holder of the mutex sees
  // either none of them or all of them. Without it, the live set could change between the check
  // and the insert.
  std::lock_guard lk(bookkeeping_mu_);
  if (!admits_key(bookkeeping_, tracked.path)) return false;
  insert();
  bookkeeping_.tracked_keys.insert(std::move(tracked));
  return true;
}

// ---- typed inserts ------------------------------------------------------

void CacheSet::insert_sst_bytes(std::string key, Bytes value) {
  // Counted before admission, so this figure includes inserts that are then refused; the other
  // typed inserts count in the same way, null values included.
  CacheStats::add(stats_.sst_bytes.inserts);
  const uint64_t w = cache::weigh_sst_bytes(key.size(), value.size());
  const std::string_view path = key;
  admit_and_insert(budgets_.sst_bytes, w, CacheKind::SstBytes, path, 0, [&] {
    sst_bytes_.insert(std::move(key), std::make_shared<const Bytes>(std::move(value)), w);
  });
}

void CacheSet::insert_node_row_group(std::string key, uint64_t row_group,
                                     std::shared_ptr<const NodeRowGroupBatches> batches) {
  CacheStats::add(stats_.decoded_node_rg.inserts);
  if (batches == nullptr) return;
  const uint64_t w =
      cache::weigh_node_row_group(key.size(), cache::node_row_group_column_bytes(batches->batches));
  const std::string_view path = key;
  // The row group goes into the tracked key as well as the cache key, because erase_entry needs
  // both parts to find the entry again.
  admit_and_insert(budgets_.decoded_node_rg, w, CacheKind::NodeRowGroup, path, row_group, [&] {
    decoded_node_rg_.insert(RowGroupKey{std::move(key), row_group}, std::move(batches), w);
  });
}

void CacheSet::insert_unique_sidecar(std::string key, std::shared_ptr<const UniqueSidecarMap> map) {
  CacheStats::add(stats_.property_sidecar.inserts);
  if (map == nullptr) return;
  const uint64_t w = cache::weigh_unique_sidecar(key.size(), *map);
  const std::string_view path = key;
  // Unique and equality sidecars share one cache and are keyed by path alone; the variant inside
  // PropertySidecar tells them apart when they are read.
  admit_and_insert(budgets_.property_sidecar, w, CacheKind::PropertySidecar, path, 0, [&] {
    property_sidecar_.insert(
        std::move(key), std::make_shared<const cache::PropertySidecar>(cache::PropertySidecar{std::move(map)}), w);
  });
}

void CacheSet::insert_equality_sidecar(std::string key,
                                       std::shared_ptr<const EqualitySidecarMap> map) {
  CacheStats::add(stats_.property_sidecar.inserts);
  if (map == nullptr) return;
  const uint64_t w = cache::weigh_equality_sidecar(key.size(), *map);
  const std::string_view path = key;
  admit_and_insert(budgets_.property_sidecar, w, CacheKind::PropertySidecar, path, 0, [&] {
    property_sidecar_.insert(
        std::move(key), std::make_shared<const cache::PropertySidecar>(cache::PropertySidecar{std::move(map)}), w);
  });
}

void CacheSet::insert_sst_metadata(std::string key, std::shared_ptr<parquet::FileMetaData> metadata) {
  CacheStats::add(stats_.sst_metadata.inserts);
  if (metadata == nullptr) return;
  const uint64_t w = cache::weigh_sst_metadata(key.size(), cache::sst_metadata_estimate(metadata));
  const std::string_view path = key;
  admit_and_insert(budgets_.sst_metadata, w, CacheKind::SstMetadata, path, 0, [&] {
    // The default piece marks the whole-file footer, which keeps it apart from the pieces cached
    // under the same path.
    sst_metadata_.insert(MetadataKey{std::move(key), {}},
                         std::make_shared<const MetadataValue>(std::move(metadata)), w);
  });
}

void CacheSet::insert_paged_header(std::string key, uint64_t base, Bytes header) {
  // The size must be taken before the header is moved into the shared value below.
  const uint64_t weight = header.size();
  insert_metadata_piece(std::move(key), {MetadataPiece::PagedHeader, base, 0},
                        cache::ErasedValue::of(std::make_shared<const Bytes>(std::move(header))), weight);
}

void CacheSet::insert_metadata_piece(std::string key, const MetadataPiece& piece,
                                     cache::ErasedValue value, uint64_t weight) {
  CacheStats::add(stats_.sst_metadata.inserts);
  if (value.empty()) return;
  const uint64_t w = cache::weigh_sst_metadata(key.size(), weight);
  const std::string_view path = key;
  // The piece is passed on for tracking too. Without it the record would name the default piece,
  // and erase_entry would remove the footer instead of this entry.
  admit_and_insert(
      budgets_.sst_metadata, w, CacheKind::SstMetadata, path, 0,
      [&] {
        sst_metadata_.insert(MetadataKey{std::move(key), piece},
                             std::make_shared<const MetadataValue>(std::move(value)), w);
      },
      piece);
}

// The given weight is used as it stands, with no key size added, so the caller must include
// whatever it wants charged. The result tells whether the value was stored.
bool CacheSet::insert_erased(CacheKind kind, std::string key, cache::ErasedValue value,
                             uint64_t weight) {
  if (value.empty()) return false;
  const std::string_view path = key;
  ErasedCache& c = erased_cache(kind);
  return admit_and_insert(erased_budget(kind), weight, kind, path, 0, [&] {
    c.insert(std::move(key), std::make_shared<const cache::ErasedValue>(std::move(value)), weight);
  });
}

CacheSet::ErasedCache& CacheSet::erased_cache(CacheKind kind) {
  // Casting const away is sound because this overload runs on a non-const object, whose cache
  // members are therefore non-const too.
  return const_cast<ErasedCache&>(std::as_const(*this).erased_cache(kind));
}

const CacheSet::ErasedCache& CacheSet::erased_cache(CacheKind kind) const {
  switch (kind) {
    case CacheKind::EdgeStream: return edge_stream_;
    case CacheKind::EdgeReader: return edge_reader_;
    case CacheKind::BloomFilter: return bloom_filter_;
    // Kinds that have a typed cache also land here, so callers must handle those first, as usage()
    // and erase_entry() do.
    default: return search_index_;
  }
}

// The cases must match those of erased_cache, or an entry would be weighed against the budget of a
// different cache.
uint64_t CacheSet::erased_budget(CacheKind kind) const {
  switch (kind) {
    case CacheKind::EdgeStream: return budgets_.edge_stream;
    case CacheKind::EdgeReader: return budgets_.edge_reader;
    case CacheKind::BloomFilter: return budgets_.bloom_filter;
    default: return budgets_.search_index;
  }
}

// ---- typed gets ---------------------------------------------------------

std::optional<Bytes> CacheSet::get_sst_bytes(const std::string& key) {
  std::shared_ptr<const Bytes> v = sst_bytes_.get(key);
  CacheStats::add(v ? stats_.sst_bytes.hits : stats_.sst_bytes.misses);
  // The optional keeps a miss apart from a cached but empty value.
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::shared_ptr<const NodeRowGroupBatches> CacheSet::get_node_row_group(const std::string& key,
                                                                        uint64_t row_group) {
  std::shared_ptr<const NodeRowGroupBatches> v = decoded_node_rg_.get(RowGroupKey{key, row_group});
  CacheStats::add(v ? stats_.decoded_node_rg.hits : stats_.decoded_node_rg.misses);
  return v;
}

namespace {

// Yields null both for a missing entry and for one holding the other sidecar type, so the getters
// below count either case as a miss.
template <class Map>
std::shared_ptr<const Map> sidecar_as(const std::shared_ptr<const cache::PropertySidecar>& s) {
  if (s == nullptr) return nullptr;
  const auto* m = std::get_if<std::shared_ptr<const Map>>(&s->map);
  return m != nullptr ? *m : nullptr;
}

}  // namespace

std::shared_ptr<const UniqueSidecarMap> CacheSet::get_unique_sidecar(const std::string& key) {
  auto map = sidecar_as<UniqueSidecarMap>(property_sidecar_.get(key));
  CacheStats::add(map ? stats_.property_sidecar.hits : stats_.property_sidecar.misses);
  return map;
}

std::shared_ptr<const EqualitySidecarMap> CacheSet::get_equality_sidecar(const std::string& key) {
  auto map = sidecar_as<EqualitySidecarMap>(property_sidecar_.get(key));
  CacheStats::add(map ? stats_.property_sidecar.hits : stats_.property_sidecar.misses);
  return map;
}

std::shared_ptr<parquet::FileMetaData> CacheSet::get_sst_metadata(const std::string& key) {
  // The view key avoids copying the path for a lookup. The variant is still checked, and anything
  // but a footer in this slot counts as a miss.
  std::shared_ptr<const MetadataValue> v = sst_metadata_.get(MetadataKeyView{key, {}});
  const auto* footer = v ? std::get_if<std::shared_ptr<parquet::FileMetaData>>(v.get()) : nullptr;
  CacheStats::add(footer ? stats_.sst_metadata.hits : stats_.sst_metadata.misses);
  return footer ? *footer : nullptr;
}

// Leaves the hit and miss counters alone; get_paged_header does its own counting after checking
// the type as well.
std::shared_ptr<const cache::ErasedValue> CacheSet::get_metadata_piece(const std::string& key,
                                                                       const MetadataPiece& piece) {
  std::shared_ptr<const MetadataValue> v = sst_metadata_.get(MetadataKeyView{key, piece});
  const auto* erased = v ? std::get_if<cache::ErasedValue>(v.get()) : nullptr;
  if (erased == nullptr) return nullptr;
  // Shares the entry's ownership; the value stays alive while the caller holds it.
  return std::shared_ptr<const cache::ErasedValue>(v, erased);
}

std::optional<Bytes> CacheSet::get_paged_header(const std::string& key, uint64_t base) {
  // The piece must be built just as in insert_paged_header, with page 0, or the header would not
  // be found.
  std::shared_ptr<const cache::ErasedValue> v = get_metadata_piece(key, {MetadataPiece::PagedHeader, base, 0});
  std::shared_ptr<const Bytes> bytes = v ? v->as<Bytes>() : nullptr;
  CacheStats::add(bytes ? stats_.sst_metadata.hits : stats_.sst_metadata.misses);
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

// ---- figures ------------------------------------------------------------

SstBytesCacheStats CacheSet::sst_bytes_cache_stats() const {
  // The figures are read one after another, so activity on other threads may show in some of them
  // and not in others.
  return {CacheStats::read(stats_.sst_bytes.hits), CacheStats::read(stats_.sst_bytes.misses),
          CacheStats::read(stats_.sst_bytes.inserts), sst_bytes_.usage()};
}

uint64_t CacheSet::usage(CacheKind kind) const {
  switch (kind) {
    case CacheKind::SstBytes: return sst_bytes_.usage();
    case CacheKind::NodeRowGroup: return decoded_node_rg_.usage();
    case CacheKind::SstMetadata: return sst_metadata_.usage();
    case CacheKind::PropertySidecar: return property_sidecar_.usage();
    default: return erased_cache(kind).usage();
  }
}

size_t CacheSet::entry_count(CacheKind kind) const {
  switch (kind) {
    case CacheKind::SstBytes: return sst_bytes_.size();
    case CacheKind::NodeRowGroup: return decoded_node_rg_.size();
    case CacheKind::SstMetadata: return sst_metadata_.size();
    case CacheKind::PropertySidecar: return property_sidecar_.size();
    default: return erased_cache(kind).size();
  }
}

// The row group matters only for NodeRowGroup. For SstMetadata this asks about the footer alone;
// other pieces need contains_metadata_piece.
bool CacheSet::contains(CacheKind kind, const std::string& path, uint64_t row_group) const {
  switch (kind) {
    case CacheKind::SstBytes: return sst_bytes_.contains(path);
    case CacheKind::NodeRowGroup: return decoded_node_rg_.contains(RowGroupKey{path, row_group});
    case CacheKind::SstMetadata: return sst_metadata_.contains(MetadataKey{path, {}});
    case CacheKind::PropertySidecar: return property_sidecar_.contains(path);
    default: return erased_cache(kind).contains(path);
  }
}

bool CacheSet::contains_metadata_piece(const std::string& path, const MetadataPiece& piece) const {
  return sst_metadata_.contains(MetadataKey{path, piece});
}

// Removes the cached value only. The matching record in tracked_keys is left to the caller.
void CacheSet::erase_entry(const TrackedKey& key) {
  switch (key.kind) {
    case CacheKind::SstBytes: sst_bytes_.erase(key.path); break;
    case CacheKind::NodeRowGroup: decoded_node_rg_.erase(RowGroupKey{key.path, key.row_group}); break;
    case CacheKind::SstMetadata: sst_metadata_.erase(MetadataKey{key.path, key.piece}); break;
    case CacheKind::PropertySidecar: property_sidecar_.erase(key.path); break;
    default: erased_cache(key.kind).erase(key.path); break;
  }
}

// Returns the running total for the key, this call included: 3 reads and then 2 more return 3 and
// 5.
uint64_t CacheSet::note_point_read(const std::string& key, uint64_t reads) {
  constexpr size_t kMaxCountedObjects = 4096;
  std::lock_guard lk(point_reads_mu_);
  auto it = point_reads_.find(key);
  if (it == point_reads_.end()) {
    // Bounds the map: when it holds 4096 keys, a new one clears all counts, and objects counted
    // before start again from 0. Keys already present do not trigger this.
    if (point_reads_.size() >= kMaxCountedObjects) point_reads_.clear();
    it = point_reads_.emplace(key, 0).first;
  }
  // Saturates so that a very large count stays high instead of wrapping round to a small one.
  it->second = sat_add(it->second, reads);
  return it->second;
}

}  // namespace korvel
