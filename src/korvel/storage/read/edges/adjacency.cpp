/*
 * Builds, for one edge type and direction, a compressed table of each node's partners from the
 * SSTs, and caches such tables within a byte budget. A lookup makes a key from the snapshot, tries
 * the cache, and otherwise merges the SST rows and inserts the result. Keys whose table is too
 * large are remembered as refused, and callers then get a null pointer rather than an error. The
 * table, the refused set and the point-read counts are guarded by table_mu_, the byte total by
 * usage_mu_; building runs with neither held.
 */
#include "korvel/storage/read/edges/adjacency.h"

#include <algorithm>
#include <queue>

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {

namespace {
// The most identities the refused set and the point-read counts hold.
constexpr size_t kMaxTracked = 4096;
}  // namespace

// Binary search works because the merge appends node_ids in ascending order. The node at index k
// owns the slots from offsets[k] up to offsets[k + 1], so offsets holds one entry more than
// node_ids. The returned spans point into this object, which must outlive them, and they include
// deleted pairs, so readers have to check tombstones.
std::optional<CsrAdjacency::Edges> CsrAdjacency::edges_of(const NodeId& node) const {
  auto it = std::lower_bound(node_ids.begin(), node_ids.end(), node);
  if (it == node_ids.end() || *it != node) return std::nullopt;
  const size_t k = static_cast<size_t>(it - node_ids.begin());
  const size_t lo = offsets[k];
  const size_t n = offsets[k + 1] - lo;
  return Edges{std::span(partners).subspan(lo, n), std::span(lsns).subspan(lo, n),
               std::span(tombstones).subspan(lo, n), std::span(sources).subspan(lo, n)};
}

namespace {

// The length keeps neighbouring fields apart: without it, root "ab" with type "c" and root "a"
// with type "bc" would give the same bytes.
void append_len_prefixed(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

}  // namespace

// manifest_version is left out on purpose of equality: a newer manifest that lists the same SSTs
// for this type finds the same entry. sst_ids needs no length prefix because it comes last.
std::string AdjacencyKey::identity() const {
  std::string out;
  out.reserve(root.size() + edge_type.size() + sst_ids.size() + 25);
  append_len_prefixed(out, root);
  append_len_prefixed(out, edge_type);
  out.push_back(static_cast<char>(direction));
  out.append(sst_ids);
  return out;
}

namespace adjacency {

// Counts capacities, not sizes, because build_adjacency reserves for every stored row and
// overlapping SSTs leave part of that unused but still allocated. The sums saturate, so a huge
// table cannot wrap round to a small weight.
uint64_t weight(const AdjacencyKey& key, const CsrAdjacency& a) {
  uint64_t w = a.edge_type.size();
  w = sat_add(w, sat_mul(16, a.node_ids.capacity()));
  w = sat_add(w, sat_mul(4, a.offsets.capacity()));
  w = sat_add(w, sat_mul(16, a.partners.capacity()));
  w = sat_add(w, sat_mul(8, a.lsns.capacity()));
  w = sat_add(w, a.tombstones.capacity());
  w = sat_add(w, sat_mul(4, a.sources.capacity()));
  for (const std::string& p : a.sst_paths) w = sat_add(w, sat_add(32, p.capacity()));
  w = sat_add(w, 120);
  w = sat_add(w, key.edge_type.size());
  return sat_add(w, 64);
}

bool switched_off() { return !cache::env_switch(cache::process_env(), "KORVEL_ADJACENCY"); }

AdjacencyKey key_for(const Snapshot& snapshot, std::string_view edge_type,
                     EdgeDirection direction) {
  AdjacencyKey key;
  key.root = snapshot.cache_root().text();
  key.manifest_version = snapshot.manifest().version;
  key.edge_type = std::string(edge_type);
  key.direction = direction;
  // The ids are joined in the order of edge_sst_positions, the same order in which build_adjacency
  // numbers its runs, so a cached table's sources fit any snapshot that yields this key.
  for (size_t pos : read::edge_sst_positions(snapshot, edge_type, direction)) {
    const auto& id = snapshot.manifest().ssts[pos].id.bytes;
    key.sst_ids.append(reinterpret_cast<const char*>(id.data()), id.size());
  }
  return key;
}

namespace {

// One SST's rows and the cursor of the k-way merge over them.
struct Run {
  std::vector<edges::EdgeSstRow> rows;
  size_t next = 0;
};

}  // namespace

// Merges the SSTs of one type and direction; memtable and staged edges are not included. An empty
// optional means that the stored rows exceed max_edges, which differs from a type without SSTs:
// that gives a valid table with no nodes and offsets of just 0.
Result<std::optional<CsrAdjacency>, StorageError> build_adjacency(const Snapshot& snapshot,
                                                                  std::string_view edge_type,
                                                                  EdgeDirection direction,
                                                                  uint64_t max_edges) {
  ProfileSpan span("adjacency::build_adjacency");
  CsrAdjacency out;
  out.edge_type = std::string(edge_type);
  out.manifest_version = snapshot.manifest().version;
  out.direction = direction;
  out.offsets.push_back(0);

  const std::vector<size_t> positions = read::edge_sst_positions(snapshot, edge_type, direction);
  std::vector<Run> runs;
  runs.reserve(positions.size());
  uint64_t stored = 0;
  for (size_t pos : positions) {
    const SstDescriptor& d = snapshot.manifest().ssts[pos];
    Bytes body = KORVEL_TRY(snapshot.fetch_sst_bytes(d.path));
    auto open = edges::EdgeSst::open(std::move(body));
    if (!open) {
      return unexpected(edges::at_object(std::move(open).error(), snapshot.paths().resolve_descriptor_path(d.path)));
    }
    edges::EdgeSstReader reader = std::move(*open);
    if (auto listed = reader.check_listed_range(NodeId{d.min_key}, NodeId{d.max_key}, d.footer_xxh3); !listed) {
      return unexpected(edges::at_object(std::move(listed).error(), snapshot.paths().resolve_descriptor_path(d.path)));
    }
    // This counts rows before duplicates are merged, so overlapping SSTs can pass the bound even
    // when their distinct pairs would fit.
    stored = sat_add(stored, reader.edge_count());
    // Past the bound the offsets would wrap: give up before decoding more.
    if (stored > max_edges) return std::optional<CsrAdjacency>();
    // The run and its path are pushed together, so a run number stored in sources is also the
    // index of its path in sst_paths.
    runs.push_back(Run{KORVEL_TRY(reader.partners()), 0});
    out.sst_paths.push_back(d.path);
  }

  // Each run ascends by (key, partner); merge them, keeping per pair the
  // greatest LSN and, on a tie, the run first in manifest order.
  auto pair_of = [&](size_t r) -> const edges::EdgeSstRow& { return runs[r].rows[runs[r].next]; };
  // priority_queue puts the greatest element on top, so the comparison is reversed to bring up the
  // smallest pair, and for equal pairs the lowest run number. It reads the runs' cursors, so a
  // cursor may move only while its run is out of the heap.
  auto later = [&](size_t a, size_t b) {
    const auto& x = pair_of(a);
    const auto& y = pair_of(b);
    if (x.key != y.key) return y.key < x.key;
    if (x.partner != y.partner) return y.partner < x.partner;
    return b < a;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].rows.empty()) heap.push(r);
  }
  // Sized for every stored row; the distinct pairs are fewer when runs overlap.
  out.partners.reserve(static_cast<size_t>(stored));
  out.lsns.reserve(static_cast<size_t>(stored));
  out.tombstones.reserve(static_cast<size_t>(stored));
  out.sources.reserve(static_cast<size_t>(stored));
  while (!heap.empty()) {
    const size_t r = heap.top();
    heap.pop();
    const edges::EdgeSstRow row = pair_of(r);
    // The row has to be taken before this step, since pair_of follows the cursor. Exhausted runs
    // are not pushed back, which keeps pair_of within bounds.
    if (++runs[r].next < runs[r].rows.size()) heap.push(r);
    // Equal pairs leave the heap one after another, so comparing with the last pair written finds
    // every duplicate.
    const bool same_pair = !out.partners.empty() && out.node_ids.back() == row.key &&
                           out.partners.back() == row.partner;
    if (same_pair) {
      // Strictly greater, so on equal LSNs the earlier run stays. A winning tombstone is stored
      // rather than dropped, so the deletion remains visible to readers.
      if (row.lsn > out.lsns.back()) {
        out.lsns.back() = row.lsn;
        out.tombstones.back() = row.tombstone ? 1 : 0;
        out.sources.back() = static_cast<uint32_t>(r);
      }
      continue;
    }
    if (out.node_ids.empty() || out.node_ids.back() != row.key) {
      // Closes the previous node's range when a new key starts. Rows (A,x), (A,y), (B,x) push 2 on
      // reaching B, and the push after the loop adds 3, giving offsets 0, 2, 3.
      if (!out.node_ids.empty()) out.offsets.push_back(static_cast<uint32_t>(out.partners.size()));
      out.node_ids.push_back(row.key);
    }
    out.partners.push_back(row.partner);
    out.lsns.push_back(row.lsn);
    out.tombstones.push_back(row.tombstone ? 1 : 0);
    out.sources.push_back(static_cast<uint32_t>(r));
  }
  if (!out.node_ids.empty()) out.offsets.push_back(static_cast<uint32_t>(out.partners.size()));
  return std::optional<CsrAdjacency>(std::move(out));
}

}  // namespace adjacency

