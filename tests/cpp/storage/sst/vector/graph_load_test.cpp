/*
 * Checks how VectorGraph::load gets a graph through the search-index cache, using an in-memory
 * object in place of storage. A test sets up a Store, turns it into a VectorGraphSource with a
 * cache of a chosen budget, and calls load with a descriptor. The outcome is a graph, a null
 * pointer for an index that is absent or can't be used, or an error, and the fetch and probe
 * counts show which path led there. The source's callbacks point back at the Store, so it has to
 * outlive the load.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/vector/graph.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::object_of;
using testing::points_body;

constexpr const char* kPath = "sst/level1/0190-vector-idx.vg";

struct FakeTextIndex {};

// A snapshot's side of the load: one object that may be present, missing or
// failing, with counts of the fetches and probes.
struct Store {
  std::optional<std::string> object = object_of(points_body(3));
  // Takes precedence over object in both callbacks, so a test can set it without clearing the
  // default object.
  std::optional<StorageError> failure;
  int fetches = 0;
  int probes = 0;

  VectorGraphSource source(std::shared_ptr<CacheSet> cache) {
    VectorGraphSource s;
    s.cache_set = std::move(cache);
    // Has to agree with cache_key(); otherwise the usage and charge figures the tests compute
    // would belong to another key.
    s.cache_root = CacheRoot::of("mem#1", "ns");
    s.namespace_root = "ns";
    using Fetched = VectorGraphSource::Fetched;
    // Counts before choosing an outcome, so failed and empty fetches count too. A missing object
    // is an empty optional rather than an error, which lets load tell absence from failure.
    s.fetch = [this](const SstDescriptor&) -> Result<std::optional<Fetched>, StorageError> {
      ++fetches;
      if (failure) return unexpected(*failure);
      if (!object) return std::optional<Fetched>();
      return std::optional<Fetched>(Fetched{Bytes(*object), false});
    };
    s.exists = [this](const SstDescriptor&) -> Result<bool, StorageError> {
      ++probes;
      if (failure) return unexpected(*failure);
      return object.has_value();
    };
    return s;
  }
};

// These figures are only the manifest's claims and are independent of what the Store holds. Tests
// use that to make the estimate and the decoded weight disagree.
SstDescriptor descriptor(uint64_t size_bytes = 100, uint32_t dim = 2, uint64_t points = 3) {
  SstDescriptor d;
  d.kind = SstKind::VectorGraph;
  d.scope = "idx";
  d.path = kPath;
  d.size_bytes = size_bytes;
  d.kind_specific.v = VectorGraphStats{dim, "euclidean", points, 64, 128, 1.2f, 0};
  return d;
}

std::shared_ptr<CacheSet> cache_with_budget(uint64_t search_index,
                                            CacheSet::KeyTracking t = CacheSet::KeyTracking::Untracked) {
  // Only the last budget, the search-index pool, varies. The other seven stay at 1, so a test that
  // passes can't owe it to room in another pool.
  return std::make_shared<CacheSet>(CacheSetBudgets{1, 1, 1, 1, 1, 1, 1, search_index}, t);
}

std::string cache_key() { return CacheRoot::of("mem#1", "ns").object_key(kPath); }

TEST(VectorGraphLoad, WithoutCacheSetFetchesAndDecodes) {
  Store store;
  SstDescriptor d = descriptor();
  d.kind_specific.v = NodesStats{};  // not consulted without a cache set
  auto g = VectorGraph::load(store.source(nullptr), d);
  ASSERT_TRUE(g.has_value());
  ASSERT_NE(*g, nullptr);
  EXPECT_EQ((*g)->node_ids.size(), 3u);
  EXPECT_EQ(store.fetches, 1);
}

TEST(VectorGraphLoad, CachesAndServesFromTheCache) {
  Store store;
  auto cache = cache_with_budget(1 << 20);
  auto first = VectorGraph::load(store.source(cache), descriptor());
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  auto second = VectorGraph::load(store.source(cache), descriptor());
  // Compares the pointers, so the second load must hand out the very graph that was cached, not an
  // equal copy.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(store.fetches, 1);
  // Weight: key + max(what the decoded graph holds, 200).
  EXPECT_EQ(cache->usage(CacheKind::SearchIndex),
            cache_key().size() + std::max<uint64_t>((*first)->held_bytes(), 200));
  // A lower bound from the raw data alone: three points, each with a 16-byte id and two 4-byte
  // floats, make 72 bytes.
  EXPECT_GT((*first)->held_bytes(), 3 * (16 + 2 * 4));
}

TEST(VectorGraphLoad, AnotherKindUnderTheKeyIsAMiss) {
  Store store;
  auto cache = cache_with_budget(1 << 20);
  // The entry sits under the right key but holds another type. Load has to notice that and fetch,
  // not hand it out as a graph.
  cache->insert_search_index(cache_key(), std::make_shared<const FakeTextIndex>(), 10);
  auto g = VectorGraph::load(store.source(cache), descriptor());
  ASSERT_TRUE(g.has_value() && *g != nullptr);
  EXPECT_EQ(store.fetches, 1);
}

TEST(VectorGraphLoad, DescriptorWithoutVectorStatisticsIsAbsent) {
  Store store;
  SstDescriptor d = descriptor();
  d.kind_specific.v = TextIndexStats{};
  // With a cache set the statistics are needed for the estimate that comes before the fetch, so
  // their absence ends the load with null and no fetch.
  auto g = VectorGraph::load(store.source(cache_with_budget(1 << 20)), d);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);
  EXPECT_EQ(store.fetches, 0);
}

TEST(VectorGraphLoad, EstimateAtTheBudgetIsAdmittedOneByteMoreIsRefused) {
  // Estimate from the manifest: 3 points of 2 floats, 64 neighbours each.
  const uint64_t estimate = vector_graph::estimate(2, 3, 64);
  // Where a std::vector takes 24 bytes, a point costs 16 + 4 + 80 + 16 + 256 = 372, and three
  // points cost 1116.
  EXPECT_EQ(estimate, 3 * (16 + 4 + 2 * (sizeof(std::vector<float>) + 16) + 8 * 2 + 4 * 64));
  const uint64_t charge = cache_key().size() + estimate;
  {
    Store store;
    store.object = object_of(points_body(3));
    auto cache = cache_with_budget(charge);
    auto g = VectorGraph::load(store.source(cache), descriptor(1000));
    ASSERT_TRUE(g.has_value() && *g != nullptr);
    // The existence probe belongs to the refusal path, so an admitted load goes straight to the
    // fetch.
    EXPECT_EQ(store.probes, 0);
    EXPECT_EQ(CacheStats::read(cache->stats().vector_index_capacity_refusals), 0u);
  }
  {
    Store store;
    auto cache = cache_with_budget(charge - 1);
    auto g = VectorGraph::load(store.source(cache), descriptor(1000));
    ASSERT_FALSE(g.has_value());
    const auto* e = g.error().get_if<StorageError::CacheCapacity>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index_kind, "vector");
    EXPECT_EQ(e->path, std::string("ns/") + kPath);
    EXPECT_EQ(e->required_bytes, charge);
    EXPECT_EQ(e->capacity_bytes, charge - 1);
    EXPECT_EQ(store.fetches, 0);
    // After a refusal the object is probed, not fetched: a capacity error is reported only for an
    // object that exists.
    EXPECT_EQ(store.probes, 1);
    EXPECT_EQ(CacheStats::read(cache->stats().vector_index_capacity_refusals), 1u);
    EXPECT_EQ(g.error().to_string(),
              "vector index at ns/sst/level1/0190-vector-idx.vg requires an estimated " +
                  std::to_string(charge) +
                  " decoded bytes, but the shared search-index cache pool has " +
                  std::to_string(charge - 1) +
                  " bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
                  "KORVEL_CACHE_MAX_BYTES");
  }
}

TEST(VectorGraphLoad, RefusedEstimateOfAMissingObjectIsAbsent) {
  Store store;
  store.object.reset();
  auto cache = cache_with_budget(10);
  auto g = VectorGraph::load(store.source(cache), descriptor());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);
  EXPECT_EQ(store.probes, 1);
  // The refusal is counted even though the probe then turns the result into an absent index.
  EXPECT_EQ(CacheStats::read(cache->stats().vector_index_capacity_refusals), 1u);

  Store failing;
  // When the probe itself fails, its error is returned in place of the capacity error, since it is
  // unknown whether the object exists.
  failing.failure = StorageError(StorageError::Timeout{});
  auto e = VectorGraph::load(failing.source(cache), descriptor());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is<StorageError::Timeout>());
}

TEST(VectorGraphLoad, DecodedChargeAboveTheBudgetFails) {
  // The manifest claims a tiny object; the real one weighs more.
  Store store;
  auto cache = cache_with_budget(cache_key().size() + 300);
  // Zero dimensions and points keep the estimate within the 300 bytes left beside the key, so the
  // fetch goes ahead. The second check, on the decoded graph's held bytes, is the one that
  // refuses.
  auto g = VectorGraph::load(store.source(cache), descriptor(1, 0, 0));
  ASSERT_FALSE(g.has_value());
  const auto* e = g.error().get_if<StorageError::CacheCapacity>();
  ASSERT_NE(e, nullptr);
  auto decoded = VectorGraph::decode(Bytes(*store.object).span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(e->required_bytes, cache_key().size() + decoded->held_bytes());
  EXPECT_EQ(store.fetches, 1);
  EXPECT_EQ(cache->entry_count(CacheKind::SearchIndex), 0u);
  EXPECT_EQ(CacheStats::read(cache->stats().vector_index_capacity_refusals), 1u);
}

TEST(VectorGraphLoad, MissingUndecodableOrFailingObjects) {
  auto cache = cache_with_budget(1 << 20);
  Store missing;
  missing.object.reset();
  auto g = VectorGraph::load(missing.source(cache), descriptor());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);

  Store broken;
  // Bytes that don't decode give null, as a missing object does, and leave no cache entry behind.
  // Only a storage failure comes back as an error.
  broken.object = "KORVVG04 not a graph";
  g = VectorGraph::load(broken.source(cache), descriptor());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, nullptr);
  EXPECT_EQ(cache->entry_count(CacheKind::SearchIndex), 0u);

  Store failing;
  failing.failure = StorageError::invariant("boom");
  g = VectorGraph::load(failing.source(cache), descriptor());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().to_string(), "invariant violation: boom");
}

TEST(VectorGraphLoad, RetiredObjectIsReturnedButNotCached) {
  Store store;
  auto cache = cache_with_budget(1 << 20, CacheSet::KeyTracking::Tracked);
  const std::vector<std::string> live = {"sst/level1/other.vg"};
  // Retires what is not in the live list before the load starts. kPath is not listed, so the later
  // insert must be turned away while the caller still gets its graph.
  CacheSet::retire_removed_ssts(CacheRoot::of("mem#1", "ns"), live, cache);
  auto g = VectorGraph::load(store.source(cache), descriptor());
  ASSERT_TRUE(g.has_value() && *g != nullptr);
  EXPECT_EQ(cache->entry_count(CacheKind::SearchIndex), 0u);
}

}  // namespace
}  // namespace korvel
