// Weakly connected components joined on several threads against the serial
// union by rank, over random projections: the numbers must be the same.
#include <gtest/gtest.h>

#include <random>

#include "graph/test_graph.h"
#include "korvel/graph/components.h"

namespace korvel::algo {
namespace {

TEST(ComponentsParallelFuzz, RandomProjectionsNumberComponentsAsTheSerialRun) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 30000);
    // From a forest of tiny components to one giant one.
    const size_t m = static_cast<size_t>(rng() % (3 * static_cast<uint64_t>(n)));
    std::vector<test::TestEdge> edges;
    for (size_t i = 0; i < m; ++i) {
      const uint32_t from = static_cast<uint32_t>(rng() % n);
      // Mostly near neighbours, so that many components stay apart.
      const uint32_t to = rng() % 8 == 0 ? static_cast<uint32_t>(rng() % n)
                                          : static_cast<uint32_t>((from + rng() % 5) % n);
      edges.push_back({from, to});
    }
    std::vector<uint32_t> names(n);
    for (uint32_t i = 0; i < n; ++i) names[i] = i;
    std::shuffle(names.begin(), names.end(), rng);
    const GraphProjection g = test::make_projection(n, edges, names);
    auto serial = weakly_connected_components(g, nullptr, 1);
    ASSERT_TRUE(serial.has_value());
    for (size_t threads : {2, 5, 16}) {
      auto parallel = weakly_connected_components(g, nullptr, threads);
      ASSERT_TRUE(parallel.has_value());
      EXPECT_EQ(parallel->count, serial->count);
      EXPECT_EQ(parallel->component, serial->component) << threads;
    }
  }
}

}  // namespace
}  // namespace korvel::algo
