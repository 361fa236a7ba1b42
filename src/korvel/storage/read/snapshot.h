// Snapshot: the immutable read view through which every read of a namespace
// runs. It fixes what a read sees (its own copy of the manifest, the
// committed memtable as last published, and for reads inside a write batch
// the staged writes) and carries what a read needs to reach storage: the
// object store, the namespace paths and the caches. The writer session
// builds snapshots (WriterSession::snapshot and snapshot_with_staged).
//
// Unlike a borrowed view, a snapshot holds shares of the memtable view and
// of the unique index, so it stays valid however long a caller keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/paced_free.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/cache_root.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/read/edges/edge_view.h"
#include "korvel/storage/sst/predicates.h"

namespace korvel {

class AdjacencyCache;
struct CsrAdjacency;
struct EdgePartnerReads;
class BloomFilter;
class CacheSet;
struct EdgePointKey;
struct EdgePointResults;
struct EdgePointVersion;
struct EdgeStreamSet;
struct SstDescriptor;
namespace edges {
class EdgeSstReader;
}
class LabelCountCell;
class MemtableIndexes;
struct NodeColumns;
class NodeColumnSink;
class NodeCache;
struct PagedKeyRange;
class SnapshotMemo;
class UniqueIndex;

// A published memtable: the committed map and its row count. Never changed;
// the session publishes a new one after every change of its memtable.
struct MemtableView {
  MemMap map;
  uint64_t len = 0;
};

// One optional hit per value of a batched property lookup.
using PropertyHit = std::optional<NodeRecord>;

class Snapshot {
 public:
  // Node SSTs of at least this size are read with ranged requests.
  static constexpr uint64_t kRangedReadThreshold = 16777216;
  enum class RangedReads : uint8_t { Automatic, On, Off };

  // Snapshot::new: the manifest state, the published memtable view, the
  // store and the namespace paths; no caches, memo, overlay or unique index.
  static Snapshot make(ManifestState state, std::shared_ptr<const MemtableView> memtable,
                       ObjectStorePtr store, NamespacePaths paths);
  // The same over a state shared with other snapshots of its version.
  static Snapshot make(std::shared_ptr<const ManifestState> state, std::shared_ptr<const MemtableView> memtable,
                       ObjectStorePtr store, NamespacePaths paths);

  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  // Takes the memo's current generation, its label-count cell and its
  // memtable index state in one step.
  void attach_memo(std::shared_ptr<SnapshotMemo> memo);

  // Builder steps of the writer session.
  void set_cache_set(std::shared_ptr<CacheSet> caches);
  void set_adjacency_cache(std::shared_ptr<AdjacencyCache> adjacency);
  void set_node_cache(std::shared_ptr<NodeCache> node_cache);
  void set_staged(MemMap overlay, uint64_t len);
  // Marks the snapshot transactional: property reads consult and fill the
  // session's unique index as part of the batch.
  void set_unique_index(std::shared_ptr<UniqueIndex> index);
  void set_ranged_reads(RangedReads mode) { ranged_reads_ = mode; }

  // The snapshot cut to some of its sources: with `fresh`, its memtable and
  // its level-0 SSTs; else its SSTs above level 0 alone. It shares the
  // object caches (keyed by immutable objects) and nothing keyed by the
  // memo's generation. Not for snapshots with staged writes.
  Snapshot sources_part(bool fresh) const;
  // Counts the snapshot among the reads in flight while it lives.
  void mark_read() { read_mark_ = ReadMark::start(); }

  const Manifest& manifest() const { return state_->manifest; }
  const ManifestState& manifest_state() const { return *state_; }
  const ManifestIndex& manifest_index() const { return *state_->index; }
  const NamespacePaths& paths() const { return paths_; }
  // The namespace root path (prefix "/" namespace), without a trailing slash.
  const std::string& root() const { return *root_; }
  // The key root of this namespace in process-wide caches: store identity
  // and namespace root, so that two stores never share cache entries.
  const CacheRoot& cache_root() const { return cache_root_; }
  const ObjectStorePtr& store() const { return store_; }
  const MemMap& memtable() const { return memtable_->map; }
  uint64_t memtable_len() const { return memtable_->len; }
  const MemMap* staged() const { return staged_ ? &staged_->map : nullptr; }
  uint64_t staged_len() const { return staged_ ? staged_->len : 0; }
  std::span<const std::string> label_dictionary() const { return state_->manifest.label_dict.names(); }