// A budget of zero means no cache at all, so callers must be ready for a null pointer, also from
// process_wide.
std::shared_ptr<AdjacencyCache> AdjacencyCache::from_config(const CacheConfig& config) {
  if (config.adjacency == 0) return nullptr;
  return std::make_shared<AdjacencyCache>(config.adjacency);
}

// The configuration is read once, on the first call; later changes to it do not affect this cache.
std::shared_ptr<AdjacencyCache> AdjacencyCache::process_wide() {
  static const std::shared_ptr<AdjacencyCache> cache = from_config(CacheConfig::global());
  return cache;
}

std::shared_ptr<const CsrAdjacency> AdjacencyCache::get(const AdjacencyKey& key) {
  const std::string id = key.identity();
  std::lock_guard lk(table_mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return nullptr;
  // A later version still using the entry keeps it from early eviction.
  it->second.manifest_version = std::max(it->second.manifest_version, key.manifest_version);
  return it->second.adjacency;
}

bool AdjacencyCache::refused(const AdjacencyKey& key) const {
  std::lock_guard lk(table_mu_);
  return refused_.contains(key.identity());
}

// Callers must hold table_mu_. At the cap the whole set is emptied, which costs at most another
// attempt at keys refused earlier.
void AdjacencyCache::refuse(const std::string& identity) {
  if (refused_.size() >= kMaxTracked) refused_.clear();
  refused_.insert(identity);
}

// Returns the table to use, which may not be the one passed in: when two threads build the same
// key, the first insert wins and both share it. A table heavier than the whole budget is still
// returned to this caller, but it is not stored and its key is refused from then on.
std::shared_ptr<const CsrAdjacency> AdjacencyCache::insert(
    const AdjacencyKey& key, std::shared_ptr<const CsrAdjacency> adjacency) {
  const uint64_t w = adjacency::weight(key, *adjacency);
  const std::string id = key.identity();
  std::lock_guard table_lock(table_mu_);
  if (auto it = table_.find(id); it != table_.end()) return it->second.adjacency;
  if (w > budget_) {
    refuse(id);
    return adjacency;
  }
  // Taken while table_mu_ is held; any other code that needs both locks must keep this order to
  // avoid a deadlock.
  std::lock_guard usage_lock(usage_mu_);
  // Evicts the entry with the oldest manifest version, and among equals the smallest edge type,
  // until the new one fits. With a budget of 100, 80 used and a weight of 30, evicting an entry of
  // 50 leaves 30, and the insert brings it to 60. Readers still holding an evicted table keep it
  // alive through their shared_ptr.
  while (sat_add(used_, w) > budget_ && !table_.empty()) {
    auto victim = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      const Entry& e = it->second;
      const Entry& v = victim->second;
      if (e.manifest_version < v.manifest_version ||
          (e.manifest_version == v.manifest_version && e.edge_type < v.edge_type))
        victim = it;
    }
    used_ = victim->second.weight > used_ ? 0 : used_ - victim->second.weight;
    table_.erase(victim);
  }
  table_.emplace(id, Entry{adjacency, key.manifest_version, key.edge_type, w});
  used_ = sat_add(used_, w);
  return adjacency;
}

