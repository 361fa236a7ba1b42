/*
 * Checks bulk building of a map from sorted entries against a map filled with the same entries by
 * single inserts. One form pulls entries from a callback in order; the other asks for entries by
 * index and may use several threads. Both must match the inserted map in contents and pass the
 * structure check. Keys that do not strictly ascend must raise std::invalid_argument and leave the
 * target map as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/pmap.h"

namespace korvel {
namespace {

// Compares contents and order, not tree shape: a bulk build may fill its nodes differently from
// inserts and still pass.
template <class Map>
void expect_equal_maps(const Map& built, const Map& inserted) {
  ASSERT_TRUE(built.structure_is_valid());
  ASSERT_EQ(built.size(), inserted.size());
  auto a = built.begin();
  for (auto b = inserted.begin(); b != inserted.end(); ++b, ++a) {
    ASSERT_NE(a, built.end());
    ASSERT_EQ(a.key(), b.key());
    ASSERT_EQ(a.value(), b.value());
  }
  ASSERT_EQ(a, built.end());
}

// A sorted build holds what inserting the same entries one by one holds, at
// every size around the fanout's boundaries, and lookups find every key.
template <class Map>
void run_sorted_build_random(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    // The first 40 rounds take sizes 0 to 39 in turn, which covers the empty map and the first few
    // node boundaries; later rounds take random sizes below 3000.
    const size_t n = round < 40 ? static_cast<size_t>(round) : rng() % 3000;
    std::map<int, std::string> ref;
    while (ref.size() < n) ref.emplace(static_cast<int>(rng() % 100000), "v" + std::to_string(rng()));
    Map inserted;
    for (const auto& [k, v] : ref) inserted.insert_or_assign(k, v);
    Map built;
    // Whatever the map held before is replaced.
    for (int i = 0; i < static_cast<int>(rng() % 50); ++i) built.insert_or_assign(-i, "old");
    // Holds the old version across the build, so replacing the contents of built must not damage
    // nodes that before still refers to.
    const Map before = built;
    auto it = ref.begin();
    // Each call hands out one entry and moves the iterator on, so more than ref.size() calls would
    // dereference ref.end().
    built.assign_sorted(ref.size(), [&it] {
      auto e = std::pair<int, std::string>(it->first, it->second);
      ++it;
      return e;
    });
    expect_equal_maps(built, inserted);
    for (const auto& [k, v] : ref) ASSERT_EQ(*built.find(k), v);
    ASSERT_TRUE(before.structure_is_valid());
    // A built map changes like any other.
    for (int i = 0; i < 40; ++i) {
      const int k = static_cast<int>(rng() % 100000);
      if (rng() % 2) {
        built.insert_or_assign(k, "x");
        inserted.insert_or_assign(k, "x");
      } else {
        built.erase(k);
        inserted.erase(k);
      }
    }
    expect_equal_maps(built, inserted);
  }
}

TEST(PMapSortedBuild, RandomSizesMatchInsertsFanout4) {
  run_sorted_build_random<PMap<int, std::string, std::less<>, 4>>(7);
}

TEST(PMapSortedBuild, RandomSizesMatchInsertsDefaultFanout) {
  run_sorted_build_random<PMap<int, std::string>>(11);
}

TEST(PMapSortedBuild, RandomOutOfOrderKeysThrowAndKeepTheMap) {
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    PMap<int, int, std::less<>, 4> m;
    for (int i = 0; i < 20; ++i) m.insert_or_assign(i, i);
    const size_t n = 2 + rng() % 200;
    std::vector<int> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int>(i * 2);
    // One key repeated or out of place.
    const size_t at = 1 + rng() % (n - 1);
    // Keys are 0, 2, 4 and so on, so this gives a duplicate or a step back. With at = 3, keys[2]
    // is 4 and keys[3] becomes 4 or 3. Since at is at least 1, keys[at - 1] exists.
    keys[at] = keys[at - 1] - static_cast<int>(rng() % 2);
    size_t i = 0;
    EXPECT_THROW(m.assign_sorted(n, [&] {
      const int k = keys[i++];
      return std::pair<int, int>(k, k);
    }),
                 std::invalid_argument);
    ASSERT_TRUE(m.structure_is_valid());
    ASSERT_EQ(m.size(), 20u);
  }
}

// Leaves built on several threads give the same map as inserts, for any
// number of threads; keys out of order across two leaves built apart throw.
TEST(PMapSortedBuild, RandomParallelBuildsMatchInserts) {
  std::mt19937 rng(13);
  for (int round = 0; round < 40; ++round) {
    const size_t n = round < 10 ? static_cast<size_t>(round) : rng() % 200000;
    std::vector<std::pair<int, std::string>> entries;
    entries.reserve(n);
    int key = 0;
    for (size_t i = 0; i < n; ++i) {
      // Steps of 1 to 5 keep the keys strictly ascending, with gaps.
      key += 1 + static_cast<int>(rng() % 5);
      entries.emplace_back(key, "v" + std::to_string(i));
    }
    PMap<int, std::string> inserted;
    for (const auto& [k, v] : entries) inserted.insert_or_assign(k, v);
    for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
      PMap<int, std::string> built;
      // The callback depends only on its index and reads entries without changing it, so threads
      // can call it at the same time and in any order.
      built.assign_sorted_at(n, [&entries](size_t i) { return entries[i]; }, threads);
      expect_equal_maps(built, inserted);
    }
    // Skips the failure check for small maps, which also keeps n - 1 below from being zero or
    // wrapping round.
    if (n < 1000) continue;
    auto swapped = entries;
    const size_t at = 1 + rng() % (n - 1);
    std::swap(swapped[at - 1].first, swapped[at].first);
    PMap<int, std::string> kept;
    kept.insert_or_assign(1, "one");
    EXPECT_THROW(kept.assign_sorted_at(n, [&swapped](size_t i) { return swapped[i]; }, 8),
                 std::invalid_argument);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept.structure_is_valid());
  }
}

}  // namespace
}  // namespace korvel
