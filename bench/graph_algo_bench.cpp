// The graph algorithms on a random graph of 1M edges (100k nodes, random
// ids, weights in [0, 4)): projection build and each algorithm's run time.
// Betweenness is O(n m), so it runs on a 25k-edge graph of the same kind.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_util.h"
#include "korvel/graph/betweenness.h"
#include "korvel/graph/components.h"
#include "korvel/graph/degree.h"
#include "korvel/graph/fastrp.h"
#include "korvel/graph/label_propagation.h"
#include "korvel/graph/louvain.h"
#include "korvel/graph/pagerank.h"
#include "korvel/graph/projection.h"
#include "korvel/graph/result_order.h"
#include "korvel/graph/shortest_path.h"
#include "korvel/graph/triangles.h"

namespace {

using korvel::bench::peak_rss_mib;

using namespace korvel;
using namespace korvel::algo;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, double secs, const char* note = "") {
  std::printf("  %-40s %9.3f s  %s\n", what, secs, note);
}

// Results of the algorithms end up here, integers cast to double, so that the optimizer has to
// keep the runs that produce them.
volatile double g_sink;

// Fills the 16 bytes from two draws, the most significant byte first: a `hi` of 0x0102030405060708
// gives bytes 01, 02 and so on up to 08. The first draw always lands in the front half.
NodeId random_id(std::mt19937_64& rng) {
  NodeId id;
  const uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

// A fixed seed gives the same graph on every run of one build, which keeps timings comparable
// between runs. Both ends of an edge are drawn independently, so self-loops and parallel edges can
// occur.
GraphProjection random_projection(size_t nodes, size_t edges, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<NodeId> ids(nodes);
  for (NodeId& id : ids) id = random_id(rng);
  GraphProjectionBuilder b;
  // Nodes go in before the edges, so one that no edge happens to pick is still part of the graph.
  for (const NodeId& id : ids) projection_add_node(b, id);
  for (size_t i = 0; i < edges; ++i) {
    // Weights are multiples of 0.001: a remainder of 2500 gives 2.5, and the largest, 3999, gives
    // 3.999. Zero is possible, negative weights are not.
    const double w = static_cast<double>(rng() % 4000) / 1000.0;
    projection_add_edge(b, ids[rng() % nodes], ids[rng() % nodes], w);
  }
  return std::move(b).build();
}

template <class F>
void timed(const char* what, F&& f, const char* note = "") {
  // `f` runs once, with no warm-up and no median. Whatever it prints is timed too and appears
  // above its own result line.
  const auto t0 = Clock::now();
  f();
  report(what, seconds_since(t0), note);
}

// Peak resident set of the process so far, in MiB.
// PageRank and WCC at 1e6 nodes and 1e7 edges (or the sizes given), with
// the peak RSS after each step.
void large_graph(size_t nodes, size_t edges) {
  std::printf("large graph, %zu nodes, %zu edges\n", nodes, edges);
  char note[64];
  GraphProjection p;
  // The time covers drawing the ids and edges as well as building, since the generator runs inside
  // the closure. `p` is declared outside it because the later steps use the graph.
  timed("projection build", [&] { p = random_projection(nodes, edges, 3); });
  // The peak can't fall, so the order of the steps matters: a figure equal to the previous one
  // means that the step stayed within the memory already reached.
  std::snprintf(note, sizeof note, "peak RSS %.0f MiB", peak_rss_mib());
  std::printf("    %s\n", note);
  timed("wcc", [&] { g_sink = static_cast<double>(weakly_connected_components(p, nullptr)->count); });
  std::printf("    peak RSS %.0f MiB\n", peak_rss_mib());
  timed("pagerank (defaults)", [&] {
    auto r = pagerank(p, {}, nullptr);
    g_sink = static_cast<double>(r->iterations);
    std::printf("    %llu iterations\n", static_cast<unsigned long long>(r->iterations));
  });
  std::printf("    peak RSS %.0f MiB\n", peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  // bench_graph_algo_bench [large_nodes large_edges]; 0 0 skips the large graph.
  const size_t large_nodes = argc > 2 ? std::stoull(argv[1]) : 1'000'000;
  // Sizes are taken from the command line only when both are given; a single argument is ignored
  // and the defaults stand.
  const size_t large_edges = argc > 2 ? std::stoull(argv[2]) : 10'000'000;
  constexpr size_t kNodes = 100'000;
  constexpr size_t kEdges = 1'000'000;
  std::printf("graph algorithms, %zu nodes, %zu edges\n", kNodes, kEdges);

  // This one graph serves every algorithm up to betweenness, so their times can be compared with
  // each other.
  GraphProjection p;
  timed("projection build", [&] { p = random_projection(kNodes, kEdges, 1); });

  timed("wcc", [&] {
    g_sink = static_cast<double>(weakly_connected_components(p, nullptr)->count);
  });
  timed("scc", [&] {
    g_sink = static_cast<double>(strongly_connected_components(p, nullptr)->count);
  });
  timed("pagerank (defaults)", [&] {
    auto r = pagerank(p, {}, nullptr);
    g_sink = static_cast<double>(r->iterations);
    std::printf("    %llu iterations\n", static_cast<unsigned long long>(r->iterations));
  });
  // Capping PageRank at one iteration keeps its share small, so that the figure mostly shows
  // building and sorting the rows.
  timed("pagerank rows (sort)", [&] {
    auto r = pagerank(p, {.max_iterations = 1}, nullptr);
    g_sink = score_rows(p, r->scores).front().score;
  }, "(includes one iteration)");
  timed("degree", [&] { g_sink = static_cast<double>(degree(p, nullptr)->in_degree[0]); });
  timed("triangle count", [&] {
    g_sink = static_cast<double>(triangle_count(p, nullptr)->triangles[0]);
  });
  timed("label propagation (10 passes max)", [&] {
    g_sink = static_cast<double>(label_propagation(p, 10, nullptr)->count);
  });
  timed("louvain (defaults)", [&] {
    auto r = louvain(p, {}, nullptr);
    g_sink = r->modularity;
    std::printf("    %llu communities, modularity %.4f\n",
                static_cast<unsigned long long>(r->count), r->modularity);
  });
  // This run and the weighted one start from the same node and differ only in the flag.
  // `distance[1]` is read merely to use the result.
  timed("shortest path, unweighted", [&] {
    g_sink = shortest_path(p, p.node(0), false, nullptr)->distance[1];
  });
  timed("shortest path, weighted", [&] {
    g_sink = shortest_path(p, p.node(0), true, nullptr)->distance[1];
  });
  timed("fastRP (defaults: d 256, 3 iterations)", [&] {
    g_sink = fast_rp(p, {}, nullptr)->embeddings[0];
  });

  // The product n m is 5,000 * 25,000 = 1.25e8 here, against 1e11 for the graph above, so about
  // 800 times less work.
  GraphProjection small = random_projection(5'000, 25'000, 2);
  timed("betweenness", [&] { g_sink = (*betweenness(small, nullptr))[0]; },
        "(5k nodes, 25k edges)");
  // A zero for either size skips this step. `p` and `small` are still alive here, so their memory
  // counts in the peaks printed.
  if (large_nodes > 0 && large_edges > 0) large_graph(large_nodes, large_edges);
  return 0;
}
