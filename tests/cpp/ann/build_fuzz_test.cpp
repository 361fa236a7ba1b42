/*
 * Checks how a build picks its starting graph on either side of 4000 points, by comparing
 * adjacency lists built from one seed, and that random_graph gives full lists of distinct other
 * points.
 */
#include "korvel/ann/build.h"
#include "ann/build_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace korvel::build {
namespace {

TEST(BuildGraph, AutoSwitchesToTheEmptyInitialGraphAbove4000Points) {
  const FloatRows rows = gaussian_rows(4001, 2, 5);
  auto build = [&](size_t n, InitialGraph mode) {
    // Seeded afresh per call, so two builds differ only through n and mode.
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(3);
    return build_graph(EuclideanSpace{&rows}, n, {4, 4, 1.2f, mode}, rng).adjacency;
  };
  const Adjacency above = build(4001, InitialGraph::Auto);
  EXPECT_EQ(above, build(4001, InitialGraph::Empty));
  // Without this, the equality above would also hold if the mode had no effect on the result.
  EXPECT_NE(above, build(4001, InitialGraph::Random));
  EXPECT_EQ(build(4000, InitialGraph::Auto), build(4000, InitialGraph::Exact));
}

TEST(RandomGraph, DistinctOtherPoints) {
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(2), fresh = ChaCha8Rng::seed_from_u64(2);
  EXPECT_EQ(random_graph(5, 0, rng), Adjacency(5));
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());  // k = 0 draws nothing
  const Adjacency g = random_graph(50, 7, rng);
  BuiltGraph wrapped{g, 0};
  expect_well_formed(wrapped, 50, 7);
  // The 7 passed above is only an upper bound on list length; here each list must reach it.
  for (const auto& list : g) EXPECT_EQ(list.size(), 7u);
  // k = n - 1: every other point.
  for (const auto& list : random_graph(4, 3, rng)) EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace korvel::build
