// Edge lookups of one node: through the edge SSTs directly, or through the
// process-wide adjacency with the memtable and staged edges laid over it.
#include <algorithm>
#include <map>
#include <span>
#include <variant>

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/weigh.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/edges/edge_partner_reads.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

// What the merge table keeps per partner: the version's LSN, its view (none
// for a tombstone) and, for a version the adjacency gave, the SST that holds
// its properties.
struct Slot {
  uint64_t lsn = 0;
  std::optional<EdgeView> view;
  std::optional<uint32_t> source;
};
using MergeTable = std::map<NodeId, Slot>;

void insert_newer(MergeTable& table, const NodeId& partner, Slot slot) {
  auto [it, inserted] = table.try_emplace(partner);
  if (inserted || slot.lsn > it->second.lsn) it->second = std::move(slot);
}

std::pair<NodeId, NodeId> ends(const NodeId& node, const NodeId& partner, EdgeDirection d) {
  return d == EdgeDirection::Outgoing ? std::pair{node, partner} : std::pair{partner, node};
}

// Memtable and staged versions of the node's edges.
Result<void, StorageError> merge_memtable(const Snapshot& snapshot, std::string_view edge_type,
                                          const NodeId& node, EdgeDirection direction,
                                          MergeTable& table) {
  MemtableEdgeIter it = read::memtable_edge_iter(snapshot, edge_type, node, direction);
  while (auto entry = it.next()) {
    const auto& [edge, value] = *entry;
    const NodeId& partner = direction == EdgeDirection::Outgoing ? edge->dst : edge->src;
    Slot slot{value->lsn, std::nullopt, std::nullopt};
    if (value->payload) {
      auto record = EdgeWriteRecord::from_json(*value->payload);
      if (!record) return unexpected(StorageError(std::move(record).error()));
      slot.view = EdgeView{std::string(edge_type), edge->src, edge->dst,
                           std::move(record->properties), value->lsn};
    }
    insert_newer(table, partner, std::move(slot));
  }
  return {};
}

std::vector<EdgeView> live_views(MergeTable& table) {
  std::vector<EdgeView> out;
  out.reserve(table.size());
  for (auto& [partner, slot] : table) {
    if (slot.view) out.push_back(std::move(*slot.view));
  }
  return out;
}

// Object bytes that one read through an SST's edge-point index stands for
// when weighed against opening the SST whole (fetching, checking and
// indexing it): a prefix scan of a few index pages and values costs about
// what opening this many bytes of the SST does.
constexpr uint64_t kBytesPerIndexScan = 65536;

// Edge rows that one read of an SST's edge-point index stands for when
// weighed against decoding the SST's property streams whole: as many as a
// point read stands for against building the adjacency. A read costs about
// what decoding a thousand stream rows does, so the index answers only the
// first few reads after open and steady reads soon take the decoded
// streams, which answer faster.
constexpr uint64_t kRowsPerIndexRead = AdjacencyCache::kRowsPerPointRead;

// The properties of the rows `at` (places in `block`, the live partners of
// `node` in the forward SST at `path`) from the SST's edge-point index:
// while the streams are not decoded, until the reads served this way would
// have paid for decoding them. None when the streams should answer: no
// complete index, decoding is due, or the index disagrees with the block.
Result<std::optional<std::vector<PropertyMap>>, StorageError> properties_via_index(
    const Snapshot& snapshot, const std::string& path, const NodeId& node,
    const edges::EdgeSstReader& reader, const edges::PartnerBlock& block, std::span<const size_t> at) {
  using None = std::optional<std::vector<PropertyMap>>;
  if (!path.ends_with(read::kEdgePointSuffix)) return None();
  const SstDescriptor* descriptor = nullptr;
  for (const SstDescriptor& d : snapshot.manifest().ssts)
    if (d.path == path && d.kind == SstKind::EdgesFwd) descriptor = &d;
  if (!descriptor) return None();
  if (const std::shared_ptr<CacheSet>& caches = snapshot.cache_set()) {
    const std::string key = snapshot.cache_root().object_key(path);
    if (caches->contains(CacheKind::EdgeStream, key)) return None();
    if (sat_mul(caches->note_point_read(key), kRowsPerIndexRead) >= reader.edge_count()) return None();
  }
  std::vector<EdgePointKey> keys;
  keys.reserve(at.size());
  for (size_t i : at) keys.push_back(EdgePointKey::of(node, block.partners[i]));
  std::sort(keys.begin(), keys.end());
  EdgePointResults found;
  if (!KORVEL_TRY(snapshot.edge_points_from_index(*descriptor, keys, true, found))) return None();
  std::vector<PropertyMap> out;
  out.reserve(at.size());
  for (size_t i : at) {
    auto it = found.map.find(EdgePointKey::of(node, block.partners[i]));
    if (it == found.map.end() || !it->second || it->second->lsn != block.lsns[i]) return None();
    auto* live = std::get_if<EdgePointVersion::Live>(&it->second->v);
    if (!live) return None();
    out.push_back(std::move(live->properties));
  }
  return std::optional(std::move(out));
}

