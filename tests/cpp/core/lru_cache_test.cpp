#include "korvel/core/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using Cache = LruCache<std::string, std::string>;

std::shared_ptr<std::string> val(std::string s) {
  return std::make_shared<std::string>(std::move(s));
}

// Resident keys, least recent first, found by erase_if's visiting order.
std::vector<std::string> keys_oldest_first(Cache& c) {
  std::vector<std::string> keys;
  c.erase_if([&](const std::string& k, const std::string&) {
    keys.push_back(k);
    return false;
  });
  return keys;
}

TEST(LruCache, EvictsLeastRecentFirst) {
  Cache c(10);
  EXPECT_TRUE(c.insert("a", val("A"), 3));
  EXPECT_TRUE(c.insert("b", val("B"), 3));
  EXPECT_TRUE(c.insert("c", val("C"), 3));
  EXPECT_EQ(c.usage(), 9u);
  ASSERT_NE(c.get("a"), nullptr);  // a becomes the most recent
  EXPECT_TRUE(c.insert("d", val("D"), 3));
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(c.usage(), 9u);
  // A heavy entry pushes out as many as it needs, oldest first.
  EXPECT_TRUE(c.insert("e", val("E"), 7));
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(c.usage(), 10u);
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_EQ(*c.get("e"), "E");
  EXPECT_EQ(c.stats(), (LruStats{.hits = 2, .misses = 1, .inserts = 5, .evictions = 3}));
}

TEST(LruCache, Admission) {
  struct Case {
    uint64_t capacity;
    uint64_t weight;
    bool admitted;
  } cases[] = {
      {10, 10, true},  {10, 11, false}, {10, 0, true}, {0, 0, true},
      {0, 1, false},   {1, 1, true},    {std::numeric_limits<uint64_t>::max(),
                                          std::numeric_limits<uint64_t>::max(), true},
  };
  for (const auto& k : cases) {
    Cache c(k.capacity);
    EXPECT_EQ(c.insert("k", val("v"), k.weight), k.admitted) << k.capacity << " " << k.weight;
    EXPECT_EQ(c.contains("k"), k.admitted);
    EXPECT_EQ(c.usage(), k.admitted ? k.weight : 0);
    EXPECT_EQ(c.stats().rejections, k.admitted ? 0u : 1u);
  }
}

TEST(LruCache, OversizeInsertRefusedAndSupersedesTheOldEntry) {
  Cache c(10);
  c.insert("x", val("old"), 4);
  c.insert("y", val("Y"), 4);
  EXPECT_FALSE(c.insert("x", val("new"), 11));
  EXPECT_FALSE(c.contains("x"));
  EXPECT_TRUE(c.contains("y"));
  EXPECT_EQ(c.usage(), 4u);
  EXPECT_FALSE(c.insert("z", nullptr, 1));
  EXPECT_FALSE(c.contains("z"));
}

TEST(LruCache, ReplaceKeepsOneEntryWithTheNewWeight) {
  Cache c(10);
  c.insert("a", val("1"), 2);
  c.insert("b", val("B"), 2);
  c.insert("a", val("2"), 5);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.usage(), 7u);
  EXPECT_EQ(*c.get("a"), "2");
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"b", "a"}));
  // Growing an entry to the full capacity evicts everything else, not itself.
  c.insert("a", val("3"), 10);
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"a"}));
  EXPECT_EQ(c.usage(), 10u);
}

TEST(LruCache, WeightsNearTheTopOfTheRangeDoNotOverflow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Cache c(kMax);
  EXPECT_TRUE(c.insert("a", val("A"), kMax - 5));
  EXPECT_TRUE(c.insert("b", val("B"), 5));
  EXPECT_EQ(c.usage(), kMax);
  EXPECT_TRUE(c.insert("c", val("C"), 1));
  EXPECT_FALSE(c.contains("a"));
  EXPECT_EQ(c.usage(), 6u);
}

TEST(LruCache, EraseEraseIfAndClear) {
  Cache c(100);
  for (int i = 0; i < 10; ++i) c.insert("k" + std::to_string(i), val(std::to_string(i)), i);
  EXPECT_TRUE(c.erase("k3"));
  EXPECT_FALSE(c.erase("k3"));
  EXPECT_EQ(c.usage(), 45u - 3);
  // Retire the entries of removed objects: the even ones here.
  size_t removed = c.erase_if([](const std::string&, const std::string& v) {
    return std::stoi(v) % 2 == 0;
  });
  EXPECT_EQ(removed, 5u);
  EXPECT_EQ(keys_oldest_first(c), (std::vector<std::string>{"k1", "k5", "k7", "k9"}));
  EXPECT_EQ(c.usage(), 1u + 5 + 7 + 9);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.usage(), 0u);
  EXPECT_TRUE(c.insert("again", val("x"), 100));
  EXPECT_EQ(c.stats().evictions, 0u);  // erase, erase_if and clear are not evictions
}

TEST(LruCache, EvictedValueStaysValidForItsHolder) {
  Cache c(4);
  c.insert("a", val("still here"), 4);
  auto held = c.get("a");
  c.insert("b", val("B"), 4);
  EXPECT_FALSE(c.contains("a"));
  EXPECT_EQ(*held, "still here");
}

