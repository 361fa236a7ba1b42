// Writer session throughput: staged mutations/s (node upserts into a batch)
// and commits/s (segment, manifest body and pointer per batch) for batches
// of 1, 100 and 10000 nodes, on the in-memory and the local-directory store.
// Then the latency of one-node commits (p50/p99) in a namespace whose
// catalog lists 10, 300 and 1,000 SSTs, around commits 1, 1,000 and 5,000
// since the last flush (the manifest lists one more WAL segment per commit).
// With "durable": N single-node commits on the local-directory store, with
// the fsync and fdatasync calls each makes and how often it waits for them.
//
//   bench_commit_bench [latency [max-commits [max-ssts]] | durable [N]]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "synthetic_ssts.h"
#include "korvel/storage/manifest/manifest_store.h"

#include "korvel/core/runtime.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/objstore/posix_fs.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Stores n big-endian in the last eight bytes under a fixed first byte, so ids compare bytewise in
// the order of n: 258 sets bytes[14] to 1 and bytes[15] to 2.
NodeId node_id(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

// Commits `batches` batches of `batch_size` nodes; returns false on error.
bool run(const char* store_name, StoreHandle handle, Runtime& runtime, uint64_t batch_size,
         uint64_t batches) {
  auto session = WriterSession::open(std::move(handle), runtime);
  if (!session) {
    std::fprintf(stderr, "open: %s\n", session.error().to_string().c_str());
    return false;
  }
  WriterSession& s = **session;
  // Staging and committing are timed apart, and building the record's properties counts as
  // staging.
  double stage_secs = 0;
  double commit_secs = 0;
  uint64_t n = 0;
  for (uint64_t b = 0; b < batches; ++b) {
    auto t0 = Clock::now();
    // n runs on across batches, so no id repeats within a run: with batches of 100 the second one
    // starts at node 100.
    for (uint64_t i = 0; i < batch_size; ++i, ++n) {
      NodeWriteRecord r;
      r.properties = {{"name", PropertyValue("node-" + std::to_string(n))},
                      {"rank", PropertyValue(static_cast<int64_t>(n))}};
      if (!s.upsert_node("Person", node_id(n), std::move(r))) return false;
    }
    stage_secs += since(t0);
    auto t1 = Clock::now();
    auto c = s.commit_batch();
    commit_secs += since(t1);
    if (!c) {
      std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
      return false;
    }
  }
  // Each rate uses its own clock: 300 commits that take 0.6 s in total print as 500 commits/s and
  // 2000 us/commit, however long the staging took.
  std::printf("%-7s batch %6llu  %5llu commits %10.0f commits/s %9.1f us/commit %12.0f staged/s\n",
              store_name, static_cast<unsigned long long>(batch_size),
              static_cast<unsigned long long>(batches), batches / commit_secs,
              commit_secs * 1e6 / batches, static_cast<double>(n) / stage_secs);
  return true;
}

// Nearest rank on a sorted copy, so the caller's order is kept. For 20 values, q 0.5 gives index
// 10 and q 0.99 gives 19, which makes the p99 of a window its slowest commit. v must not be empty,
// since size() - 1 would wrap.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One-node commits into a namespace seeded with `ssts` synthetic SSTs; prints
// p50/p99 over the 20 commits that start at each of 1, 1,000 and 5,000.
void latency(const char* store_name, StoreHandle handle, Runtime& runtime, size_t ssts,
             uint64_t max_commits) {
  // Takes the handle as an lvalue because it is still needed for the session, which moves from it
  // below.
  ManifestStore manifests(handle);
  auto base = manifests.bootstrap(Uuid::new_v7());
  bench::must(base.has_value(), "bootstrap failed");
  Manifest seeded = base->manifest.successor(base->manifest.writer_id);
  seeded.ssts = bench::synthetic_node_ssts(ssts);
  // The SST list is committed before the session opens, so that the session starts from a manifest
  // that already lists it.
  auto c = manifests.commit(std::move(seeded), {base->manifest.writer_id, 0}, *base);
  bench::must(c.has_value(), "seeding commit failed");
  auto session = WriterSession::open(std::move(handle), runtime);
  bench::must(session.has_value(), "open failed");
  WriterSession& s = **session;
  constexpr uint64_t kWindow = 20;
  const uint64_t starts[] = {1, 1000, 5000};
  // The end of the latest window that fits whole. A limit of 5019 keeps all three, 1019 stops
  // after the second, and below 20 no commit is made and each column prints a dash.
  uint64_t last = 0;
  for (uint64_t start : starts) {
    if (start + kWindow - 1 <= max_commits) last = start + kWindow - 1;
  }
  std::vector<double> secs;
  secs.reserve(last);
  // Counts from 1, so commit n is at secs[n - 1]. Commits between the windows are made as well,
  // because they bring the manifest to the length the next window measures.
  for (uint64_t n = 1; n <= last; ++n) {
    NodeWriteRecord r;
    r.properties = {{"rank", PropertyValue(static_cast<int64_t>(n))}};
    bench::must(s.upsert_node("Person", node_id(n), std::move(r)).has_value(), "upsert failed");
    // Starts after the upsert, so the latency covers the commit alone.
    auto t0 = bench::Clock::now();
    auto done = s.commit_batch();
    secs.push_back(bench::since(t0));
    bench::must(done.has_value(), "commit failed");
  }
  std::printf("%-7s %5zu SSTs", store_name, ssts);
  for (uint64_t start : starts) {
    if (start + kWindow - 1 > last) {
      std::printf("  commit %5llu: %19s", static_cast<unsigned long long>(start), "-");
      continue;
    }
    // Start 1000 selects secs[999] to secs[1018], which are commits 1000 to 1019.
    std::vector<double> w(secs.begin() + static_cast<ptrdiff_t>(start - 1),
                          secs.begin() + static_cast<ptrdiff_t>(start - 1 + kWindow));
    std::printf("  commit %5llu: p50 %7.2f p99 %7.2f ms", static_cast<unsigned long long>(start),
                percentile(w, 0.5) * 1e3, percentile(w, 0.99) * 1e3);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// `commits` one-node durable commits into a fresh local-directory namespace.
bool durable(const std::string& dir, Runtime& runtime, uint64_t commits) {
  auto local = LocalFileObjectStore::open(dir);
  if (!local) return false;
  auto session = WriterSession::open(StoreHandle{*local, NamespacePaths{"", "durable"}}, runtime);
  if (!session) return false;
  WriterSession& s = **session;
  // Stages and commits one node; the commit is not tried when the upsert fails.
  auto one = [&](uint64_t n) {
    NodeWriteRecord r;
    r.properties = {{"rank", PropertyValue(static_cast<int64_t>(n))}};
    return s.upsert_node("Person", node_id(n), std::move(r)).has_value() && s.commit_batch().has_value();
  };
  // Made before the counters and the clock are read, so the cost of creating the directory is not
  // spread over the measured commits. It uses node 0 and the loop starts at 1, so ids stay
  // distinct.
  if (!one(0)) return false;  // creates wal/
  const auto before = posix_fs::sync_calls();
  const auto t0 = Clock::now();
  for (uint64_t n = 1; n <= commits; ++n) {
    if (!one(n)) return false;
  }
  const double secs = since(t0);
  // The counters are read before and after the loop, and the differences divided by the commits
  // give the averages per commit.
  const auto after = posix_fs::sync_calls();
  const double per = static_cast<double>(commits);
  std::printf("file    %llu one-node durable commits: %.2f s, %.0f commits/s, %.3f ms/commit, "
              "%.2f fdatasync + %.2f fsync in %.2f waits per commit\n",
              static_cast<unsigned long long>(commits), secs, per / secs, secs * 1e3 / per,
              static_cast<double>(after.fdatasync - before.fdatasync) / per,
              static_cast<double>(after.fsync - before.fsync) / per,
              static_cast<double>(after.waits - before.waits) / per);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Runtime runtime;
  char pattern[] = "/tmp/korvel-commit-bench-XXXXXX";
  // mkdtemp fills in the X characters in place and returns the same pointer, so pattern must be a
  // writable array that lives as long as dir.
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  if (argc > 1 && std::strcmp(argv[1], "durable") == 0) {
    const uint64_t commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    const bool ok = durable(std::string(dir) + "/durable", runtime, commits);
    // Runs only after durable() has returned, when its session and store handle are already
    // destroyed.
    std::string cleanup = std::string("rm -rf ") + dir;
    (void)system(cleanup.c_str());
    return ok ? 0 : 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "latency") == 0) {
    const uint64_t max_commits = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5019;
    const uint64_t max_ssts = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    std::printf("one-node commit latency, 20 commits from each start\n");
    int ns = 0;
    for (size_t ssts : {10, 300, 1000}) {
      // Breaking is enough because the sizes ascend: a limit of 300 runs 10 and 300.
      if (ssts > max_ssts) break;
      NamespacePaths paths{"", "lat" + std::to_string(ns++)};
      latency("memory", StoreHandle{std::make_shared<InMemoryObjectStore>(), paths}, runtime, ssts,
              max_commits);
      // ns was raised for the memory run, and the namespace below uses the same value before
      // raising it again: the first size gets lat0 in memory and lat1 on disk, the second lat2 and
      // lat3.
      auto local = LocalFileObjectStore::open(std::string(dir) + "/lat" + std::to_string(ns));
      if (!local) return 1;
      latency("file", StoreHandle{*local, NamespacePaths{"", "lat" + std::to_string(ns++)}}, runtime,
              ssts, max_commits);
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    (void)system(cleanup.c_str());
    return 0;
  }
  struct Size {
    uint64_t batch;
    uint64_t count;
  };
  // Larger batches get fewer commits, which still stages 2,000, 30,000 and 100,000 nodes in
  // memory.
  const Size sizes[] = {{1, 2000}, {100, 300}, {10000, 10}};
  bool ok = true;
  int ns = 0;
  for (const Size& size : sizes) {
    NamespacePaths paths{"", "bench" + std::to_string(ns++)};
    // With &= the call is made even after an earlier failure, so the remaining sizes are still
    // measured and only the exit status records the error.
    ok &= run("memory", StoreHandle{std::make_shared<InMemoryObjectStore>(), paths}, runtime,
              size.batch, size.count);
  }
  for (const Size& size : sizes) {
    auto local = LocalFileObjectStore::open(std::string(dir) + "/store" + std::to_string(ns));
    if (!local) return 1;
    NamespacePaths paths{"", "bench" + std::to_string(ns++)};
    // The directory store gets about a quarter of the commits: 501, 76 and 3. The added one keeps
    // small counts from falling to zero.
    ok &= run("file", StoreHandle{*local, paths}, runtime, size.batch, size.count / 4 + 1);
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)system(cleanup.c_str());
  return ok ? 0 : 1;
}