// The properties of the rows `at` of `node`'s partner block in the SST at
// `path`, in the order of `at`.
Result<std::vector<PropertyMap>, StorageError> block_properties(
    const Snapshot& snapshot, const std::string& path, std::string_view edge_type, EdgeDirection direction,
    const NodeId& node, const edges::EdgeSstReader& reader, const edges::PartnerBlock& block,
    std::span<const size_t> at) {
  if (at.empty()) return std::vector<PropertyMap>();
  if (direction == EdgeDirection::Outgoing) {
    auto via_index = KORVEL_TRY(properties_via_index(snapshot, path, node, reader, block, at));
    if (via_index) return std::move(*via_index);
  }
  auto streams = KORVEL_TRY(snapshot.fetch_edge_streams(path, edge_type, reader));
  std::vector<PropertyMap> out;
  out.reserve(at.size());
  for (size_t i : at) out.push_back(KORVEL_TRY(streams->properties_at(block.first_row + i)));
  return out;
}

// The properties of the versions the adjacency gave, read from the SSTs
// that hold them: one partner block per SST, the streams through the cache.
Result<void, StorageError> fill_adjacency_properties(const Snapshot& snapshot,
                                                     std::string_view edge_type,
                                                     const NodeId& node,
                                                     const CsrAdjacency& adjacency,
                                                     MergeTable& table) {
  std::map<uint32_t, std::vector<Slot*>> by_source;
  for (auto& [partner, slot] : table) {
    if (slot.view && slot.source) by_source[*slot.source].push_back(&slot);
  }
  for (auto& [source, slots] : by_source) {
    if (source >= adjacency.sst_paths.size())
      return unexpected(StorageError::invariant("adjacency source outside its SST list"));
    const std::string& path = adjacency.sst_paths[source];
    auto reader = KORVEL_TRY(snapshot.fetch_edge_reader(path));
    auto block = KORVEL_TRY(reader->partner_block_at(node));
    if (!block) return unexpected(StorageError::invariant("adjacency edge missing from its SST"));
    std::vector<size_t> rows;
    rows.reserve(slots.size());
    for (Slot* slot : slots) {
      const NodeId& partner = adjacency.direction == EdgeDirection::Outgoing ? slot->view->dst
                                                                             : slot->view->src;
      auto at = std::lower_bound(block->partners.begin(), block->partners.end(), partner);
      if (at == block->partners.end() || *at != partner)
        return unexpected(StorageError::invariant("adjacency edge missing from its SST"));
      rows.push_back(static_cast<size_t>(at - block->partners.begin()));
    }
    std::vector<PropertyMap> props =
        KORVEL_TRY(block_properties(snapshot, path, edge_type, adjacency.direction, node, *reader, *block, rows));
    for (size_t i = 0; i < slots.size(); ++i) slots[i]->view->properties = std::move(props[i]);
  }
  return {};
}