// A value whose destructor uses the cache: it would deadlock if values were
// released under the cache's lock.
struct Reentrant {
  LruCache<int, Reentrant>* cache;
  size_t* seen_size;
  ~Reentrant() {
    if (cache != nullptr) *seen_size = cache->size();
  }
};

TEST(LruCache, ValuesAreReleasedOutsideTheLock) {
  LruCache<int, Reentrant> c(1);
  size_t seen = 99;
  c.insert(1, std::make_shared<Reentrant>(Reentrant{&c, &seen}), 1);
  c.insert(2, std::make_shared<Reentrant>(Reentrant{nullptr, nullptr}), 1);  // evicts 1
  EXPECT_EQ(seen, 1u);
  seen = 99;
  c.insert(3, std::make_shared<Reentrant>(Reentrant{&c, &seen}), 1);
  c.erase(3);
  EXPECT_EQ(seen, 0u);  // 2 was evicted by 3; 3's destructor saw an empty map
}

struct Model {
  struct Entry {
    int key;
    uint64_t weight;
    int value;
  };
  uint64_t capacity;
  std::list<Entry> entries;  // most recent first
  LruStats stats;

  uint64_t usage() const {
    uint64_t u = 0;
    for (auto& e : entries) u += e.weight;
    return u;
  }
  std::list<Entry>::iterator find(int key) {
    return std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.key == key; });
  }
  std::optional<int> get(int key) {
    auto it = find(key);
    if (it == entries.end()) {
      ++stats.misses;
      return std::nullopt;
    }
    ++stats.hits;
    entries.splice(entries.begin(), entries, it);
    return entries.front().value;
  }
  bool insert(int key, int value, uint64_t weight) {
    if (auto it = find(key); it != entries.end()) entries.erase(it);
    if (weight > capacity) {
      ++stats.rejections;
      return false;
    }
    while (usage() + weight > capacity) {
      entries.pop_back();
      ++stats.evictions;
    }
    entries.push_front({key, weight, value});
    ++stats.inserts;
    return true;
  }
  bool erase(int key) {
    auto it = find(key);
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  }
};

TEST(LruCache, RandomOperationsMatchAReferenceModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const uint64_t capacity = std::uniform_int_distribution<uint64_t>(0, 64)(rng);
    LruCache<int, int> cache(capacity);
    Model model{capacity, {}, {}};
    for (int step = 0; step < 3000; ++step) {
      const int key = std::uniform_int_distribution<int>(0, 24)(rng);
      const int op = std::uniform_int_distribution<int>(0, 99)(rng);
      if (op < 45) {
        auto got = cache.get(key);
        auto want = model.get(key);
        ASSERT_EQ(got != nullptr, want.has_value()) << "seed " << seed << " step " << step;
        if (got) {
          ASSERT_EQ(*got, *want);
        }
      } else if (op < 90) {
        const uint64_t weight =
            std::uniform_int_distribution<uint64_t>(0, capacity + capacity / 4 + 1)(rng);
        ASSERT_EQ(cache.insert(key, std::make_shared<int>(step), weight),
                  model.insert(key, step, weight));
      } else if (op < 98) {
        ASSERT_EQ(cache.erase(key), model.erase(key));
      } else {
        const int mod = std::uniform_int_distribution<int>(2, 5)(rng);
        size_t removed = cache.erase_if([&](const int& k, const int&) { return k % mod == 0; });
        size_t before = model.entries.size();
        model.entries.remove_if([&](auto& e) { return e.key % mod == 0; });
        ASSERT_EQ(removed, before - model.entries.size());
      }
      ASSERT_EQ(cache.usage(), model.usage()) << "seed " << seed << " step " << step;
      ASSERT_LE(cache.usage(), capacity);
      ASSERT_EQ(cache.size(), model.entries.size());
      ASSERT_EQ(cache.stats(), model.stats);
    }
    // Same residents in the same recency order.
    std::vector<int> got;
    cache.erase_if([&](const int& k, const int&) {
      got.push_back(k);
      return false;
    });
    std::vector<int> want;
    for (auto it = model.entries.rbegin(); it != model.entries.rend(); ++it) want.push_back(it->key);
    EXPECT_EQ(got, want) << "seed " << seed;
  }
}

TEST(LruCache, ConcurrentRandomUseKeepsUsageExact) {
  struct Weighted {
    uint64_t weight;
  };
  LruCache<std::string, Weighted> cache(4096);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 5000; ++i) {
        std::string key = "sst/" + std::to_string(rng() % 200);
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: {
            const uint64_t w = rng() % 300;
            cache.insert(key, std::make_shared<Weighted>(Weighted{w}), w);
            break;
          }
          case 3:
            cache.erase(key);
            break;
          case 4:
            if (i % 500 == 0) {
              cache.erase_if([](const std::string& k, const Weighted&) { return k.back() == '7'; });
            }
            break;
          default:
            if (auto v = cache.get(key)) {
              EXPECT_LT(v->weight, 300u);
            }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  uint64_t sum = 0;
  cache.erase_if([&](const std::string&, const Weighted& v) {
    sum += v.weight;
    return false;
  });
  EXPECT_EQ(cache.usage(), sum);
  EXPECT_LE(cache.usage(), 4096u);
  const LruStats s = cache.stats();
  EXPECT_GT(s.hits + s.misses, 0u);
}

}  // namespace
}  // namespace korvel
