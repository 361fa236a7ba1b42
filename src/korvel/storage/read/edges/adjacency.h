// The compressed-sparse-row adjacency of one edge type and direction over
// the edge SSTs a snapshot lists, and the process-wide cache that keeps such
// adjacencies under one byte budget for every client and namespace.
//
// An adjacency holds only what the SSTs hold (no memtable or staged edges):
// per anchor its partners with one LSN, one tombstone flag and the SST that
// held the kept version, so readers can fetch that version's properties.
//
// Entries are keyed by the store's cache root, the edge type, the direction
// and the ids of the SSTs the adjacency was built from: a commit that leaves
// those SSTs alone keeps hitting the same entry, and two stores never share
// one. Eviction takes the entry last used by the smallest manifest version,
// then the smallest edge type.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/config.h"
#include "korvel/storage/error.h"
#include "korvel/storage/read/edges/edge_view.h"

namespace korvel {

class Snapshot;

struct CsrAdjacency {
  std::string edge_type;
  std::vector<NodeId> node_ids;   // anchors, strictly ascending
  std::vector<uint32_t> offsets;  // node_ids.size() + 1; edges of anchor k: [offsets[k], offsets[k+1])
  std::vector<NodeId> partners;   // ascending within one anchor
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;  // 1 = the kept version is a tombstone
  std::vector<uint32_t> sources;    // index into sst_paths of the SST holding the kept version
  std::vector<std::string> sst_paths;  // relative paths, manifest order
  uint64_t manifest_version = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;

  struct Edges {
    std::span<const NodeId> partners;
    std::span<const uint64_t> lsns;
    std::span<const uint8_t> tombstones;
    std::span<const uint32_t> sources;
  };
  // The anchor's edges, or none when `node` is not an anchor.
  std::optional<Edges> edges_of(const NodeId& node) const;
};

struct AdjacencyKey {
  std::string root;  // the snapshot's CacheRoot text
  uint64_t manifest_version = 0;  // not part of identity: orders eviction
  std::string edge_type;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::string sst_ids;  // the 16-byte ids of the SSTs, manifest order

  // The identity the table is keyed by: everything but the version.
  std::string identity() const;
};

namespace adjacency {

// The bytes an entry is charged: allocated capacities of the lists plus
// fixed overheads (120 per adjacency, 64 plus the type name per entry),
// saturating.
uint64_t weight(const AdjacencyKey& key, const CsrAdjacency& adjacency);

// What each edge costs at least: partner, LSN, tombstone flag and source.
inline constexpr uint64_t kMinBytesPerEdge = 16 + 8 + 1 + 4;

// The most edges one adjacency holds; the offsets are 32-bit.
inline constexpr uint64_t kMaxEdges = 0xFFFFFFFFull;

// Builds the adjacency from every SST of the type and orientation that the
// snapshot lists. None when it would hold more than `max_edges` edges (the
// caller reads the SSTs instead).
Result<std::optional<CsrAdjacency>, StorageError> build_adjacency(const Snapshot& snapshot,
                                                                  std::string_view edge_type,
                                                                  EdgeDirection direction,
                                                                  uint64_t max_edges = kMaxEdges);

// Whether KORVEL_ADJACENCY is exactly "0" now. Read on every call, so that
// setting it later routes later reads to the SSTs (a cache the process
// never created stays absent whatever it says later).
bool switched_off();

// The key of the snapshot's adjacency of (edge_type, direction).
AdjacencyKey key_for(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction);

}  // namespace adjacency

class AdjacencyCache {
 public:
  // Edge rows one point read through the SSTs stands for.
  static constexpr uint64_t kRowsPerPointRead = 65536;

  explicit AdjacencyCache(uint64_t budget, uint64_t rows_per_point_read = kRowsPerPointRead)
      : budget_(budget), rows_per_point_read_(rows_per_point_read == 0 ? 1 : rows_per_point_read) {}
  AdjacencyCache(const AdjacencyCache&) = delete;
  AdjacencyCache& operator=(const AdjacencyCache&) = delete;

  // The process's cache, created on first call from CacheConfig::global();
  // null when its adjacency budget is 0 (KORVEL_ADJACENCY "0").
  static std::shared_ptr<AdjacencyCache> process_wide();
  static std::shared_ptr<AdjacencyCache> from_config(const CacheConfig& config);

  std::shared_ptr<const CsrAdjacency> get(const AdjacencyKey& key);

  // The snapshot's adjacency of (edge_type, direction), built on a miss.
  // Null means the adjacency does not serve this key (heavier than the
  // whole budget, or too many edges): the caller takes the SST path. The
  // first build of an over-budget key is still returned, uncached; later
  // calls get null without building. A key whose largest SST alone has
  // more edges than the budget can weigh is refused without a build.
  Result<std::shared_ptr<const CsrAdjacency>, StorageError> get_or_build(
      const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction);

  // get_or_build for reads of one node's edges: a miss builds only once the
  // key's point reads have cost about as much as the build (their count
  // times rows_per_point_read reaches the edges of its SSTs); before that
  // it returns null and the caller reads the SSTs, so that a first
  // expansion after open does not pay for the whole edge type. The counts
  // belong to the key's SSTs: a flush or compaction starts them afresh.
  Result<std::shared_ptr<const CsrAdjacency>, StorageError> get_when_due(
      const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction);

  // Offers a built adjacency; returns the one the table holds afterwards
  // (an earlier insert of the same key wins), or the given one uncached
  // when it alone exceeds the budget.
  std::shared_ptr<const CsrAdjacency> insert(const AdjacencyKey& key,
                                             std::shared_ptr<const CsrAdjacency> adjacency);

  uint64_t budget() const { return budget_; }
  uint64_t used() const;
  size_t size() const;
  // Whether the key is known not to be served (over budget or too large).
  bool refused(const AdjacencyKey& key) const;

 private:
  struct Entry {
    std::shared_ptr<const CsrAdjacency> adjacency;
    uint64_t manifest_version = 0;
    std::string edge_type;
    uint64_t weight = 0;
  };
  void refuse(const std::string& identity);

  const uint64_t budget_;
  const uint64_t rows_per_point_read_;
  // Lock order: table, then usage; neither is held across a build.
  mutable std::mutex table_mu_;
  std::unordered_map<std::string, Entry, KeyedHash, std::equal_to<>> table_;
  // Identities known not to be served; bounded, cleared when full.
  std::unordered_set<std::string, KeyedHash, std::equal_to<>> refused_;
  // Point reads per identity not yet built; bounded, cleared when full.
  std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> point_reads_;
  mutable std::mutex usage_mu_;
  uint64_t used_ = 0;
};

}  // namespace korvel
