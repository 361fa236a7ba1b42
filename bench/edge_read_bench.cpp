// Snapshot edge reads over level-0 edge SSTs: out_edges / in_edges latency
// with the adjacency on, off and over its budget, the cost of the first
// expand after a WAL-only commit and after a flush, the first out_edges and
// in_edges with cold caches before the adjacency pays, scan_edge_type
// throughput, and batched edge point lookups with and without the
// edge-point index.
//
//   bench_edge_read_bench [nodes=20000] [edges=200000] [lookups=2000]
//
// The scale is `bench_edge_read_bench 1000000 10000000` (several
// minutes and a few GB); each run reports 1 and 16 SSTs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/writer.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The number fills bytes 8 to 15 with its most significant byte first, so comparing those bytes
// orders ids as comparing the integers would: 258 puts 1 in byte 14 and 2 in byte 15. Edges sorted
// by number can therefore be pushed to a writer without sorting their ids again.
NodeId node(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x01;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// The lsn stays 0 until main has sorted and deduplicated the edges. In the copy used for an
// inverse SST, src holds the original destination.
struct Edge {
  uint64_t src, dst, lsn;
};

// Entry i of with_index and entry i of without_index hold the same edges, so a snapshot uses one
// list or the other, while the inverse list goes into each snapshot.
struct Dataset {
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  NamespacePaths paths{"", "bench"};
  std::vector<SstDescriptor> with_index;     // forward SSTs named .ep.csr, with .epidx
  std::vector<SstDescriptor> without_index;  // the same bytes under .csr names
  std::vector<SstDescriptor> inverse;
};

// Takes the edges by value because the inverse case swaps and reorders its copy. The forward case
// does not sort, so the caller must pass edges already ordered by (src, dst).
SstDescriptor write_sst(Dataset& ds, std::vector<Edge> edges, bool inverse, int serial) {
  if (inverse) {
    // The edge 3 -> 7 becomes key 7 with partner 3, which lets in_edges look up a node by the key
    // side. The swap breaks the incoming order, hence the sort that follows.
    for (Edge& e : edges) std::swap(e.src, e.dst);
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return std::tie(a.src, a.dst) < std::tie(b.src, b.dst); });
  }
  edges::EdgeSstWriterConfig cfg;
  cfg.edge_type = "E";
  cfg.inverse = inverse;
  // An upper bound on the distinct keys, since an edge brings at most one new key. The extra one
  // keeps it above zero for an empty part.
  cfg.expected_keys = edges.size() + 1;
  edges::EdgeSstWriter writer(cfg);
  for (const Edge& e : edges) {
    edges::EdgeSstRecord r;
    r.key_id = node(e.src);
    r.partner = node(e.dst);
    r.lsn = e.lsn;
    // Gives each edge a small payload that varies with its lsn: lsn 1234 yields {"w":234}.
    r.overflow_json = "{\"w\":" + std::to_string(e.lsn % 1000) + "}";
    if (!writer.push_key(std::move(r))) std::abort();
  }
  auto build = std::move(writer).finish();
  if (!build) std::abort();
  const std::string base = "e" + std::to_string(serial) + (inverse ? "-edges-inv-E" : "-edges-fwd-E");
  // The object's name depends on whether the writer produced an index, so it can only be chosen
  // after finish().
  const bool ep = !inverse && build->edge_point_index.has_value();
  const std::string name = base + (ep ? ".ep.csr" : ".csr");
  // Only the bytes are moved out of the build; the counts, key range, LSN range and index are
  // still read from it below.
  Bytes body(std::move(build->bytes));
  (void)ds.store->put(ds.paths.sst_object(0, name), body, PutMode::overwrite());
  SstDescriptor d;
  d.id = Uuid::new_v7();
  d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
  d.scope = "E";
  d.path = sst_descriptor_path(0, name);
  d.size_bytes = body.size();
  d.row_count = build->edge_count;
  d.min_key = build->min_key.bytes;
  d.max_key = build->max_key.bytes;
  d.min_lsn = build->min_lsn;
  d.max_lsn = build->max_lsn;
  if (inverse) {
    ds.inverse.push_back(d);
    return d;
  }
  if (ep) {
    (void)ds.store->put(ds.paths.sst_object(0, base + ".epidx"), *build->edge_point_index,
                        PutMode::overwrite());
  }
  ds.with_index.push_back(d);
  // The second descriptor keeps the size, row count and ranges but has its own id and path, so the
  // two forward lists never name the same SST. No .epidx object is stored under its base name.
  SstDescriptor plain = d;
  plain.id = Uuid::new_v7();
  plain.path = sst_descriptor_path(0, base + ".plain.csr");
  (void)ds.store->put(ds.paths.sst_object(0, base + ".plain.csr"), body, PutMode::overwrite());
  ds.without_index.push_back(plain);
  return d;
}