  const std::shared_ptr<CacheSet>& cache_set() const { return caches_; }
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_; }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  const std::shared_ptr<SnapshotMemo>& memo() const { return memo_; }
  const std::shared_ptr<LabelCountCell>& label_counts() const { return label_counts_; }
  const std::shared_ptr<MemtableIndexes>& memtable_indexes() const { return memtable_indexes_; }
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  std::optional<uint64_t> generation() const { return generation_; }
  bool staged_nodes() const { return staged_nodes_; }
  RangedReads ranged_reads() const { return ranged_reads_; }
  uint64_t ranged_read_threshold() const { return kRangedReadThreshold; }

  // The memtable entry of a node: the committed one or the staged one, the
  // staged entry winning unless its LSN is smaller.
  std::optional<MemValue> node_entry(const NodeId& id) const;
  // node_entry() of each id, in order, the memtable searched for all at once.
  std::vector<std::optional<MemValue>> node_entries(std::span<const NodeId> ids) const;

  // --- Object fetch through the cache set ---

  // The whole object at `path` (a full object key), from the SST-bytes cache
  // or the store; a fetched object is offered to the cache.
  Result<Bytes, StorageError> fetch_sst_bytes(const std::string& path) const;
  // The whole object at `path`, mapped when the store answers with its local
  // file (the pages stay the OS's page cache, nothing is copied or cached),
  // otherwise as fetch_sst_bytes gives it.
  struct WholeObject {
    Bytes bytes;
    bool mapped = false;
  };
  Result<WholeObject, StorageError> fetch_object_mapped(const std::string& path) const;
  // The manifest entry of the SST whose body is at `path`; null when no
  // entry names it.
  const SstDescriptor* listed_sst(std::string_view path) const;
  // The object that a manifest entry names, after a deadline check.
  Result<Bytes, StorageError> get_object_scoped(const SstDescriptor& descriptor,
                                                const ReadContext* ctx) const;
  // False only when the SST's bloom sidecar rules `id` out. An SST without a
  // bloom, or with one that does not parse, may contain anything.
  Result<bool, StorageError> bloom_may_contain(const SstDescriptor& descriptor,
                                               const NodeId& id) const;
  // The SST's bloom filter; none when it has no bloom or one that does not
  // parse (then it may contain anything).
  Result<std::shared_ptr<const BloomFilter>, StorageError> bloom_filter(const SstDescriptor& descriptor) const;

  // --- Label scans ---
  //
  // Every scan merges the committed memtable, the staged overlay and every
  // node SST, keeping the newest version of each node; a node is returned
  // when that version is live, carries the label (when one is asked) and
  // passes every predicate. A projection trims the returned properties.
  // Results ascend by id.

  Result<std::vector<NodeRecord>, StorageError> scan_label(std::string_view label,
                                                           const ReadContext* ctx = nullptr) const;
  Result<std::vector<NodeRecord>, StorageError> scan_label_filtered(
      std::string_view label, const std::optional<std::vector<std::string>>& projection,
      std::span<const PropertyPredicate> predicates, const ReadContext* ctx = nullptr) const;
  // Every live node whatever its labels.
  Result<std::vector<NodeRecord>, StorageError> scan_all_nodes_filtered(
      const std::optional<std::vector<std::string>>& projection,
      std::span<const PropertyPredicate> predicates, const ReadContext* ctx = nullptr) const;
  Result<std::vector<NodeRecord>, StorageError> scan_nodes(
      std::optional<std::string_view> label,
      const std::optional<std::vector<std::string>>& projection,
      std::span<const PropertyPredicate> predicates, const ReadContext* ctx = nullptr) const;

  // The same scan as columns (storage/read/nodes/node_columns.h): the kept ids and
  // a column per name of `names` (sorted, distinct), read without a record
  // per node. A node is kept when its newest version is live, carries every
  // label of `labels` and passes every predicate.
  Result<NodeColumns, StorageError> scan_node_columns(std::span<const std::string> labels,
                                                      const std::vector<std::string>& names,
                                                      std::span<const PropertyPredicate> predicates,
                                                      const ReadContext* ctx = nullptr) const;
  // scan_node_columns handing the kept nodes to `sink` in chunks of
  // consecutive rows, in the same order; the answer then carries only what
  // the chunks' text and boxed cells point into. With one source (after a
  // compaction) no column of every node is built.
  Result<NodeColumns, StorageError> scan_node_column_chunks(std::span<const std::string> labels,
                                                            const std::vector<std::string>& names,
                                                            std::span<const PropertyPredicate> predicates,
                                                            const ReadContext* ctx, NodeColumnSink* sink) const;

