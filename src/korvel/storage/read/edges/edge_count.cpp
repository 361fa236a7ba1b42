// The live edges of one type, counted without decoding any property: the
// memtable, the staged batch and the forward SSTs of the type are merged as
// sorted runs, and per (src, dst) the greatest LSN decides (on a tie the run
// met first: memtable, staged, SSTs in manifest order).
#include "korvel/storage/read/edges/edge_count.h"

#include <algorithm>
#include <queue>

#include "korvel/core/keyed_hash.h"
#include "korvel/storage/read/nodes/live_node_ids.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {
namespace {

std::vector<edges::EdgeSstRow> memtable_rows(const MemMap& map, std::string_view edge_type) {
  std::vector<edges::EdgeSstRow> rows;
  const memtable::MemRange range = memtable::edge_type_range(map, edge_type);
  for (auto it = range.begin; it != range.end; ++it) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr || edge->edge_type != edge_type) continue;
    rows.push_back({edge->src, edge->dst, it.value().lsn, it.value().is_tombstone()});
  }
  return rows;
}

Result<void, StorageError> check_deadline(const ReadContext* ctx) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok)
    return unexpected(StorageError(StorageError::Timeout{}));
  return {};
}

// Merges the memtable, staged and SST runs of the type and calls
// on_winner(row) once per (src, dst) with its newest version.
template <class OnWinner>
Result<void, StorageError> merge_versions(const Snapshot& snapshot, std::string_view edge_type,
                                          const ReadContext* ctx, OnWinner&& on_winner) {
  std::vector<std::vector<edges::EdgeSstRow>> runs;
  runs.push_back(memtable_rows(snapshot.memtable(), edge_type));
  if (snapshot.staged() != nullptr) runs.push_back(memtable_rows(*snapshot.staged(), edge_type));
  const size_t memtable_runs = runs.size();
  for (size_t pos : read::edge_sst_positions(snapshot, edge_type, EdgeDirection::Outgoing)) {
    KORVEL_TRY(check_deadline(ctx));
    std::shared_ptr<const edges::EdgeSstReader> reader =
        KORVEL_TRY(snapshot.fetch_edge_reader(snapshot.manifest().ssts[pos].path));
    runs.push_back(KORVEL_TRY(reader->partners()));
  }

  std::vector<size_t> next(runs.size(), 0);
  auto at = [&](size_t r) -> const edges::EdgeSstRow& { return runs[r][next[r]]; };
  auto later = [&](size_t a, size_t b) {
    const auto& x = at(a);
    const auto& y = at(b);
    if (x.key != y.key) return y.key < x.key;
    if (x.partner != y.partner) return y.partner < x.partner;
    return b < a;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].empty()) heap.push(r);
  }

  std::optional<edges::EdgeSstRow> winner;
  uint64_t popped = 0;
  while (!heap.empty()) {
    // A memory-only count makes no deadline test.
    if (popped++ % 1024 == 0 && runs.size() > memtable_runs) KORVEL_TRY(check_deadline(ctx));
    const size_t r = heap.top();
    heap.pop();
    const edges::EdgeSstRow& e = at(r);
    if (winner && winner->key == e.key && winner->partner == e.partner) {
      if (e.lsn > winner->lsn) winner = e;
    } else {
      if (winner) KORVEL_TRY(on_winner(*winner));
      winner = e;
    }
    if (++next[r] < runs[r].size()) heap.push(r);
  }
  if (winner) KORVEL_TRY(on_winner(*winner));
  return {};
}

// The ends of up to this many edges are looked up one by one; more edges
// read every live node id once.
constexpr size_t kLookupEdges = 1024;