// The node's edges through the SSTs directly, merged over the memtable;
// readers that only follow edges skip the property streams.
Result<std::vector<EdgeView>, StorageError> views_via_sst(const Snapshot& snapshot,
                                                          std::string_view edge_type,
                                                          const NodeId& node, EdgeDirection direction,
                                                          bool with_properties) {
  ProfileSpan span("Snapshot::edge_lookup_via_sst");
  MergeTable table;
  KORVEL_TRY(merge_memtable(snapshot, edge_type, node, direction, table));

  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const std::vector<size_t> candidates =
      snapshot.manifest_index().ssts_for_key(kind, edge_type, node.bytes);
  for (size_t pos : candidates) {
    const SstDescriptor& d = snapshot.manifest().ssts[pos];
    if (!KORVEL_TRY(snapshot.bloom_may_contain(d, node))) continue;
    if (auto indexed = KORVEL_TRY(snapshot.edges_while_closed(d, node, direction, with_properties))) {
      for (auto& [partner, version] : *indexed) {
        Slot slot{version.lsn, std::nullopt, std::nullopt};
        if (auto* live = std::get_if<EdgePointVersion::Live>(&version.v)) {
          slot.view = EdgeView{std::string(edge_type), node, partner, std::move(live->properties), version.lsn};
        }
        insert_newer(table, partner, std::move(slot));
      }
      continue;
    }
    auto reader = KORVEL_TRY(snapshot.fetch_edge_reader(d.path));
    auto block = KORVEL_TRY(reader->partner_block_at(node));
    if (!block) continue;
    std::vector<size_t> live;
    for (size_t i = 0; i < block->partners.size(); ++i)
      if (!block->tombstones[i]) live.push_back(i);
    std::vector<PropertyMap> props;
    if (with_properties)
      props = KORVEL_TRY(block_properties(snapshot, d.path, edge_type, direction, node, *reader, *block, live));
    size_t next_live = 0;
    for (size_t i = 0; i < block->partners.size(); ++i) {
      const NodeId& partner = block->partners[i];
      Slot slot{block->lsns[i], std::nullopt, std::nullopt};
      if (!block->tombstones[i]) {
        auto [src, dst] = ends(node, partner, direction);
        PropertyMap p;
        if (with_properties) p = std::move(props[next_live]);
        ++next_live;
        slot.view = EdgeView{std::string(edge_type), src, dst, std::move(p), block->lsns[i]};
      }
      insert_newer(table, partner, std::move(slot));
    }
  }
  // The table is keyed by partner, so the views already ascend by partner.
  return live_views(table);
}