  // --- Lookups the writer session's own work needs ---

  // Per id (duplicates allowed), its newest live version carrying `label`
  // (any label when empty), or none.
  Result<std::vector<std::optional<NodeRecord>>, StorageError> batch_lookup_nodes(
      std::string_view label, std::span<const NodeId> ids, const ReadContext* ctx = nullptr) const;
  // The same answers, each record carrying only the named properties (none:
  // existence and labels only); the reads decode only those.
  Result<std::vector<std::optional<NodeRecord>>, StorageError> batch_lookup_nodes_projected(
      std::string_view label, std::span<const NodeId> ids, std::span<const std::string> properties,
      const ReadContext* ctx = nullptr) const;

  // Per value, the node of `label` (any node when empty) whose property holds
  // that string; between several, the greatest LSN, then the smallest id.
  Result<std::vector<PropertyHit>, StorageError> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> values,
      const ReadContext* ctx = nullptr) const;

  // ===== Node reads by id, limited scans and metadata counts =====
  //
  // Lookups look in the snapshot's node memo, then the node cache (shared by
  // the snapshots of one generation), then the memtable, the staged overlay
  // and every node SST whose key range holds the id; the greatest LSN wins.
  // Answers are cached per label, absences included.

  // The newest version of `id` when it is live and carries `label`. The
  // empty label is a name like any other: it matches only a label set that
  // holds the empty name (batch_lookup_nodes("") is the any-label lookup).
  Result<std::optional<NodeRecord>, StorageError> lookup_node(std::string_view label, const NodeId& id,
                                                              const ReadContext* ctx = nullptr) const;
  // The newest version of `id` whatever its labels; none for a tombstone.
  Result<std::optional<NodeRecord>, StorageError> lookup_node_by_id(const NodeId& id,
                                                                    const ReadContext* ctx = nullptr) const;

  // The first `limit` records of scan_nodes. With disjoint node SSTs and no
  // memtable node entry, reads SSTs in key order and stops once it holds
  // `limit` records; otherwise runs the full scan and cuts it.
  Result<std::vector<NodeRecord>, StorageError> scan_nodes_limited(
      std::optional<std::string_view> label, const std::optional<std::vector<std::string>>& projection,
      std::span<const PropertyPredicate> predicates, uint64_t limit,
      const ReadContext* ctx = nullptr) const;

  // A node count from SST descriptors alone (no I/O), or none when
  // descriptors are incomplete or inconsistent, SSTs overlap, or the
  // memtable or overlay holds a node entry.
  std::optional<uint64_t> count_nodes_from_metadata(std::optional<std::string_view> label) const;

  // --- Edge reads ---
  //
  // Every edge read merges the committed memtable, the staged batch (when
  // the snapshot has one) and the edge SSTs, keeping per edge the version
  // with the greatest LSN (the first met on a tie) and dropping tombstones.

  // Live edges of `edge_type` leaving `src` (entering `dst`), by partner id,
  // with their stored properties, through the adjacency when it serves.
  Result<std::vector<EdgeView>, StorageError> out_edges(std::string_view edge_type,
                                                        const NodeId& src) const;
  Result<std::vector<EdgeView>, StorageError> in_edges(std::string_view edge_type,
                                                       const NodeId& dst) const;
  Result<std::vector<EdgeView>, StorageError> edge_lookup_via_csr(std::string_view edge_type,
                                                                  const NodeId& node,
                                                                  EdgeDirection direction) const;
  Result<std::vector<EdgeView>, StorageError> edge_lookup_via_sst(std::string_view edge_type,
                                                                  const NodeId& node,
                                                                  EdgeDirection direction) const;
  // The same edges as edge_lookup_via_csr; flushed ones without their
  // properties where the adjacency serves (readers that only follow edges).
  Result<std::vector<EdgeView>, StorageError> edge_ends_via_csr(std::string_view edge_type,
                                                                const NodeId& node,
                                                                EdgeDirection direction) const;
  // The partners of the edges edge_ends_via_csr gives, in its order,
  // appended to `out`; the adjacency alone, when it covers the node and
  // nothing newer lies over it, without building the views.
  Result<void, StorageError> edge_partners_via_csr(std::string_view edge_type, const NodeId& node,
                                                   EdgeDirection direction, std::vector<NodeId>& out) const;
  // The adjacency edge_partners_via_csr reads for one type and direction
  // when one is built (null: it reads the views, and those reads count
  // toward a build), taken once for many nodes, and the same answer with it.
  Result<std::shared_ptr<const CsrAdjacency>, StorageError> partner_adjacency(std::string_view edge_type,
                                                                             EdgeDirection direction) const;
  Result<void, StorageError> edge_partners_with(const std::shared_ptr<const CsrAdjacency>& adjacency,
                                                std::string_view edge_type, const NodeId& node,
                                                EdgeDirection direction, std::vector<NodeId>& out) const;
  // edge_partners_with for one of many nodes of an expansion, cheapest when
  // asked in ascending order: `reads` keeps what the SSTs gave for earlier
  // nodes. The same partners, in the same order, and the same errors.
  Result<void, StorageError> edge_partners_bulk(const std::shared_ptr<const CsrAdjacency>& adjacency,
                                                std::string_view edge_type, const NodeId& node,
                                                EdgeDirection direction, EdgePartnerReads& reads,
                                                std::vector<NodeId>& out) const;

  // The opened reader of the edge SST at `path` (relative to the root),
  // through the edge-reader cache.
  Result<std::shared_ptr<const edges::EdgeSstReader>, StorageError> fetch_edge_reader(
      const std::string& path) const;
  // The decoded property streams of that SST, through the edge-stream cache.
  Result<std::shared_ptr<const EdgeStreamSet>, StorageError> fetch_edge_streams(
      const std::string& path, std::string_view edge_type,
      const edges::EdgeSstReader& reader) const;

  // Every live edge of the type, by (src, dst).
  Result<std::vector<EdgeView>, StorageError> scan_edge_type(std::string_view edge_type,
                                                             const ReadContext* ctx = nullptr) const;
  Result<std::vector<EdgeView>, StorageError> scan_edge_type_entry(
      std::string_view edge_type, const ReadContext* ctx = nullptr) const;
  // The number of live edges of the type; no property is decoded.
  Result<uint64_t, StorageError> count_edges_of_type(std::string_view edge_type,
                                                     const ReadContext* ctx = nullptr) const;

  // The ascending ids of the live partners of `node`; `bypass` keeps the
  // adjacency out.
  Result<std::vector<NodeId>, StorageError> sorted_partners(std::string_view edge_type,
                                                            const NodeId& node,
                                                            EdgeDirection direction,
                                                            bool bypass) const;
  Result<std::vector<NodeId>, StorageError> sorted_partners_for_join(
      std::string_view edge_type, const NodeId& node, EdgeDirection direction) const;
  // Views without properties and with LSN 0, always from the SSTs.
  Result<std::vector<EdgeView>, StorageError> sorted_partners_outer(std::string_view edge_type,
                                                                    const NodeId& node,
                                                                    EdgeDirection direction) const;
  // Adds to `partners` (partner -> (lsn, live)) every version the SSTs hold.
  Result<void, StorageError> sorted_partners_via_sst(
      std::string_view edge_type, const NodeId& node, EdgeDirection direction,
      std::map<NodeId, std::pair<uint64_t, bool>>& partners) const;

  // Per key, in input order, the live edge (src, dst) of the type or none.
  Result<std::vector<std::optional<EdgeView>>, StorageError> batch_edge_point_lookup_via_sst(
      std::string_view edge_type, std::span<const EdgePointKey> keys, bool with_properties) const;
  Result<bool, StorageError> edge_point_lookup(std::string_view edge_type, const NodeId& src,
                                               const NodeId& dst) const;
  Result<std::optional<EdgeView>, StorageError> edge_point_lookup_with_properties(
      std::string_view edge_type, const NodeId& src, const NodeId& dst) const;
  // One forward SST searched through its sections for the probe keys
  // (ascending); found versions are merged into `results`.
  Result<void, StorageError> edge_points_from_sst(const SstDescriptor& descriptor,
                                                  std::span<const EdgePointKey> probe_keys,
                                                  EdgePointResults& results) const;
  // The same through the SST's edge-point index; false when the index is
  // unusable and the SST must be searched instead.
  Result<bool, StorageError> edge_points_from_index(const SstDescriptor& descriptor,
                                                    std::span<const EdgePointKey> probe_keys,
                                                    bool with_properties,
                                                    EdgePointResults& results) const;
  // Every edge of `src` in one forward SST, by destination, through the
  // SST's edge-point index; none when the index is unusable and the SST
  // must be read instead.
  Result<std::optional<std::vector<std::pair<NodeId, EdgePointVersion>>>, StorageError> edges_from_index(
      const SstDescriptor& descriptor, const NodeId& src, bool with_properties) const;
  // `node`'s edges in the SST `d` through its edge-point index, by partner:
  // while the SST is not open, until the reads served this way would have
  // paid for opening it, so that the first reads after open read a few
  // index pages instead of the whole object. None when the SST should
  // answer (no index, an incoming SST, the reader open or due).
  Result<std::optional<std::vector<std::pair<NodeId, EdgePointVersion>>>, StorageError> edges_while_closed(
      const SstDescriptor& d, const NodeId& node, EdgeDirection direction, bool with_properties) const;

  // --- End of edge reads ---
  // ===== Nodes by property value =====
  //
  // Candidates come from the writer session's unique index (snapshots that
  // see staged node writes), the memo, the memtable property index and the
  // SSTs' unique and equality sidecars; every candidate is fetched and its
  // stored value checked again. A missing or damaged sidecar sends the lookup
  // to a scan.

  // The node of `label` (not empty) whose property holds the string; between
  // several, the greatest LSN, then the smallest id (a scan or the memo
  // answers with the greatest id).
  Result<std::optional<NodeRecord>, StorageError> lookup_node_by_property(
      std::string_view label, std::string_view property, std::string_view value,
      const ReadContext* ctx = nullptr) const;
  // Every node of `label` (not empty) whose property holds the string, by id.
  Result<std::vector<NodeRecord>, StorageError> lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::string_view value,
      const ReadContext* ctx = nullptr) const;
  // Per value, every node of any label whose property holds the string, by id.
  Result<std::vector<std::vector<NodeRecord>>, StorageError> batch_lookup_nodes_by_property_any_label(
      std::string_view property, std::span<const std::string> values, const ReadContext* ctx = nullptr) const;
  Result<std::vector<NodeRecord>, StorageError> lookup_nodes_by_property_any_label(
      std::string_view property, std::string_view value, const ReadContext* ctx = nullptr) const;

  // The newest live nodes of `label` (any when empty) that the memtable
  // property index or a covering SST's complete "scalar_v1" equality sidecar
  // lists under one of `keys`, by id; none when some covering SST has no such
  // sidecar (the caller scans). Candidates only: the caller tests the value.
  Result<std::optional<std::vector<NodeRecord>>, StorageError> lookup_nodes_by_index_keys(
      std::string_view label, std::string_view property, std::span<const std::string> keys,
      const ReadContext* ctx = nullptr) const;

  // The newest live nodes of `label` (not empty) that the memtable property
  // index or a covering SST's equality sidecar lists under a key within one
  // of `ranges`, by id, each carrying only the properties of `keep` when
  // given. None when some covering SST has no sidecar keying every such
  // value (complete "scalar_v1"; any complete one when `strings_only`), or
  // when the keys list more nodes than reading them one at a time would pay
  // for against a scan. Candidates only: the caller tests the values. A
  // node that a sidecar's key answers for, without reading it, carries no
  // LSN or schema version.
  Result<std::optional<std::vector<NodeRecord>>, StorageError> lookup_nodes_by_index_ranges(
      std::string_view label, std::string_view property, std::span<const PagedKeyRange> ranges,
      bool strings_only, const std::vector<std::string>* keep, const ReadContext* ctx = nullptr) const;

  // Node ids of `label` (any when empty) whose property equals `value`, from
  // indexes alone, each confirmed by fetching the node.
  struct IndexedNodeIds {
    enum class Kind : uint8_t { Ids, NotIndexed, Unconfirmed };
    Kind kind = Kind::NotIndexed;
    std::vector<NodeId> ids;  // ascending; Ids only
  };
  Result<IndexedNodeIds, StorageError> indexed_node_ids_by_property_value(
      std::string_view label, std::string_view property, const PropertyValue& value,
      std::optional<uint64_t> limit = std::nullopt, std::optional<uint64_t> max_candidates = std::nullopt,
      std::optional<uint64_t> page_hint = std::nullopt, const ReadContext* ctx = nullptr) const;

  // The first `k` nodes of `label` in ascending order of their text or
  // numeric `property` (then by id), as ORDER BY places them, from sidecars
  // and the memtable alone; none when those sources cannot confirm an
  // exact answer (the caller scans instead). First come every node whose
  // value precedes all the listed ones (by id; for descending texts the
  // non-texts, for numbers texts and booleans ascending, nulls, other kinds
  // and NaN descending), then the first listed nodes up to `k` in all
  // (descending: from the greatest), equal values by id. The caller sorts
  // the first part among itself. With `with_ties`, also every later node
  // whose value equals the k-th's. With `within`, only the nodes holding a
  // text whose key lies in it (texts only).
  Result<std::optional<std::vector<NodeId>>, StorageError> ordered_node_ids_by_property(
      std::string_view label, std::string_view property, uint64_t k, bool descending = false,
      bool with_ties = false, const PagedKeyRange* within = nullptr, const ReadContext* ctx = nullptr) const;

  // The per-snapshot memos (snapshot_memos.h), for the read paths.
  struct Memos;
  Memos& memos() const { return *memos_; }

 private:
  Snapshot() = default;

  Result<std::vector<EdgeView>, StorageError> edges_via_csr(std::string_view edge_type, const NodeId& node,
                                                            EdgeDirection direction, bool with_properties) const;

  // scan_nodes_limited over sources whose keys overlap; none when the full
  // scan would cost less.
  Result<std::optional<std::vector<NodeRecord>>, StorageError> merged_prefix(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& decode_set,
      const std::optional<std::set<std::string, std::less<>>>& retain, uint64_t limit, const ReadContext* ctx) const;

  // batch_lookup_nodes keeping only the properties in `keep` (sorted,
  // distinct) when given.
  Result<std::vector<std::optional<NodeRecord>>, StorageError> batch_lookup_nodes_keeping(
      std::string_view label, std::span<const NodeId> ids, const std::vector<std::string>* keep,
      const ReadContext* ctx) const;

  ReadMark read_mark_;
  std::optional<uint64_t> generation_;
  std::shared_ptr<const ManifestState> state_;  // never null once made
  NamespacePaths paths_;
  std::shared_ptr<const std::string> root_;
  CacheRoot cache_root_ = CacheRoot::of("", "");
  ObjectStorePtr store_;
  std::shared_ptr<const MemtableView> memtable_;
  std::optional<MemtableView> staged_;
  std::shared_ptr<CacheSet> caches_;
  std::shared_ptr<AdjacencyCache> adjacency_;
  std::shared_ptr<NodeCache> node_cache_;
  std::unique_ptr<Memos> memos_;
  RangedReads ranged_reads_ = RangedReads::Automatic;
  std::shared_ptr<SnapshotMemo> memo_;
  std::shared_ptr<LabelCountCell> label_counts_;
  std::shared_ptr<MemtableIndexes> memtable_indexes_;
  std::shared_ptr<UniqueIndex> unique_index_;
  bool staged_nodes_ = false;
};

