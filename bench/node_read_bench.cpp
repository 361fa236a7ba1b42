// Snapshot node reads over level-0 node SSTs written by the engine's flush:
// point lookup latency (hit and miss), batched lookups per SST route,
// scan_label throughput, a LIMIT-10 scan, and property lookups through
// sidecars against a label scan.
//
//   bench_node_read_bench [nodes=30000] [lookups=1000]
//
// The scale is `bench_node_read_bench 1000000`; each run reports 1,
// 8 and 32 SSTs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/runtime.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/manifest/manifest_index.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/wal/write_record.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Puts n into bytes 8 to 15, most significant first, behind a constant first byte, so ids sort
// bytewise in the order of n. For n = 258, byte 14 is 1 and byte 15 is 2.
NodeId node(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x01;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// Ends the whole process on failure, so a printed figure never comes from a run in which an
// earlier step failed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Takes the samples by value because sorting reorders them; there must be at least one. 1000
// samples give indexes 500 and 990, while 10 samples give 5 and 9, so p99 is then the slowest.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A snapshot sharing nothing with earlier ones but the given cache set,
// optionally with the sidecars named in `strip` removed from its manifest.
Snapshot fresh(const WriterSession& s, const std::shared_ptr<CacheSet>& caches, bool strip_locators,
               bool strip_property_sidecars) {
  // The edits below go to this local state, so the session and later snapshots still see the
  // sidecars.
  ManifestState state = s.manifest_state();
  for (SstDescriptor& d : state.manifest.ssts) {
    if (strip_locators) d.node_locator.reset();
    if (strip_property_sidecars) {
      d.unique_property_indices.clear();
      d.equality_property_indices.clear();
    }
  }
  // Must follow the stripping, so that the index is built from the changed descriptors, and must
  // precede the move of state into the snapshot.
  state.index = ManifestIndex::build(state.manifest.ssts);
  Snapshot snap = Snapshot::make(std::move(state), s.memtable_view(), s.store().store, s.store().paths);
  snap.set_cache_set(caches);
  return snap;
}

// Opens a new in-memory store and session for each SST count, fills it with one flush per SST,
// then runs the read sections one after another on the same data.
void run(uint64_t nodes, uint64_t sst_count, uint64_t lookups) {
  Runtime runtime(RuntimeOptions{2, 16, std::chrono::milliseconds(1000)});
  auto store = std::make_shared<InMemoryObjectStore>();
  auto opened = WriterSession::open(StoreHandle{store, NamespacePaths{"", "bench"}}, runtime);
  check(opened.has_value(), "open");
  WriterSession& s = **opened;
  // Even ids are written, odd ones miss; each flush holds one key range.
  const uint64_t per = nodes / sst_count;
  // Flush k covers i from k * per up to (k + 1) * per, so the SSTs do not overlap in ids. The
  // division drops a remainder: 30000 nodes in 32 SSTs give per = 937 and 29984 nodes, which is
  // why later picks use per * sst_count and not nodes.
  for (uint64_t k = 0; k < sst_count; ++k) {
    for (uint64_t i = k * per; i < (k + 1) * per; ++i) {
      NodeWriteRecord r;
      r.properties = {{"v", PropertyValue{int64_t(i)}}, {"email", PropertyValue{"e" + std::to_string(i)}}};
      // Every sixteenth node is labelled "Small", the rest "P". As i is doubled, the "Small" nodes
      // have the ids 0, 32, 64 and so on.
      check(s.upsert_node(i % 16 == 0 ? "Small" : "P", node(2 * i), std::move(r)).has_value(), "upsert");
    }
    // The batch is committed before the flush, once per key range, so each pass of the outer loop
    // leaves its own SST behind.
    check(s.commit_batch().has_value(), "commit");
    check(flush::flush_session(s).has_value(), "flush");
  }
  std::printf("-- %llu nodes in %llu SSTs\n", (unsigned long long)(per * sst_count),
              (unsigned long long)sst_count);
  // One generator serves all sections below, so adding or removing a draw in one changes the picks
  // of those after it.
  std::mt19937_64 rng(42);
  // Shared by the hit and the miss round. The miss round comes second and starts with whatever the
  // hit round left in the caches.
  auto caches = CacheSet::from_env(256ull << 20);

  for (bool hit : {true, false}) {
    Snapshot snap = fresh(s, caches, false, false);
    std::vector<double> us;
    for (uint64_t k = 0; k < lookups; ++k) {
      const uint64_t i = rng() % (per * sst_count);
      const auto t0 = Clock::now();
      // For i = 5 a hit asks for id 10 and a miss for id 11, which was never written but lies
      // right beside ids that were.
      auto r = snap.lookup_node("P", node(2 * i + (hit ? 0 : 1)));
      us.push_back(secs(t0) * 1e6);
      check(r.has_value(), "lookup");
    }
    const Percentiles p = percentiles(us);
    std::printf("lookup_node %-4s p50 %8.1f us  p99 %8.1f us\n", hit ? "hit" : "miss", p.p50, p.p99);
  }

  for (bool locators : {true, false}) {
    for (uint64_t batch : {100ull, 10000ull}) {
      // A cache set per combination keeps one route from profiting from the reads of another, and
      // makes the counters printed below belong to this single batch.
      auto own = CacheSet::from_env(256ull << 20);
      Snapshot snap = fresh(s, own, !locators, false);
      std::vector<NodeId> ids;
      // Picks are independent, so an id can occur twice in a batch. The rate counts requested ids,
      // repeats included.
      for (uint64_t k = 0; k < batch; ++k) ids.push_back(node(2 * (rng() % (per * sst_count))));
      const auto t0 = Clock::now();
      auto r = snap.batch_lookup_nodes("", ids);
      const double t = secs(t0);
      check(r.has_value(), "batch");
      const CacheStats& st = own->stats();
      std::printf("batch %5llu ids, %-13s %10.0f ids/s  (paged lookups %llu, sparse reads %llu)\n",
                  (unsigned long long)batch, locators ? "exact/locator" : "row groups", batch / t,
                  (unsigned long long)CacheStats::read(st.paged_lookups),
                  (unsigned long long)CacheStats::read(st.sparse_reads));
    }
  }

  {
    // The "P" scan and the "Small" scan share this snapshot in that order, so the second can find
    // data cached by the first.
    Snapshot snap = fresh(s, CacheSet::from_env(64ull << 20), false, false);
    auto t0 = Clock::now();
    auto all = snap.scan_label("P");
    double t = secs(t0);
    check(all.has_value(), "scan");
    std::printf("scan_label P     %10.0f rows/s (%zu rows)\n", all->size() / t, all->size());
    t0 = Clock::now();
    auto small = snap.scan_label("Small");
    t = secs(t0);
    check(small.has_value(), "scan small");
    std::printf("scan_label Small %10.3f ms (%zu rows; reads every node SST)\n", t * 1e3, small->size());
    // Given no cache set, so the limited scan gains nothing from the two scans above.
    Snapshot cold = fresh(s, nullptr, false, false);
    t0 = Clock::now();
    auto ten = cold.scan_nodes_limited("P", std::nullopt, {}, 10);
    // Exactly 10 rows are required, so the data must hold at least 10 nodes labelled "P" or the
    // program stops here.
    check(ten.has_value() && ten->size() == 10, "limit");
    std::printf("LIMIT 10 scan    %10.3f ms\n", secs(t0) * 1e3);
  }

  for (bool sidecars : {true, false}) {
    // Only the property sidecars are stripped in the second pass; the locators stay in both, so
    // the difference comes from the property indexes alone.
    Snapshot snap = fresh(s, CacheSet::from_env(256ull << 20), false, !sidecars);
    std::vector<double> us;
    // At most 10 lookups are made, whatever the command line asks for, which keeps the pass
    // without sidecars affordable.
    for (uint64_t k = 0; k < std::min<uint64_t>(lookups, 10); ++k) {
      // The email was written as "e" plus i, so each value belongs to exactly one node.
      const std::string value = "e" + std::to_string(rng() % (per * sst_count));
      const auto t0 = Clock::now();
      auto r = snap.lookup_nodes_by_property("P", "email", value);
      us.push_back(secs(t0) * 1e6);
      check(r.has_value(), "property");
    }
    const Percentiles p = percentiles(us);
    std::printf("property lookup, %-11s p50 %10.1f us  p99 %10.1f us\n",
                sidecars ? "as flushed" : "no sidecars", p.p50, p.p99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are taken by position, so setting lookups means giving nodes as well.
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 30000;
  const uint64_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  for (uint64_t ssts : {1ull, 8ull, 32ull}) run(nodes, ssts, lookups);
  return 0;
}