// The partners views_via_sst(..., false) gives, in its order, with the
// SSTs read through `reads`; one version per partner in one SST and
// nothing over it skips the merge table.
Result<void, StorageError> partners_via_sst(const Snapshot& snapshot, std::string_view edge_type,
                                            const NodeId& node, EdgeDirection direction,
                                            EdgePartnerReads& reads, std::vector<NodeId>& out) {
  MergeTable table;
  KORVEL_TRY(merge_memtable(snapshot, edge_type, node, direction, table));
  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const std::vector<size_t> candidates =
      snapshot.manifest_index().ssts_for_key(kind, edge_type, node.bytes);
  std::vector<edges::PartnerBlock>& blocks = reads.blocks;
  blocks.clear();
  for (size_t pos : candidates) {
    const SstDescriptor& d = snapshot.manifest().ssts[pos];
    EdgePartnerReads::PerSst& sst = reads.ssts[pos];
    if (!sst.bloom_taken) {
      sst.bloom = KORVEL_TRY(snapshot.bloom_filter(d));
      sst.bloom_taken = true;
    }
    if (sst.bloom != nullptr && !sst.bloom->may_contain(node)) continue;
    if (!sst.reader) {
      if (auto indexed = KORVEL_TRY(snapshot.edges_while_closed(d, node, direction, false))) {
        if (indexed->empty()) continue;
        edges::PartnerBlock b;
        for (const auto& [partner, version] : *indexed) {
          b.partners.push_back(partner);
          b.lsns.push_back(version.lsn);
          b.tombstones.push_back(std::holds_alternative<EdgePointVersion::Tombstone>(version.v));
        }
        blocks.push_back(std::move(b));
        continue;
      }
    }
    if (!sst.reader) sst.reader = KORVEL_TRY(snapshot.fetch_edge_reader(d.path));
    const uint64_t first = std::min(reads.first_window_bytes, reads.window_bytes);
    uint64_t next = first;
    if (sst.window) {
      next = sst.served > 1 ? std::min(sat_mul(sst.window_bytes, 2), reads.window_bytes)
                            : std::max(sst.window_bytes / 2, first);
    }
    const std::optional<std::pair<uint64_t, uint64_t>> before =
        sst.window ? std::optional(std::pair(sst.window->first_key, sst.window->end_key)) : std::nullopt;
    auto block = KORVEL_TRY(sst.reader->partner_block_ahead(node, sst.window, next));
    if (sst.window && (!before || *before != std::pair(sst.window->first_key, sst.window->end_key))) {
      sst.window_bytes = next;
      sst.served = 0;
    }
    ++sst.served;
    if (block) blocks.push_back(std::move(*block));
  }
  if (table.empty() && blocks.size() == 1) {
    const edges::PartnerBlock& b = blocks.front();
    bool ascending = true;
    for (size_t i = 1; i < b.partners.size() && ascending; ++i) ascending = b.partners[i - 1] < b.partners[i];
    if (ascending) {
      for (size_t i = 0; i < b.partners.size(); ++i)
        if (!b.tombstones[i]) out.push_back(b.partners[i]);
      return {};
    }
  }
  for (const edges::PartnerBlock& b : blocks) {
    for (size_t i = 0; i < b.partners.size(); ++i) {
      Slot slot{b.lsns[i], std::nullopt, std::nullopt};
      if (!b.tombstones[i]) slot.view = EdgeView{};
      insert_newer(table, b.partners[i], std::move(slot));
    }
  }
  for (const auto& [partner, slot] : table)
    if (slot.view) out.push_back(partner);
  return {};
}

}  // namespace

Result<std::optional<std::vector<std::pair<NodeId, EdgePointVersion>>>, StorageError>
Snapshot::edges_while_closed(const SstDescriptor& d, const NodeId& node, EdgeDirection direction,
                             bool with_properties) const {
  using None = std::optional<std::vector<std::pair<NodeId, EdgePointVersion>>>;
  if (direction != EdgeDirection::Outgoing || d.kind != SstKind::EdgesFwd ||
      !d.path.ends_with(read::kEdgePointSuffix))
    return None();
  if (const std::shared_ptr<CacheSet>& caches = cache_set()) {
    const std::string key = cache_root().object_key(d.path);
    if (caches->contains(CacheKind::EdgeReader, key)) return None();
    if (sat_mul(caches->note_point_read(key), kBytesPerIndexScan) >= d.size_bytes) return None();
  }
  return edges_from_index(d, node, with_properties);
}