namespace read {

// The label definition that `scope` names in the snapshot's schema, or one
// named `scope` without properties.
LabelDef declared_label_def(const Snapshot& snapshot, std::string_view scope);

// The node SSTs holding rows, ordered by min_key, when their key ranges are
// well formed and strictly disjoint and no memtable or staged node entry
// exists; none otherwise.
std::optional<std::vector<size_t>> disjoint_node_sst_order(const Snapshot& snapshot);

// Label names of the schema, the label dictionary and the non-empty scopes
// of node SSTs, ascending and distinct.
std::vector<std::string> label_names(const Snapshot& snapshot);

}  // namespace read

// --- Edge read-state helpers ---
namespace read {

// The memtable (and staged) edge entries of `node` in `direction`.
MemtableEdgeIter memtable_edge_iter(const Snapshot& snapshot, std::string_view edge_type,
                                    const NodeId& node, EdgeDirection direction);

// Edge type names of the schema, the committed memtable (staged entries not
// consulted) and the edge SSTs' scopes, ascending and distinct.
std::vector<std::string> edge_type_names(const Snapshot& snapshot);

// Positions of the edge SSTs of (direction, edge_type) in manifest order.
std::vector<size_t> edge_sst_positions(const Snapshot& snapshot, std::string_view edge_type,
                                       EdgeDirection direction);

}  // namespace read
// --- End of edge read-state helpers ---

}  // namespace korvel
