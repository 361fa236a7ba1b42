// Flush and compaction figures on the in-memory store:
//   flush rows/s and peak RSS for memtables of N nodes and 10 N edges, and
//   of 20 N edges alone (random ids, one int property, as a bulk load);
//   compaction MB/s, peak RSS and write amplification over 8 and 64 L0 SSTs;
//   compaction wall and CPU seconds after an edge bulk load of 20 N edges
//   flushed in five parts (as a load of an edge file in parts leaves them);
//   commit latency p50/p99 while a pass runs, and by SST count;
//   one against four clients flushing at once.
// Usage: bench_flush_compact_bench [nodes ...]   (default 10000; try 100000 1000000)
//        bench_flush_compact_bench --edge-load-compaction EDGES   (that case alone)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/runtime.h"
#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

NodeId node_id(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

std::unique_ptr<WriterSession> open_session(Runtime& rt, std::shared_ptr<InMemoryObjectStore> store) {
  auto s = WriterSession::open(StoreHandle{store, NamespacePaths{"", "bench"}}, rt);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

void stage(WriterSession& s, uint64_t first, uint64_t nodes, uint64_t edges_per_node) {
  for (uint64_t i = first; i < first + nodes; ++i) {
    NodeWriteRecord r;
    r.properties["name"] = PropertyValue(std::string("node-") + std::to_string(i));
    r.properties["v"] = PropertyValue(int64_t(i));
    (void)s.upsert_node("P", node_id(i), std::move(r));
    for (uint64_t e = 0; e < edges_per_node; ++e) {
      EdgeWriteRecord er;
      er.properties["w"] = PropertyValue(int64_t(e));
      (void)s.upsert_edge("E", node_id(i), node_id((i * 7919 + e * 104729) % (first + nodes) + 1), std::move(er));
    }
  }
  if (auto c = s.commit_batch(); !c) std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
}

// Bytes of the namespace's SST and sidecar objects.
uint64_t stored_bytes(InMemoryObjectStore& store) {
  uint64_t n = 0;
  auto listed = store.list("bench/sst");
  if (listed) {
    for (const auto& o : *listed) n += o.size;
  }
  return n;
}

void bench_flush(Runtime& rt, uint64_t nodes) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_session(rt, store);
  stage(*s, 1, nodes, 10);
  const uint64_t rows = s->memtable().len();
  auto t0 = Clock::now();
  auto r = flush::flush_session(*s);
  const double secs = since(t0);
  if (!r) std::fprintf(stderr, "flush: %s\n", r.error().to_string().c_str());
  std::printf("flush        rows=%-9llu  %10.0f rows/s  %6.2f s  peak RSS %7.1f MB  SSTs %llu\n",
              (unsigned long long)rows, rows / secs, secs, peak_rss_mb(),
              (unsigned long long)(r ? r->new_ssts_written : 0));
}

// Edges as a bulk load of an edge file stages them: random 16-byte ids,
// one int property of few values.
struct BulkEdges {
  uint64_t state = 0x9e3779b97f4a7c15ull;

  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  NodeId random_id() {
    NodeId id;
    for (int half = 0; half < 2; ++half) {
      const uint64_t v = next();
      for (int i = 0; i < 8; ++i) id.bytes[8 * half + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return id;
  }
  void stage(WriterSession& s, uint64_t edges) {
    for (uint64_t i = 0; i < edges; ++i) {
      EdgeWriteRecord er;
      er.properties["since"] = PropertyValue(int64_t(2000 + next() % 24));
      (void)s.upsert_edge("KNOWS", random_id(), random_id(), std::move(er));
    }
    if (auto c = s.commit_batch(); !c) std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
  }
};

// A memtable of edges only, as a bulk load of an edge file leaves it.
void bench_edge_flush(Runtime& rt, uint64_t edges) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_session(rt, store);
  BulkEdges().stage(*s, edges);
  const uint64_t rows = s->memtable().len();
  const double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto r = flush::flush_session(*s);
  const double secs = since(t0);
  const double cpu = cpu_seconds() - cpu0;
  if (!r) std::fprintf(stderr, "flush: %s\n", r.error().to_string().c_str());
  std::printf("flush edges  rows=%-9llu  %10.0f rows/s  %6.2f s  %6.2f CPU-s  peak RSS %7.1f MB  SSTs %llu\n",
              (unsigned long long)rows, rows / secs, secs, cpu, peak_rss_mb(),
              (unsigned long long)(r ? r->new_ssts_written : 0));
}

void bench_compaction(Runtime& rt, uint64_t ssts, uint64_t nodes_per_sst) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_session(rt, store);
  setenv("KORVEL_COMPACTION_BASE_BYTES", "1099511627776", 1);  // one level: every L0 into L1
  for (uint64_t i = 0; i < ssts; ++i) {
    // Half the nodes are rewrites of earlier ones.
    stage(*s, 1 + i * nodes_per_sst / 2, nodes_per_sst, 4);
    (void)flush::flush_session(*s);
  }
  uint64_t input = 0;
  for (const auto& d : s->manifest_state().manifest.ssts) input += d.size_bytes;
  const uint64_t before = stored_bytes(*store);
  TicketMutex writer, compaction;

  // A committer measures commit latency while the pass runs.
  std::atomic<bool> done{false};
  std::vector<double> lat;
  std::thread committer([&] {
    uint64_t n = 10'000'000;
    while (!done) {
      std::lock_guard g(writer);
      NodeWriteRecord r;
      r.properties["v"] = PropertyValue(int64_t(n));
      (void)s->upsert_node("Q", node_id(n++), std::move(r));
      auto t = Clock::now();
      (void)s->commit_batch();
      lat.push_back(since(t) * 1e3);
    }
  });
  auto t0 = Clock::now();
  auto r = compact::run_pass(rt, compaction, writer, *s);
  const double secs = since(t0);
  done = true;
  committer.join();
  unsetenv("KORVEL_COMPACTION_BASE_BYTES");
  if (!r) std::fprintf(stderr, "compact: %s\n", r.error().to_string().c_str());
  const uint64_t written = stored_bytes(*store) - before;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  std::printf("compact      L0=%-3llu in=%7.1f MB  %7.1f MB/s  peak RSS %7.1f MB  write amp %.2f (SST and sidecar bytes written / input SST bytes)  "
              "commit p50 %.2f ms p99 %.2f ms (%zu commits)\n",
              (unsigned long long)ssts, input / 1e6, input / 1e6 / secs, peak_rss_mb(),
              input ? double(written) / input : 0.0, pct(0.5), pct(0.99), lat.size());
}

// The compaction that follows an edge bulk load in parts, each flushed
// before the next: every L0 edge SST of both orientations merged into L1.
// `ranges` other than 0 fixes how many key ranges each merge is cut into
// (1: one merge thread a direction).
void bench_edge_load_compaction(Runtime& rt, uint64_t edges, uint64_t parts, size_t ranges = 0) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_session(rt, store);
  setenv("KORVEL_COMPACTION_BASE_BYTES", "1099511627776", 1);  // one level: every L0 into L1
  BulkEdges load;
  for (uint64_t p = 0; p < parts; ++p) {
    load.stage(*s, edges / parts);
    if (auto f = flush::flush_session(*s); !f) std::fprintf(stderr, "flush: %s\n", f.error().to_string().c_str());
  }
  TicketMutex writer, compaction;
  set_parts_for_testing(ranges);
  const double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto r = compact::run_pass(rt, compaction, writer, *s);
  const double secs = since(t0);
  const double cpu = cpu_seconds() - cpu0;
  set_parts_for_testing(0);
  unsetenv("KORVEL_COMPACTION_BASE_BYTES");
  if (!r) std::fprintf(stderr, "compact: %s\n", r.error().to_string().c_str());
  std::printf("compact edges  edges=%-9llu parts=%llu ranges=%s  %6.2f s  %6.2f CPU-s  %8.0f edges/s  new SSTs %llu\n",
              (unsigned long long)edges, (unsigned long long)parts, ranges == 0 ? "auto" : std::to_string(ranges).c_str(),
              secs, cpu, edges / secs, (unsigned long long)(r ? r->new_ssts_written : 0));
}

