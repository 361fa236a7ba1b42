/*
 * Checks how a CacheSet forgets objects that a namespace's manifest no longer lists. A retire call
 * hands over the live paths under a root; the set records them by key prefix and drops cached
 * entries missing from the list. In a tracked set, later inserts of unlisted keys are refused,
 * while a prefix with no record admits anything, so several tests retire before they fill. Results
 * are read through contains and through bookkeeping whose tracked keys can lag behind evictions.
 * Other tests bound that bookkeeping, race inserts against retirements, and check the path listing
 * taken from SST descriptors.
 */
#include "korvel/storage/cache/retire.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/storage/cache/cache_set.h"

namespace korvel {
namespace {

constexpr uint64_t MiB = 1048576;

struct FakeValue {};

// Each budget is far above what the tests put into this set, so a missing entry was retired or
// refused, not evicted.
std::shared_ptr<CacheSet> process_set() {
  return std::make_shared<CacheSet>(CacheSetBudgets{MiB, MiB, MiB, MiB, MiB, MiB, MiB, MiB},
                                    CacheSet::KeyTracking::Tracked);
}

// The paths are the complete live list relative to the root, not the objects to remove: whatever
// is cached below the root and missing from the list goes. An empty list therefore clears the
// namespace.
void retire(const std::shared_ptr<CacheSet>& set, const CacheRoot& root,
            std::vector<std::string> paths) {
  CacheSet::retire_removed_ssts(root, paths, set);
}

// One entry in every cache for each of an SST's objects.
void fill_all(CacheSet& set, const CacheRoot& root, const std::string& sst) {
  const std::string data = root.object_key(sst + ".parquet");
  const std::string side = root.object_key(sst + ".uniq");
  const std::string bloom = root.object_key(sst + ".bloom");
  set.insert_sst_bytes(data, Bytes(std::string("bytes")));
  // Row groups 0 and 1 share one path, so retiring the object has to drop both. With the six other
  // inserts this makes eight entries, the factor in the tracked-key counts.
  set.insert_node_row_group(data, 0, std::make_shared<const NodeRowGroupBatches>());
  set.insert_node_row_group(data, 1, std::make_shared<const NodeRowGroupBatches>());
  set.insert_unique_sidecar(side, std::make_shared<const UniqueSidecarMap>());
  set.insert_edge_streams(data, std::make_shared<const FakeValue>(), 10);
  set.insert_edge_reader(data, std::make_shared<const FakeValue>(), 10, 1, 1);
  set.insert_bloom_filter(bloom, std::make_shared<const FakeValue>(), 1);
  set.insert_search_index(data, std::make_shared<const FakeValue>(), 10);
}

// These suffixes must match the keys that fill_all uses. If one were left out, its entry would be
// refused once the list is recorded, and expect_cached would fail.
std::vector<std::string> objects_of(const std::string& sst) {
  return {sst + ".parquet", sst + ".uniq", sst + ".bloom"};
}

// Every cache entry of the SST's objects, present or absent together.
void expect_cached(const CacheSet& set, const CacheRoot& root, const std::string& sst, bool want) {
  const std::string data = root.object_key(sst + ".parquet");
  SCOPED_TRACE(data);
  EXPECT_EQ(set.contains(CacheKind::SstBytes, data), want);
  EXPECT_EQ(set.contains(CacheKind::NodeRowGroup, data, 0), want);
  EXPECT_EQ(set.contains(CacheKind::NodeRowGroup, data, 1), want);
  EXPECT_EQ(set.contains(CacheKind::PropertySidecar, root.object_key(sst + ".uniq")), want);
  EXPECT_EQ(set.contains(CacheKind::EdgeStream, data), want);
  EXPECT_EQ(set.contains(CacheKind::EdgeReader, data), want);
  EXPECT_EQ(set.contains(CacheKind::BloomFilter, root.object_key(sst + ".bloom")), want);
  EXPECT_EQ(set.contains(CacheKind::SearchIndex, data), want);
}

size_t tracked_count(const CacheSet& set) {
  return set.with_bookkeeping([](const CacheBookkeeping& bk) { return bk.tracked_keys.size(); });
}

TEST(CacheRetire, EmptyManifestRefusesEveryKeyOfTheNamespace) {
  auto set = process_set();
  const CacheRoot root = CacheRoot::of("store", "ns");
  retire(set, root, {});
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    ASSERT_TRUE(bk.live_keys.contains(root.text() + "/"));
    EXPECT_TRUE(bk.live_keys.at(root.text() + "/").empty());
    EXPECT_EQ(bk.empty_prefixes.size(), 1u);
  });
  set->insert_sst_bytes(root.object_key("sst/a.parquet"), Bytes());
  // Refusal covers any key below the prefix, not just SST objects. Refused inserts are still
  // counted, hence two inserts with no entries.
  set->insert_sst_bytes(root.object_key("manifest/v1.json"), Bytes());
  EXPECT_EQ(set->entry_count(CacheKind::SstBytes), 0u);
  EXPECT_EQ(set->stats().sst_bytes.inserts.load(), 2u);
  // Another namespace is unaffected.
  set->insert_sst_bytes(CacheRoot::of("store", "other").object_key("sst/a.parquet"), Bytes());
  EXPECT_EQ(set->entry_count(CacheKind::SstBytes), 1u);
}

