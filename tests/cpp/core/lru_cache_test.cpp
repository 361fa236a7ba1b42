#include "korvel/core/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/core/keyed_hash.h"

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

// A probe of another key type finds, refreshes and counts like a probe
// with the key itself.
TEST(LruCache, TransparentProbeActsLikeTheKey) {
  LruCache<std::string, std::string, KeyedHash, std::equal_to<>> c(6);
  EXPECT_TRUE(c.insert("a", val("A"), 3));
  EXPECT_TRUE(c.insert("b", val("B"), 3));
  const std::string text = "a-and-more";
  const std::string_view a(text.data(), 1);
  ASSERT_NE(c.get(a), nullptr);
  EXPECT_EQ(*c.get(a), "A");
  EXPECT_EQ(c.get(std::string_view("z")), nullptr);
  EXPECT_TRUE(c.insert("c", val("C"), 3));  // b is now the least recent
  EXPECT_EQ(c.get(std::string_view("b")), nullptr);
  EXPECT_NE(c.get(std::string_view("a")), nullptr);
  EXPECT_EQ(c.stats(), (LruStats{.hits = 3, .misses = 2, .inserts = 3, .evictions = 1}));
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

}  // namespace
}  // namespace korvel
