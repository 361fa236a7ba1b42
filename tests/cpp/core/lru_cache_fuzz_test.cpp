/*
 * Stresses the cache with random operations in two ways. The first test runs each operation on
 * both the cache and a simple list-based model, comparing results, usage, size and statistics
 * after every step and recency order at the end of each seed. The second has threads share one
 * cache, where no order can be predicted, and checks only what must hold once they have joined.
 * Both read the residents through an erase_if predicate that removes nothing.
 */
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

// Trades speed for obviousness: lookups scan the list and usage is summed afresh, so there is no
// running total that could drift from the entries.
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
    // Splicing relinks the node at the front without copying it, and the iterator stays valid.
    entries.splice(entries.begin(), entries, it);
    return entries.front().value;
  }
  bool insert(int key, int value, uint64_t weight) {
    // The old entry goes before the weight check, so a refused insert still removes the previous
    // value for that key. That removal is not counted as an eviction.
    if (auto it = find(key); it != entries.end()) entries.erase(it);
    if (weight > capacity) {
      ++stats.rejections;
      return false;
    }
    // The check above ensures weight <= capacity, so the loop ends at the latest when the list is
    // empty and pop_back never runs on an empty list.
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
    // Capacity 0 is in range, and then only entries of weight 0 can be admitted.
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
        // The range runs past the capacity so that refusals occur too: with capacity 64, weights
        // go from 0 to 81 and those from 65 up are rejected.
        const uint64_t weight =
            std::uniform_int_distribution<uint64_t>(0, capacity + capacity / 4 + 1)(rng);
        // The step number serves as the value, so a stale value left after a replacement differs
        // from the model's.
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
    // The predicate sees the least recent entry first, while the model lists the most recent
    // first, hence the reverse walk below.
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
  // The value carries its own weight, letting the final pass add up what the residents should cost
  // and compare it with the usage counter.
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
            // Full scans are kept rare, as the condition can hold for at most ten of a thread's
            // 5000 steps.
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
