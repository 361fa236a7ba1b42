/*
 * Exercises NodeCache, a weight-bounded cache of node lookups in which a hit carries either a
 * record or a remembered absence. The first tests fix what values, records and absences weigh, and
 * later ones build budgets from those weights so that evictions can be predicted. Small builders
 * make the keys and records that the tests insert and read back, checking contents, counters and
 * used weight. Eviction order is checked in traced cases and then against a simple model.
 */
#include "korvel/storage/cache/node_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

NodeId id_of(uint8_t n) {
  NodeId id;
  id.bytes[15] = n;
  return id;
}

const std::shared_ptr<const std::string> kRoot = CacheRoot::of("InMemory#1", "ns").shared();

// Arguments come as label, generation, id, while the struct takes the root second. Generation and
// id are both integers, so swapping them still compiles: key("L", 5, 2) is generation 5, id 2.
// Keys built without a root share the one kRoot pointer.
NodeCacheKey key(std::string label, uint64_t generation, uint8_t id,
                 std::shared_ptr<const std::string> root = kRoot) {
  return NodeCacheKey{std::move(label), std::move(root), generation, id_of(id)};
}

NodeRecord record(uint8_t id) {
  NodeRecord r;
  r.id = id_of(id);
  r.labels = {"A"};
  r.properties = {{"p", PropertyValue(int64_t{7})}};
  r.lsn = 3;
  r.schema_version = 1;
  return r;
}

// Short texts live inline in libstdc++'s strings, with a capacity of 15.
constexpr uint64_t kInline = 15;

// Weight of an absent result under a short label: 256 + 2 x 15 + 32.
constexpr uint64_t kAbsent = 256 + 2 * kInline + 32;

TEST(NodeCacheWeight, PropertyValueSizes) {
  // Inline capacity depends on the standard library, and the sizes below count capacity rather
  // than length. Where it is not 15 the test ends here, since a size such as 32 + 15 for "abc"
  // would be wrong.
  ASSERT_EQ(std::string("a").capacity(), kInline);
  std::vector<float> floats;
  // The reserved room counts, not the single element: 3 floats of 4 bytes make 12, so the value
  // weighs 44. The vector is moved into its case because a copy need not keep spare capacity.
  floats.reserve(3);
  floats.push_back(1.0f);
  PropertyList list;
  // Two reserved slots at 32 each give 64. With the list's own 32, the integer's 32 and 47 for the
  // short string, the total is 175.
  list.reserve(2);
  list.emplace_back(int64_t{1});
  list.emplace_back("ab");
  struct Case {
    const char* name;
    PropertyValue value;
    uint64_t want;
  };
  const Case cases[] = {
      {"null", PropertyValue(), 32},
      {"bool", PropertyValue(true), 32},
      {"i64", PropertyValue(int64_t{1}), 32},
      {"f64", PropertyValue(1.5), 32},
      {"date", PropertyValue(Date{3}), 32},
      {"datetime", PropertyValue(DateTime{3}), 32},
      {"short str", PropertyValue("abc"), 32 + kInline},
      {"long str", PropertyValue(std::string(20, 'x')), 32 + 20},
      {"bytes", PropertyValue(ByteString{1, 2, 3}), 35},
      {"vec by capacity", PropertyValue(std::move(floats)), 32 + 4 * 3},
      {"veci8", PropertyValue(VecI8{{1, 2, 3, 4}, 0.5f}), 36},
      {"list", PropertyValue(std::move(list)), 32 + 32 * 2 + 32 + (32 + kInline)},
      {"map", PropertyValue(PropertyMap{{"k", PropertyValue(true)}}), 32 + 96 + kInline + 32},
  };
  for (const Case& c : cases) EXPECT_EQ(cache::property_value_size(c.value), c.want) << c.name;
}

TEST(NodeCacheWeight, Entries) {
  EXPECT_EQ(cache::node_cache_weight(key("L", 1, 1), std::nullopt), kAbsent);
  EXPECT_EQ(cache::node_cache_weight(key(std::string(20, 'L'), 1, 1), std::nullopt), 256u + 40 + 32);
  // 256 + 30 + 128 + 80 + label (96 + 15) + property (96 + 15 + 32).
  EXPECT_EQ(cache::node_cache_weight(key("L", 1, 1), record(1)), 748u);
  NodeRecord bare;
  EXPECT_EQ(cache::node_cache_weight(key("L", 1, 1), bare), 256u + 30 + 208);
}

TEST(NodeCacheGet, CachesAbsencesAndCopiesRecords) {
  NodeCache cache(1 << 20);
  EXPECT_FALSE(cache.get(key("L", 1, 1)));
  cache.insert(key("L", 1, 1), std::nullopt);
  // Two levels of optional tell the outcomes apart: an empty result is a miss, while a hit with an
  // empty record means the node is known to be absent.
  auto absent = cache.get(key("L", 1, 1));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->record);

  cache.insert(key("A", 1, 2), record(2));
  auto present = cache.get(key("A", 1, 2));
  ASSERT_TRUE(present && present->record);
  EXPECT_EQ(*present->record, record(2));
  // The hit holds its own copy, so clearing it must leave the cached record whole for the next
  // call.
  present->record->properties.clear();
  EXPECT_EQ(*cache.get(key("A", 1, 2))->record, record(2));

  EXPECT_EQ(cache.stats().hits.load(), 3u);
  EXPECT_EQ(cache.stats().misses.load(), 1u);
  EXPECT_EQ(cache.stats().inserts.load(), 2u);
  EXPECT_EQ(cache.used(), kAbsent + 748);
}

