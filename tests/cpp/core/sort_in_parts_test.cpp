#include "korvel/core/sort_in_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace korvel {
namespace {

struct Keyed {
  uint32_t key;
  uint32_t index;  // ties of key are broken by index, so the order is total
};

bool keyed_less(const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; }

// Any number of parts, even or odd, over random keys, runs of repeated
// keys and inputs already in order or in reverse (where the merges' cuts
// fall at the ends of a run): the order of one std::sort.
TEST(SortInParts, EveryPartCountGivesTheOrderOfOneSort) {
  std::mt19937 rng(7);
  const std::vector<std::function<uint32_t(size_t)>> keys = {
      [&](size_t) { return static_cast<uint32_t>(rng() % 1000); },
      [&](size_t) { return static_cast<uint32_t>(rng() % 3); },
      [&](size_t i) { return static_cast<uint32_t>(i); },
      [&](size_t i) { return static_cast<uint32_t>(1000000 - i); },
  };
  for (const auto& key : keys) {
    for (size_t n : {0u, 1u, 5u, 70000u, 200003u}) {
      std::vector<Keyed> input(n);
      for (size_t i = 0; i < n; ++i) input[i] = Keyed{key(i), static_cast<uint32_t>(i)};
      std::vector<Keyed> want = input;
      std::sort(want.begin(), want.end(), keyed_less);
      for (size_t parts : {1u, 2u, 3u, 5u, 8u}) {
        set_parts_for_testing(parts);
        std::vector<Keyed> got = input;
        sort_in_parts(got, keyed_less);
        set_parts_for_testing(0);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(got[i].index, want[i].index) << "n " << n << " parts " << parts << " at " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel
