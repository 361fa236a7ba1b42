// CacheSet: the eight byte-budgeted LRU caches through which snapshot reads
// keep stored objects, and what is decoded from them, between reads. Keys are
// object paths under a CacheRoot (the row-group cache adds the group
// number). On top of each cache's own eviction the set refuses entries
// heavier than their budget, refuses objects that their namespace's current
// manifest no longer lists, remembers admitted keys so that entries of
// removed SSTs can be retired, and counts hits, misses and inserts.
//
// Two kinds exist: the process-wide set shared by every writer session,
// which tracks admitted keys and is retired against each namespace's
// manifest, and one set per client, which tracks nothing and admits every
// entry that fits its budget.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "korvel/core/bytes.h"
#include "korvel/core/keyed_hash.h"
#include "korvel/core/lru_cache.h"
#include "korvel/storage/cache/cache_root.h"
#include "korvel/storage/cache/cache_stats.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/cache/config.h"
#include "korvel/storage/cache/weigh.h"

namespace korvel {

// Which cache an entry lives in.
enum class CacheKind : uint8_t {
  SstBytes,
  NodeRowGroup,
  SstMetadata,
  EdgeStream,
  EdgeReader,
  PropertySidecar,
  BloomFilter,
  SearchIndex,
};

// Which piece of an object's metadata an SstMetadata entry holds: the
// Parquet footer of a node SST, or the verified header, one page or one
// leaf's external values of a paged index at `base` inside the object, or
// the rows of one small label of a node SST (`page` the label's id) (objects
// never change, so what was verified once stays valid while the object is
// listed).
struct MetadataPiece {
  enum Part : uint8_t { ParquetFooter, PagedHeader, PagedPage, PagedLeafValues, LabelRows };
  Part part = ParquetFooter;
  uint64_t base = 0;
  uint32_t page = 0;

  friend bool operator==(const MetadataPiece&, const MetadataPiece&) = default;
};

// One admitted cache entry: its cache and key. Its path is what retirement
// compares with the live paths of a manifest.
struct TrackedKey {
  CacheKind kind = CacheKind::SstBytes;
  std::string path;
  uint64_t row_group = 0;  // NodeRowGroup only; 0 otherwise
  MetadataPiece piece;     // SstMetadata only

  friend bool operator==(const TrackedKey&, const TrackedKey&) = default;
};

class CacheKeySet {
 public:
  // Adds key; an equal key already present leaves the set unchanged.
  bool insert(TrackedKey key) { return keys_.insert(std::move(key)).second; }
  bool contains(const TrackedKey& key) const { return keys_.contains(key); }
  bool erase(const TrackedKey& key) { return keys_.erase(key) > 0; }
  size_t size() const { return keys_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const TrackedKey& k : keys_) f(k);
  }

 private:
  struct Hash {
    size_t operator()(const TrackedKey& k) const noexcept;
  };
  std::unordered_set<TrackedKey, Hash> keys_;
};

using PathSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

// The admission and retirement state of a set, guarded by its bookkeeping
// lock.
struct CacheBookkeeping {
  CacheKeySet tracked_keys;
  // Namespace prefix (root + "/") -> the object paths its manifest lists.
  std::unordered_map<std::string, PathSet, KeyedHash, std::equal_to<>> live_keys;
  // Prefixes whose live set is empty, oldest first, at most kMaxEmptyPrefixes.
  std::deque<std::string> empty_prefixes;
};

inline constexpr size_t kMaxEmptyPrefixes = 4096;
// How many namespaces with objects but no cached entry stay recorded.
inline constexpr size_t kMaxIdlePrefixes = 4096;

class CacheSet {
 public:
  enum class KeyTracking : uint8_t { Tracked, Untracked };

  // Eight empty caches with capacity max(budget, 1); an empty bookkeeping
  // and zeroed counters.
  CacheSet(const CacheSetBudgets& budgets, KeyTracking tracking);
  CacheSet(const CacheSet&) = delete;
  CacheSet& operator=(const CacheSet&) = delete;