TEST(NodeCacheGet, KeptPropertiesOnly) {
  NodeCache cache(1 << 20);
  NodeRecord full = record(2);
  full.properties.emplace("a", PropertyValue(std::string("text")));
  full.properties.emplace("z", PropertyValue(std::vector<float>{1.0f, 2.0f}));
  cache.insert(key("A", 1, 2), full);
  cache.insert(key("A", 1, 3), std::nullopt);
  struct Case {
    std::vector<std::string> keep;
    std::vector<std::string> names;
  };
  // An empty list keeps no properties, which differs from passing no list, where all are returned.
  // The name q is not in the record and is passed over.
  const Case cases[] = {{{}, {}}, {{"p"}, {"p"}}, {{"a", "q", "z"}, {"a", "z"}}};
  for (const Case& c : cases) {
    auto hit = cache.get(key("A", 1, 2), &c.keep);
    ASSERT_TRUE(hit && hit->record);
    NodeRecord want = full;
    std::erase_if(want.properties, [&](const auto& e) {
      return std::find(c.names.begin(), c.names.end(), e.first) == c.names.end();
    });
    EXPECT_EQ(*hit->record, want) << c.keep.size() << " names kept";
    auto absent = cache.get(key("A", 1, 3), &c.keep);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->record);
  }
  EXPECT_EQ(*cache.get(key("A", 1, 2))->record, full);
}

TEST(NodeCacheGet, EveryKeyFieldCounts) {
  NodeCache cache(1 << 20);
  cache.insert(key("A", 5, 1), record(1));
  EXPECT_TRUE(cache.get(key("A", 5, 1)));
  // Equal root text held by another pointer is the same root.
  EXPECT_TRUE(cache.get(key("A", 5, 1, std::make_shared<const std::string>(*kRoot))));
  EXPECT_FALSE(cache.get(key("B", 5, 1)));
  EXPECT_FALSE(cache.get(key("A", 6, 1)));
  EXPECT_FALSE(cache.get(key("A", 5, 2)));
  EXPECT_FALSE(cache.get(key("A", 5, 1, CacheRoot::of("InMemory#1", "other").shared())));
}

// Two stores with a namespace of the same name, each session at the same
// generation, must not see each other's nodes or absences.
TEST(NodeCacheGet, SameNamespaceNameOnTwoStoresDoesNotCollide) {
  NodeCache cache(1 << 20);
  const auto first = CacheRoot::of("InMemory#1", "t").shared();
  const auto second = CacheRoot::of("InMemory#2", "t").shared();
  cache.insert(key("A", 1, 9, first), record(9));
  cache.insert(key("A", 1, 8, second), std::nullopt);
  EXPECT_FALSE(cache.get(key("A", 1, 9, second)));
  EXPECT_FALSE(cache.get(key("A", 1, 8, first)));
  EXPECT_TRUE(cache.get(key("A", 1, 9, first))->record);
}

TEST(NodeCacheInsert, OversizedEntryIsDroppedWithoutEvicting) {
  // The budget is 636 and the record weighs 748, so no amount of eviction could make room. The
  // insert is still counted.
  NodeCache cache(kAbsent * 2);
  cache.insert(key("L", 1, 1), std::nullopt);
  cache.insert(key("L", 1, 2), record(2));  // 748 > budget
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used(), kAbsent);
  EXPECT_EQ(cache.stats().inserts.load(), 2u);
  EXPECT_EQ(cache.stats().evictions.load(), 0u);
}

TEST(NodeCacheInsert, EvictsOldestGenerationFirstThenInsertionOrder) {
  // Four absences fill the budget of 1272. In eviction order they are 5/2, 5/3, 6/1, 6/4
  // (generation/id), so the three inserts at generation 7 push out the first three and leave 6/4
  // in place.
  NodeCache cache(kAbsent * 4);
  // Generation 6 stored before generation 5 still outlives it.
  cache.insert(key("L", 6, 1), std::nullopt);
  cache.insert(key("L", 5, 2), std::nullopt);
  cache.insert(key("L", 5, 3), std::nullopt);
  cache.insert(key("L", 6, 4), std::nullopt);
  // A hit does not make an entry younger.
  ASSERT_TRUE(cache.get(key("L", 5, 2)));

  cache.insert(key("L", 7, 5), std::nullopt);
  EXPECT_FALSE(cache.get(key("L", 5, 2)));
  EXPECT_TRUE(cache.get(key("L", 5, 3)));
  cache.insert(key("L", 7, 6), std::nullopt);
  EXPECT_FALSE(cache.get(key("L", 5, 3)));
  EXPECT_TRUE(cache.get(key("L", 6, 1)));
  cache.insert(key("L", 7, 7), std::nullopt);
  EXPECT_FALSE(cache.get(key("L", 6, 1)));
  EXPECT_TRUE(cache.get(key("L", 6, 4)));
  EXPECT_EQ(cache.stats().evictions.load(), 3u);
  EXPECT_EQ(cache.used(), kAbsent * 4);
}

