// Read executor figures on a power-law graph: 2-hop count and grouped
// aggregation on the walker and the factorised executor (time, peak RSS),
// triangles by multiway versus binary joins, ORDER BY ... LIMIT 10 against a
// full sort, a labelled LIMIT 10 as the label grows, *1..k on a dense graph (also with the
// relationship variable bound to its list),
// and first the peak RSS of aggregates over 2e6 and 2e7 unwound rows, which
// must not grow with the row count. Usage: bench_executor_bench [nodes]
// [edges] [sst] (default 2000 8000, graph in the memtable; "sst" flushes it
// to SSTs first; a fourth argument "counts" stops after the edge-type
// count); bench_executor_bench unwind gives the unwound figures alone.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.h"
#include "korvel/core/runtime.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;
using namespace korvel::bench;

namespace {

NodeId node_id(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

std::unique_ptr<WriterSession> open_session(Runtime& runtime) {
  auto s = WriterSession::open(StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "bench"}},
                               runtime);
  must(s.has_value(), s ? "" : s.error().to_string());
  return std::move(*s);
}

void commit(WriterSession& s) {
  auto c = s.commit_batch();
  must(c.has_value(), c ? "" : c.error().to_string());
}

void flush_all(WriterSession& s) {
  auto f = flush::flush_session(s);
  must(f.has_value(), f ? "" : f.error().to_string());
}

// Nodes 0..n-1 labelled L with g = id % 10; m edges E whose endpoints are
// drawn with a power-law skew toward small ids.
void build_power_law(WriterSession& s, uint64_t n, uint64_t m, bool to_sst) {
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < n; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("g", PropertyValue(static_cast<int64_t>(i % 10)));
    r.properties.emplace("x", PropertyValue(static_cast<int64_t>(rng() % 1000000)));
    must(s.upsert_node(std::string_view("L"), node_id(i), std::move(r)).has_value(), "upsert");
    if (i % 10000 == 9999) commit(s);
  }
  std::uniform_real_distribution<double> u(0, 1);
  auto skewed = [&] { return static_cast<uint64_t>(std::pow(u(rng), 2.5) * static_cast<double>(n)) % n; };
  for (uint64_t k = 0; k < m; ++k) {
    must(s.upsert_edge("E", node_id(skewed()), node_id(rng() % n), EdgeWriteRecord{}).has_value(), "edge");
    if (k % 10000 == 9999) commit(s);
  }
  commit(s);
  if (to_sst) flush_all(s);
}

plan::LogicalPlan plan_of(const std::string& q) {
  auto parsed = cypher::parse_query(q);
  must(parsed.has_value(), "parse: " + q);
  auto p = lower::lower_statement(*parsed, true);
  must(p.has_value(), p ? "" : p.error().to_string());
  return std::move(*p);
}

// Runs the plan once, prints time, row count and the process's peak RSS.
void time_plan(const char* name, const plan::LogicalPlan& p, const Snapshot& snap, bool factorize,
               const QueryParams& params = {}) {
  auto t0 = Clock::now();
  auto rows = walker::execute_with(p, snap, params, factorize);
  double secs = since(t0);
  if (!rows) {
    std::printf("%-44s %-10s error: %s\n", name, factorize ? "factor" : "walker",
                rows.error().to_string().c_str());
    return;
  }
  std::string first;
  if (!rows->empty() && !rows->front().empty()) first = runtime_value_debug(rows->front().begin()->second);
  std::printf("%-44s %-10s %9.4f s  rows=%-8zu peak_rss=%.0f MiB  %s\n", name,
              factorize ? "factor" : "walker", secs, rows->size(), peak_rss_mib(), first.c_str());
}

plan::LogicalPlan triangle_join() {
  plan::MultiwayJoin j;
  j.factorize_required = true;
  j.nodes = {{"a", "L", {}}, {"b", std::nullopt, {}}, {"c", std::nullopt, {}}};
  // One pattern: the three relationships bind three different edges.
  j.edges = {{0, 1, {"E"}, cypher::Direction::Outgoing, {}},
             {1, 2, {"E"}, cypher::Direction::Outgoing, {0}},
             {0, 2, {"E"}, cypher::Direction::Outgoing, {0, 1}}};
  j.order = {0, 1, 2};
  plan::Aggregate agg;
  agg.input = plan::make_plan(std::move(j));
  agg.aggregates.push_back(plan::AggregateItem{"c", plan::AggregateFunction{plan::AggregateFunction::Count{false, std::nullopt}}});
  return plan::LogicalPlan(std::move(agg));
}

