// The ascending ids of one node's live partners along one edge type, for
// joins (adjacency allowed) and for the walker (always from the SSTs).
#include <map>
#include <variant>

#include "korvel/core/profile.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {

namespace {

using PartnerMap = std::map<NodeId, std::pair<uint64_t, bool>>;

// Keeps one version per partner, the one with the highest LSN, so sources can be merged in any
// order. Dead versions stay in the map too: a tombstone at LSN 9 must go on beating a live entry
// at LSN 5 that a later source brings. On equal LSNs the version inserted first stays.
void insert_newer(PartnerMap& map, const NodeId& partner, uint64_t lsn, bool live) {
  auto [it, inserted] = map.try_emplace(partner, lsn, live);
  if (!inserted && lsn > it->second.first) it->second = {lsn, live};
}

}  // namespace

// Merges every SST version of the node's edges into the caller's map, adding to what is already
// there. After an error the map may be partly filled, so it must not be used.
Result<void, StorageError> Snapshot::sorted_partners_via_sst(std::string_view edge_type,
                                                             const NodeId& node,
                                                             EdgeDirection direction,
                                                             PartnerMap& partners) const {
  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  // An SST may hold an older version of an edge than another SST does, so the loop visits every
  // listed one and never stops at the first hit.
  for (size_t pos : manifest_index().ssts_for_key(kind, edge_type, node.bytes)) {
    const SstDescriptor& d = manifest().ssts[pos];
    if (!KORVEL_TRY(bloom_may_contain(d, node))) continue;
    // When this yields edges they stand in for the SST's partner block, and the reader is not
    // opened.
    if (auto indexed = KORVEL_TRY(edges_while_closed(d, node, direction, false))) {
      for (const auto& [partner, version] : *indexed)
        insert_newer(partners, partner, version.lsn, std::holds_alternative<EdgePointVersion::Live>(version.v));
      continue;
    }
    auto reader = KORVEL_TRY(fetch_edge_reader(d.path));
    auto block = KORVEL_TRY(reader->partner_block_at(node));
    // The bloom filter can let a node through that the SST does not hold, so a missing block is
    // normal and not an error.
    if (!block) continue;
    for (size_t i = 0; i < block->partners.size(); ++i) {
      insert_newer(partners, block->partners[i], block->lsns[i], !block->tombstones[i]);
    }
  }
  return {};
}

Result<std::vector<NodeId>, StorageError> Snapshot::sorted_partners(std::string_view edge_type,
                                                                    const NodeId& node,
                                                                    EdgeDirection direction,
                                                                    bool bypass) const {
  ProfileSpan span("Snapshot::sorted_partners");
  // Ordered by NodeId, which is what makes the result ascending without a sort.
  PartnerMap partners;
  MemtableEdgeIter it = read::memtable_edge_iter(*this, edge_type, node, direction);
  while (auto entry = it.next()) {
    const auto& [edge, value] = *entry;
    const NodeId& partner = direction == EdgeDirection::Outgoing ? edge->dst : edge->src;
    // A memtable entry without a payload is a deletion. It is recorded as not live so that it
    // hides older live versions from the sources below.
    insert_newer(partners, partner, value->lsn, value->payload.has_value());
  }

  // Stays null when bypassed, switched off, without a cache, or when the cache returns none; the
  // SSTs are then read instead.
  std::shared_ptr<const CsrAdjacency> adjacency;
  if (!bypass && !adjacency::switched_off() && adjacency_cache()) {
    adjacency = KORVEL_TRY(adjacency_cache()->get_when_due(*this, edge_type, direction));
  }
  if (adjacency) {
    // The adjacency replaces the SSTs entirely: a node it does not list adds nothing, and no SST
    // is consulted for it.
    if (auto edges = adjacency->edges_of(node)) {
      for (size_t i = 0; i < edges->partners.size(); ++i) {
        insert_newer(partners, edges->partners[i], edges->lsns[i], edges->tombstones[i] == 0);
      }
    }
  } else {
    KORVEL_TRY(sorted_partners_via_sst(edge_type, node, direction, partners));
  }

  std::vector<NodeId> out;
  out.reserve(partners.size());
  // Tombstones can be dropped only here, once every source has been merged.
  for (const auto& [partner, version] : partners) {
    if (version.second) out.push_back(partner);
  }
  return out;
}

Result<std::vector<NodeId>, StorageError> Snapshot::sorted_partners_for_join(
    std::string_view edge_type, const NodeId& node, EdgeDirection direction) const {
  return sorted_partners(edge_type, node, direction, false);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::sorted_partners_outer(
    std::string_view edge_type, const NodeId& node, EdgeDirection direction) const {
  auto partners = sorted_partners(edge_type, node, direction, true);
  if (!partners) return unexpected(std::move(partners).error());
  std::vector<EdgeView> out;
  out.reserve(partners->size());
  for (const NodeId& p : *partners) {
    const bool outgoing = direction == EdgeDirection::Outgoing;
    // The partner map carries only an LSN and a live flag, so the view's property map is empty
    // whatever the edge stores. The queried node takes the source end for outgoing edges and the
    // destination end for incoming ones.
    out.push_back(EdgeView{std::string(edge_type), outgoing ? node : p, outgoing ? p : node,
                           PropertyMap{}, 0});
  }
  return out;
}

}  // namespace korvel