TEST(NodeCacheInsert, ReplacingMovesTheKeyToTheEndOfItsGeneration) {
  NodeCache cache(kAbsent * 3);
  cache.insert(key("L", 5, 1), std::nullopt);
  cache.insert(key("L", 5, 2), std::nullopt);
  cache.insert(key("L", 5, 1), std::nullopt);  // replaced: now after 2
  // The old weight is taken off when a key is replaced, so two entries count 636, not 954.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.used(), kAbsent * 2);
  cache.insert(key("L", 5, 3), std::nullopt);
  cache.insert(key("L", 5, 4), std::nullopt);  // evicts 2, the oldest stored
  EXPECT_FALSE(cache.get(key("L", 5, 2)));
  EXPECT_TRUE(cache.get(key("L", 5, 1)));
  EXPECT_EQ(cache.used(), kAbsent * 3);

  // A replacement of another weight keeps used equal to the sum.
  NodeCache big(1 << 20);
  big.insert(key("L", 1, 1), std::nullopt);
  big.insert(key("L", 1, 1), record(1));
  EXPECT_EQ(big.used(), 256u + 30 + 128 + 80 + 111 + 143);
  EXPECT_EQ(big.size(), 1u);
}

// Random inserts, replacements and evictions against a plain model of the
// policy: evict by (generation, insertion order), a replaced key goes last.
TEST(NodeCacheInsert, RandomInsertsAgreeWithAModelOfTheOrder) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    // Budgets range from 836 (seed 7: 2 x 318 + 200) to 2944 (seed 20: 8 x 318 + 400), room for at
    // most nine absences against 48 possible keys, so evictions are frequent.
    NodeCache cache(kAbsent * (2 + seed % 7) + (seed % 3) * 200);
    struct Model {
      uint64_t generation, seq, weight;
      bool present;
    };
    std::map<std::pair<uint64_t, uint8_t>, Model> model;  // (generation, id)
    uint64_t seq = 0;
    uint64_t evictions = 0;
    for (int step = 0; step < 400; ++step) {
      const uint64_t generation = 1 + rng() % 4;
      const auto id = static_cast<uint8_t>(rng() % 12);
      const bool absent = rng() % 3 != 0;
      const NodeCacheKey k = key("L", generation, id);
      const uint64_t w = cache::node_cache_weight(k, absent ? std::nullopt : std::optional(record(id)));
      cache.insert(k, absent ? std::nullopt : std::optional(record(id)));
      if (w > cache.budget()) continue;
      // The replaced entry goes before used is summed, so its weight is free for the new one and
      // its removal is not counted as an eviction.
      model.erase({generation, id});
      uint64_t used = 0;
      for (const auto& [_, m] : model) used += m.weight;
      // Victims come only from entries already stored. A new generation 1 entry can therefore push
      // out a generation 4 one, and is never evicted by its own insert.
      while (used + w > cache.budget() && !model.empty()) {
        auto oldest = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
          return std::pair{a.second.generation, a.second.seq} < std::pair{b.second.generation, b.second.seq};
        });
        used -= oldest->second.weight;
        model.erase(oldest);
        ++evictions;
      }
      // Each stored insert takes a fresh seq, which puts a replaced key last in its generation and
      // leaves no ties for min_element.
      model[{generation, id}] = Model{generation, seq++, w, !absent};
      uint64_t total = 0;
      for (const auto& [_, m] : model) total += m.weight;
      ASSERT_EQ(cache.size(), model.size()) << "seed " << seed << " step " << step;
      ASSERT_EQ(cache.used(), total) << "seed " << seed << " step " << step;
    }
    EXPECT_EQ(cache.stats().evictions.load(), evictions) << "seed " << seed;
    for (uint64_t g = 1; g <= 4; ++g) {
      for (uint8_t id = 0; id < 12; ++id) {
        const auto m = model.find({g, id});
        const std::optional<NodeCacheHit> hit = cache.get(key("L", g, id));
        ASSERT_EQ(hit.has_value(), m != model.end()) << "seed " << seed;
        if (hit) EXPECT_EQ(hit->record.has_value(), m->second.present) << "seed " << seed;
      }
    }
  }
}

TEST(NodeCacheFactories, AbsentWithoutBudget) {
  CacheConfig c;
  // A default config yields a null pointer rather than a cache with no budget, so the result needs
  // a null check before use.
  EXPECT_EQ(NodeCache::from_config(c), nullptr);
  c.node_cache = 1000;
  auto cache = NodeCache::from_config(c);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->budget(), 1000u);
}

}  // namespace
}  // namespace korvel