TEST(CacheRetire, FlushThenCompactionRemovesEveryEntryOfReplacedSsts) {
  auto set = process_set();
  const CacheRoot root = CacheRoot::of("store", "ns");
  const CacheRoot other = CacheRoot::of("store", "other");
  retire(set, root, {});

  // Flush: A and B appear; their entries are admitted and survive the call.
  std::vector<std::string> ab = objects_of("sst/A");
  for (auto& p : objects_of("sst/B")) ab.push_back(p);
  // Recording the list has to come before the fills, because the namespace is still recorded as
  // empty and would refuse them.
  retire(set, root, ab);
  fill_all(*set, root, "sst/A");
  fill_all(*set, root, "sst/B");
  fill_all(*set, other, "sst/A");
  expect_cached(*set, root, "sst/A", true);
  expect_cached(*set, root, "sst/B", true);
  retire(set, root, ab);
  expect_cached(*set, root, "sst/A", true);
  expect_cached(*set, root, "sst/B", true);
  EXPECT_EQ(tracked_count(*set), 3u * 8);

  // Compaction: C replaces A and B.
  retire(set, root, objects_of("sst/C"));
  fill_all(*set, root, "sst/C");
  expect_cached(*set, root, "sst/A", false);
  expect_cached(*set, root, "sst/B", false);
  expect_cached(*set, root, "sst/C", true);
  expect_cached(*set, other, "sst/A", true);
  EXPECT_EQ(tracked_count(*set), 2u * 8);
  // A's objects are refused from now on.
  fill_all(*set, root, "sst/A");
  expect_cached(*set, root, "sst/A", false);
}

TEST(CacheRetire, EvictedEntryIsSimplyDroppedFromTrackedKeys) {
  auto set = std::make_shared<CacheSet>(CacheSetBudgets{20, 0, 0, 0, 0, 0, 0, 0},
                                        CacheSet::KeyTracking::Tracked);
  const CacheRoot root = CacheRoot::of("s", "n");  // text "1:s|n"
  set->insert_sst_bytes(root.object_key("sst/a"), Bytes(std::string(5, 'x')));  // 11 + 5
  // Each entry weighs 16 against a budget of 20, so the two cannot stay together. The eviction
  // does not touch the tracked keys, so both remain there until the retire call below drops a.
  set->insert_sst_bytes(root.object_key("sst/b"), Bytes(std::string(5, 'x')));  // evicts a
  EXPECT_FALSE(set->contains(CacheKind::SstBytes, root.object_key("sst/a")));
  EXPECT_EQ(tracked_count(*set), 2u);
  retire(set, root, {"sst/b"});
  EXPECT_EQ(tracked_count(*set), 1u);
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, root.object_key("sst/b")));
}

TEST(CacheRetire, WithoutASetNothingHappens) {
  CacheSet::retire_removed_ssts(CacheRoot::of("s", "n"), {}, nullptr);
}

