// Edge counts that agree with the rows a one-hop match lists: an edge whose
// source or target node is deleted, or was never written, is no match.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

struct EdgeEnds {
  NodeId src;
  NodeId dst;
};

// Hands the live edges of the type to `sink` in (src, dst) order, at most
// kEdgeChunk at a time; no property is decoded.
inline constexpr size_t kEdgeChunk = 65536;
using EdgeEndsSink = std::function<Result<void, StorageError>(std::span<const EdgeEnds>)>;
Result<void, StorageError> for_each_live_edge_chunk(const Snapshot& snapshot, std::string_view edge_type,
                                                    const ReadContext* ctx, const EdgeEndsSink& sink);

// The live edges of the listed types (summed, wrapping) whose two end nodes
// are live. A few ends are looked up one by one; many are checked against
// the snapshot's live node ids, read once.
Result<uint64_t, StorageError> count_edges_with_live_ends(const Snapshot& snapshot,
                                                          std::span<const std::string> edge_types,
                                                          const ReadContext* ctx = nullptr);

// Whether the snapshot has both fresh sources (memtable entries, level-0
// SSTs) and compacted ones (SSTs above level 0), and no staged writes: then
// a count over the whole store is the compacted part's count
// (Snapshot::sources_part) plus fresh_edge_count_change.
bool splits_into_fresh_and_compacted(const Snapshot& snapshot);

// Whether the fresh sources hold at most `max_rows` node rows and as many
// edge rows of the types (from the descriptors and the memtable's length).
bool fresh_rows_within(const Snapshot& snapshot, std::span<const std::string> edge_types, uint64_t max_rows);

// What the fresh sources change in count_edges_with_live_ends(types): the
// count over `snapshot` less the count over its compacted part. Only the
// edges a fresh source holds a version of, and the compacted part's edges
// at a node that the fresh sources bring or take away, can count
// differently; each is tested in both. None when the fresh sources hold
// more than `max_edges` rows or those edges are more.
Result<std::optional<int64_t>, StorageError> fresh_edge_count_change(const Snapshot& snapshot,
                                                                     const Snapshot& compacted,
                                                                     std::span<const std::string> edge_types,
                                                                     uint64_t max_edges,
                                                                     const ReadContext* ctx = nullptr);

}  // namespace korvel::read
