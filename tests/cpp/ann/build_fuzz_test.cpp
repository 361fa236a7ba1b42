#include "korvel/ann/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace korvel::build {
namespace {

FloatRows gaussian_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  FloatRows rows(dim, n);
  for (float& x : rows.values) x = normal(gen);
  return rows;
}

void expect_well_formed(const BuiltGraph& g, size_t n, uint64_t r) {
  ASSERT_EQ(g.adjacency.size(), n);
  if (n > 0) {
    EXPECT_LT(g.entry, n);
  }
  for (size_t p = 0; p < n; ++p) {
    const auto& list = g.adjacency[p];
    EXPECT_LE(list.size(), r) << p;
    std::set<uint32_t> seen;
    for (uint32_t u : list) {
      EXPECT_LT(u, n) << p;
      EXPECT_NE(u, p) << p;
      EXPECT_TRUE(seen.insert(u).second) << p;
    }
  }
}

TEST(BuildGraph, AutoSwitchesToTheRandomInitialGraphAbove4000Points) {
  const FloatRows rows = gaussian_rows(4001, 2, 5);
  auto build = [&](size_t n, InitialGraph mode) {
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(3);
    return build_graph(EuclideanSpace{&rows}, n, {4, 4, 1.2f, mode}, rng).adjacency;
  };
  EXPECT_EQ(build(4001, InitialGraph::Auto), build(4001, InitialGraph::Random));
  EXPECT_EQ(build(4000, InitialGraph::Auto), build(4000, InitialGraph::Exact));
}

TEST(RandomGraph, DistinctOtherPoints) {
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(2), fresh = ChaCha8Rng::seed_from_u64(2);
  EXPECT_EQ(random_graph(5, 0, rng), Adjacency(5));
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());  // k = 0 draws nothing
  const Adjacency g = random_graph(50, 7, rng);
  BuiltGraph wrapped{g, 0};
  expect_well_formed(wrapped, 50, 7);
  for (const auto& list : g) EXPECT_EQ(list.size(), 7u);
  // k = n - 1: every other point.
  for (const auto& list : random_graph(4, 3, rng)) EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace korvel::build