// A field of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  return 0;
}

// Runs `run` in a child process of its own: its peak RSS is then its own,
// not that of a larger run before it. The child starts from the parent's
// resident set; its peak is reset to that (clear_refs 5) and free heap is
// returned first, so that the growth is the run's.
template <class F>
void in_child(F&& run) {
  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child != 0) {
    int status = 0;
    waitpid(child, &status, 0);
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "measured run failed");
    return;
  }
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  run();
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs the plan once: time, rows, the first row, and the peak RSS with
// what it adds to the resident set before the run.
void measure(const std::string& name, const plan::LogicalPlan& p, const Snapshot& snap, bool factorize,
             const QueryParams& params = {}) {
  const double base = status_mib("VmRSS");
  auto t0 = Clock::now();
  auto out = walker::execute_with(p, snap, params, factorize);
  const double secs = since(t0);
  std::string first;
  if (!out) {
    first = "error: " + out.error().to_string();
  } else if (!out->empty()) {
    for (const auto& [column, value] : out->front()) first += column + "=" + runtime_value_debug(value) + " ";
  }
  const double peak = status_mib("VmHWM");
  std::printf("%-40s %-7s %8.3f s  rows=%-4zu peak_rss=%6.0f MiB (+%.0f)  %s\n", name.c_str(),
              factorize ? "factor" : "walker", secs, out ? out->size() : 0, peak, peak - base, first.c_str());
}

