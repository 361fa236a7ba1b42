// The edge-side read-state helpers: memtable edge iteration, the names of
// the known edge types and the positions of a type's edge SSTs.
#include <algorithm>
#include <set>

#include "korvel/storage/read/snapshot.h"

namespace korvel {

// Walks a node's edge entries in the in-memory maps, and lists the edge types and SST positions a
// snapshot knows. The iterator opens the committed map's range on construction and moves to the
// staged map's once that runs out. It borrows the staged map and hands out pointers to entries, so
// the maps must outlive its use.
MemtableEdgeIter::MemtableEdgeIter(const MemMap& committed, const MemMap* staged,
                                   std::string_view edge_type, const NodeId& node,
                                   EdgeDirection direction)
    : staged_(staged), edge_type_(edge_type), node_(node), direction_(direction) {
  current_ = range_of(committed);
}

memtable::MemRange MemtableEdgeIter::range_of(const MemMap& map) const {
  return direction_ == EdgeDirection::Outgoing
             ? memtable::edge_source_range(map, edge_type_, node_)
             : memtable::edge_type_range(map, edge_type_);
}

std::optional<std::pair<const MemKey::Edge*, const MemValue*>> MemtableEdgeIter::next() {
  for (;;) {
    while (current_.begin != current_.end) {
      const MemKey& key = current_.begin.key();
      const MemValue& value = current_.begin.value();
      // Stepping before the filters lets both `continue` and the return leave the iterator on the
      // next unread entry.
      ++current_.begin;
      const MemKey::Edge* edge = key.as_edge();
      if (edge == nullptr || edge->edge_type != edge_type_) continue;
      const NodeId& anchor = direction_ == EdgeDirection::Outgoing ? edge->src : edge->dst;
      // For incoming reads this picks the node out of the type's whole range: of A to B, A to C
      // and D to B, node B gets the first and third.
      if (anchor != node_) continue;
      return std::pair{edge, &value};
    }
    // The flag lets the staged map be opened only once. Nothing is merged, so an edge in both maps
    // comes out twice, committed entry first.
    if (staged_opened_ || staged_ == nullptr) return std::nullopt;
    staged_opened_ = true;
    current_ = range_of(*staged_);
  }
}

namespace read {

MemtableEdgeIter memtable_edge_iter(const Snapshot& snapshot, std::string_view edge_type,
                                    const NodeId& node, EdgeDirection direction) {
  return MemtableEdgeIter(snapshot.memtable(), snapshot.staged(), edge_type, node, direction);
}

std::vector<std::string> edge_type_names(const Snapshot& snapshot) {
  std::set<std::string, std::less<>> names;
  const Manifest& m = snapshot.manifest();
  for (const auto& [name, def] : m.schema.edge_types) names.insert(name);
  // Edge keys follow every node key; each type's run is skipped at once.
  const MemMap& map = snapshot.memtable();
  auto it = map.lower_bound(MemKey::edge(std::string(), NodeId{}, NodeId{}));
  while (it != map.end()) {
    const MemKey::Edge* edge = it.key().as_edge();
    if (edge == nullptr) break;
    names.insert(edge->edge_type);
    // The range's end lies past the current entry, so the loop takes one step per type, however
    // many edges it has.
    it = memtable::edge_type_range(map, edge->edge_type).end;
  }
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.insert(d.scope);
  }
  return {names.begin(), names.end()};
}

std::vector<size_t> edge_sst_positions(const Snapshot& snapshot, std::string_view edge_type,
                                       EdgeDirection direction) {
  const SstKind kind =
      direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const ScopeIndex* idx = snapshot.manifest_index().scope_index(kind, edge_type);
  // No index entry means no SSTs for this type and direction, an empty answer and not an error.
  if (idx == nullptr) return {};
  std::vector<size_t> positions = idx->ordered;
  // Sorts a copy into ascending manifest positions, leaving the index's own order alone: 7, 2, 5
  // becomes 2, 5, 7.
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace read
}  // namespace korvel
