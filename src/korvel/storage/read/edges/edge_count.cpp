// The live edges of one type, counted without decoding any property: the
// memtable, the staged batch and the forward SSTs of the type are merged as
// sorted runs, and per (src, dst) the greatest LSN decides (on a tie the run
// met first: memtable, staged, SSTs in manifest order). Beside compacted
// SSTs, what the fresh sources change in such a count, tested edge by edge.
#include "korvel/storage/read/edges/edge_count.h"

#include <algorithm>
#include <queue>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/manifest/sst_descriptor.h"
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

namespace {

// An edge whose count may change: (src, dst), and whether a fresh source
// holds a version of it.
struct ChangedEdge {
  NodeId src;
  NodeId dst;
  bool fresh = false;
  auto operator<=>(const ChangedEdge&) const = default;
};

// Per node of `ids`, whether it is live in `snapshot`; no property decoded.
Result<std::vector<bool>, StorageError> live_flags(const Snapshot& snapshot, std::span<const NodeId> ids,
                                                   const ReadContext* ctx) {
  const std::vector<std::optional<NodeRecord>> found =
      KORVEL_TRY(snapshot.batch_lookup_nodes_projected("", ids, {}, ctx));
  std::vector<bool> out(found.size());
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i].has_value();
  return out;
}

// Per touched node, whether it is live now and was in the compacted part.
struct NodeLives {
  std::vector<bool> now;
  std::vector<bool> before;
};

}  // namespace

bool splits_into_fresh_and_compacted(const Snapshot& snapshot) {
  if (snapshot.staged() != nullptr) return false;
  bool fresh = snapshot.memtable_len() > 0;
  bool compacted = false;
  for (const SstDescriptor& d : snapshot.manifest().ssts) (d.level == 0 ? fresh : compacted) = true;
  return fresh && compacted;
}

bool fresh_rows_within(const Snapshot& snapshot, std::span<const std::string> edge_types, uint64_t max_rows) {
  uint64_t nodes = snapshot.memtable_len();
  uint64_t edges = snapshot.memtable_len();
  const std::vector<SstDescriptor>& ssts = snapshot.manifest().ssts;
  for (const SstDescriptor& d : ssts) {
    if (d.kind == SstKind::Nodes && d.level == 0) nodes = sat_add(nodes, d.row_count);
  }
  for (const std::string& type : edge_types) {
    for (size_t pos : edge_sst_positions(snapshot, type, EdgeDirection::Outgoing)) {
      if (ssts[pos].level == 0) edges = sat_add(edges, ssts[pos].row_count);
    }
  }
  return nodes <= max_rows && edges <= max_rows;
}

Result<std::optional<int64_t>, StorageError> fresh_edge_count_change(const Snapshot& snapshot,
                                                                     const Snapshot& compacted,
                                                                     std::span<const std::string> edge_types,
                                                                     uint64_t max_edges, const ReadContext* ctx) {
  using Out = std::optional<int64_t>;
  if (!fresh_rows_within(snapshot, edge_types, max_edges)) return Out{};
  const Snapshot fresh = snapshot.sources_part(true);
  // Every node a fresh source holds a version of, live or deleted, and
  // whether it is live with and without the fresh sources. Any other node
  // is the same either way.
  NodeLiveness touched = KORVEL_TRY(node_liveness(fresh, ctx));
  std::vector<NodeId> nodes = std::move(touched.live);
  nodes.insert(nodes.end(), touched.deleted.begin(), touched.deleted.end());
  std::sort(nodes.begin(), nodes.end());
  const NodeLives lives{KORVEL_TRY(live_flags(snapshot, nodes, ctx)), KORVEL_TRY(live_flags(compacted, nodes, ctx))};
  int64_t change = 0;
  for (const std::string& type : edge_types) {
    std::vector<ChangedEdge> keys;
    KORVEL_TRY(merge_versions(fresh, type, ctx, [&](const edges::EdgeSstRow& e) -> Result<void, StorageError> {
      keys.push_back({e.key, e.partner, true});
      return {};
    }));
    // A compacted edge no fresh source holds counts differently only at a
    // node that came or went.
    std::vector<NodeId> partners;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (lives.now[i] == lives.before[i]) continue;
      KORVEL_TRY(check_deadline(ctx));
      for (const EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
        partners.clear();
        KORVEL_TRY(compacted.edge_partners_via_csr(type, nodes[i], direction, partners));
        for (const NodeId& p : partners) {
          keys.push_back(direction == EdgeDirection::Outgoing ? ChangedEdge{nodes[i], p, false}
                                                               : ChangedEdge{p, nodes[i], false});
        }
      }
      if (keys.size() > max_edges) return Out{};
    }
    // A fresh edge sorts after its compacted copy: one entry per edge,
    // marked fresh when either was.
    std::sort(keys.begin(), keys.end());
    std::vector<ChangedEdge> edges;
    for (const ChangedEdge& k : keys) {
      if (!edges.empty() && edges.back().src == k.src && edges.back().dst == k.dst) {
        edges.back().fresh = edges.back().fresh || k.fresh;
      } else {
        edges.push_back(k);
      }
    }
    // The other ends, live or not alike with and without the fresh sources.
    std::vector<NodeId> others;
    for (const ChangedEdge& e : edges) {
      for (const NodeId* end : {&e.src, &e.dst}) {
        if (!std::binary_search(nodes.begin(), nodes.end(), *end)) others.push_back(*end);
      }
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    const std::vector<bool> others_live = KORVEL_TRY(live_flags(snapshot, others, ctx));
    auto live = [&](const NodeId& id, bool now) -> bool {
      auto at = std::lower_bound(nodes.begin(), nodes.end(), id);
      if (at != nodes.end() && *at == id) {
        const auto i = static_cast<size_t>(at - nodes.begin());
        return now ? lives.now[i] : lives.before[i];
      }
      return others_live[static_cast<size_t>(std::lower_bound(others.begin(), others.end(), id) - others.begin())];
    };
    for (const ChangedEdge& e : edges) {
      KORVEL_TRY(check_deadline(ctx));
      // An edge no fresh source holds is the compacted part's, live there.
      const bool live_now = !e.fresh || KORVEL_TRY(snapshot.edge_point_lookup(type, e.src, e.dst));
      const bool live_before = !e.fresh || KORVEL_TRY(compacted.edge_point_lookup(type, e.src, e.dst));
      change += static_cast<int64_t>(live_now && live(e.src, true) && live(e.dst, true)) -
                static_cast<int64_t>(live_before && live(e.src, false) && live(e.dst, false));
    }
  }
  return Out(change);
}

}  // namespace read
}  // namespace korvel
