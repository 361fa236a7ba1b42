// Point sets and graph checks shared by the graph builder's tests and its
// randomised test.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "korvel/ann/build.h"

namespace korvel::build {
namespace {

inline FloatRows gaussian_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  FloatRows rows(dim, n);
  for (float& x : rows.values) x = normal(gen);
  return rows;
}

inline void expect_well_formed(const BuiltGraph& g, size_t n, uint64_t r) {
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

}  // namespace
}  // namespace korvel::build