  // The process-wide set, built once from CacheConfig::global(); null when
  // all of its budgets are 0.
  static std::shared_ptr<CacheSet> process_wide();
  // What process_wide() builds from a configuration: null when the sum of
  // sst_bytes..bloom_filter and search_index are both 0.
  static std::shared_ptr<CacheSet> from_config(const CacheConfig& config);

  // A client's own set: cache_bytes for the SST-bytes cache and the other
  // seven budgets read afresh from the environment, never scaled or
  // switched off.
  static std::shared_ptr<CacheSet> from_env(uint64_t cache_bytes);
  static std::shared_ptr<CacheSet> from_env(uint64_t cache_bytes, const cache::EnvLookup& env);

  const CacheSetBudgets& budgets() const { return budgets_; }
  bool tracks_keys() const { return tracking_ == KeyTracking::Tracked; }
  CacheStats& stats() { return stats_; }
  const CacheStats& stats() const { return stats_; }

  // Typed gets: a hit counts a hit, refreshes the entry and shares its
  // value; a miss counts a miss. Never take the bookkeeping lock.
  std::optional<Bytes> get_sst_bytes(const std::string& key);
  std::shared_ptr<const NodeRowGroupBatches> get_node_row_group(const std::string& key,
                                                                uint64_t row_group);
  // An entry of the other sidecar kind counts as a miss.
  std::shared_ptr<const UniqueSidecarMap> get_unique_sidecar(const std::string& key);
  std::shared_ptr<const EqualitySidecarMap> get_equality_sidecar(const std::string& key);
  std::shared_ptr<parquet::FileMetaData> get_sst_metadata(const std::string& key);
  // Paged-index headers and pages share the SST-metadata cache, its budget
  // and counters with the Parquet footers: all are the small, verified
  // metadata every point read of an object passes through.
  std::optional<Bytes> get_paged_header(const std::string& key, uint64_t base);
  template <class T>
  std::shared_ptr<const T> get_paged_page(const std::string& key, uint64_t base, uint32_t page,
                                          MetadataPiece::Part part = MetadataPiece::PagedPage) {
    std::shared_ptr<const cache::ErasedValue> v = get_metadata_piece(key, {part, base, page});
    std::shared_ptr<const T> typed = v ? v->as<T>() : nullptr;
    CacheStats::add(typed ? stats_.sst_metadata.hits : stats_.sst_metadata.misses);
    return typed;
  }
  // A small label's rows of a node SST share that cache too: a handful of
  // records that every scan of the label would otherwise read again.
  template <class T>
  std::shared_ptr<const T> get_label_rows(const std::string& key, uint32_t label_id) {
    return get_paged_page<T>(key, 0, label_id, MetadataPiece::LabelRows);
  }
  template <class T>
  std::shared_ptr<const T> get_edge_streams(const std::string& key) {
    return get_erased<T>(CacheKind::EdgeStream, &stats_.edge_stream, key);
  }
  template <class T>
  std::shared_ptr<const T> get_edge_reader(const std::string& key) {
    return get_erased<T>(CacheKind::EdgeReader, &stats_.edge_reader, key);
  }
  template <class T>
  std::shared_ptr<const T> get_bloom_filter(const std::string& key) {
    return get_erased<T>(CacheKind::BloomFilter, &stats_.bloom_filter, key);
  }
  // The search-index cache keeps no counters.
  template <class T>
  std::shared_ptr<const T> get_search_index(const std::string& key) {
    return get_erased<T>(CacheKind::SearchIndex, nullptr, key);
  }