Result<std::shared_ptr<const edges::EdgeSstReader>, StorageError> Snapshot::fetch_edge_reader(
    const std::string& path) const {
  ProfileSpan span("Snapshot::fetch_edge_reader");
  const std::string key = cache_root().object_key(path);
  if (cache_set()) {
    if (auto hit = cache_set()->get_edge_reader<edges::EdgeSstReader>(key)) {
      ProfileSpan hit_span("Snapshot::fetch_edge_reader.hit");
      return hit;
    }
  }
  ProfileSpan miss("Snapshot::fetch_edge_reader.miss");
  const std::string object = paths().resolve_descriptor_path(path);
  // A local file is mapped, not copied: its pages belong to the OS's page
  // cache, so the reader is charged only what open parsed, and readers of
  // many large SSTs do not evict one another and read each again whole.
  auto [body, mapped] = KORVEL_TRY(fetch_object_mapped(path));
  auto open = edges::EdgeSst::open(std::move(body));
  if (!open) return unexpected(edges::at_object(std::move(open).error(), object));
  edges::EdgeSstReader opened = std::move(*open);
  if (const SstDescriptor* d = listed_sst(path)) {
    auto listed = opened.check_listed_range(NodeId{d->min_key}, NodeId{d->max_key}, d->footer_xxh3);
    if (!listed) return unexpected(edges::at_object(std::move(listed).error(), object));
  }
  if (!cache_set()) return std::make_shared<const edges::EdgeSstReader>(std::move(opened));
  uint64_t max_end = 0;
  for (const auto& s : opened.sections()) max_end = std::max(max_end, s.offset + s.length);
  const uint64_t whole = cache::weigh_edge_reader(key.size(), max_end, opened.key_count(),
                                                  opened.sections().size());
  const uint64_t budget = cache_set()->budgets().edge_reader;
  const uint64_t fence_bytes = opened.fence() ? 24 * opened.fence()->entries.size() : 0;
  const uint64_t parsed = cache::weigh_edge_reader(key.size(), fence_bytes, opened.key_count(),
                                                   opened.sections().size());
  uint64_t held = mapped ? fence_bytes : max_end;
  // A copy kept whole may take an eighth of the budget: a few larger ones
  // would evict one another on every other read.
  if (!mapped && whole > budget / 8 && parsed <= budget) {
    // Too large to keep whole: keep what open parsed (sections, fence,
    // degrees) and read each key's ranges from the store, instead of the
    // whole object on every call.
    ObjectStorePtr store = store_;
    opened = std::move(opened).without_bytes(
        [store, object](const std::vector<edges::ObjectRange>& ranges)
            -> Result<std::vector<Bytes>, StorageError> {
          std::vector<ByteRange> byte_ranges;
          byte_ranges.reserve(ranges.size());
          for (const auto& r : ranges) byte_ranges.push_back(ByteRange{r.offset, r.offset + r.length});
          auto read = store->get_ranges(object, byte_ranges);
          if (!read) return unexpected(StorageError(std::move(read).error()));
          return std::move(*read);
        });
    held = fence_bytes;
  }
  auto reader = std::make_shared<const edges::EdgeSstReader>(std::move(opened));
  cache_set()->insert_edge_reader<edges::EdgeSstReader>(key, reader, held, reader->key_count(),
                                                        reader->sections().size());
  return reader;
}

