// The graph procedures on a stored namespace, step by step: the live-node
// scan, the edge scan, the whole projection load, WCC and PageRank with their
// rows, and the two Cypher calls end to end. Medians of `reps` runs.
//
//   bench_graph_load_bench <uri, e.g. file:///tmp/db?ns=g> [reps]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "korvel/core/runtime.h"
#include "korvel/graph/components.h"
#include "korvel/graph/pagerank.h"
#include "korvel/graph/result_order.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/procedures/execute_procedure.h"
#include "korvel/query/procedures/projection_load.h"
#include "korvel/query/request/cypher_request.h"
#include "korvel/storage/objstore/uri.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/nodes/live_node_ids.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;
using bench::Clock;
using bench::must;
using bench::since;

namespace {

int g_reps = 3;

// Sorts the times and takes the middle one: index 1 of 3 runs, or the upper of the two middle ones
// for an even count. There is no warm-up, so a slow first run is among the samples and may show up
// as the max.
void median_of(const char* what, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < g_reps; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(since(t0));
  }
  std::sort(t.begin(), t.end());
  std::printf("  %-44s %8.4f s  (min %.4f, max %.4f)\n", what, t[t.size() / 2], t.front(), t.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <uri> [reps]\n", argv[0]);
    return 2;
  }
  // `atoi` yields 0 for text that isn't a number; the lower bound of 1 guarantees the one sample
  // that `median_of` needs to index its vector.
  if (argc > 2) g_reps = std::max(1, std::atoi(argv[2]));
  auto handle = uri::open_store(argv[1]);
  must(handle.has_value(), "cannot open the store");
  Runtime runtime;
  auto session = WriterSession::open(*handle, runtime);
  must(session.has_value(), "cannot open the namespace");
  // Taken once and used for all the direct steps below, so they read the same state of the
  // namespace.
  const Snapshot snapshot = (*session)->snapshot();
  const QueryParams params;
  const VariableUsage usage;
  const ExecContext ctx{snapshot, params, usage, nullptr};

  std::printf("graph procedures on %s\n", argv[1]);
  // The variable only has to be set; its value isn't looked at. This check comes first, so it wins
  // when GRAPH_BENCH_PIECES is set as well.
  if (std::getenv("GRAPH_BENCH_LIVENESS")) {
    median_of("live node ids", [&] { must(read::node_liveness(snapshot).has_value(), "liveness"); });
    return 0;
  }
  // Here the value matters: 4 repeats the weighted load with four pieces, then the program ends.
  if (const char* only = std::getenv("GRAPH_BENCH_PIECES")) {
    // One load configuration alone, for a profiler.
    const size_t pieces = static_cast<size_t>(std::atoi(only));
    median_of("projection load", [&] { must(walker::load_graph_projection(ctx, {}, true, pieces).has_value(), "load"); });
    return 0;
  }
  median_of("live node ids", [&] { must(read::node_liveness(snapshot).has_value(), "liveness"); });
  // The callback only counts, so the time is that of the scan itself, with the edge types read one
  // after another.
  median_of("edge scan (ends only)", [&] {
    size_t n = 0;
    for (const std::string& type : read::edge_type_names(snapshot)) {
      must(read::scan_edge_ends(snapshot, type, std::nullopt, nullptr,
                                [&](const NodeId&, const NodeId&, const PropertyValue*) { ++n; })
               .has_value(),
           "edge scan");
    }
  });
  // The run with 1 is the baseline for judging how the load scales. The label string outlives the
  // call that uses its `c_str()`.
  for (size_t pieces : {1, 2, 4, 8}) {
    const std::string what = "projection load, " + std::to_string(pieces) + " thread(s)";
    median_of(what.c_str(), [&] { must(walker::load_graph_projection(ctx, {}, true, pieces).has_value(), "load"); });
  }
  // This load and the next leave the piece count at its default and differ only in the weights
  // flag, so the gap between them is the price of reading weights.
  median_of("projection load (no weights)", [&] {
    must(walker::load_graph_projection(ctx, {}, false).has_value(), "load");
  });
  median_of("projection load (weights)", [&] {
    must(walker::load_graph_projection(ctx, {}, true).has_value(), "load");
  });
  // Loaded once more outside the timing and kept, so that the algorithm and row steps below
  // exclude the load.
  auto projection = walker::load_graph_projection(ctx, {}, true);
  must(projection.has_value(), "load");
  std::printf("  (%zu nodes, %zu entries)\n", projection->node_count(), projection->entry_count());
  for (size_t threads : {1, 2, 4, 8}) {
    const std::string what = "wcc algorithm, " + std::to_string(threads) + " thread(s)";
    median_of(what.c_str(), [&] {
      must(algo::weakly_connected_components(*projection, nullptr, threads).has_value(), "wcc");
    });
  }
  // An untimed run whose components feed the next step, which then measures building the rows
  // alone. PageRank is split the same way below.
  auto wcc = algo::weakly_connected_components(*projection, nullptr);
  median_of("wcc rows (sorted)", [&] { (void)algo::component_rows(*projection, wcc->component); });
  median_of("pagerank algorithm", [&] { must(algo::pagerank(*projection, {}, nullptr).has_value(), "pr"); });
  auto pr = algo::pagerank(*projection, {}, nullptr);
  std::printf("  (pagerank: %llu iterations)\n", static_cast<unsigned long long>(pr->iterations));
  median_of("pagerank rows (sorted)", [&] { (void)algo::score_rows(*projection, pr->scores); });
  const std::vector<plan::YieldItem> wcc_yield{{"node_id", "node_id"}, {"component", "component"}};
  // The procedure gets the snapshot, not the projection loaded above, so compare its time with
  // load, algorithm and rows taken together.
  median_of("execute_procedure algo.wcc", [&] {
    must(execute_procedure(std::string("algo"), "wcc", {}, wcc_yield, snapshot, params, nullptr).has_value(),
         "wcc call");
  });
  const std::vector<plan::YieldItem> pr_yield{{"node_id", "node_id"}, {"score", "score"}};
  median_of("execute_procedure algo.pagerank", [&] {
    must(execute_procedure(std::string("algo"), "pagerank", {}, pr_yield, snapshot, params, nullptr)
             .has_value(),
         "pagerank call");
  });
  for (const char* q : {"CALL algo.wcc() YIELD node_id, component RETURN count(DISTINCT component)",
                        "CALL algo.pagerank() YIELD node_id, score RETURN count(*)"}) {
    // Index 10 is the first letter after "CALL algo.", 'w' for wcc and 'p' for pagerank. Changing
    // how the queries begin would mix up the labels.
    median_of(q[10] == 'w' ? "cypher wcc count(DISTINCT component)" : "cypher pagerank count(*)", [&] {
      auto r = request::run_cypher(nullptr, q, **session, params);
      // The message argument is evaluated before the call even on success, so the conditional
      // keeps `error()` from being read on a result that holds a value.
      must(r.has_value(), r ? "" : r.error().message);
    });
  }
  return 0;
}