// Builds a snapshot straight from a descriptor list, with no writer session. A null caches or
// adjacency pointer skips the matching setter, which is how the "adjacency off" rows are made.
// Snapshots given the same pointers share what earlier reads left there.
Snapshot snapshot_of(const Dataset& ds, const std::vector<SstDescriptor>& fwd, uint64_t version,
                     std::shared_ptr<CacheSet> caches, std::shared_ptr<AdjacencyCache> adjacency) {
  Manifest m;
  m.version = version;
  m.ssts = fwd;
  m.ssts.insert(m.ssts.end(), ds.inverse.begin(), ds.inverse.end());
  Snapshot s = Snapshot::make(ManifestState::make({}, std::nullopt, std::nullopt, std::move(m)),
                              nullptr, ds.store, ds.paths);
  if (caches) s.set_cache_set(std::move(caches));
  if (adjacency) s.set_adjacency_cache(std::move(adjacency));
  return s;
}

std::shared_ptr<CacheSet> roomy_caches() {
  CacheSetBudgets b;
  // The shift is done in 64 bits because 4 << 30 (4 GiB) does not fit a 32-bit int.
  b.sst_bytes = b.edge_stream = b.edge_reader = uint64_t{4} << 30;
  b.bloom_filter = uint64_t{256} << 20;
  return std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked);
}

// Times each probe separately, in both directions over the same nodes. Building the result is
// inside the timed span, but freeing it is not, as r lives until the end of the iteration. The
// first error ends the whole row, including a direction not yet run.
void latency_row(const char* label, const Snapshot& snap, const std::vector<uint64_t>& probes) {
  for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
    std::vector<double> us;
    us.reserve(probes.size());
    size_t found = 0;
    for (uint64_t n : probes) {
      const auto t0 = Clock::now();
      auto r = d == EdgeDirection::Outgoing ? snap.out_edges("E", node(n)) : snap.in_edges("E", node(n));
      us.push_back(secs(t0) * 1e6);
      if (!r) {
        std::printf("  error: %s\n", r.error().to_string().c_str());
        return;
      }
      found += r->size();
    }
    std::sort(us.begin(), us.end());
    // Percentiles are read by index from the sorted times: with 2000 probes, p50 is entry 1000 and
    // p99 is entry 1980. The edge total should agree between setups, as they get the same probes.
    std::printf("  %-22s %-9s p50 %9.1f us  p99 %9.1f us  (%zu edges)\n", label,
                d == EdgeDirection::Outgoing ? "out_edges" : "in_edges", us[us.size() / 2],
                us[us.size() * 99 / 100], found);
  }
}