TEST(CacheRetire, RootEndingWithSlashIsThePrefixUnchanged) {
  auto set = process_set();
  const CacheRoot root = CacheRoot::of("s", "ns/");
  // The prefix gains no second slash because the root already ends with one, but object_key still
  // adds its own, so the listed key holds a double slash.
  retire(set, root, {"sst/a"});
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    ASSERT_EQ(bk.live_keys.size(), 1u);
    EXPECT_EQ(bk.live_keys.begin()->first, "1:s|ns/");
    EXPECT_TRUE(bk.live_keys.begin()->second.contains("1:s|ns//sst/a"));
  });
}

TEST(CacheRetire, EmptyPrefixQueueIsBoundedAndFifo) {
  auto set = process_set();
  auto root_of = [](int i) { return CacheRoot::of("s", "ns" + std::to_string(i)); };
  // This fills the queue with ns0 to ns4095. Later ns1 leaves and ns4096 joins, so the queue stays
  // at 4096 while live_keys holds one more, ns1 with its non-empty list. Adding ns4097 then drops
  // ns0 from both, and ns2 becomes the oldest.
  for (int i = 0; i < 4096; ++i) retire(set, root_of(i), {});
  // Recording an already empty namespace again does not requeue it.
  retire(set, root_of(0), {});
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    EXPECT_EQ(bk.empty_prefixes.size(), 4096u);
    EXPECT_EQ(bk.empty_prefixes.front(), root_of(0).text() + "/");
  });
  // A namespace that gains objects leaves the queue; one more empty one
  // then fits without dropping anything.
  retire(set, root_of(1), {"sst/a"});
  retire(set, root_of(4096), {});
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    EXPECT_EQ(bk.empty_prefixes.size(), 4096u);
    EXPECT_EQ(bk.live_keys.size(), 4097u);
  });
  // The 4097th empty namespace pushes the oldest out of live_keys.
  retire(set, root_of(4097), {});
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    EXPECT_EQ(bk.empty_prefixes.size(), 4096u);
    EXPECT_FALSE(bk.live_keys.contains(root_of(0).text() + "/"));
    EXPECT_TRUE(bk.live_keys.contains(root_of(2).text() + "/"));
    EXPECT_TRUE(bk.live_keys.contains(root_of(1).text() + "/"));
  });
  // Its keys are admitted again without restriction.
  set->insert_sst_bytes(root_of(0).object_key("sst/z"), Bytes());
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, root_of(0).object_key("sst/z")));
  set->insert_sst_bytes(root_of(2).object_key("sst/z"), Bytes());
  EXPECT_FALSE(set->contains(CacheKind::SstBytes, root_of(2).object_key("sst/z")));
}

// Two stores holding a namespace of the same name share the process-wide
// set: retiring one must neither refuse nor evict the other's entries.
TEST(CacheRetire, StoresWithTheSameNamespaceNameStayApart) {
  auto set = process_set();
  const CacheRoot a = CacheRoot::of("InMemory#1", "t");
  const CacheRoot b = CacheRoot::of("InMemory#2", "t");
  // The two lists differ, so if both stores shared a prefix, the second call would replace the
  // first list and the fill of sst/A would be refused.
  retire(set, a, objects_of("sst/A"));
  retire(set, b, objects_of("sst/B"));
  fill_all(*set, a, "sst/A");
  fill_all(*set, b, "sst/B");
  expect_cached(*set, a, "sst/A", true);
  expect_cached(*set, b, "sst/B", true);

  retire(set, a, {});
  expect_cached(*set, a, "sst/A", false);
  expect_cached(*set, b, "sst/B", true);
  fill_all(*set, b, "sst/B");
  expect_cached(*set, b, "sst/B", true);
}

