/*
 * Checks a set of eight in-memory caches, from the weight an entry is charged to the factories
 * that build a set. An insert is weighed against its own cache's budget, may push out older
 * entries, and in a tracking set leaves its key in shared bookkeeping; later gets are counted as
 * hits or misses. Admission by live object keys is tried on hand-built bookkeeping, without a set.
 * Expected weights are spelled out term by term, so a change to a weight formula has to be
 * repeated here.
 */
#include "korvel/storage/cache/cache_set.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t U64 = std::numeric_limits<uint64_t>::max();

// The fields are filled by position, with the SST byte budget first and the search index budget
// last. One value for all eight lets a test work with whichever cache it likes.
CacheSetBudgets uniform(uint64_t b) { return {b, b, b, b, b, b, b, b}; }

// A tracking set records the keys it admits, which several tests read back through
// with_bookkeeping. CacheSet::from_env builds the other sort, which records none.
std::shared_ptr<CacheSet> tracked(CacheSetBudgets b) {
  return std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Tracked);
}

// Stand-ins for the reader types that the set stores type-erased.
struct FakeBloom {
  int tag = 0;
};
// It has the same layout as FakeBloom but is a separate type, so a test can ask for a stored bloom
// filter under the wrong type.
struct FakeReader {
  int tag = 0;
};

// Builds columns without a validity bitmap, so a column holds exactly rows x 8 bytes and the
// weights below can be worked out by hand: 4 rows give 32 bytes. The cell values do not matter.
std::shared_ptr<arrow::RecordBatch> int64_batch(int64_t rows, int columns) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (int c = 0; c < columns; ++c) {
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    auto data = arrow::Buffer::FromString(std::string(static_cast<size_t>(rows) * 8, '\1'));
    arrays.push_back(std::make_shared<arrow::Int64Array>(rows, data));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// Writes a four-row table to memory and opens it again, because real footer metadata comes from a
// finished Parquet file. The metadata is held by a shared pointer and so outlives the local reader
// and buffer.
std::shared_ptr<parquet::FileMetaData> parquet_metadata() {
  auto batch = int64_batch(4, 1);
  auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 4).ok());
  auto buffer = sink->Finish().ValueOrDie();
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  return reader->metadata();
}

// The length in front of the store identity keeps roots apart when the identity itself contains
// the separator. Without it, ("a", "|x") and ("a|", "x") would both read "a||x"; with it they read
// "1:a||x" and "2:a||x".
TEST(CacheRootText, CarriesStoreIdentityAndNamespaceRoot) {
  const CacheRoot r = CacheRoot::of("InMemory#3", "pre/ns");
  EXPECT_EQ(r.text(), "10:InMemory#3|pre/ns");
  EXPECT_EQ(r.object_key("sst/level0/a.parquet"), "10:InMemory#3|pre/ns/sst/level0/a.parquet");
  EXPECT_EQ(CacheRoot::of("a|1", "x").text(), "3:a|1|x");
  EXPECT_NE(CacheRoot::of("a", "|x"), CacheRoot::of("a|", "x"));
  EXPECT_EQ(CacheRoot::of("s", "ns"), CacheRoot::of("s", "ns"));
}

