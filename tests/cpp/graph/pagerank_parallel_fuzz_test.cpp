// PageRank on projections large enough to run on several threads, against
// a plain walk over the sources in position order: the scores must agree
// to the bit, and so must the iteration count and the convergence flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "graph/test_graph.h"
#include "korvel/graph/pagerank.h"

namespace korvel::algo {
namespace {

// Computes the expected result by pushing scores from one source after another. Floating-point
// addition depends on order, so the order of the loops and the grouping of each product are part
// of what is compared; rearranging them can change the last bits. The projection must not be
// empty, because the scores start at 1 / n.
PageRankResult push_order_pagerank(const GraphProjection& g, const PageRankOptions& options) {
  const size_t n = g.node_count();
  const double d = options.damping;
  const double nf = static_cast<double>(n);
  PageRankResult r;
  r.scores.assign(n, 1.0 / nf);
  const double teleport = (1.0 - d) / nf;
  if (options.max_iterations == 0) return r;
  std::vector<double> total(n, 0.0);
  for (size_t u = 0; u < n; ++u) {
    for (double w : g.weights(static_cast<Position>(u))) {
      // The comparison is false for NaN as well, so NaN, zero and negative weights are all left
      // out of the total.
      if (w > 0.0) total[u] += w;
    }
  }
  std::vector<double> next(n);
  for (uint64_t i = 1;; ++i) {
    double dangling = 0.0;
    for (size_t u = 0; u < n; ++u) {
      if (!(total[u] > 0.0)) dangling += r.scores[u];
    }
    // The score of sources without positive weight is shared by all nodes. With two nodes at 0.5,
    // one of them dangling, and d = 0.85, base is 0.425 / 2 + 0.15 / 2 = 0.2875.
    const double base = (dangling * d) / nf + teleport;
    for (size_t u = 0; u < n; ++u) next[u] = base;
    for (size_t u = 0; u < n; ++u) {
      if (!(total[u] > 0.0)) continue;
      const double c = (r.scores[u] * d) / total[u];
      const auto t = g.targets(static_cast<Position>(u));
      const auto w = g.weights(static_cast<Position>(u));
      for (size_t e = 0; e < t.size(); ++e) {
        if (w[e] > 0.0) next[t[e]] = c * w[e] + next[t[e]];
      }
    }
    double change = 0.0;
    for (size_t u = 0; u < n; ++u) change += std::fabs(next[u] - r.scores[u]);
    std::swap(r.scores, next);
    // The comparison is strict, so a tolerance of 0 never converges and the run goes on to
    // max_iterations. The swap comes first so that the newest scores are returned.
    if (options.tolerance > change || i == options.max_iterations) {
      r.iterations = i;
      r.converged = options.tolerance > change;
      return r;
    }
  }
}

TEST(PageRankParallelFuzz, RandomLargeGraphsMatchTheSerialOrderToTheBit) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const uint32_t n = 20000 + static_cast<uint32_t>(rng() % 20000);
    std::vector<test::TestEdge> edges;
    const size_t m = 300000;
    for (size_t i = 0; i < m; ++i) {
      // Skewed targets (some nodes collect many entries), some dangling sources.
      const uint32_t from = static_cast<uint32_t>(rng() % (n - n / 10));
      const uint32_t to = static_cast<uint32_t>(rng() % 5 == 0 ? rng() % 50 : rng() % n);
      std::optional<double> w;
      switch (rng() % 6) {
        case 0: w = static_cast<double>(rng() % 100) / 9.0; break;
        case 1: w = 0.0; break;
        case 2: w = -1.5; break;
        // Only about one in 50 of these draws becomes NaN; the others leave the weight unset, as
        // the default case does.
        case 3: if (rng() % 50 == 0) w = std::numeric_limits<double>::quiet_NaN(); break;
        default: break;
      }
      edges.push_back({from, to, w});
    }
    const GraphProjection g = test::make_projection(n, edges);
    // Tolerance 0 forces all seven iterations, and damping 1 makes the teleport share zero.
    for (const PageRankOptions& options :
         {PageRankOptions{}, PageRankOptions{.damping = 0.5, .max_iterations = 7, .tolerance = 0.0},
          PageRankOptions{.damping = 1.0, .max_iterations = 3, .tolerance = 1e-3}}) {
      const PageRankResult expected = push_order_pagerank(g, options);
      auto got = pagerank(g, options, nullptr);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->iterations, expected.iterations);
      EXPECT_EQ(got->converged, expected.converged);
      ASSERT_EQ(got->scores.size(), expected.scores.size());
      // Comparing bytes also tells 0.0 from -0.0, which == would not. The size assertion before it
      // keeps the read within both arrays.
      EXPECT_EQ(std::memcmp(got->scores.data(), expected.scores.data(), n * sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace korvel::algo
