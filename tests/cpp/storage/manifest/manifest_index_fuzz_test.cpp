#include "korvel/storage/manifest/manifest_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "catalog_samples.h"
#include "storage/manifest/manifest_index_testing.h"

namespace korvel {
namespace {

using testing::key_of;

// The lookups agree with a plain scan, on random layouts.
TEST(ManifestIndexRandom, AgreesWithAScan) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<SstDescriptor> ssts;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      uint8_t a = static_cast<uint8_t>(rng() % 64), b = static_cast<uint8_t>(rng() % 64);
      if (rng() % 10 != 0 && a > b) std::swap(a, b);
      ssts.push_back(node(rng() % 3, a, b, rng() % 2 ? "A" : "B"));
    }
    auto idx = ManifestIndex::build(ssts);
    for (uint8_t k = 0; k < 66; ++k) {
      std::vector<size_t> expected;
      for (size_t i = 0; i < ssts.size(); ++i) {
        if (ssts[i].min_key <= key_of(k) && key_of(k) <= ssts[i].max_key) expected.push_back(i);
      }
      auto got = idx->node_ssts_for_key(key_of(k));
      ASSERT_EQ(got.size(), std::set<size_t>(got.begin(), got.end()).size());
      // A disjoint level yields at most one SST; overlapping ones are complete.
      EXPECT_EQ(sorted(got), expected) << "round " << round << " key " << int(k);
    }
  }
}

}  // namespace
}  // namespace korvel
