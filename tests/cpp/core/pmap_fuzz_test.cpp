/*
 * Drives the persistent map and set with seeded random operations and applies each change to a
 * std::map or std::set as well, so the standard container supplies the expected answer. Changes go
 * to one current version, while earlier versions are set aside beside a copy of their expected
 * contents. Lookups are compared at once; tree structure and whole contents are compared in full
 * walks later on, which shows whether a later change leaked into an older version. The seeds are
 * fixed, so a failing run can be repeated.
 */
#include "korvel/core/pmap.h"
#include "korvel/core/pset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace korvel {
namespace {

// Fanout 4 makes deep trees out of a few hundred keys, so splits, borrows and
// merges happen at every level.
using SmallMap = PMap<int, int, std::less<>, 4>;
using SmallSet = PSet<int, std::less<>, 4>;

// Walks both containers in step. The end check inside the loop comes before key(), so a walk that
// stops short fails instead of reading past the end; the one after the loop catches a walk that
// yields more entries than the reference holds.
template <class Map, class Ref>
void expect_same(const Map& m, const Ref& ref) {
  ASSERT_TRUE(m.structure_is_valid());
  ASSERT_EQ(m.size(), ref.size());
  auto it = m.begin();
  for (const auto& [k, v] : ref) {
    ASSERT_NE(it, m.end());
    ASSERT_EQ(it.key(), k);
    ASSERT_EQ(it.value(), v);
    ++it;
  }
  ASSERT_EQ(it, m.end());
}

// Mirrors random changes into std::map; keeps old versions and checks that
// they never change.
template <class Map>
void run_map_random(uint32_t seed, int ops, int key_space) {
  using V = typename Map::mapped_type;
  auto make_value = [](uint32_t r) {
    if constexpr (std::is_same_v<V, std::string>) return "v" + std::to_string(r);
    else return static_cast<V>(r);
  };
  std::mt19937 rng(seed);
  Map m;
  std::map<int, V> ref;
  std::vector<std::pair<Map, std::map<int, V>>> kept;
  for (int op = 0; op < ops; ++op) {
    int k = static_cast<int>(rng() % key_space);
    uint32_t r = rng();
    // The low three bits pick the action: on average three draws in eight insert, two erase, and
    // one each makes a new version, looks up, or may keep a snapshot.
    switch (r % 8) {
      case 0: case 1: case 2: {
        V v = make_value(r);
        auto old = m.insert_or_assign(k, v);
        auto found = ref.find(k);
        ASSERT_EQ(old.has_value(), found != ref.end());
        // The old value is compared before ref[k] is assigned, because that assignment overwrites
        // it in place.
        if (old) { ASSERT_EQ(*old, found->second); }
        ref[k] = v;
        break;
      }
      case 3: case 4: {
        auto old = m.erase(k);
        auto found = ref.find(k);
        ASSERT_EQ(old.has_value(), found != ref.end());
        if (old) {
          ASSERT_EQ(*old, found->second);
          ref.erase(found);
        }
        break;
      }
      case 5: {  // a new version from a const version
        const Map& cm = m;
        // Bit 3 plays no part in r % 8, so with() and without() each get about half of these
        // steps.
        if (r & 8) {
          V v = make_value(r);
          m = cm.with(k, v);
          ref[k] = v;
        } else {
          m = cm.without(k);
          ref.erase(k);
        }
        break;
      }
      case 6: {
        const V* got = m.find(k);
        auto found = ref.find(k);
        ASSERT_EQ(got != nullptr, found != ref.end());
        if (got) { ASSERT_EQ(*got, found->second); }
        ASSERT_EQ(m.contains(k), got != nullptr);
        auto lb = m.lower_bound(k);
        auto rlb = ref.lower_bound(k);
        ASSERT_EQ(lb == m.end(), rlb == ref.end());
        if (rlb != ref.end()) { ASSERT_EQ(lb.key(), rlb->first); }
        auto ub = m.upper_bound(k);
        auto rub = ref.upper_bound(k);
        ASSERT_EQ(ub == m.end(), rub == ref.end());
        if (rub != ref.end()) { ASSERT_EQ((*ub).first, rub->first); }
        // r % 8 is 6 here, so r % 40 is 6, 14, 22, 30 or 38 and the half-open range spans 1, 9,
        // 17, 25 or 33 key values.
        int hi = k + static_cast<int>(r % 40) - 5;
        std::vector<int> got_keys, want_keys;
        for (const auto& [key, val] : m.range(k, hi)) got_keys.push_back(key);
        if (k < hi)
          for (auto it = ref.lower_bound(k); it != ref.lower_bound(hi); ++it)
            want_keys.push_back(it->first);
        ASSERT_EQ(got_keys, want_keys);
        // The same keys found together, repeats and absent keys among them,
        // more than one group of descents.
        std::vector<int> probe;
        for (int j = 0; j < static_cast<int>(r % 40); ++j) probe.push_back(static_cast<int>(rng() % key_space));
        std::vector<const V*> together(probe.size());
        m.find_many(std::span<const int>(probe), std::span<const V*>(together));
        // Compares pointers, not values: the batched lookup must yield the same address as find(),
        // and null for an absent key.
        for (size_t j = 0; j < probe.size(); ++j) ASSERT_EQ(together[j], m.find(probe[j]));
        break;
      }
      case 7:
        if ((r >> 8) % 8 != 0) break;  // copying the std::map is the slow part
        // Once 24 versions are held, a new one replaces an older one, so versions are also dropped
        // while the map goes on changing.
        if (kept.size() < 24) kept.emplace_back(m, ref);
        else kept[r % kept.size()] = {m, ref};
        break;
    }
    // A full walk of the map and its kept versions is slow, so it runs only at op 0, 2048, 4096
    // and so on.
    if (op % 2048 == 0) {
      expect_same(m, ref);
      for (auto& [snap, snap_ref] : kept) expect_same(snap, snap_ref);
    }
  }
  expect_same(m, ref);
  for (auto& [snap, snap_ref] : kept) expect_same(snap, snap_ref);
}

TEST(PMapRandom, MirrorsStdMapWithSmallNodes) {
  for (uint32_t seed : {1u, 2u, 3u}) run_map_random<SmallMap>(seed, 6000, 700);
}

TEST(PMapRandom, MirrorsStdMapWithDefaultNodes) {
  run_map_random<PMap<int, std::string>>(7, 20000, 5000);
  run_map_random<PMap<int, uint64_t, std::less<>, 8>>(8, 20000, 3000);
}

TEST(PSetRandom, MirrorsStdSet) {
  std::mt19937 rng(11);
  SmallSet s;
  std::set<int> ref;
  std::vector<std::pair<SmallSet, std::set<int>>> kept;
  for (int op = 0; op < 8000; ++op) {
    int k = static_cast<int>(rng() % 500);
    uint32_t r = rng();
    if (r % 3 == 0) {
      ASSERT_EQ(s.erase(k), ref.erase(k) == 1);
    } else if (r % 3 == 1) {
      ASSERT_EQ(s.insert(k), ref.insert(k).second);
    } else {
      ASSERT_EQ(s.contains(k), ref.contains(k));
      auto lb = s.lower_bound(k);
      auto rlb = ref.lower_bound(k);
      ASSERT_EQ(lb == s.end(), rlb == ref.end());
      if (rlb != ref.end()) { ASSERT_EQ(*lb, *rlb); }
      // Only the lookup branch gets here, so about a third of the 160 multiples of 50 below 8000
      // leave a kept version.
      if (op % 50 == 0) kept.emplace_back(s, ref);
    }
  }
  for (auto& [snap, snap_ref] : kept) {
    ASSERT_TRUE(snap.structure_is_valid());
    ASSERT_EQ(std::vector<int>(snap.begin(), snap.end()),
              std::vector<int>(snap_ref.begin(), snap_ref.end()));
  }
}

}  // namespace
}  // namespace korvel