namespace {

// Pairs an adjacency over these SSTs holds at least: every edge row of one
// SST is a distinct pair, and SSTs whose key ranges are disjoint (the runs
// a compaction cuts by key) share none. Largest first, each SST counts when
// its range meets none counted before.
uint64_t least_pairs(const Snapshot& snapshot, const std::vector<size_t>& positions) {
  std::vector<const SstDescriptor*> ssts;
  for (size_t pos : positions) ssts.push_back(&snapshot.manifest().ssts[pos]);
  // Suppose 100 rows span keys a to m, 80 span k to z and 50 span n to z. The 100 count, the 80
  // overlap them and are skipped, and the 50 count, so the bound is 150.
  std::stable_sort(ssts.begin(), ssts.end(),
                   [](const SstDescriptor* a, const SstDescriptor* b) { return a->row_count > b->row_count; });
  std::vector<const SstDescriptor*> counted;
  uint64_t pairs = 0;
  for (const SstDescriptor* d : ssts) {
    const bool apart = std::all_of(counted.begin(), counted.end(), [&](const SstDescriptor* c) {
      // Ranges that share just an end key are not apart, since both SSTs could hold the same pair
      // under that key.
      return d->max_key < c->min_key || c->max_key < d->min_key;
    });
    if (!apart) continue;
    counted.push_back(d);
    pairs = sat_add(pairs, d->row_count);
  }
  return pairs;
}

}  // namespace

