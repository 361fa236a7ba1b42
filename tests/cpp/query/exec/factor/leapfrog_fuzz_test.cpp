/*
 * Compares leapfrog_intersection with a plain std::set intersection over 300 rounds of random
 * lists. Each round feeds the same draws to the lists and to the reference, so both must give
 * equal vectors, order included.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/session/session_fixture.h"
#include "korvel/query/exec/factor/leapfrog.h"

namespace korvel {
namespace {

using korvel::testing::node_n;

TEST(Leapfrog, RandomListsMatchSetIntersection) {
  // The fixed seed repeats the same lists on every run.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    size_t k = 1 + rng() % 4;
    std::vector<std::vector<NodeId>> lists(k);
    std::set<uint64_t> common;
    for (size_t i = 0; i < k; ++i) {
      std::set<uint64_t> s;
      size_t n = rng() % 40;
      // Up to 39 draws from 60 values: repeats collapse in the set, and n = 0 leaves an empty
      // list.
      for (size_t j = 0; j < n; ++j) s.insert(rng() % 60);
      for (uint64_t v : s) lists[i].push_back(node_n(v));
      if (i == 0) {
        common = s;
      } else {
        std::set<uint64_t> next;
        for (uint64_t v : common)
          if (s.contains(v)) next.insert(v);
        common = next;
      }
    }
    std::vector<NodeId> expected;
    for (uint64_t v : common) expected.push_back(node_n(v));
    EXPECT_EQ(leapfrog_intersection(lists), expected);
  }
}

}  // namespace
}  // namespace korvel