// The id-only reader the adjacency is kept for.
void join_row(const char* label, const Snapshot& snap, const std::vector<uint64_t>& probes) {
  std::vector<double> us;
  us.reserve(probes.size());
  for (uint64_t n : probes) {
    const auto t0 = Clock::now();
    auto r = snap.sorted_partners_for_join("E", node(n), EdgeDirection::Outgoing);
    us.push_back(secs(t0) * 1e6);
    // A failed read drops the row without printing anything.
    if (!r) return;
  }
  std::sort(us.begin(), us.end());
  std::printf("  %-22s %-9s p50 %9.1f us  p99 %9.1f us\n", label, "partners", us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

void run(const std::vector<Edge>& all, uint64_t nodes, size_t ssts, size_t lookups) {
  std::printf("\n== %zu edges over %llu nodes in %zu forward + %zu inverse SSTs ==\n", all.size(),
              static_cast<unsigned long long>(nodes), ssts, ssts);
  Dataset ds;
  auto t0 = Clock::now();
  std::vector<std::vector<Edge>> parts(ssts);
  // Edges are spread by lsn, not by source. The multiplier leaves remainder 1 when divided by 16,
  // so with 16 SSTs the part is lsn % 16, and a node's out-edges, whose lsns are consecutive, fall
  // in different SSTs. Appending in order keeps each part sorted by (src, dst), as the forward
  // write needs.
  for (const Edge& e : all) parts[(e.lsn * 2654435761u) % ssts].push_back(e);
  for (size_t i = 0; i < ssts; ++i) {
    write_sst(ds, parts[i], false, static_cast<int>(i));
    write_sst(ds, parts[i], true, static_cast<int>(i));
  }
  std::printf("  build SSTs: %.2f s\n", secs(t0));

  // The fixed seed gives the 1-SST and 16-SST runs the same probes, so their latencies can be
  // compared.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> probes(lookups);
  for (auto& p : probes) p = rng() % nodes;

  // As in a fresh process: nothing open or cached, and the adjacency not
  // yet worth building, so forward reads answer from the edge-point index.
  {
    // This snapshot has its own cache set and adjacency cache, both dropped at the end of the
    // block, so the measurements after it start cold again.
    auto cold = snapshot_of(ds, ds.with_index, 1, roomy_caches(), std::make_shared<AdjacencyCache>(uint64_t{8} << 30));
    t0 = Clock::now();
    (void)cold.out_edges("E", node(0));
    std::printf("  first out_edges (cold caches, no CSR):  %.6f s\n", secs(t0));
    t0 = Clock::now();
    (void)cold.in_edges("E", node(0));
    std::printf("  first in_edges (cold caches, no CSR):   %.6f s\n", secs(t0));
  }

  // Shared by the snapshots below, so the later rows run against caches warmed by the earlier
  // ones.
  auto caches = roomy_caches();
  // Adjacency on: a roomy process cache; the first call builds.
  auto adjacency = std::make_shared<AdjacencyCache>(uint64_t{8} << 30);
  Snapshot on = snapshot_of(ds, ds.with_index, 1, caches, adjacency);
  t0 = Clock::now();
  (void)on.out_edges("E", node(0));
  std::printf("  first expand (CSR build, cold caches): %.3f s\n", secs(t0));
  // Version 2 lists the same SSTs as version 1, as after a commit that flushed nothing. The time
  // includes making the snapshot.
  t0 = Clock::now();
  (void)snapshot_of(ds, ds.with_index, 2, caches, adjacency).out_edges("E", node(1));
  std::printf("  first expand after a WAL-only commit:  %.6f s\n", secs(t0));
  // The same edges under different SST ids and paths, so the adjacency built for the earlier list
  // does not match this one.
  t0 = Clock::now();
  (void)snapshot_of(ds, ds.without_index, 3, caches, adjacency).out_edges("E", node(1));
  std::printf("  first expand after new SSTs (rebuild): %.3f s\n", secs(t0));
  // The cache may hold no entry for this key, in which case the weight line is left out. The max
  // below avoids dividing by zero partners.
  if (auto a = adjacency->get(adjacency::key_for(on, "E", EdgeDirection::Outgoing))) {
    std::printf("  CSR weight: %.1f bytes/edge\n",
                double(adjacency::weight(adjacency::key_for(on, "E", EdgeDirection::Outgoing), *a)) /
                    double(std::max<size_t>(1, a->partners.size())));
  }
  latency_row("adjacency on", on, probes);
  join_row("adjacency on", on, probes);
  // A budget of one byte leaves no room for an adjacency. The two reads after this line are
  // untimed, so that the first attempt in each direction stays out of the latency row.
  Snapshot over = snapshot_of(ds, ds.with_index, 1, caches, std::make_shared<AdjacencyCache>(1));
  (void)over.out_edges("E", node(0));
  (void)over.in_edges("E", node(0));
  latency_row("adjacency over budget", over, probes);
  latency_row("adjacency off", snapshot_of(ds, ds.with_index, 1, caches, nullptr), probes);
  join_row("adjacency off", snapshot_of(ds, ds.with_index, 1, caches, nullptr), probes);

  t0 = Clock::now();
  auto scanned = on.scan_edge_type("E");
  const double scan_s = secs(t0);
  // A failed scan prints as zero edges and a zero rate.
  std::printf("  scan_edge_type: %zu edges in %.2f s = %.0f edges/s\n",
              scanned ? scanned->size() : 0, scan_s, scanned ? double(scanned->size()) / scan_s : 0.0);

  for (size_t batch : {size_t{1000}, size_t{10000}, size_t{100000}}) {
    std::vector<EdgePointKey> keys;
    keys.reserve(batch);
    for (size_t i = 0; i < batch; ++i) {
      const Edge& e = all[rng() % all.size()];
      // Odd positions take a real edge and even ones a random pair, so about half the keys are
      // found. With the default sizes a random pair is an edge about once in 2000 tries, so a
      // batch of 1000 finds 500 keys or slightly more.
      keys.push_back(i % 2 ? EdgePointKey::of(node(e.src), node(e.dst))
                           : EdgePointKey::of(node(rng() % nodes), node(rng() % nodes)));
    }
    // Both variants look up the same keys, so their found counts should agree. No adjacency is
    // attached, which leaves the lookup to the SSTs.
    for (bool index : {true, false}) {
      Snapshot s = snapshot_of(ds, index ? ds.with_index : ds.without_index, 1, caches, nullptr);
      t0 = Clock::now();
      auto r = s.batch_edge_point_lookup_via_sst("E", keys, true);
      const double t = secs(t0);
      size_t hits = 0;
      if (r) hits = std::count_if(r->begin(), r->end(), [](const auto& v) { return v.has_value(); });
      std::printf("  point lookups, batch %6zu, %-13s %10.0f keys/s  (%zu found)\n", batch,
                  index ? "with .epidx:" : "without:", double(batch) / t, hits);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  const size_t lookups = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  std::mt19937_64 rng(1);
  std::vector<Edge> all;
  all.reserve(edges);
  // Pairs can repeat, and lsn is a placeholder until the duplicates are gone.
  for (uint64_t i = 0; i < edges; ++i) all.push_back({rng() % nodes, rng() % nodes, 0});
  // std::unique removes only adjacent duplicates, so the sort must come first. It also sets the
  // order that the forward SST writes rely on.
  std::sort(all.begin(), all.end(),
            [](const Edge& a, const Edge& b) { return std::tie(a.src, a.dst) < std::tie(b.src, b.dst); });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Edge& a, const Edge& b) { return a.src == b.src && a.dst == b.dst; }),
            all.end());
  // Numbered after the duplicates are dropped, so lsns run from 1 to all.size() without gaps, in
  // (src, dst) order.
  for (size_t i = 0; i < all.size(); ++i) all[i].lsn = i + 1;
  for (size_t ssts : {size_t{1}, size_t{16}}) run(all, nodes, ssts, lookups);
  return 0;
}