// Node ids as an open-addressed set: one probe per edge end.
class NodeIdSet {
 public:
  explicit NodeIdSet(std::span<const NodeId> ids) {
    size_t capacity = 16;
    while (capacity < 2 * ids.size()) capacity <<= 1;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    for (const NodeId& id : ids) {
      size_t i = KeyedHash{}(id) & mask_;
      while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask_;
      slots_[i] = {id, true};
    }
  }
  bool contains(const NodeId& id) const {
    for (size_t i = KeyedHash{}(id) & mask_;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].id == id) return true;
    }
  }

 private:
  struct Slot {
    NodeId id;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The edges whose two ends are both in `live`.
uint64_t count_in_live(std::span<const read::EdgeEnds> edges, const NodeIdSet& live) {
  uint64_t n = 0;
  const NodeId* src = nullptr;
  bool src_live = false;
  for (const read::EdgeEnds& e : edges) {
    // Sources come in runs: one probe per run.
    if (src == nullptr || *src != e.src) {
      src = &e.src;
      src_live = live.contains(e.src);
    }
    if (src_live && live.contains(e.dst)) ++n;
  }
  return n;
}

}  // namespace

Result<uint64_t, StorageError> Snapshot::count_edges_of_type(std::string_view edge_type,
                                                             const ReadContext* ctx) const {
  uint64_t live = 0;
  KORVEL_TRY(merge_versions(*this, edge_type, ctx, [&](const edges::EdgeSstRow& e) -> Result<void, StorageError> {
    if (!e.tombstone) ++live;
    return {};
  }));
  return live;
}

namespace read {

Result<void, StorageError> for_each_live_edge_chunk(const Snapshot& snapshot, std::string_view edge_type,
                                                    const ReadContext* ctx, const EdgeEndsSink& sink) {
  std::vector<EdgeEnds> chunk;
  chunk.reserve(kEdgeChunk);
  KORVEL_TRY(merge_versions(snapshot, edge_type, ctx, [&](const edges::EdgeSstRow& e) -> Result<void, StorageError> {
    if (e.tombstone) return {};
    chunk.push_back({e.key, e.partner});
    if (chunk.size() == kEdgeChunk) {
      KORVEL_TRY(sink(chunk));
      chunk.clear();
    }
    return {};
  }));
  if (!chunk.empty()) KORVEL_TRY(sink(chunk));
  return {};
}

Result<uint64_t, StorageError> count_edges_with_live_ends(const Snapshot& snapshot,
                                                          std::span<const std::string> edge_types,
                                                          const ReadContext* ctx) {
  // Edges wait here until they outnumber what lookups would serve.
  std::vector<EdgeEnds> held;
  std::optional<NodeIdSet> live;
  uint64_t sum = 0;
  auto check = [&](std::span<const EdgeEnds> edges) -> Result<void, StorageError> {
    if (!live) live.emplace(KORVEL_TRY(live_node_ids(snapshot, ctx)));
    sum += count_in_live(edges, *live);
    return {};
  };
  for (const std::string& type : edge_types) {
    KORVEL_TRY(for_each_live_edge_chunk(snapshot, type, ctx, [&](std::span<const EdgeEnds> edges) -> Result<void, StorageError> {
      if (live || held.size() + edges.size() > kLookupEdges) {
        if (!held.empty()) {
          KORVEL_TRY(check(held));
          held.clear();
        }
        return check(edges);
      }
      held.insert(held.end(), edges.begin(), edges.end());
      return {};
    }));
  }
  if (held.empty()) return sum;
  // Few edges: look their ends up instead of reading every node.
  std::vector<NodeId> ends;
  ends.reserve(2 * held.size());
  for (const EdgeEnds& e : held) {
    ends.push_back(e.src);
    ends.push_back(e.dst);
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  std::vector<std::optional<NodeRecord>> found = KORVEL_TRY(snapshot.batch_lookup_nodes("", ends, ctx));
  std::vector<NodeId> present;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (found[i]) present.push_back(ends[i]);
  }
  sum += count_in_live(held, NodeIdSet(present));
  return sum;
}

}  // namespace read
}  // namespace korvel