// Sums and products must stop at the largest uint64_t instead of wrapping. A wrapped weight would
// look tiny and pass any budget: 32 x U64 + 40 for the bloom filter would wrap round to 8.
TEST(CacheWeights, Formulas) {
  EXPECT_EQ(cache::weigh_sst_bytes(10, 90), 100u);
  EXPECT_EQ(cache::weigh_sst_bytes(U64, 1), U64);
  EXPECT_EQ(cache::weigh_node_row_group(10, 100), 118u);
  EXPECT_EQ(cache::weigh_sst_metadata(10, 300), 310u);
  EXPECT_EQ(cache::weigh_edge_reader(10, 1000, 3, 4), 10u + 1000 + 16 * 4 + 160 * 4 + 4096);
  EXPECT_EQ(cache::weigh_edge_reader(1, U64, 0, 0), U64);
  EXPECT_EQ(cache::weigh_bloom_filter(10, 5), 10u + 160 + 40);
  EXPECT_EQ(cache::weigh_bloom_filter(0, U64), U64);
  EXPECT_EQ(cache::weigh_search_index(10, 7), 17u);

  // key 10 + 48 + 48 x 3 declared + ("ab": 2 + 24 x 4 + 9) + overflow (24 x 4 + 5).
  const cache::EdgeStreamFigures streams[] = {{2, 4, 9}};
  // The three declared streams are charged 48 bytes apiece although figures for just one are
  // passed. The total is 202 + 107 + 101 = 410; the overflow group has no name to pay for.
  EXPECT_EQ(cache::weigh_edge_streams(10, 3, streams, cache::EdgeStreamFigures{0, 4, 5}),
            10u + 48 + 144 + (2 + 96 + 9) + (96 + 5));
  // With nothing declared, no streams and no overflow, the key and the fixed 48 bytes remain.
  EXPECT_EQ(cache::weigh_edge_streams(10, 0, {}, std::nullopt), 58u);
}

// A string or vector may hold more memory than it uses, so the charge follows capacity, not size.
// The expected values read the capacity from the stored keys, since how far a string rounds up
// depends on the standard library.
TEST(CacheWeights, SidecarsChargeCapacities) {
  UniqueSidecarMap u;
  u.emplace(std::string(20, 'k'), NodeId{});
  u.emplace(std::string(30, 'j'), NodeId{});
  EXPECT_EQ(cache::weigh_unique_sidecar(7, u),
            7u + 112 + u.begin()->first.capacity() + 112 + std::next(u.begin())->first.capacity());
  EXPECT_EQ(cache::weigh_unique_sidecar(7, {}), 7u);

  EqualitySidecarMap e;
  std::vector<NodeId> ids;
  ids.reserve(5);
  ids.push_back(NodeId{});
  e.emplace(std::string(20, 'k'), std::move(ids));
  // The expected weight below relies on the reserved room surviving the move into the map. One id
  // is stored, yet five slots of 16 bytes are charged.
  ASSERT_EQ(e.begin()->second.capacity(), 5u);
  EXPECT_EQ(cache::weigh_equality_sidecar(7, e), 7u + 96 + e.begin()->first.capacity() + 16 * 5);
}

// Batches may differ in rows and columns. Two columns of 4 rows give 32 + 32 bytes and one column
// of 3 rows gives 24, so 88 in all.
TEST(CacheWeights, RowGroupSumsEveryColumnOfEveryBatch) {
  RecordBatchList batches = {int64_batch(4, 2), int64_batch(3, 1)};
  EXPECT_EQ(cache::node_row_group_column_bytes(batches), 32u + 32 + 24);
  EXPECT_EQ(cache::node_row_group_column_bytes({}), 0u);
}

// A budget of 0 switches a cache off. The empty key with an empty value weighs 0 and would fit a
// plain "weight <= budget" test, so it shows that a zero budget needs its own check. Refused
// inserts still raise the insert counter but leave no tracked key behind.
TEST(CacheSetInsert, ZeroBudgetsRefuseEverythingButCount) {
  auto set = tracked(uniform(0));
  set->insert_sst_bytes("", Bytes());
  set->insert_sst_bytes("k", Bytes(std::string("v")));
  set->insert_bloom_filter("k", std::make_shared<const FakeBloom>(), 0);
  // A cache that is switched off answers NotAdmitted; TooLarge is the answer when a budget exists
  // but the entry is heavier than it.
  EXPECT_EQ(set->insert_search_index("", std::make_shared<const FakeBloom>(), 0),
            CacheSet::SearchIndexInsert::NotAdmitted);
  EXPECT_EQ(set->entry_count(CacheKind::SstBytes), 0u);
  EXPECT_EQ(set->entry_count(CacheKind::BloomFilter), 0u);
  EXPECT_EQ(set->stats().sst_bytes.inserts.load(), 2u);
  EXPECT_EQ(set->stats().bloom_filter.inserts.load(), 1u);
  EXPECT_EQ(set->with_bookkeeping([](const CacheBookkeeping& bk) { return bk.tracked_keys.size(); }), 0u);
}