  // Typed inserts: count an insert, then cache the value unless it is
  // heavier than its budget (or the budget is 0) or the key's namespace
  // manifest does not list it. Never fail; a refused value stays the
  // caller's.
  void insert_sst_bytes(std::string key, Bytes value);
  void insert_node_row_group(std::string key, uint64_t row_group,
                             std::shared_ptr<const NodeRowGroupBatches> batches);
  void insert_unique_sidecar(std::string key, std::shared_ptr<const UniqueSidecarMap> map);
  void insert_equality_sidecar(std::string key, std::shared_ptr<const EqualitySidecarMap> map);
  void insert_sst_metadata(std::string key, std::shared_ptr<parquet::FileMetaData> metadata);
  void insert_paged_header(std::string key, uint64_t base, Bytes header);
  // weight: what the page holds, without the key.
  template <class T>
  void insert_paged_page(std::string key, uint64_t base, uint32_t page, std::shared_ptr<const T> value,
                         uint64_t weight, MetadataPiece::Part part = MetadataPiece::PagedPage) {
    insert_metadata_piece(std::move(key), {part, base, page},
                          cache::ErasedValue::of(std::move(value)), weight);
  }
  template <class T>
  void insert_label_rows(std::string key, uint32_t label_id, std::shared_ptr<const T> rows, uint64_t weight) {
    insert_paged_page(std::move(key), 0, label_id, std::move(rows), weight, MetadataPiece::LabelRows);
  }
  // weight from cache::weigh_edge_streams.
  template <class T>
  void insert_edge_streams(std::string key, std::shared_ptr<const T> streams, uint64_t weight) {
    CacheStats::add(stats_.edge_stream.inserts);
    insert_erased(CacheKind::EdgeStream, std::move(key), cache::ErasedValue::of(std::move(streams)),
                  weight);
  }
  template <class T>
  void insert_edge_reader(std::string key, std::shared_ptr<const T> reader, uint64_t max_section_end,
                          uint64_t key_count, uint64_t section_count) {
    CacheStats::add(stats_.edge_reader.inserts);
    const uint64_t w = cache::weigh_edge_reader(key.size(), max_section_end, key_count, section_count);
    insert_erased(CacheKind::EdgeReader, std::move(key), cache::ErasedValue::of(std::move(reader)), w);
  }
  template <class T>
  void insert_bloom_filter(std::string key, std::shared_ptr<const T> filter, uint64_t block_count) {
    CacheStats::add(stats_.bloom_filter.inserts);
    const uint64_t w = cache::weigh_bloom_filter(key.size(), block_count);
    insert_erased(CacheKind::BloomFilter, std::move(key), cache::ErasedValue::of(std::move(filter)), w);
  }

  // The index loads fail with CacheCapacity (and count the refusal in their
  // own counter) on TooLarge; NotAdmitted is an ordinary refusal.
  enum class SearchIndexInsert : uint8_t { Cached, NotAdmitted, TooLarge };
  template <class T>
  SearchIndexInsert insert_search_index(std::string key, std::shared_ptr<const T> index,
                                        uint64_t estimate) {
    const uint64_t w = cache::weigh_search_index(key.size(), estimate);
    if (w > budgets_.search_index) return SearchIndexInsert::TooLarge;
    return insert_erased(CacheKind::SearchIndex, std::move(key),
                         cache::ErasedValue::of(std::move(index)), w)
               ? SearchIndexInsert::Cached
               : SearchIndexInsert::NotAdmitted;
  }

  // Whether an entry under path may be cached, given the bookkeeping (its
  // lock held): under a namespace prefix that retirement has recorded, only
  // the paths its manifest lists; under any other prefix, always.
  static bool admits_key(const CacheBookkeeping& bookkeeping, std::string_view path);

  // Records the objects that a namespace's current manifest lists (paths
  // relative to the namespace root; see cache::manifest_object_paths) and
  // removes every tracked entry of that namespace whose object is no longer
  // listed. A set that tracks no keys records nothing and removes every
  // such entry it holds. Does nothing without a set.
  static void retire_removed_ssts(const CacheRoot& root, std::span<const std::string> object_paths,
                                  const std::shared_ptr<CacheSet>& set);

  // Client.cache_stats: the SST-bytes counters and that cache's usage.
  SstBytesCacheStats sst_bytes_cache_stats() const;

  uint64_t usage(CacheKind kind) const;
  size_t entry_count(CacheKind kind) const;
  // Presence, without touching recency or counters.
  bool contains(CacheKind kind, const std::string& path, uint64_t row_group = 0) const;

  // Counts `reads` point reads (one by default) of the object under `key`
  // that took a ranged route, and returns the count so far. Readers use it
  // to decide when a whole-object structure (decoded row groups, a bloom
  // filter) has earned its cost; the counts are hints, forgotten all at
  // once when too many objects are counted, and no answer depends on them.
  uint64_t note_point_read(const std::string& key, uint64_t reads = 1);
  bool contains_metadata_piece(const std::string& path, const MetadataPiece& piece) const;