// Readers insert while the writer retires: afterwards nothing of a retired
// object is cached or tracked, and usage stays within the budget.
TEST(CacheRetire, ConcurrentInsertsAndRetirements) {
  auto set = std::make_shared<CacheSet>(CacheSetBudgets{4096, 0, 0, 0, 0, 0, 0, 0},
                                        CacheSet::KeyTracking::Tracked);
  const CacheRoot root = CacheRoot::of("s", "ns");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the thread runs. The set and
    // root can go by reference since the threads are joined before either is destroyed.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // As 7 and 50 share no factor, a reader passes through all 50 keys every 50 steps,
        // starting at its own offset t.
        const std::string key = root.object_key("sst/" + std::to_string((i * 7 + t) % 50));
        set->insert_sst_bytes(key, Bytes(std::string(40, 'x')));
        set->get_sst_bytes(key);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> live;
    // Five of the 50 objects are live in a round: round 13 lists 3, 13, 23, 33 and 43. The list
    // shifts each round, so a key is admitted and retired in turn.
    for (int k = round % 10; k < 50; k += 10) live.push_back("sst/" + std::to_string(k));
    CacheSet::retire_removed_ssts(root, live, set);
  }
  for (auto& r : readers) r.join();
  CacheSet::retire_removed_ssts(root, std::vector<std::string>{"sst/3"}, set);
  EXPECT_LE(set->usage(CacheKind::SstBytes), 4096u);
  set->with_bookkeeping([&](const CacheBookkeeping& bk) {
    bk.tracked_keys.for_each([&](const TrackedKey& k) { EXPECT_EQ(k.path, root.object_key("sst/3")); });
  });
  for (int k = 0; k < 50; ++k) {
    // Whether sst/3 itself is still cached depends on how the threads interleaved, so its presence
    // is not asserted.
    if (k == 3) continue;
    EXPECT_FALSE(set->contains(CacheKind::SstBytes, root.object_key("sst/" + std::to_string(k))));
  }
}

// A client's own set tracks no keys; retiring it still drops what it holds
// of objects the manifest no longer lists, and nothing of other namespaces.
TEST(CacheRetire, UntrackedSetDropsReplacedObjects) {
  auto set = std::make_shared<CacheSet>(CacheSetBudgets{MiB, MiB, MiB, MiB, MiB, MiB, MiB, MiB},
                                        CacheSet::KeyTracking::Untracked);
  const CacheRoot root = CacheRoot::of("store", "ns");
  const CacheRoot other = CacheRoot::of("store", "other");
  fill_all(*set, root, "sst/A");
  fill_all(*set, root, "sst/B");
  fill_all(*set, other, "sst/A");
  set->insert_sst_metadata(root.object_key("sst/A.parquet"), nullptr);
  set->insert_paged_header(root.object_key("sst/A.parquet"), 8, Bytes(std::string("h")));
  // The fills above were admitted because no list was recorded yet. With no tracked keys to go by,
  // the call has to find the stale entries in the caches themselves.
  retire(set, root, objects_of("sst/B"));
  expect_cached(*set, root, "sst/A", false);
  expect_cached(*set, root, "sst/B", true);
  expect_cached(*set, other, "sst/A", true);
  EXPECT_FALSE(set->contains_metadata_piece(root.object_key("sst/A.parquet"), {MetadataPiece::PagedHeader, 8, 0}));
  EXPECT_EQ(tracked_count(*set), 0u);
}

// Entries the LRU pushed out leave the tracked keys at the next retirement
// of any namespace, so the record follows what the caches hold.
TEST(CacheRetire, EvictedEntriesLeaveTheTrackedKeys) {
  auto set = std::make_shared<CacheSet>(CacheSetBudgets{64, 0, 0, 0, 0, 0, 0, 0},
                                        CacheSet::KeyTracking::Tracked);
  const CacheRoot root = CacheRoot::of("s", "ns");
  std::vector<std::string> live;
  for (int i = 0; i < 200; ++i) live.push_back("sst/" + std::to_string(i));
  retire(set, root, live);
  for (const std::string& p : live) set->insert_sst_bytes(root.object_key(p), Bytes(std::string(20, 'x')));
  EXPECT_EQ(tracked_count(*set), 200u);
  // Evictions left the tracked keys alone, so all 200 still stand. The last key is 14 long and its
  // value 20, which makes 34 against a budget of 64, so only one entry is left. Retiring an
  // unrelated namespace brings the tracked count down to match.
  retire(set, CacheRoot::of("s", "other"), {"sst/a"});
  EXPECT_EQ(tracked_count(*set), set->entry_count(CacheKind::SstBytes));
  EXPECT_TRUE(set->contains(CacheKind::SstBytes, root.object_key("sst/199")));
}