// Returns the cached table or builds it at once. Null means that the key is refused, and the
// caller has to read the edges another way; storage errors are passed on and do not refuse the
// key, so a later call tries again. No lock is held while building, so concurrent misses may each
// do the work.
Result<std::shared_ptr<const CsrAdjacency>, StorageError> AdjacencyCache::get_or_build(
    const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction) {
  ProfileSpan span("AdjacencyCache::get_or_build");
  const AdjacencyKey key = adjacency::key_for(snapshot, edge_type, direction);
  if (auto hit = get(key)) return hit;
  if (refused(key)) return std::shared_ptr<const CsrAdjacency>();
  // When the pairs it is sure to hold alone outweigh the budget, building
  // would only be thrown away.
  const uint64_t pairs = least_pairs(snapshot, read::edge_sst_positions(snapshot, edge_type, direction));
  if (sat_mul(pairs, adjacency::kMinBytesPerEdge) > budget_) {
    std::lock_guard lk(table_mu_);
    refuse(key.identity());
    return std::shared_ptr<const CsrAdjacency>();
  }
  std::optional<CsrAdjacency> built =
      KORVEL_TRY(adjacency::build_adjacency(snapshot, edge_type, direction));
  if (!built) {
    std::lock_guard lk(table_mu_);
    refuse(key.identity());
    return std::shared_ptr<const CsrAdjacency>();
  }
  return insert(key, std::make_shared<const CsrAdjacency>(std::move(*built)));
}

// Puts off the build until point reads have earned it. With 1000 rows and rows_per_point_read_ at
// 100, the first nine calls return null and the tenth builds. With no rows the first call builds.
// Counts belong to a key's identity, so a changed set of SSTs starts again from zero.
Result<std::shared_ptr<const CsrAdjacency>, StorageError> AdjacencyCache::get_when_due(
    const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction) {
  const AdjacencyKey key = adjacency::key_for(snapshot, edge_type, direction);
  if (auto hit = get(key)) return hit;
  if (refused(key)) return std::shared_ptr<const CsrAdjacency>();
  uint64_t rows = 0;
  for (size_t pos : read::edge_sst_positions(snapshot, edge_type, direction)) {
    rows = sat_add(rows, snapshot.manifest().ssts[pos].row_count);
  }
  {
    std::lock_guard lk(table_mu_);
    const std::string identity = key.identity();
    auto it = point_reads_.find(identity);
    if (it == point_reads_.end()) {
      // Clearing at the cap drops the progress of every key, which only delays their builds.
      if (point_reads_.size() >= kMaxTracked) point_reads_.clear();
      it = point_reads_.emplace(identity, 0).first;
    }
    if (sat_mul(++it->second, rows_per_point_read_) < rows) return std::shared_ptr<const CsrAdjacency>();
    // Once due, the count is dropped, so if the build fails or the table is later evicted, the
    // reads must add up again.
    point_reads_.erase(it);
  }
  // The block above has released table_mu_ by now, which matters because get_or_build locks it
  // again.
  return get_or_build(snapshot, edge_type, direction);
}

uint64_t AdjacencyCache::used() const {
  std::lock_guard lk(usage_mu_);
  return used_;
}

size_t AdjacencyCache::size() const {
  std::lock_guard lk(table_mu_);
  return table_.size();
}

}  // namespace korvel
