/*
 * Covers fixed cases of the persistent map and set: erasing to empty, cursors at leaf edges,
 * lookup by other key types, and versions that share nodes. A value type that counts its copies
 * and live instances shows which nodes a change copies, and can make a chosen copy throw to test
 * that failures leave maps whole and leak nothing. One test publishes versions under a mutex while
 * reader threads walk their own copies outside it. The counters are static and shared between
 * tests, so each test must return them to a neutral state.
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

// Empties the same 600-key map in ascending, descending and shuffled order, so nodes run low from
// the left, from the right and in scattered places. A version taken before the first erase must
// keep all its entries.
TEST(PMap, EraseDownToEmpty) {
  constexpr int kN = 600;
  std::vector<int> asc(kN);
  for (int i = 0; i < kN; ++i) asc[i] = i;
  std::vector<int> desc(asc.rbegin(), asc.rend());
  std::vector<int> shuffled = asc;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  for (const auto& order : {asc, desc, shuffled}) {
    SmallMap m;
    for (int k : shuffled) m.insert_or_assign(k, -k);
    const SmallMap full = m;
    for (size_t i = 0; i < order.size(); ++i) {
      auto old = m.erase(order[i]);
      // An empty optional never equals an int, so a missed erase fails even for key 0, whose value
      // is 0.
      ASSERT_EQ(old, -order[i]);
      ASSERT_EQ(m.size(), order.size() - i - 1);
      // The structure check walks the tree, so it runs on every 37th erase only.
      if (i % 37 == 0) { ASSERT_TRUE(m.structure_is_valid()); }
    }
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_TRUE(m.structure_is_valid());
    EXPECT_EQ(m.erase(3), std::nullopt);
    EXPECT_EQ(m.lower_bound(0), m.end());
    EXPECT_TRUE(m.range(0, 10).empty());
    // The version taken before is whole.
    EXPECT_EQ(full.size(), static_cast<size_t>(kN));
    EXPECT_TRUE(full.structure_is_valid());
    EXPECT_EQ(*full.find(kN - 1), 1 - kN);
    // An emptied map must accept inserts again.
    m.insert_or_assign(1, 2);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(*m.find(1), 2);
  }
}

// The map is const, so with() and without() have to return new versions; removing a key that is
// absent gives another empty map.
TEST(PMap, EmptyMap) {
  const SmallMap m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.lower_bound(1), m.end());
  EXPECT_EQ(m.upper_bound(1), m.end());
  EXPECT_TRUE(m.range(0, 5).empty());
  EXPECT_EQ(m.without(1).size(), 0u);
  EXPECT_EQ(m.with(1, 1).size(), 1u);
}

TEST(PMap, RangeCursorsAtBoundaries) {
  // Keys 10, 20, ..., 3000 over many small leaves: every leaf edge is probed.
  SmallMap m;
  std::map<int, int> ref;
  for (int k = 10; k <= 3000; k += 10) {
    m.insert_or_assign(k, k);
    ref[k] = k;
  }
  // Turns a cursor into a comparable number. -1 can stand for the end because the smallest key is
  // 10.
  auto key_or_end = [&](SmallMap::const_iterator it) {
    return it == m.end() ? -1 : it.key();
  };
  auto ref_key_or_end = [&](std::map<int, int>::const_iterator it) {
    return it == ref.end() ? -1 : it->first;
  };
  // Probes every integer from below the first key to past the last, so each key is hit exactly and
  // from both sides: 19, 20 and 21 give lower bounds 20, 20 and 30, and upper bounds 20, 30 and
  // 30.
  for (int x = -1; x <= 3011; ++x) {
    ASSERT_EQ(key_or_end(m.lower_bound(x)), ref_key_or_end(ref.lower_bound(x))) << x;
    ASSERT_EQ(key_or_end(m.upper_bound(x)), ref_key_or_end(ref.upper_bound(x))) << x;
  }
  struct Case {
    int lo, hi;
    int first, last;  // expected first and last key; 0 when empty
    size_t count;
  } cases[] = {
      {10, 11, 10, 10, 1},        {10, 10, 0, 0, 0},       {11, 20, 0, 0, 0},
      {0, 10, 0, 0, 0},           {-5, 25, 10, 20, 2},     {2990, 3000, 2990, 2990, 1},
      {2990, 3001, 2990, 3000, 2}, {3000, 5000, 3000, 3000, 1}, {3001, 5000, 0, 0, 0},
      {500, 100, 0, 0, 0},        {0, 100000, 10, 3000, 300}, {35, 75, 40, 70, 4},
  };
  // Ranges include lo and exclude hi. From 35 to 75 the keys are 40, 50, 60 and 70, hence a count
  // of 4; from 2990 to 3000 only 2990 remains. A range whose lo is above hi, such as 500 to 100,
  // is empty.
  for (const auto& c : cases) {
    auto r = m.range(c.lo, c.hi);
    std::vector<int> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it->first);
    ASSERT_EQ(keys.size(), c.count) << c.lo << ".." << c.hi;
    EXPECT_EQ(r.empty(), c.count == 0);
    if (c.count) {
      EXPECT_EQ(keys.front(), c.first);
      EXPECT_EQ(keys.back(), c.last);
    }
  }
}

// A composite key scanned by its first field, as the memtable scans by label.
struct Pair {
  int group;
  std::string name;
};
// A probe that carries no name, so it compares as equivalent to all pairs of its group.
struct Group {
  int group;
};
// The mixed overloads must agree with the order of whole pairs. Because group is compared first
// there, the pairs of one group lie next to each other and a Group probe finds them as one run.
struct PairLess {
  using is_transparent = void;
  bool operator()(const Pair& a, const Pair& b) const {
    return std::tie(a.group, a.name) < std::tie(b.group, b.name);
  }
  // Both argument orders are needed: a lower bound asks whether a stored key is less than the
  // probe, an upper bound whether the probe is less than a stored key.
  bool operator()(const Pair& a, Group g) const { return a.group < g.group; }
  bool operator()(Group g, const Pair& a) const { return g.group < a.group; }
};

TEST(PMap, HeterogeneousLookup) {
  PMap<std::string, int> names;
  names.insert_or_assign("alpha", 1);
  names.insert_or_assign("beta", 2);
  std::string_view key = "beta";
  ASSERT_NE(names.find(key), nullptr);
  EXPECT_EQ(*names.find(key), 2);
  EXPECT_TRUE(names.contains("alpha"));
  EXPECT_FALSE(names.contains("alph"));
  EXPECT_EQ(names.lower_bound("b").key(), "beta");

  PMap<Pair, int, PairLess, 4> m;
  for (int g = 0; g < 6; ++g)
    for (int i = 0; i < 9; ++i) m.insert_or_assign(Pair{g, "n" + std::to_string(i)}, g * 10 + i);
  std::vector<int> got;
  // Starts at the first pair of group 3 and stops before the first of group 4. The names n0 to n8
  // have one digit each, so their text order is their number order and the values come out as 30
  // to 38.
  for (const auto& [k, v] : m.range(Group{3}, Group{4})) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{30, 31, 32, 33, 34, 35, 36, 37, 38}));
  EXPECT_EQ(m.lower_bound(Group{5}).key().name, "n0");
  // Group 5 is the last one, so nothing lies after its run.
  EXPECT_EQ(m.upper_bound(Group{5}), m.end());
  EXPECT_TRUE(m.range(Group{7}, Group{9}).empty());
}

// Counts copies and live instances, and can be told to fail a copy.
struct Counted {
  // copies_until_throw is the number of copies that still succeed: with 2, two copies pass and the
  // third throws. A negative value turns failures off.
  static inline std::atomic<long> live{0}, copies{0}, copies_until_throw{-1};
  int v = 0;
  explicit Counted(int x = 0) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) {
    // Throws before live is raised. No destructor runs for an object whose constructor threw, so
    // counting it first would leave live too high.
    if (copies_until_throw.load() == 0) throw std::bad_alloc();
    if (copies_until_throw.load() > 0) --copies_until_throw;
    ++copies;
    ++live;
  }
  // A move raises live but not copies: the source is still destroyed later and lowers live itself.
  Counted(Counted&& o) noexcept : v(o.v) { ++live; }
  // With assignment deleted, a container can change a stored value only by destroying it and
  // constructing another, which keeps the counters exact.
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --live; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.v == b.v; }
};

TEST(PMap, ChangesToAnUnsharedMapCopyNothing) {
  using M = PMap<int, Counted, std::less<>, 16>;
  // Resets the count left by earlier tests, which share this static.
  Counted::copies = 0;
  {
    M m;
    for (int i = 0; i < 5000; ++i) m.insert_or_assign(i * 2, Counted(i));
    for (int i = 0; i < 2000; ++i) m.erase(i * 4);
    EXPECT_EQ(Counted::copies.load(), 0);

    // A snapshot shares the root: the first change copies the one leaf it
    // touches, later changes in the same leaf copy nothing more.
    const M snap = m;
    m.insert_or_assign(5001, Counted(-1));
    long after_first = Counted::copies.load();
    EXPECT_GT(after_first, 0);
    // A leaf holds at most 16 values at this fanout, so a larger count would mean that more than
    // one leaf was copied.
    EXPECT_LE(after_first, 16);
    m.insert_or_assign(5003, Counted(-3));
    m.insert_or_assign(5001, Counted(-5));
    EXPECT_EQ(Counted::copies.load(), after_first);
    EXPECT_EQ(snap.find(5001), nullptr);
    EXPECT_EQ(m.find(5001)->v, -5);
    // Key 5001 was written twice but counts once, so m is ahead by 5001 and 5003 only.
    EXPECT_EQ(snap.size() + 2, m.size());
  }
  // Checked after the inner scope ends, when both versions are gone; anything left would be a
  // leaked or doubly counted value.
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(PMap, StepwiseClearFreesLeafByLeafAndSparesSharedNodes) {
  using M = PMap<int, Counted, std::less<>, 4>;
  {
    M m;
    for (int i = 0; i < 1000; ++i) m.insert_or_assign(i, Counted(i));
    M snap = m;
    // Ten keys, 100 apart, lie in ten different leaves of at most four entries. Each change
    // therefore copies its own leaf, and the other leaves stay shared with snap.
    for (int i = 0; i < 1000; i += 100) m.insert_or_assign(i, Counted(-i));
    const long shared_live = Counted::live.load();

    // Only the leaves the changes copied are this version's own.
    long steps = 0, last_live = shared_live;
    m.clear_stepwise([&] {
      ++steps;
      // The callback must run after a leaf's values are destroyed, so live has to fall between one
      // call and the next.
      EXPECT_LT(Counted::live.load(), last_live);
      last_live = Counted::live.load();
    });
    EXPECT_TRUE(m.empty());
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 10);
    // Exactly the 1000 values of snap remain; freeing a shared leaf would lower this number.
    EXPECT_EQ(Counted::live.load(), 1000);
    ASSERT_TRUE(snap.structure_is_valid());
    int expect = 0;
    for (const auto& [k, v] : snap) {
      ASSERT_EQ(k, expect);
      ASSERT_EQ(v.v, expect++);
    }

    // Moving instead of copying leaves one owner, so this time the whole tree can be freed.
    M last = std::move(snap);
    steps = 0;
    last.clear_stepwise([&] { ++steps; });
    // 1000 values at no more than four to a leaf need at least 250 leaves, and each leaf gives a
    // step.
    EXPECT_GE(steps, 1000 / 4);
    EXPECT_EQ(Counted::live.load(), 0);
    m.insert_or_assign(1, Counted(1));
    EXPECT_EQ(m.find(1)->v, 1);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

// Lets the copy budget grow from 0 to 39, so the failure strikes at a different point of the
// update sequence each time. Whatever was done before it, both versions must stay valid and base
// must keep its 300 keys.
TEST(PMap, FailedCopyLeavesBothVersionsWhole) {
  using M = PMap<int, Counted, std::less<>, 4>;
  {
    M base;
    for (int i = 0; i < 300; ++i) base.insert_or_assign(i, Counted(i));
    for (long budget = 0; budget < 40; ++budget) {
      // Sharing all nodes with base forces the changes below to copy values; on an unshared map
      // the budget would not be used up.
      M next = base;
      Counted::copies_until_throw = budget;
      bool threw = false;
      try {
        for (int i = 0; i < 300; i += 7) {
          if (i % 2) next.erase(i);
          else next.insert_or_assign(1000 + i, Counted(i));
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      // Turned off before the checks, so that no later copy of a Counted can throw.
      Counted::copies_until_throw = -1;
      EXPECT_TRUE(threw) << budget;
      ASSERT_TRUE(next.structure_is_valid()) << budget;
      ASSERT_TRUE(base.structure_is_valid()) << budget;
      ASSERT_EQ(base.size(), 300u);
      int expect = 0;
      for (const auto& [k, v] : base) ASSERT_EQ(k, expect++);
    }
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(PMap, FailedSortedBuildLeavesTheMapAndLeaksNothing) {
  using M = PMap<int, Counted, std::less<>, 4>;
  {
    M m;
    for (int i = 0; i < 30; ++i) m.insert_or_assign(i, Counted(i));
    const Counted source(5);
    for (long budget = 0; budget < 200; budget += 13) {
      Counted::copies_until_throw = budget;
      int next = 0;
      // Copying source into the pair spends one unit of budget per entry. Budgets run from 0 to
      // 195, well below the 500 entries, so the build always fails partway.
      EXPECT_THROW(m.assign_sorted(500, [&] { return std::pair<int, Counted>(next++, source); }),
                   std::bad_alloc);
      Counted::copies_until_throw = -1;
      ASSERT_TRUE(m.structure_is_valid());
      ASSERT_EQ(m.size(), 30u);
    }
    int next = 0;
    // Builds its values in place of copying a shared source, and shows that the map is still
    // usable after the failed attempts.
    m.assign_sorted(500, [&] {
      const int k = next++;
      return std::pair<int, Counted>(k, Counted(k));
    });
    ASSERT_TRUE(m.structure_is_valid());
    EXPECT_EQ(m.size(), 500u);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(PMap, ConcurrentReadersSeeStableSnapshots) {
  // The sum of the keys travels with the map, so a reader can tell whether the version it got is
  // complete.
  struct Published {
    PMap<uint64_t, uint64_t, std::less<>, 8> map;
    uint64_t sum = 0;
  };
  std::mutex mu;
  Published latest;
  std::atomic<bool> done{false};
  std::atomic<long> checks{0};

  auto reader = [&] {
    while (!done.load()) {
      Published p;
      {
        std::lock_guard lock(mu);
        // Only this copy is made under the lock. The walk below runs outside it, while the writer
        // goes on changing a map that may share nodes with p.
        p = latest;
      }
      uint64_t sum = 0, prev = 0;
      size_t n = 0;
      for (const auto& [k, v] : p.map) {
        // Zero is a possible key, so the first entry is recognised by n and not by prev.
        if (n > 0) { ASSERT_LT(prev, k); }
        ASSERT_EQ(v, k * 3);
        prev = k;
        sum += k;
        ++n;
      }
      ASSERT_EQ(n, p.map.size());
      ASSERT_EQ(sum, p.sum);
      if (!p.map.empty()) {
        // prev is now the largest key, and the range excludes its upper end, so prev itself must
        // not appear.
        auto r = p.map.range(prev / 2, prev);
        for (const auto& [k, v] : r) ASSERT_LT(k, prev);
      }
      ++checks;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  std::mt19937_64 rng(3);
  Published w;
  // The writer keeps changing its map until the readers have checked many
  // snapshots (bounded, should a reader stop on a failure).
  for (int round = 0; round < 100000 && (round < 300 || checks.load() < 400); ++round) {
    for (int i = 0; i < 64; ++i) {
      uint64_t k = rng() % 20000;
      if (rng() % 4 == 0) {
        // The sum changes only when the set of keys does: erasing an absent key subtracts nothing,
        // and writing key 7 twice adds 7 once.
        if (w.map.erase(k)) w.sum -= k;
      } else if (!w.map.insert_or_assign(k, k * 3)) {
        w.sum += k;
      }
    }
    // Map and sum are published in one locked step, so no reader can see one without the other.
    std::lock_guard lock(mu);
    latest = w;
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(w.map.structure_is_valid());
}

TEST(PSet, InsertEraseAndVersions) {
  PSet<std::string> s;
  EXPECT_TRUE(s.insert("b"));
  EXPECT_FALSE(s.insert("b"));
  EXPECT_TRUE(s.insert("a"));
  // Starts from {a, b}, passes through {a, b, c} and ends as {b, c}, while s itself keeps a and b.
  const auto s2 = s.with("c").without("a");
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::vector<std::string>(s2.begin(), s2.end()), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(s2.contains(std::string_view("c")));
  EXPECT_FALSE(s.erase("zz"));
  EXPECT_TRUE(s.erase("a"));
  EXPECT_EQ(s.size(), 1u);
  auto r = s2.range("b", "c");
  EXPECT_EQ(std::vector<std::string>(r.begin(), r.end()), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace korvel