// Namespaces opened one after another (a memory:// store per task) leave a
// bounded record once their entries are evicted; one whose entries are
// still cached stays recorded and keeps refusing unlisted objects.
TEST(CacheRetire, IdleNamespacesAreForgottenPastTheBound) {
  auto set = std::make_shared<CacheSet>(CacheSetBudgets{256, 0, 0, 0, 0, 0, 0, 0},
                                        CacheSet::KeyTracking::Tracked);
  auto root_of = [](size_t i) { return CacheRoot::of("s", "ns" + std::to_string(i)); };
  const size_t opened = kMaxEmptyPrefixes + kMaxIdlePrefixes + 1000;
  for (size_t i = 0; i < opened; ++i) {
    // Each namespace is first recorded as empty and then gains one object, so it leaves the queue
    // of empty prefixes and counts among those with a live list.
    retire(set, root_of(i), {});
    retire(set, root_of(i), {"sst/a"});
    set->insert_sst_bytes(root_of(i).object_key("sst/a"), Bytes(std::string(20, 'x')));
  }
  const size_t recorded = set->with_bookkeeping([](const CacheBookkeeping& bk) { return bk.live_keys.size(); });
  EXPECT_LE(recorded, kMaxEmptyPrefixes + kMaxIdlePrefixes + 1);
  // The final insert comes after the final retire call, so an entry it evicts can still be
  // tracked. That accounts for the one extra.
  EXPECT_LE(tracked_count(*set), set->entry_count(CacheKind::SstBytes) + 1);
  const CacheRoot last = root_of(opened - 1);
  // The last namespace still has sst/a cached, so its list is kept and sst/z, which is not on it,
  // is refused.
  set->insert_sst_bytes(last.object_key("sst/z"), Bytes());
  EXPECT_FALSE(set->contains(CacheKind::SstBytes, last.object_key("sst/z")));
}

// These fakes work because cache::manifest_object_paths is a template that reaches the fields by
// name, so the names must match the ones it reads.
struct FakePaged {
  std::string path;
};
struct FakeIndex {
  std::string path;
  std::optional<FakePaged> paged;
};
struct FakeSidecar {
  std::string path;
};
struct FakeDescriptor {
  std::string path;
  std::optional<FakeSidecar> bloom;
  std::vector<FakeIndex> unique_property_indices;
  std::vector<FakeIndex> equality_property_indices;
  std::optional<FakeSidecar> label_index;
  std::optional<FakeSidecar> node_locator;
};

TEST(CacheRetire, ManifestObjectPathsListsEverySidecarInOrder) {
  // The first descriptor has every kind of side object, and an index's paged path comes right
  // after its own: u1, u1p, then u2, which has none. The second has no side objects and yields
  // just its own path.
  std::vector<FakeDescriptor> ssts = {
      {"sst/n.parquet",
       FakeSidecar{"sst/n.bloom"},
       {{"sst/n.u1", FakePaged{"sst/n.u1p"}}, {"sst/n.u2", std::nullopt}},
       {{"sst/n.e1", FakePaged{"sst/n.e1p"}}},
       FakeSidecar{"sst/n.lidx"},
       FakeSidecar{"sst/n.nloc2"}},
      {"sst/e.edges", std::nullopt, {}, {}, std::nullopt, std::nullopt},
  };
  const std::vector<std::string> want = {"sst/n.parquet", "sst/n.bloom", "sst/n.u1", "sst/n.u1p",
                                         "sst/n.u2",      "sst/n.e1",    "sst/n.e1p", "sst/n.lidx",
                                         "sst/n.nloc2",   "sst/e.edges"};
  EXPECT_EQ(cache::manifest_object_paths(ssts), want);
}

}  // namespace
}  // namespace korvel