void bench_commit_by_sst_count(Runtime& rt) {
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = open_session(rt, store);
  uint64_t next = 1;
  for (uint64_t target : {10, 100, 300}) {
    while (s->manifest_state().manifest.ssts.size() < target) {
      stage(*s, next, 20, 0);
      next += 20;
      (void)flush::flush_session(*s);
    }
    std::vector<double> lat;
    for (int i = 0; i < 50; ++i) {
      NodeWriteRecord r;
      r.properties["v"] = PropertyValue(int64_t(i));
      (void)s->upsert_node("Q", node_id(5'000'000 + i), std::move(r));
      auto t = Clock::now();
      (void)s->commit_batch();
      lat.push_back(since(t) * 1e3);
    }
    std::sort(lat.begin(), lat.end());
    std::printf("commit       SSTs=%-4llu p50 %.3f ms  p99 %.3f ms\n",
                (unsigned long long)s->manifest_state().manifest.ssts.size(), lat[lat.size() / 2],
                lat[lat.size() * 99 / 100]);
  }
}

void bench_clients(Runtime& rt, int clients, uint64_t nodes) {
  std::vector<std::unique_ptr<WriterSession>> sessions;
  for (int c = 0; c < clients; ++c) {
    sessions.push_back(open_session(rt, std::make_shared<InMemoryObjectStore>()));
    stage(*sessions.back(), 1, nodes, 4);
  }
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& s : sessions) threads.emplace_back([&s] { (void)flush::flush_session(*s); });
  for (auto& t : threads) t.join();
  const double secs = since(t0);
  std::printf("clients      %d flushing %llu nodes each: %.2f s  (%.0f rows/s overall)\n", clients,
              (unsigned long long)nodes, secs, clients * nodes * 5 / secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--edge-load-compaction") {
    Runtime rt;
    // One merge a direction beside the merges cut into key ranges.
    bench_edge_load_compaction(rt, std::strtoull(argv[2], nullptr, 10), 5, 1);
    bench_edge_load_compaction(rt, std::strtoull(argv[2], nullptr, 10), 5);
    return 0;
  }
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes.push_back(10000);
  Runtime rt;
  for (uint64_t n : sizes) bench_flush(rt, n);
  for (uint64_t n : sizes) bench_edge_flush(rt, 20 * n);
  const uint64_t per_sst = std::max<uint64_t>(sizes[0] / 16, 100);
  bench_compaction(rt, 8, per_sst);
  bench_compaction(rt, 64, per_sst / 4 + 1);
  bench_edge_load_compaction(rt, 20 * sizes[0], 5);
  bench_commit_by_sst_count(rt);
  bench_clients(rt, 1, sizes[0]);
  bench_clients(rt, 4, sizes[0]);
  return 0;
}