Result<std::vector<EdgeView>, StorageError> Snapshot::edge_lookup_via_sst(
    std::string_view edge_type, const NodeId& node, EdgeDirection direction) const {
  return views_via_sst(*this, edge_type, node, direction, true);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::edge_lookup_via_csr(
    std::string_view edge_type, const NodeId& node, EdgeDirection direction) const {
  return edges_via_csr(edge_type, node, direction, true);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::edge_ends_via_csr(
    std::string_view edge_type, const NodeId& node, EdgeDirection direction) const {
  return edges_via_csr(edge_type, node, direction, false);
}

Result<void, StorageError> Snapshot::edge_partners_via_csr(std::string_view edge_type, const NodeId& node,
                                                           EdgeDirection direction,
                                                           std::vector<NodeId>& out) const {
  return edge_partners_with(KORVEL_TRY(partner_adjacency(edge_type, direction)), edge_type, node, direction, out);
}

Result<std::shared_ptr<const CsrAdjacency>, StorageError> Snapshot::partner_adjacency(
    std::string_view edge_type, EdgeDirection direction) const {
  if (adjacency::switched_off() || !adjacency_cache()) return std::shared_ptr<const CsrAdjacency>();
  // Built ones only: the reads that follow count toward a build.
  return adjacency_cache()->get(adjacency::key_for(*this, edge_type, direction));
}

Result<void, StorageError> Snapshot::edge_partners_with(const std::shared_ptr<const CsrAdjacency>& adjacency,
                                                        std::string_view edge_type, const NodeId& node,
                                                        EdgeDirection direction, std::vector<NodeId>& out) const {
  auto from_views = [&]() -> Result<void, StorageError> {
    for (const EdgeView& v : KORVEL_TRY(edge_ends_via_csr(edge_type, node, direction)))
      out.push_back(direction == EdgeDirection::Outgoing ? v.dst : v.src);
    return {};
  };
  if (!adjacency) return from_views();
  // Memtable or staged versions merge over the adjacency's: the full path.
  // Empty maps (the state after a flush) need no range search per node.
  if (!memtable().empty() || (staged() && !staged()->empty())) {
    MemtableEdgeIter pending = read::memtable_edge_iter(*this, edge_type, node, direction);
    if (pending.next()) return from_views();
  }
  const auto edges = adjacency->edges_of(node);
  if (!edges) return {};
  // One version per partner in ascending order is what the merge would
  // keep; anything else takes the merge.
  for (size_t i = 1; i < edges->partners.size(); ++i)
    if (!(edges->partners[i - 1] < edges->partners[i])) return from_views();
  for (size_t i = 0; i < edges->partners.size(); ++i)
    if (edges->tombstones[i] == 0) out.push_back(edges->partners[i]);
  return {};
}

Result<void, StorageError> Snapshot::edge_partners_bulk(const std::shared_ptr<const CsrAdjacency>& adjacency,
                                                        std::string_view edge_type, const NodeId& node,
                                                        EdgeDirection direction, EdgePartnerReads& reads,
                                                        std::vector<NodeId>& out) const {
  if (adjacency) return edge_partners_with(adjacency, edge_type, node, direction, out);
  if (!reads.adjacency && reads.may_build && !adjacency::switched_off() && adjacency_cache()) {
    // Each node read from the SSTs counts toward building the adjacency.
    reads.adjacency = KORVEL_TRY(adjacency_cache()->get_when_due(*this, edge_type, direction));
    if (!reads.adjacency) {
      reads.may_build = !adjacency_cache()->refused(adjacency::key_for(*this, edge_type, direction));
    }
  }
  if (reads.adjacency) return edge_partners_with(reads.adjacency, edge_type, node, direction, out);
  ProfileSpan span("Snapshot::edge_partners_bulk");
  return partners_via_sst(*this, edge_type, node, direction, reads, out);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::edges_via_csr(std::string_view edge_type,
                                                                    const NodeId& node,
                                                                    EdgeDirection direction,
                                                                    bool with_properties) const {
  if (adjacency::switched_off() || !adjacency_cache()) {
    return views_via_sst(*this, edge_type, node, direction, with_properties);
  }
  ProfileSpan span("Snapshot::edge_lookup_via_csr");
  std::shared_ptr<const CsrAdjacency> adjacency =
      KORVEL_TRY(adjacency_cache()->get_when_due(*this, edge_type, direction));
  // An adjacency over the budget, too large to build, or not yet worth
  // building: the SSTs answer.
  if (!adjacency) return views_via_sst(*this, edge_type, node, direction, with_properties);

  MergeTable table;
  KORVEL_TRY(merge_memtable(*this, edge_type, node, direction, table));
  if (auto edges = adjacency->edges_of(node)) {
    for (size_t i = 0; i < edges->partners.size(); ++i) {
      const NodeId& partner = edges->partners[i];
      Slot slot{edges->lsns[i], std::nullopt, edges->sources[i]};
      if (edges->tombstones[i] == 0) {
        auto [src, dst] = ends(node, partner, direction);
        slot.view = EdgeView{std::string(edge_type), src, dst, PropertyMap{}, edges->lsns[i]};
      }
      insert_newer(table, partner, std::move(slot));
    }
  }
  // Flushed edges carry their stored properties on this path too.
  if (with_properties) KORVEL_TRY(fill_adjacency_properties(*this, edge_type, node, *adjacency, table));
  return live_views(table);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::out_edges(std::string_view edge_type,
                                                                const NodeId& src) const {
  return edge_lookup_via_csr(edge_type, src, EdgeDirection::Outgoing);
}

Result<std::vector<EdgeView>, StorageError> Snapshot::in_edges(std::string_view edge_type,
                                                               const NodeId& dst) const {
  return edge_lookup_via_csr(edge_type, dst, EdgeDirection::Incoming);
}

}  // namespace korvel