// Aggregates over 2e6 and 2e7 unwound rows, each in a fresh process that
// holds no graph: the peak must not grow with the row count.
void unwound_aggregates() {
  const std::string plain = "UNWIND range(1, $n) AS i RETURN count(*) AS c, sum(i) AS s, max(i) AS m";
  const std::string grouped = "UNWIND range(1, $n) AS i RETURN i % 100 AS g, count(*) AS c, sum(i) AS s";
  for (bool f : {false, true})
    for (uint64_t rows : {uint64_t{2'000'000}, uint64_t{20'000'000}})
      for (const auto& [name, query] : {std::pair{"count/sum/max", &plain}, std::pair{"grouped count/sum", &grouped}})
        in_child([&] {
          Runtime runtime;
          auto session = open_session(runtime);
          Snapshot snap = session->snapshot();
          const QueryParams params{{"n", RuntimeValue(static_cast<int64_t>(rows))}};
          measure("unwound " + std::string(name) + " N=" + std::to_string(rows), plan_of(*query), snap, f, params);
        });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // First, from a process that holds no graph and no pool threads yet.
  unwound_aggregates();
  if (argc > 1 && std::string(argv[1]) == "unwind") return 0;
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const uint64_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000;
  const bool to_sst = argc > 3 && std::string(argv[3]) == "sst";
  Runtime runtime;

  auto t0 = Clock::now();
  auto session = open_session(runtime);
  build_power_law(*session, n, m, to_sst);
  std::printf("graph: %llu nodes, %llu edges (%s), built in %.2f s\n", (unsigned long long)n,
              (unsigned long long)m, to_sst ? "SSTs" : "memtable", since(t0));
  Snapshot snap = session->snapshot();

  // The factorised runs go first: the walker's materialised rows then show
  // as the growth of the peak.
  auto two_hop = plan_of("MATCH (a:L)-[:E]->(b)-[:E]->(c) RETURN count(*) AS c");
  auto grouped = plan_of("MATCH (a:L)-[:E]->(b)-[:E]->(c) RETURN c.g AS g, count(*) AS n");
  const bool counts_only = argc > 4 && std::string(argv[4]) == "counts";
  for (bool f : {true, false}) {
    if (counts_only) break;
    time_plan("2-hop count", two_hop, snap, f);
    time_plan("2-hop grouped count", grouped, snap, f);
  }
  // Aggregates that fold rows as a scan or an expansion yields them: what
  // each adds to the resident set, in a child of its own.
  auto scan_agg = plan_of("MATCH (n:L) RETURN n.g AS g, count(*) AS c, sum(n.x) AS s, avg(n.x) AS a");
  auto hop_agg = plan_of("MATCH (a:L)-[:E]->(b)-[:E]->(c) RETURN c.g AS g, count(*) AS n, sum(a.x) AS s, max(b.x) AS m");
  for (bool f : {false, true}) {
    if (counts_only) break;
    in_child([&] { measure("scan grouped count/sum/avg", scan_agg, snap, f); });
    in_child([&] { measure("2-hop grouped count/sum/max", hop_agg, snap, f); });
  }
  // count(*) over one edge type: the storage count alone (the edge SSTs then
  // sit in the reader cache), then the operator, which also checks every
  // edge's two ends live.
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    auto plain = snap.count_edges_of_type("E");
    std::printf("%-44s %-10s %9.4f s  %llu\n", "edge-type count without end check", "storage", since(t),
                plain ? (unsigned long long)*plain : 0ULL);
  }
  const plan::LogicalPlan typed_count(plan::EdgeTypeCount{{"E"}, "c"});
  for (bool f : {true, false}) time_plan("edge-type count (EdgeTypeCount)", typed_count, snap, f);
  if (counts_only) return 0;

  auto binary = plan_of("MATCH (a:L)-[:E]->(b)-[:E]->(c), (a)-[:E]->(c) RETURN count(*) AS c");
  time_plan("triangles, binary joins", binary, snap, true);
  time_plan("triangles, multiway join", triangle_join(), snap, true);

  QueryParams params{{"n", RuntimeValue(static_cast<int64_t>(n * 100))}};
  auto top = plan_of("UNWIND range(1, $n) AS i RETURN i ORDER BY (i * 7919) % 1000003 LIMIT 10");
  auto full = plan_of("UNWIND range(1, $n) AS i WITH i ORDER BY (i * 7919) % 1000003 RETURN count(*) AS c");
  time_plan("ORDER BY x LIMIT 10 (top-K heap)", top, snap, false, params);
  time_plan("ORDER BY x, no limit (full sort)", full, snap, false, params);

  // A labelled LIMIT 10 as the label grows: flat once the nodes sit in SSTs.
  for (uint64_t size : {n / 10, n}) {
    Runtime& rt = runtime;
    auto s = open_session(rt);
    for (uint64_t i = 0; i < size; ++i)
      must(s->upsert_node(std::string_view("M"), node_id(i), NodeWriteRecord{}).has_value(), "m");
    commit(*s);
    flush_all(*s);
    Snapshot ms = s->snapshot();
    std::string name = "MATCH (n:M) RETURN n LIMIT 10, |M|=" + std::to_string(size);
    time_plan(name.c_str(), plan_of("MATCH (n:M) RETURN n LIMIT 10"), ms, false);
  }

  // *1..k on a dense graph: 12 nodes, 4 out-edges each (memtable).
  auto dense = open_session(runtime);
  for (uint64_t i = 0; i < 12; ++i)
    must(dense->upsert_node(std::string_view("D"), node_id(i), NodeWriteRecord{}).has_value(), "d");
  for (uint64_t i = 0; i < 12; ++i)
    for (uint64_t j = 1; j <= 4; ++j)
      must(dense->upsert_edge("E", node_id(i), node_id((i * 5 + j * 7) % 12), EdgeWriteRecord{}).has_value(), "e");
  commit(*dense);
  Snapshot ds = dense->snapshot();
  for (int k = 3; k <= 6; ++k) {
    std::string q = "MATCH (a:D)-[:E*1.." + std::to_string(k) + "]->(b) RETURN count(*) AS c";
    std::string name = "dense *1.." + std::to_string(k);
    time_plan(name.c_str(), plan_of(q), ds, true);
    time_plan(name.c_str(), plan_of(q), ds, false);
  }
  // The same paths with the relationship variable bound to each one's list.
  auto lists = plan_of("MATCH (a:D)-[r:E*1..6]->(b) RETURN sum(size(r)) AS c");
  time_plan("dense *1..6, r bound to its list", lists, ds, true);
  time_plan("dense *1..6, r bound to its list", lists, ds, false);
  return 0;
}