  // Runs f(const CacheBookkeeping&) under the bookkeeping lock.
  template <class F>
  decltype(auto) with_bookkeeping(F&& f) const {
    std::lock_guard lk(bookkeeping_mu_);
    return f(static_cast<const CacheBookkeeping&>(bookkeeping_));
  }

 private:
  using RowGroupKey = std::pair<std::string, uint64_t>;
  using ErasedCache = LruCache<std::string, const cache::ErasedValue>;
  struct MetadataKey {
    std::string path;
    MetadataPiece piece;
    friend bool operator==(const MetadataKey&, const MetadataKey&) = default;
  };
  // A probe of a MetadataKey that views its path: a page lookup then copies
  // no object key.
  struct MetadataKeyView {
    std::string_view path;
    MetadataPiece piece;
  };
  // Not noexcept, so that the map keeps each entry's hash (see NodeCache).
  struct MetadataKeyHash {
    using is_transparent = void;
    size_t operator()(const MetadataKey& k) const;
    size_t operator()(const MetadataKeyView& k) const;
  };
  struct MetadataKeyEq {
    using is_transparent = void;
    bool operator()(const auto& a, const auto& b) const { return a.piece == b.piece && a.path == b.path; }
  };
  // A Parquet footer, or a paged-index piece of a type this unit does not know.
  using MetadataValue = std::variant<std::shared_ptr<parquet::FileMetaData>, cache::ErasedValue>;

  // The budget test, then (for a tracking set, under the bookkeeping lock)
  // admission, insert and key tracking. Returns whether the entry was cached.
  template <class InsertFn>
  bool admit_and_insert(uint64_t budget, uint64_t weight, CacheKind kind, std::string_view path,
                        uint64_t row_group, InsertFn&& insert, MetadataPiece piece = {});

  // The entry's value when it is a paged-index piece; counts nothing.
  std::shared_ptr<const cache::ErasedValue> get_metadata_piece(const std::string& key,
                                                               const MetadataPiece& piece);
  void insert_metadata_piece(std::string key, const MetadataPiece& piece, cache::ErasedValue value,
                             uint64_t weight);

  bool insert_erased(CacheKind kind, std::string key, cache::ErasedValue value, uint64_t weight);
  ErasedCache& erased_cache(CacheKind kind);
  const ErasedCache& erased_cache(CacheKind kind) const;
  uint64_t erased_budget(CacheKind kind) const;

  template <class T>
  std::shared_ptr<const T> get_erased(CacheKind kind, CacheCounters* counters,
                                      const std::string& key) {
    std::shared_ptr<const cache::ErasedValue> v = erased_cache(kind).get(key);
    std::shared_ptr<const T> typed = v ? v->as<T>() : nullptr;
    if (counters != nullptr) CacheStats::add(typed ? counters->hits : counters->misses);
    return typed;
  }

  void retire(std::string_view root, std::span<const std::string> object_paths);
  void erase_entry(const TrackedKey& key);
  // Erases every entry under prefix whose object live does not hold.
  void erase_unlisted(std::string_view prefix, const PathSet& live);
  // Whether the entry a tracked key names is still cached.
  bool holds(const TrackedKey& key) const;

  const CacheSetBudgets budgets_;
  const KeyTracking tracking_;

  LruCache<std::string, const Bytes> sst_bytes_;
  LruCache<RowGroupKey, const NodeRowGroupBatches> decoded_node_rg_;
  LruCache<std::string, const cache::PropertySidecar> property_sidecar_;
  LruCache<MetadataKey, const MetadataValue, MetadataKeyHash, MetadataKeyEq> sst_metadata_;
  ErasedCache edge_stream_;
  ErasedCache edge_reader_;
  ErasedCache bloom_filter_;
  ErasedCache search_index_;

  // Leaf lock: taken after the writer mutex and the unique-index lock; while
  // held, only the lock inside one cache is taken.
  mutable std::mutex bookkeeping_mu_;
  CacheBookkeeping bookkeeping_;
  CacheStats stats_;

  std::mutex point_reads_mu_;  // leaf lock
  std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> point_reads_;
};

}  // namespace korvel
