// Graph build alone (no quantisation, no encoding) on 1 thread and on every
// core: points per second, median of the runs, and how the insertion on
// several threads settled its speculative searches and prunes.
//
//   bench_ann_build_bench [points=100000] [dim=64] [r=64] [l_build=128] [runs=3]
//                         [data=0 (1: clustered, 2: gaussian, as bench_ann_bench)]
//                         [threads=1,0 (0: every core)]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ann_data.h"
#include "bench_util.h"
#include "korvel/ann/build.h"
#include "korvel/core/hash.h"
#include "korvel/core/runtime.h"

using namespace korvel;

namespace {

// Writes the graph out as words, the entry first and then each list's length followed by its
// ordinals, and hashes them. The lengths keep list boundaries in the hash: lists {1,2},{3} give
// 2,1,2,1,3 while {1},{2,3} give 1,1,2,2,3. Neighbour order counts too, so equal digests for two
// thread counts mean the same graph, barring a collision.
uint64_t digest(const build::BuiltGraph& g) {
  std::vector<uint32_t> words{g.entry};
  for (const auto& list : g.adjacency) {
    words.push_back(static_cast<uint32_t>(list.size()));
    words.insert(words.end(), list.begin(), list.end());
  }
  return xxh3_64({reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4});
}

// Parses a comma-separated list, keeping 0 as the mark for every core: "1,0" gives {1, 0}. An
// empty field also reads as 0, and an empty text gives no counts, so nothing is measured.
std::vector<size_t> thread_counts(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p != 0;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    // After a comma p is already one past end, so this stops only at some other character: "4x"
    // yields {4} and leaves the loop instead of parsing the x forever.
    if (end == p && *p != 0) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, uint64_t def) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : def; };
  const size_t n = arg(1, 100000), dim = arg(2, 64);
  const uint64_t r = arg(3, 64), l_build = arg(4, 128);
  // At least one run, because the median below indexes into the list of timings.
  const size_t runs = std::max<uint64_t>(1, arg(5, 3));
  const uint64_t kind = arg(6, 0);
  const std::vector<size_t> counts = thread_counts(argc > 7 ? argv[7] : "1,0");

  // Fixed seeds here and in the data sets give the same points on every invocation, so digests can
  // be compared between invocations with equal arguments.
  std::mt19937 gen(1);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> basis(bench::kIntrinsicDim, std::vector<float>(dim));
  for (auto& b : basis)
    for (float& x : b) x = normal(gen);
  // Rows as the index build lays them out.
  AlignedFloatRows aligned = aligned_rows(
      dim, kind == 1   ? bench::clustered(n, dim, 2)
           : kind == 2 ? bench::gaussian(n, dim, 2)
                       : bench::embedded(n, dim, 2, basis));
  FloatRows& rows = aligned.table;
  // Done once before any timing, so the cost of the norms stays out of the points per second.
  rows.fill_norms();

  std::printf("ann build: %zu points, dim %zu, cosine, %s, r %" PRIu64 ", l_build %" PRIu64
              ", alpha 1.2, %u cores, median of %zu\n",
              n, dim, kind == 1 ? "clustered" : kind == 2 ? "gaussian" : "embedded", r, l_build,
              static_cast<unsigned>(processor_count()), runs);
  for (const size_t threads : counts) {
    std::vector<double> seconds;
    build::BuildStats stats;
    uint64_t hash = 0;
    for (size_t run = 0; run < runs; ++run) {
      // The alpha here is also spelled out in the header line printed above; change both together.
      build::BuildParams params{r, l_build, 1.2f, build::InitialGraph::Auto};
      params.threads = threads;
      params.stats = &stats;
      // Seeded afresh for every run, so that runs and thread counts start from the same random
      // state and their digests are comparable.
      ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(7);
      const auto t0 = bench::Clock::now();
      const build::BuiltGraph g = build::build_graph(build::CosineSpace{&rows}, n, params, rng);
      seconds.push_back(bench::since(t0));
      // Hashing comes after the clock is read. Only the last run's digest is kept for printing.
      hash = digest(g);
    }
    std::sort(seconds.begin(), seconds.end());
    // The upper median for an even number of runs: 3 runs take seconds[1], 4 runs take seconds[2].
    const double s = seconds[seconds.size() / 2];
    const size_t shown = threads != 0 ? threads : processor_count();
    std::printf("  threads %2zu%s  %8.2f s  %9.0f points/s  graph %016" PRIx64 "\n", shown,
                threads == 0 ? " (all)" : "      ", s, static_cast<double>(n) / s, hash);
    // Tests the resolved count, so a request for every core on a single-core machine skips these
    // lines too.
    if (shown > 1) {
      // The three outcomes add up to the base of the percentages. With 900 unchanged, 80 replayed
      // and 20 diverged, the line shows 90% unchanged, 10% searched again and 2% other points: the
      // last is a share of all positions, not of the repeated ones.
      const double points =
          static_cast<double>(stats.unchanged + stats.replayed + stats.diverged);
      const double relinks = static_cast<double>(stats.relinks_ahead + stats.relinks_committer);
      std::printf("      searches: %.1f%% unchanged, %.1f%% searched again (%.1f%% other points), "
                  "%.1f distances computed again per search again; %" PRIu64 " searched at the end"
                  "; overflow prunes ahead %.1f%% of %.0f\n",
                  100.0 * stats.unchanged / points, 100.0 * (stats.replayed + stats.diverged) / points,
                  100.0 * stats.diverged / points,
                  stats.replayed + stats.diverged == 0
                      ? 0.0
                      : static_cast<double>(stats.memo_misses) / (stats.replayed + stats.diverged),
                  stats.committer_searches, relinks == 0 ? 0.0 : 100.0 * stats.relinks_ahead / relinks,
                  relinks);
      std::printf("      insertion %.2f s, committing %.2f s of it; %.2f grown lists checked per "
                  "position; %.0f us of worker time per position\n",
                  stats.insert_ns * 1e-9, stats.commit_ns * 1e-9, stats.grown_lists / points,
                  stats.worker_ns * 1e-3 / points);
      // Shares of the total thread time, which is insertion wall time times threads: 2 s on 4
      // threads is 8 s, so 6 s of searching prints as 75%.
      std::printf("      workers: %.0f%% of their time searching, %.0f%% committing, %.0f%% waiting for "
                  "commits\n",
                  100.0 * stats.worker_ns / (stats.insert_ns * double(shown)),
                  100.0 * stats.commit_ns / (stats.insert_ns * double(shown)),
                  100.0 * stats.worker_wait_ns / (stats.insert_ns * double(shown)));
    }
  }
  return 0;
}