TEST(CacheSetInsert, WeightAtTheBudgetIsAdmittedOneMoreIsRefused) {
  auto set = tracked(uniform(10));
  set->insert_sst_bytes("abcd", Bytes(std::string("123456")));  // 4 + 6 = 10
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, "abcd"));
  set->insert_sst_bytes("abcde", Bytes(std::string("123456")));  // 11
  EXPECT_FALSE(set->contains(CacheKind::SstBytes, "abcde"));
  EXPECT_EQ(set->usage(CacheKind::SstBytes), 10u);
  // The figures are the hit and miss counts, the inserts and the bytes in use. The refused insert
  // is counted among the two, and the contains() calls above count as neither hit nor miss.
  EXPECT_EQ(set->sst_bytes_cache_stats(), (SstBytesCacheStats{0, 0, 2, 10}));

  // An empty key with an empty value weighs 0.
  set->insert_sst_bytes("", Bytes());
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, ""));
}

// Replacing a value must give back the old weight: usage ends at 8 + 6 = 14, not at 14 plus the 11
// bytes charged for the first value.
TEST(CacheSetInsert, SameKeyTwiceKeepsTheSecondValueAndOneTrackedKey) {
  auto set = tracked(uniform(MiB));
  set->insert_sst_bytes("ns/sst/a", Bytes(std::string("one")));
  set->insert_sst_bytes("ns/sst/a", Bytes(std::string("second")));
  EXPECT_EQ(set->entry_count(CacheKind::SstBytes), 1u);
  EXPECT_EQ(set->get_sst_bytes("ns/sst/a")->to_string(), "second");
  EXPECT_EQ(set->usage(CacheKind::SstBytes), 8u + 6);
  set->with_bookkeeping([](const CacheBookkeeping& bk) {
    EXPECT_EQ(bk.tracked_keys.size(), 1u);
    // The last part of a tracked key is the row group number, which is 0 for a cache that has no
    // row groups.
    EXPECT_TRUE(bk.tracked_keys.contains({CacheKind::SstBytes, "ns/sst/a", 0}));
  });
}

// The order of calls is the point here: a and b fill the budget of 20, and the get then makes b
// the oldest entry. Without that get, a would be the one to go.
TEST(CacheSetInsert, EachCacheEvictsLeastRecentlyUsedWithinItsBudget) {
  auto set = tracked(uniform(20));
  set->insert_sst_bytes("a", Bytes(std::string(9, 'x')));  // 10
  set->insert_sst_bytes("b", Bytes(std::string(9, 'x')));  // 10
  ASSERT_TRUE(set->get_sst_bytes("a"));                     // a becomes most recent
  // This would bring usage to 30, so one entry of 10 has to leave.
  set->insert_sst_bytes("c", Bytes(std::string(9, 'x')));
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, "a"));
  EXPECT_FALSE(set->contains(CacheKind::SstBytes, "b"));
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, "c"));
  EXPECT_EQ(set->usage(CacheKind::SstBytes), 20u);
  // Another cache's budget is its own.
  set->insert_bloom_filter("a", std::make_shared<const FakeBloom>(), 0);  // 1 + 40 > 20
  EXPECT_EQ(set->entry_count(CacheKind::BloomFilter), 0u);
}

