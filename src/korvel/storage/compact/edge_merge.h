// The edge merge of a compaction pick: the inputs' edges merged by (key,
// partner), the newest version kept (greatest LSN, then the earlier input),
// winning tombstones dropped at the bottom; stored property cells travel
// unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::compact {

// Merged edges on their way to an edge SST writer: the cells in buffers
// of the batch's own, so that an edge costs no allocation.
struct StagedEdges {
  struct Edge {
    NodeId key_id;
    NodeId partner;
    uint64_t lsn = 0;
    size_t overflow_at = 0;  // in `texts`
    size_t overflow_size = 0;
    bool has_overflow = false;
    bool tombstone = false;
  };
  std::vector<Edge> edges;
  std::string texts;
  // declared_count cells an edge, in declared order.
  std::vector<std::optional<std::string>> declared;
  size_t declared_count = 0;

  size_t size() const { return edges.size(); }
  bool empty() const { return edges.empty(); }
  void clear() {
    edges.clear();
    texts.clear();
    declared.clear();
  }
  // Views of edge `i`, valid until this is next changed.
  edges::EdgeRecordRef ref(size_t i) const;
  // Copies edge `i` of `from` to the end.
  void append(const StagedEdges& from, size_t i);
};

// One input's edges in stored order, decoded as the merge reaches them: the
// current key's partner list and one record batch per property stream.
// Sections are views of the input's bytes.
class EdgeMergeCursor {
 public:
  // Opens an input and checks its section sizes ("<edges>" Corrupted),
  // at its first key not below `from` when one is given.
  static Result<EdgeMergeCursor, StorageError> open(Bytes body, const std::vector<std::string>& declared,
                                                    const std::optional<NodeId>& from = std::nullopt);

  bool has_edge() const { return partner_pos_ < partner_list_.size(); }
  uint64_t key_count() const { return key_count_; }
  uint64_t edge_count() const { return edge_count_; }
  // The number of the input's keys below `key`, and its key number `i`.
  uint64_t keys_below(const NodeId& key) const;
  NodeId key_at(uint64_t i) const;
  // The current edge; only while has_edge().
  const NodeId& key() const { return key_; }
  const NodeId& partner() const { return partner_list_[partner_pos_]; }
  uint64_t lsn() const;
  // The current edge as a record, its cells copied when `materialise` is
  // set (a skipped version's cells are passed over, not copied); then moves
  // to the next edge.
  Result<edges::EdgeSstRecord, StorageError> pop(bool materialise);
  // Whether the current edge is a tombstone; only while has_edge().
  bool tombstone() const;
  // pop with the cells copied to the end of `out`.
  Result<void, StorageError> pop_to(StagedEdges& out);

 private:
  // Decodes the partner list of key `key_pos_`; none past the last key.
  Result<void, StorageError> load_key();
  // Whether there is a current edge within edge_count.
  Result<void, StorageError> check_edge() const;
  // To the next edge, once the current one's cells are read.
  Result<void, StorageError> advance();

  Bytes key_ids_;
  Bytes offsets_;
  Bytes partners_;
  Bytes lsns_;
  std::optional<Bytes> tombstones_;
  size_t offset_width_ = 3;
  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t key_pos_ = 0;
  uint64_t edge_ordinal_ = 0;
  NodeId key_{};
  std::vector<NodeId> partner_list_;
  size_t partner_pos_ = 0;
  std::optional<edges::PropertyStreamReader> overflow_;
  std::vector<std::optional<edges::PropertyStreamReader>> streams_;
};

// Nothing when no edge survives the merge. A stop request ends it between
// two rows with kPassCancelled. `keys` are the inputs' object keys, which
// their Corrupted errors name.
Result<std::optional<edges::EdgeSstBuild>, StorageError> merge_edges(
    std::vector<Bytes> inputs, const std::string& edge_type, const EdgeTypeDef* def, bool inverse,
    bool drop_tombstones, std::stop_token stop = {}, std::vector<std::string> keys = {});

// Takes each finished output of a merge, in key order.
using EdgeSstSink = std::function<Result<void, StorageError>(edges::EdgeSstBuild)>;

// The keys a merge covers: from `from` (inclusive) to `until` (exclusive);
// an absent bound is open. Merges of disjoint ranges share nothing and may
// run side by side; their outputs, taken in range order, are one merge's
// edges.
struct EdgeKeyRange {
  std::optional<NodeId> from;
  std::optional<NodeId> until;
};

// Up to `ranges` - 1 keys that cut the inputs' keys into ranges of about
// as many keys each, ascending; taken from the input with the most keys.
Result<std::vector<NodeId>, StorageError> edge_merge_split_keys(const std::vector<Bytes>& inputs, size_t ranges);

// merge_edges into as many outputs as keep each output's expected
// edge-point charge (edges::edge_point_charge_estimate) within
// `cut_charge` and its estimated bytes (edge_output_bytes_estimate) within
// `cut_bytes`: an output is cut before a key that would pass either, never
// inside a key. 0 turns a limit off; both 0 means one output. Outputs go
// to `sink` as they are finished, so one output's index is held at a time;
// returns their count.
Result<uint64_t, StorageError> merge_edges_into(std::vector<Bytes> inputs, const std::string& edge_type,
                                                const EdgeTypeDef* def, bool inverse, bool drop_tombstones,
                                                uint64_t cut_charge, uint64_t cut_bytes, const EdgeSstSink& sink,
                                                std::stop_token stop = {}, std::vector<std::string> keys = {},
                                                const EdgeKeyRange& range = {});

// An inverse SST has no edge-point index, so the first read of a key
// opens, checks and keeps the whole SST that holds it: compaction cuts
// inverse outputs at this many estimated bytes to bound that first read.
inline constexpr uint64_t kInverseOutputMaxBytes = 16ull << 20;

// The bytes one record adds to an edge SST, roughly: its partner, LSN and
// property texts, and the key's own entries when it starts a key.
uint64_t edge_output_bytes_estimate(const edges::EdgeRecordRef& record, bool starts_key);

// The byte cut of a merge: kInverseOutputMaxBytes for inverse outputs, 0
// (none) for forward ones, which the edge-point charge cuts.
uint64_t edge_output_cut_bytes(bool inverse);

// The cut charge of a forward merge under the current edge-point limits:
// the SST limit less the index's initial charge and an eighth for the
// estimate's error; 0 (one output) when no index could be kept or the
// merge is inverse.
uint64_t edge_point_cut_charge(bool inverse);

}  // namespace korvel::compact