// The first get runs before the insert to produce the miss. A successful get hands back the very
// object that was inserted, which the pointer comparisons rely on.
TEST(CacheSetGet, CountsHitsAndMissesPerCache) {
  auto set = tracked(uniform(MiB));
  EXPECT_FALSE(set->get_sst_bytes("x"));
  set->insert_sst_bytes("x", Bytes(std::string("abc")));
  auto got = set->get_sst_bytes("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_string(), "abc");
  EXPECT_EQ(set->sst_bytes_cache_stats(), (SstBytesCacheStats{1, 1, 1, 4}));

  auto bloom = std::make_shared<const FakeBloom>(FakeBloom{7});
  set->insert_bloom_filter("b", bloom, 2);
  EXPECT_EQ(set->get_bloom_filter<FakeBloom>("b"), bloom);
  // Asking under the wrong type finds nothing.
  EXPECT_EQ(set->get_bloom_filter<FakeReader>("b"), nullptr);
  // The lookup under the wrong type counts as a miss although the key is present, so one hit and
  // one miss are expected.
  EXPECT_EQ(set->stats().bloom_filter.hits.load(), 1u);
  EXPECT_EQ(set->stats().bloom_filter.misses.load(), 1u);
  EXPECT_EQ(set->usage(CacheKind::BloomFilter), 1u + 64 + 40);

  auto reader = std::make_shared<const FakeReader>();
  set->insert_edge_reader("r", reader, 100, 1, 2);
  EXPECT_EQ(set->get_edge_reader<FakeReader>("r"), reader);
  EXPECT_EQ(set->usage(CacheKind::EdgeReader), 1u + 100 + 32 + 320 + 4096);

  // The weight is passed in ready-made and stored as it is. The one-byte key is not added, so
  // usage is 77 and not 78.
  set->insert_edge_streams("s", std::make_shared<const FakeReader>(), 77);
  EXPECT_NE(set->get_edge_streams<FakeReader>("s"), nullptr);
  EXPECT_EQ(set->usage(CacheKind::EdgeStream), 77u);
  EXPECT_EQ(set->stats().edge_stream.inserts.load(), 1u);
  EXPECT_EQ(set->stats().edge_stream.hits.load(), 1u);
}

// Unique and equality sidecars share one cache and one key space. A lookup for the other kind must
// return null and count as a miss, never hand out a map of the wrong type.
TEST(CacheSetGet, SidecarOfTheOtherKindIsAMiss) {
  auto set = tracked(uniform(MiB));
  auto unique = std::make_shared<const UniqueSidecarMap>(UniqueSidecarMap{{"v", NodeId{}}});
  set->insert_unique_sidecar("p", unique);
  EXPECT_EQ(set->get_equality_sidecar("p"), nullptr);
  EXPECT_EQ(set->get_unique_sidecar("p"), unique);
  EXPECT_EQ(set->stats().property_sidecar.hits.load(), 1u);
  EXPECT_EQ(set->stats().property_sidecar.misses.load(), 1u);

  auto eq = std::make_shared<const EqualitySidecarMap>(EqualitySidecarMap{{"v", {NodeId{}}}});
  // Inserting under the same path replaces the unique sidecar, so two inserts leave one entry and
  // the earlier kind can no longer be found.
  set->insert_equality_sidecar("p", eq);
  EXPECT_EQ(set->get_equality_sidecar("p"), eq);
  EXPECT_EQ(set->get_unique_sidecar("p"), nullptr);
  EXPECT_EQ(set->entry_count(CacheKind::PropertySidecar), 1u);
  EXPECT_EQ(set->stats().property_sidecar.inserts.load(), 2u);
}

TEST(CacheSetGet, RowGroupsAndMetadata) {
  auto set = tracked(uniform(MiB));
  auto rg = std::make_shared<const NodeRowGroupBatches>(NodeRowGroupBatches{{int64_batch(4, 1)}, false});
  set->insert_node_row_group("ns/sst/n.parquet", 3, rg);
  EXPECT_EQ(set->get_node_row_group("ns/sst/n.parquet", 3), rg);
  EXPECT_EQ(set->get_node_row_group("ns/sst/n.parquet", 2), nullptr);
  // The path has 16 characters, the row group number adds 8, and one column of 4 rows adds 32,
  // which makes 56.
  EXPECT_EQ(set->usage(CacheKind::NodeRowGroup), 16u + 8 + 32);
  set->with_bookkeeping([](const CacheBookkeeping& bk) {
    EXPECT_TRUE(bk.tracked_keys.contains({CacheKind::NodeRowGroup, "ns/sst/n.parquet", 3}));
  });

  auto md = parquet_metadata();
  set->insert_sst_metadata("ns/sst/n.parquet", md);
  EXPECT_EQ(set->get_sst_metadata("ns/sst/n.parquet"), md);
  EXPECT_EQ(set->usage(CacheKind::SstMetadata), 16u + md->size());
  // Guards the check above, which would say little about the metadata's share if its size were 0.
  EXPECT_GT(md->size(), 0u);
}

// The key takes one byte of the budget of 100, so a size of 99 just fits and 100 does not. The
// refused second insert uses the same key and must leave the earlier entry in place.
TEST(CacheSetInsert, SearchIndexTooLargeIsReportedNotCounted) {
  auto set = tracked(uniform(100));
  auto idx = std::make_shared<const FakeReader>();
  EXPECT_EQ(set->insert_search_index("k", idx, 99), CacheSet::SearchIndexInsert::Cached);
  EXPECT_EQ(set->insert_search_index("k", idx, 100), CacheSet::SearchIndexInsert::TooLarge);
  EXPECT_EQ(set->get_search_index<FakeReader>("k"), idx);
  EXPECT_EQ(set->usage(CacheKind::SearchIndex), 100u);
}

// The part of the path up to the last "/sst/" names the namespace. If that prefix is recorded, its
// live set decides, and an empty set refuses every key. Otherwise the longest recorded prefix of
// the path decides, and a path with none is admitted.
TEST(CacheSetAdmission, Table) {
  CacheBookkeeping bk;
  bk.live_keys["r/ns/"] = {"r/ns/sst/a.parquet", "r/ns/sst/a.bloom"};
  bk.live_keys["r/empty/"] = {};
  bk.live_keys["r/"] = {"r/x"};
  struct Case {
    const char* path;
    bool admitted;
  };
  const Case cases[] = {
      {"r/ns/sst/a.parquet", true},
      {"r/ns/sst/a.bloom", true},
      {"r/ns/sst/b.parquet", false},
      {"r/ns/other/c", false},  // no "/sst/": longest recorded prefix "r/ns/"
      {"r/empty/sst/a.parquet", false},
      {"r/x", true},
      {"r/y", false},
      {"r/nsx/sst/a.parquet", false},  // "r/nsx/" unknown: falls back to "r/"
      {"q/ns/sst/a.parquet", true},    // a namespace never recorded
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CacheSet::admits_key(bk, c.path), c.admitted) << c.path;

  // "/sst/" twice: split at the last occurrence.
  CacheBookkeeping twice;
  twice.live_keys["a/sst/b/"] = {"a/sst/b/sst/f"};
  EXPECT_TRUE(CacheSet::admits_key(twice, "a/sst/b/sst/f"));
  EXPECT_FALSE(CacheSet::admits_key(twice, "a/sst/b/sst/g"));
  // Listing the key under the shorter prefix "a/" must not help. The recorded "a/sst/b/" is the
  // namespace of this path and its live set lacks the key; a split at the first "/sst/" would
  // admit it.
  twice.live_keys["a/"] = {"a/sst/b/sst/g"};
  EXPECT_FALSE(CacheSet::admits_key(twice, "a/sst/b/sst/g"));
}

// from_config returns null when none of the set's own budgets is above 0. The node cache budget is
// not one of them, so the 9 below does not show up in the set.
TEST(CacheSetFactories, FromConfigAndFromEnv) {
  CacheConfig none;
  EXPECT_EQ(CacheSet::from_config(none), nullptr);
  CacheConfig only_search;
  only_search.search_index = 5;
  only_search.node_cache = 9;
  auto s = CacheSet::from_config(only_search);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->tracks_keys());
  EXPECT_EQ(s->budgets(), (CacheSetBudgets{0, 0, 0, 0, 0, 0, 0, 5}));

  auto client = CacheSet::from_env(
      123, cache::env_from_map({{"KORVEL_SST_CACHE", "0"},
                                {"KORVEL_SST_CACHE_BUDGET_MIB", "1"},
                                {"KORVEL_CACHE_MAX_BYTES", "0"},
                                {"KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", "+3"},
                                {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", "17592186044416"},
                                {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "1"}}));
  EXPECT_FALSE(client->tracks_keys());
  // The 123 passed in is the SST byte budget, whatever the SST switch and its budget variable say,
  // and a total cap of 0 does not shrink the rest. The text budget alone would saturate, but the
  // search override of 1 replaces it.
  EXPECT_EQ(client->budgets(),
            (CacheSetBudgets{123, 256 * MiB, 512 * MiB, 64 * MiB, 256 * MiB, 256 * MiB, 3 * MiB, 1}));
  EXPECT_EQ(client->sst_bytes_cache_stats(), (SstBytesCacheStats{0, 0, 0, 0}));

  // The search override is what CacheCapacity errors tell users to raise:
  // it sets the client's search budget whatever the text and vector budgets.
  auto raised = CacheSet::from_env(0, cache::env_from_map({{"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", "0"},
                                                           {"KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", "0"},
                                                           {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "+7000000000"}}));
  EXPECT_EQ(raised->budgets().search_index, 7000000000u);
  auto unparsable = CacheSet::from_env(0, cache::env_from_map({{"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "7 GB"}}));
  // A value that does not parse counts as no override, which leaves the 1024 MiB that the text and
  // vector defaults add up to.
  EXPECT_EQ(unparsable->budgets().search_index, 1024 * MiB);

  // Every budget 0: the set still exists and refuses everything.
  auto zero = CacheSet::from_env(0, cache::env_from_map({{"KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", "0"}}));
  ASSERT_NE(zero, nullptr);
  zero->insert_sst_bytes("", Bytes());
  EXPECT_EQ(zero->sst_bytes_cache_stats(), (SstBytesCacheStats{0, 0, 1, 0}));
}

// A client's own set is never retired, so it must not record admitted keys:
// those records would only grow with every object the client ever cached.
TEST(CacheSetClientBookkeeping, StaysEmptyWhateverIsCached) {
  // An SST entry here weighs at most 25 + 10 = 35 bytes, so a thousand stay far below 64 MiB and
  // the count of 1000 is not disturbed by eviction.
  auto client = CacheSet::from_env(64 * MiB, cache::env_from_map({}));
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "ns/sst/level0/" + std::to_string(i) + ".parquet";
    client->insert_sst_bytes(key, Bytes(std::string(10, 'x')));
    client->insert_node_row_group(key, 0, std::make_shared<const NodeRowGroupBatches>());
    client->insert_bloom_filter(key, std::make_shared<const FakeBloom>(), 1);
  }
  EXPECT_EQ(client->entry_count(CacheKind::SstBytes), 1000u);
  client->with_bookkeeping([](const CacheBookkeeping& bk) {
    EXPECT_EQ(bk.tracked_keys.size(), 0u);
    EXPECT_TRUE(bk.live_keys.empty());
    EXPECT_TRUE(bk.empty_prefixes.empty());
  });
  // Retiring it is a no-op: it keeps admitting every key within budget.
  const std::string none[] = {"x"};
  // The key inserted next is not in the list passed here. It is still admitted because the set
  // records no live keys, and a path without a recorded prefix is open.
  CacheSet::retire_removed_ssts(CacheRoot::of("s", "ns"), none, client);
  client->insert_sst_bytes(CacheRoot::of("s", "ns").object_key("sst/y"), Bytes());
  EXPECT_TRUE(client->contains(CacheKind::SstBytes, CacheRoot::of("s", "ns").object_key("sst/y")));
  client->with_bookkeeping([](const CacheBookkeeping& bk) { EXPECT_TRUE(bk.live_keys.empty()); });
}

}  // namespace
}  // namespace korvel
