// Node reads by id over the memtable and node SSTs: point and batched
// lookups, their caches and pruning, the three routes of the batched SST
// read, damaged sidecars, and metadata counts.
#include <gtest/gtest.h>

#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::FixtureSidecars;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

int64_t value_of(const NodeRecord& r) { return std::get<int64_t>(r.properties.at("v").v); }
int64_t value_of_k(const NodeRecord& r) { return std::get<int64_t>(r.properties.at("k").v); }

std::shared_ptr<CacheSet> client_caches() { return CacheSet::from_env(64ull << 20); }

class NodeLookup : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  void put(uint64_t n, int64_t v, const char* label = "P") {
    ASSERT_TRUE(s_->upsert_node(label, node_n(n), node_record({{"v", v}})));
  }
  void commit() { ASSERT_TRUE(s_->commit_batch()); }
  void flush(FixtureSidecars sidecars = {true, true, 64}, const char* scope = "P") {
    auto r = s_->flush<FlushReport>(flush_to_sst(store_, scope, sidecars));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  uint64_t gets() { return store_.faults().counters().gets; }
  // Nodes 1..600 of P with v = n and t = text_of(n), flushed to one SST.
  SstDescriptor flush_texts();
  // A snapshot that shares nothing with earlier ones: no node cache, own
  // cache set (or none).
  Snapshot fresh(bool caches) {
    Snapshot snap = s_->snapshot();
    snap.set_node_cache(nullptr);
    snap.set_cache_set(caches ? client_caches() : nullptr);
    return snap;
  }
};

TEST_F(NodeLookup, NewestVersionWinsAcrossMemtableAndSsts) {
  for (uint64_t n = 1; n <= 4; ++n) put(n, int64_t(n));
  commit();
  flush();
  put(2, 20);             // newer in a second SST
  ASSERT_TRUE(s_->tombstone_node(node_n(3)));
  commit();
  flush();
  put(4, 40, "Q");        // relabelled in the memtable
  commit();

  for (bool caches : {false, true}) {
    Snapshot snap = fresh(caches);
    EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(1))), 1);
    EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(2))), 20);
    EXPECT_FALSE(*snap.lookup_node("P", node_n(3)));
    EXPECT_FALSE(*snap.lookup_node("P", node_n(4)));
    EXPECT_EQ(value_of(**snap.lookup_node("Q", node_n(4))), 40);
    EXPECT_FALSE(*snap.lookup_node("P", node_n(9)));

    std::vector<NodeId> ids = {node_n(4), node_n(2), node_n(3), node_n(2), node_n(9)};
    auto any = snap.batch_lookup_nodes("", ids);
    ASSERT_TRUE(any) << any.error().to_string();
    ASSERT_EQ(any->size(), 5u);
    EXPECT_EQ(value_of(*(*any)[0]), 40);
    EXPECT_EQ(value_of(*(*any)[1]), 20);
    EXPECT_FALSE((*any)[2]);
    EXPECT_EQ((*any)[3], (*any)[1]);
    EXPECT_FALSE((*any)[4]);
    auto p = snap.batch_lookup_nodes("P", ids);
    EXPECT_FALSE((*p)[0]);
    EXPECT_EQ(value_of(*(*p)[1]), 20);
  }
}

// The empty label of a point lookup is a name; the empty label of a batch
// means any label. Neither answer may serve the other, in either order and
// through either cache.
TEST_F(NodeLookup, EmptyLabelPointLookupAndAnyLabelBatchNeverShareEntries) {
  put(1, 1);
  commit();
  for (bool point_first : {true, false}) {
    for (int round = 0; round < 2; ++round) {  // the second round meets the node cache
      Snapshot snap = s_->snapshot();
      const NodeId id = node_n(1);
      auto point = [&] { return *snap.lookup_node("", id); };
      auto batch = [&] { return (*snap.batch_lookup_nodes("", {&id, 1}))[0]; };
      if (point_first) {
        EXPECT_FALSE(point());
        EXPECT_TRUE(batch());
      } else {
        EXPECT_TRUE(batch());
        EXPECT_FALSE(point());
      }
    }
    commit();
    put(1, 1);
    commit();
  }
}

TEST_F(NodeLookup, StoreReadsArePrunedByKeyRangeBloomAndCaches) {
  for (uint64_t n = 10; n <= 20; n += 2) put(n, int64_t(n));
  commit();
  flush();
  Snapshot snap = s_->snapshot();
  snap.set_cache_set(client_caches());

  uint64_t before = gets();
  EXPECT_FALSE(*snap.lookup_node("P", node_n(99)));  // outside every key range
  EXPECT_FALSE(*snap.lookup_node("P", node_n(5)));
  EXPECT_EQ(gets(), before);

  before = gets();
  EXPECT_FALSE(*snap.lookup_node("P", node_n(11)));  // in range, ruled out by the bloom
  EXPECT_EQ(gets(), before + 1);                      // the bloom object only
  before = gets();
  EXPECT_FALSE(*snap.lookup_node("P", node_n(13)));  // bloom now cached
  EXPECT_EQ(gets(), before);

  before = gets();
  EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(12))), 12);
  EXPECT_GT(gets(), before);
  before = gets();
  EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(12))), 12);  // node memo
  Snapshot again = s_->snapshot();                               // same generation
  again.set_cache_set(client_caches());
  EXPECT_EQ(value_of(**again.lookup_node("P", node_n(12))), 12);  // node cache
  EXPECT_EQ(gets(), before);
}

// Another SST's bloom object in place of an SST's own (the two of a pair
// of flushes are often alike in length) holds its own digest but not the
// one the catalog lists: it prunes nothing, so no node goes missing.
TEST_F(NodeLookup, TradedBloomObjectsPruneNothing) {
  for (uint64_t n = 0; n < 40; n += 2) put(n, int64_t(n));
  commit();
  flush({true, false, 64});
  for (uint64_t n = 1; n < 40; n += 2) put(n, int64_t(n));
  commit();
  flush({true, false, 64});
  const std::vector<SstDescriptor> ssts = s_->snapshot().manifest().ssts;
  ASSERT_EQ(ssts.size(), 2u);
  ASSERT_TRUE(ssts[0].bloom && ssts[1].bloom);
  const std::string a = store_.paths().resolve_descriptor_path(ssts[0].bloom->path);
  const std::string b = store_.paths().resolve_descriptor_path(ssts[1].bloom->path);
  auto body_a = store_.inner().get(a);
  auto body_b = store_.inner().get(b);
  ASSERT_TRUE(body_a && body_b);
  ASSERT_EQ(body_a->size(), body_b->size());
  ASSERT_TRUE(store_.inner().put(a, *body_b, PutMode::overwrite()));
  ASSERT_TRUE(store_.inner().put(b, *body_a, PutMode::overwrite()));
  for (bool caches : {false, true}) {
    Snapshot snap = fresh(caches);
    for (uint64_t n = 0; n < 40; ++n) {
      auto got = snap.lookup_node("P", node_n(n));
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(*got) << n;
      EXPECT_EQ(value_of(**got), int64_t(n));
    }
    std::vector<NodeId> ids;
    for (uint64_t n = 0; n < 40; ++n) ids.push_back(node_n(n));
    auto batch = snap.batch_lookup_nodes("P", ids);
    ASSERT_TRUE(batch) << batch.error().to_string();
    for (uint64_t n = 0; n < 40; ++n) EXPECT_TRUE((*batch)[n]) << n;
  }
}

// A batch reads an SST only for the ids its bloom filter may hold, as a
// point lookup does: an SST of other nodes spanning the batch's key range
// costs its filter alone.
TEST_F(NodeLookup, BatchReadsArePrunedByTheBloom) {
  for (uint64_t n = 10; n < 410; n += 2) put(n, int64_t(n));
  commit();
  flush();
  Snapshot snap = s_->snapshot();
  snap.set_node_cache(nullptr);
  auto caches = client_caches();
  snap.set_cache_set(caches);

  std::vector<NodeId> absent;  // in range, ruled out by the bloom
  for (uint64_t n = 101; n < 117; n += 2) absent.push_back(node_n(n));
  uint64_t before = gets();
  auto got = snap.batch_lookup_nodes("P", absent);
  ASSERT_TRUE(got) << got.error().to_string();
  for (const auto& r : *got) EXPECT_FALSE(r);
  EXPECT_EQ(gets(), before + 1);  // the bloom object only
  EXPECT_EQ(CacheStats::read(caches->stats().paged_lookups), 0u);

  const std::vector<NodeId> mixed = {node_n(15), node_n(12), node_n(400), node_n(12)};
  got = snap.batch_lookup_nodes("P", mixed);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE((*got)[0]);
  EXPECT_EQ(value_of(*(*got)[1]), 12);
  EXPECT_EQ(value_of(*(*got)[2]), 400);
  EXPECT_EQ(value_of(*(*got)[3]), 12);
}

// An SST that answers ids from its exact-record index reads a filter larger
// than a few lookups only once the lookups it could have spared add up to
// its size: the first lookups after open read index pages, not the filter.
// Answers are the same either way.
TEST_F(NodeLookup, LargeBloomIsReadOnceLookupsWouldHavePaidForIt) {
  for (uint64_t n = 0; n < 16000; n += 2) put(n, int64_t(n));  // 8,000 nodes: a 10,052-byte filter
  commit();
  flush({true, true, 64});
  const Snapshot flushed = s_->snapshot();
  const std::vector<SstDescriptor>& ssts = flushed.manifest().ssts;
  ASSERT_EQ(ssts.size(), 1u);
  ASSERT_TRUE(ssts[0].bloom);
  ASSERT_GT(ssts[0].bloom->size_bytes, 8192u);
  ASSERT_LT(ssts[0].bloom->size_bytes, 2u * 8192u);
  const std::vector<NodeId> mixed = {node_n(11), node_n(10), node_n(15998), node_n(16001), node_n(7)};
  struct Case {
    const char* name;
    std::vector<size_t> batch_sizes;  // one point lookup when 0
    std::vector<bool> cached_after;
  };
  const Case cases[] = {
      {"point lookups", {0, 0, 0}, {false, true, true}},
      {"a batch of one, then of two", {1, 2}, {false, true}},
      {"a batch of five", {5}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caches = client_caches();
    Snapshot snap = s_->snapshot();
    snap.set_node_cache(nullptr);
    snap.set_cache_set(caches);
    const std::string key = snap.cache_root().object_key(ssts[0].bloom->path);
    size_t next = 0;
    for (size_t i = 0; i < c.batch_sizes.size(); ++i) {
      const size_t n = c.batch_sizes[i];
      if (n == 0) {
        auto got = snap.lookup_node("P", mixed[next]);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->has_value(), next == 1 || next == 2);
        if (*got) EXPECT_EQ(value_of(**got), next == 1 ? 10 : 15998);
        ++next;
      } else {
        std::vector<NodeId> ids(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n));
        Snapshot own = s_->snapshot();  // no memo shared with earlier batches
        own.set_node_cache(nullptr);
        own.set_cache_set(caches);
        auto got = own.batch_lookup_nodes("P", ids);
        ASSERT_TRUE(got) << got.error().to_string();
        for (size_t j = 0; j < n; ++j) {
          EXPECT_EQ((*got)[j].has_value(), j == 1 || j == 2);
          if ((*got)[j]) EXPECT_EQ(value_of(*(*got)[j]), j == 1 ? 10 : 15998);
        }
      }
      EXPECT_EQ(caches->contains(CacheKind::BloomFilter, key), c.cached_after[i]) << "after step " << i;
    }
  }
}

TEST_F(NodeLookup, RepeatLookupsAreCountedAsHitsOfEachLevel) {
  put(1, 1);
  commit();
  Snapshot a = s_->snapshot();
  auto before = profile_snapshot();
  auto count = [](const auto& snap, std::string_view name) {
    auto it = snap.find(name);
    return it == snap.end() ? uint64_t{0} : it->second.count;
  };
  ASSERT_TRUE(*a.lookup_node("P", node_n(1)));
  ASSERT_TRUE(*a.lookup_node("P", node_n(1)));
  Snapshot b = s_->snapshot();
  ASSERT_TRUE(*b.lookup_node("P", node_n(1)));
  auto after = profile_snapshot();
  EXPECT_EQ(count(after, "Snapshot::lookup_node.l1_hit"), count(before, "Snapshot::lookup_node.l1_hit") + 1);
  EXPECT_EQ(count(after, "Snapshot::lookup_node.l2_hit"), count(before, "Snapshot::lookup_node.l2_hit") + 1);
}

struct Route {
  const char* name;
  FixtureSidecars sidecars;
  uint64_t rows;
  uint64_t wanted;
  bool paged;   // a node-locator or exact-record lookup answered
  bool sparse;  // missed row groups read sparsely
};

// Every route of the batched SST read gives the same versions.
TEST_F(NodeLookup, BatchedSstReadRoutesAgree) {
  const Route routes[] = {
      // Enough rows that eight lookups stay short of decoding the groups.
      {"exact records", {true, true, 64}, 20000, 7, true, false},
      {"row groups", {true, false, 64}, 200, 7, false, false},
      {"sparse", {false, false, 20000}, 9000, 1, false, true},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    for (uint64_t n = 0; n < r.rows; ++n) {
      ASSERT_TRUE(s->upsert_node("P", node_n(n * 2), node_record({{"v", int64_t(n)}})));
    }
    ASSERT_TRUE(s->commit_batch());
    ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", r.sidecars)));
    std::vector<NodeId> ids;
    for (uint64_t k = 0; k < r.wanted; ++k) ids.push_back(node_n(k * 27 % (r.rows * 2)));
    ids.push_back(node_n(1));  // odd ids were never written
    for (bool ranged : {false, true}) {
      Snapshot snap = s->snapshot();
      snap.set_node_cache(nullptr);
      auto caches = client_caches();
      snap.set_cache_set(caches);
      snap.set_ranged_reads(ranged ? Snapshot::RangedReads::On : Snapshot::RangedReads::Off);
      auto got = snap.batch_lookup_nodes("P", ids);
      ASSERT_TRUE(got) << got.error().to_string();
      for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t n = ids[i].bytes[15] | (uint64_t(ids[i].bytes[14]) << 8);
        if (n % 2) {
          EXPECT_FALSE((*got)[i]);
        } else {
          ASSERT_TRUE((*got)[i]) << i;
          EXPECT_EQ(value_of(*(*got)[i]), int64_t(n / 2));
        }
      }
      EXPECT_EQ(CacheStats::read(caches->stats().paged_lookups) > 0, r.paged);
      EXPECT_EQ(CacheStats::read(caches->stats().sparse_reads) > 0, r.sparse);
    }
  }
}

TEST_F(NodeLookup, DecodedRowGroupsServeLaterLookupsWithoutReads) {
  for (uint64_t n = 1; n <= 10; ++n) put(n, int64_t(n));
  commit();
  flush({false, false, 4});
  Snapshot snap = fresh(true);
  std::vector<NodeId> ids = {node_n(2), node_n(7)};
  ASSERT_TRUE(snap.batch_lookup_nodes("P", ids));
  const uint64_t before = gets();
  Snapshot other = fresh(false);
  other.set_cache_set(snap.cache_set());
  EXPECT_EQ(value_of(*(*other.batch_lookup_nodes("P", ids))[1]), 7);
  EXPECT_EQ(value_of(**other.lookup_node("P", node_n(2))), 2);  // cached groups, no bloom
  EXPECT_EQ(gets(), before);
}

// An SST whose row groups would not stay decoded in the cache set is read
// page by page for each lookup, or through its exact-record sidecar when it
// has one; the answers are those of a roomy cache set, newer versions and
// tombstones of a later SST included.
TEST_F(NodeLookup, SstsTooLargeForTheRowGroupCacheAnswerFromPagesOrRecords) {
  for (bool locator : {false, true}) {
    SCOPED_TRACE(locator ? "locator" : "pages");
    for (uint64_t n = 1; n <= 400; n += 1 + n % 3) put(n, int64_t(n * 7));
    commit();
    flush({false, locator, 64});
    for (uint64_t n = 5; n <= 400; n += 11) put(n, int64_t(n * 9));
    for (uint64_t n = 3; n <= 400; n += 17) ASSERT_TRUE(s_->tombstone_node(node_n(n)));
    commit();
    flush({false, locator, 64});
    // No room for decoded row groups; the footer is still cached.
    const auto tiny = CacheSet::from_env(
        64ull << 10, cache::env_from_map({{"KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", "0"}}));
    ASSERT_TRUE(tiny);
    for (uint64_t n = 0; n <= 402; ++n) {
      Snapshot roomy = fresh(true);
      Snapshot small = fresh(false);
      small.set_cache_set(n % 2 ? tiny : nullptr);
      auto want = roomy.lookup_node("P", node_n(n));
      auto got = small.lookup_node("P", node_n(n));
      ASSERT_TRUE(want && got) << n;
      ASSERT_EQ(want->has_value(), got->has_value()) << n;
      if (*want) {
        EXPECT_EQ(**got, **want) << n;
      }
    }
    EXPECT_EQ(CacheStats::read(tiny->stats().paged_lookups) > 0, locator);
  }
}

// A text long enough that a few hundred nodes make an SST of several
// lookups' worth of bytes.
std::string text_of(uint64_t n) {
  std::string t;
  for (uint64_t k = 0; k < 24; ++k) t += std::to_string((n * 2654435761u + k * 40503u) % 1000003u);
  return t;
}

SstDescriptor NodeLookup::flush_texts() {
  for (uint64_t n = 1; n <= 600; ++n) {
    EXPECT_TRUE(s_->upsert_node("P", node_n(n), node_record({{"v", int64_t(n)}, {"t", text_of(n)}})));
  }
  commit();
  flush();
  return s_->manifest_state().manifest.ssts.at(0);
}

// A node SST whose groups would fit the cache but are not decoded yet
// answers its first point lookups from the exact-record sidecar, and
// decodes the groups once those lookups have cost about as much as the
// decode: a first lookup after open reads no whole group. The answers never
// change with the route, nor when the sidecar is damaged.
TEST_F(NodeLookup, FirstLookupsReadRecordsUntilDecodingGroupsPaysOff) {
  const SstDescriptor d = flush_texts();
  ASSERT_TRUE(d.node_locator);
  // Lookups that stand for the SST's size; a larger SST waits longer.
  const uint64_t due = (d.size_bytes + 16383) / 16384;
  ASSERT_GE(due, 3u) << d.size_bytes;
  auto check = [&](const Snapshot& snap, uint64_t n) {
    auto got = snap.lookup_node("P", node_n(n));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << n;
    EXPECT_EQ(value_of(**got), int64_t(n));
    EXPECT_EQ(std::get<std::string>((*got)->properties.at("t").v), text_of(n));
  };
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged locator" : "locator");
    if (damaged) {
      const std::string locator = store_.paths().resolve_descriptor_path(d.node_locator->path);
      ASSERT_TRUE(store_.inner().put(locator, Bytes::copy_of(std::string(300, 'x')), PutMode::overwrite()));
    }
    const auto caches = client_caches();
    for (uint64_t i = 1; i < due; ++i) {
      Snapshot snap = fresh(false);  // no node cache: every lookup reaches the SST
      snap.set_cache_set(caches);
      check(snap, 7 * i);
      if (!damaged) EXPECT_EQ(caches->entry_count(CacheKind::NodeRowGroup), 0u) << i;
    }
    Snapshot snap = fresh(false);
    snap.set_cache_set(caches);
    check(snap, 599);
    for (uint64_t n = 1; n <= 600; n += 37) check(snap, n);
    if (damaged) continue;  // the sidecar's fallback reads are its own
    EXPECT_GT(CacheStats::read(caches->stats().paged_lookups), 0u);
    EXPECT_GT(caches->entry_count(CacheKind::NodeRowGroup), 0u);
    const uint64_t before = gets();
    Snapshot again = fresh(false);
    again.set_cache_set(caches);
    for (uint64_t n = 2; n <= 600; n += 41) check(again, n);
    EXPECT_EQ(gets(), before) << "the decoded groups answer";
  }
}

// Batched lookups of whole records count toward the same tally as point
// lookups: the first batches read the exact-record sidecar, the ids' groups
// are decoded once the lookups would have paid for that, and later batches
// answer from them without a read. Newer versions and tombstones of a later
// SST win over either route.
TEST_F(NodeLookup, BatchesDecodeGroupsOnceTheyPayOffThenReadNothing) {
  const SstDescriptor d = flush_texts();
  ASSERT_TRUE(d.node_locator);
  const uint64_t due = (d.size_bytes + 16383) / 16384;
  ASSERT_GE(due, 4u) << d.size_bytes;

  bool changed = false;  // the later SST is written
  auto batch = [&](const std::shared_ptr<CacheSet>& caches, uint64_t first) {
    std::vector<NodeId> ids;
    for (uint64_t n = first; n <= 600; n += 200) ids.push_back(node_n(n));
    Snapshot snap = fresh(false);  // no node cache: every batch reaches the SSTs
    snap.set_cache_set(caches);
    auto got = snap.batch_lookup_nodes("P", ids);
    ASSERT_TRUE(got) << got.error().to_string();
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t n = first + 200 * i;
      if (changed && n % 7 == 0) {
        EXPECT_FALSE((*got)[i]) << n;
        continue;
      }
      ASSERT_TRUE((*got)[i]) << n;
      EXPECT_EQ(value_of(*(*got)[i]), changed && n % 5 == 0 ? -int64_t(n) : int64_t(n)) << n;
      if (!changed || n % 5 != 0) EXPECT_EQ(std::get<std::string>((*got)[i]->properties.at("t").v), text_of(n));
    }
  };
  auto caches = client_caches();
  uint64_t first = 1;
  for (uint64_t looked = 3; looked < due; looked += 3) {
    batch(caches, first++);
    EXPECT_EQ(caches->entry_count(CacheKind::NodeRowGroup), 0u) << looked;
  }
  EXPECT_GT(CacheStats::read(caches->stats().paged_lookups), 0u);
  for (int k = 0; k < 3; ++k) batch(caches, first++);
  EXPECT_GT(caches->entry_count(CacheKind::NodeRowGroup), 0u);
  uint64_t before = gets();
  for (int k = 0; k < 40; ++k) batch(caches, first++);
  EXPECT_EQ(gets(), before) << "the decoded groups answer";

  for (uint64_t n = 5; n <= 600; n += 5) put(n, -int64_t(n));
  for (uint64_t n = 7; n <= 600; n += 7) ASSERT_TRUE(s_->tombstone_node(node_n(n)));
  commit();
  flush();
  ASSERT_EQ(s_->manifest_state().manifest.ssts.size(), 2u);
  changed = true;
  // Fresh caches: the small later SST decodes at once, the first reads
  // exact records until due, then groups.
  caches = client_caches();
  for (first = 1; first <= 200; ++first) batch(caches, first);
  before = gets();
  for (first = 1; first <= 200; first += 3) batch(caches, first);
  EXPECT_EQ(gets(), before) << "the decoded groups answer";
}

// Sidecars only speed reads up: damaged or missing ones fall back to the
// SST; a damaged or missing SST is an error.
TEST_F(NodeLookup, DamagedSidecarsFallBackAndDamagedSstsFail) {
  for (uint64_t n = 1; n <= 6; ++n) put(n, int64_t(n));
  commit();
  flush();
  const SstDescriptor d = s_->manifest_state().manifest.ssts[0];
  const std::string bloom = store_.paths().resolve_descriptor_path(d.bloom->path);
  const std::string locator = store_.paths().resolve_descriptor_path(d.node_locator->path);
  const std::string sst = store_.paths().resolve_descriptor_path(d.path);

  struct Damage {
    const char* name;
    std::string key;
    std::optional<std::string> body;  // none: the object is deleted
    std::optional<std::string> error;  // none: the reads still answer
    // A batch of a small SST decodes its groups at once, as a point lookup
    // does; unlike a point lookup it needs no bloom filter.
    std::optional<std::string> batch_error;
  };
  const Damage table[] = {
      {"bloom garbage", bloom, std::string("not a bloom filter at all, not even close"), std::nullopt, std::nullopt},
      {"bloom missing", bloom, std::nullopt, std::string("object store error"), std::nullopt},
      {"locator garbage", locator, std::string(200, 'x'), std::nullopt, std::nullopt},
      {"locator missing", locator, std::nullopt, std::nullopt, std::nullopt},
      {"sst missing", sst, std::nullopt, std::string("object store error"), std::string("object store error")},
      {"sst garbage", sst, std::string(300, 'y'), std::string("parquet"), std::string("parquet")},
  };
  for (const Damage& dmg : table) {
    SCOPED_TRACE(dmg.name);
    auto original = store_.inner().get(dmg.key);
    ASSERT_TRUE(original);
    if (dmg.body) {
      ASSERT_TRUE(store_.inner().put(dmg.key, Bytes::copy_of(*dmg.body), PutMode::overwrite()));
    } else {
      ASSERT_TRUE(store_.inner().del(dmg.key));
    }
    Snapshot snap = fresh(true);
    const NodeId id = node_n(3);
    auto one = snap.lookup_node("P", id);
    auto many = fresh(true).batch_lookup_nodes("P", {&id, 1});
    if (dmg.error) {
      ASSERT_FALSE(one);
      EXPECT_NE(one.error().to_string().find(*dmg.error), std::string::npos) << one.error().to_string();
    } else {
      ASSERT_TRUE(one) << one.error().to_string();
      EXPECT_EQ(value_of(**one), 3);
    }
    if (dmg.batch_error) {
      ASSERT_FALSE(many);
      EXPECT_NE(many.error().to_string().find(*dmg.batch_error), std::string::npos) << many.error().to_string();
    } else {
      ASSERT_TRUE(many) << many.error().to_string();
      EXPECT_EQ(value_of(*(*many)[0]), 3);
    }
    ASSERT_TRUE(store_.inner().put(dmg.key, *original, PutMode::overwrite()));
  }
}

TEST_F(NodeLookup, PassedDeadlineEndsSstReads) {
  put(1, 1);
  commit();
  flush();
  Snapshot snap = fresh(false);
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto one = snap.lookup_node("P", node_n(1), &past);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "read query exceeded its deadline");
  const NodeId id = node_n(1);
  snap = fresh(false);
  auto many = snap.batch_lookup_nodes("P", {&id, 1}, &past);
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().is<StorageError::Timeout>());
}

TEST_F(NodeLookup, MetadataCountsOverSstsAndCommitLabelDeltas) {
  for (uint64_t n = 1; n <= 5; ++n) put(n, int64_t(n));
  commit();
  flush();
  for (uint64_t n = 11; n <= 13; ++n) put(n, int64_t(n), "Q");
  ASSERT_TRUE(s_->tombstone_node(node_n(12)));
  commit();
  flush({true, true, 64}, "Q");
  Snapshot snap = s_->snapshot();
  EXPECT_EQ(snap.count_nodes_from_metadata(std::nullopt), 7u);  // 5 + 3 rows - 1 tombstone
  EXPECT_EQ(snap.count_nodes_from_metadata("P"), 5u);
  EXPECT_EQ(snap.count_nodes_from_metadata("Q"), 2u);
  EXPECT_EQ(snap.count_nodes_from_metadata("R"), 0u);

  // Reopening seeds the memo's counts; a commit over SSTs adjusts them.
  s_.reset();
  s_ = store_.open();
  auto counts = s_->snapshot().label_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, std::nullopt), 7u);
  put(3, 30, "Q");  // P -> Q
  ASSERT_TRUE(s_->tombstone_node(node_n(11)));
  commit();
  counts = s_->snapshot().label_counts();
  EXPECT_EQ(SnapshotMemo::label_count(*counts, std::nullopt), 6u);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, "P"), 4u);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, "Q"), 2u);
  EXPECT_FALSE(s_->snapshot().count_nodes_from_metadata(std::nullopt));  // memtable holds nodes
}

// A batch of more nodes than one lookup of committed versions takes: every
// slice's committed versions count, those past the first included.
TEST_F(NodeLookup, CommitLabelDeltasOfBatchesLargerThanOneLookup) {
  constexpr uint64_t kNodes = 150'000;
  uint64_t before = 0;
  for (uint64_t n = 1; n <= kNodes; n += 7, ++before) put(n, int64_t(n));
  commit();
  flush();
  s_.reset();
  s_ = store_.open();
  ASSERT_TRUE(s_->snapshot().label_counts());
  for (uint64_t n = 1; n <= kNodes; ++n) put(n, int64_t(n), n % 2 ? "Q" : "R");
  commit();
  auto counts = s_->snapshot().label_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, std::nullopt), kNodes);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, "P"), 0u);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, "Q"), (kNodes + 1) / 2);
  EXPECT_EQ(SnapshotMemo::label_count(*counts, "R"), kNodes / 2);
  EXPECT_GT(before, 0u);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

using flush::flush_session;

// The engine's own flush writes the sidecars these reads rely on.
TEST(NodeReadsOverEngineFlush, LookupsScansCountsAndPropertyReadsAgree) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  for (uint64_t n = 1; n <= 30; ++n) {
    ASSERT_TRUE(s->upsert_node(n % 2 ? "P" : "Q", node_n(n),
                               node_record({{"v", int64_t(n)}, {"email", "e" + std::to_string(n)}})));
  }
  ASSERT_TRUE(s->commit_batch());
  auto flushed = flush::flush_session(*s);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  ASSERT_FALSE(s->manifest_state().manifest.ssts.empty());
  ASSERT_TRUE(s->tombstone_node(node_n(3)));
  ASSERT_TRUE(s->upsert_node("P", node_n(4), node_record({{"v", int64_t(40)}, {"email", "e4"}})));
  ASSERT_TRUE(s->commit_batch());

  Snapshot snap = s->snapshot();
  snap.set_cache_set(client_caches());
  EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(1))), 1);
  EXPECT_FALSE(*snap.lookup_node("P", node_n(3)));
  EXPECT_EQ(value_of(**snap.lookup_node("P", node_n(4))), 40);
  EXPECT_FALSE(*snap.lookup_node("Q", node_n(4)));
  std::vector<NodeId> ids = {node_n(2), node_n(3), node_n(29), node_n(99)};
  auto batch = snap.batch_lookup_nodes("", ids);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_TRUE((*batch)[0] && !(*batch)[1] && (*batch)[2] && !(*batch)[3]);
  auto limited = snap.scan_nodes_limited("Q", std::nullopt, {}, 3);
  ASSERT_TRUE(limited) << limited.error().to_string();
  ASSERT_EQ(limited->size(), 3u);
  EXPECT_EQ((*limited)[0].id, node_n(2));
  const std::vector<std::string> emails = {"e5", "e4", "e3"};
  auto by_email = snap.batch_lookup_nodes_by_property("P", "email", emails);
  ASSERT_TRUE(by_email) << by_email.error().to_string();
  EXPECT_EQ((*by_email)[0]->id, node_n(5));
  EXPECT_EQ((*by_email)[1]->id, node_n(4));
  EXPECT_FALSE((*by_email)[2]);
  auto any = snap.lookup_nodes_by_property_any_label("email", "e6");
  ASSERT_TRUE(any) << any.error().to_string();
  ASSERT_EQ(any->size(), 1u);
  EXPECT_EQ((*any)[0].id, node_n(6));

  auto again = flush::flush_session(*s);
  ASSERT_TRUE(again) << again.error().to_string();
  Snapshot after = s->snapshot();
  // Level-0 SSTs overlap: metadata alone cannot count.
  EXPECT_FALSE(after.count_nodes_from_metadata(std::nullopt));
  EXPECT_EQ(after.scan_all_nodes_filtered(std::nullopt, {})->size(), 29u);
}

// A label of few rows among many is read from each SST through its label
// index, once, and kept: an id the scan took from an SST is not looked up
// there again when newer versions are sought, while a newer version of
// another SST (a relabel, an update, a tombstone, one written after the
// rows were kept) still replaces the older one.
TEST(NodeReadsOverEngineFlush, SmallLabelScansReadEachSstOnceAndTakeNewerVersions) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  auto k_of = [](uint64_t n) { return node_record({{"k", int64_t(n)}}); };
  for (uint64_t n = 1; n <= 2000; ++n) ASSERT_TRUE(s->upsert_node("P", node_n(n), k_of(n)));
  for (uint64_t n = 5001; n <= 5020; ++n) ASSERT_TRUE(s->upsert_node("M", node_n(n), k_of(n)));
  ASSERT_TRUE(s->commit_batch());
  ASSERT_TRUE(flush::flush_session(*s));
  for (uint64_t n = 2001; n <= 4000; ++n) ASSERT_TRUE(s->upsert_node("P", node_n(n), k_of(n)));
  ASSERT_TRUE(s->upsert_node("Q", node_n(5003), k_of(5003)));
  ASSERT_TRUE(s->upsert_node("M", node_n(5004), node_record({{"k", int64_t(-4)}})));
  ASSERT_TRUE(s->tombstone_node(node_n(5005)));
  ASSERT_TRUE(s->commit_batch());
  ASSERT_TRUE(flush::flush_session(*s));
  ASSERT_EQ(s->manifest_state().manifest.ssts.size(), 2u);

  const auto caches = client_caches();
  auto scan = [&](const std::optional<std::vector<std::string>>& keep) {
    Snapshot snap = s->snapshot();
    snap.set_node_cache(nullptr);
    snap.set_cache_set(caches);
    auto rows = snap.scan_nodes("M", keep, {});
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::map<uint64_t, int64_t> got;
    if (!rows) return got;
    for (const NodeRecord& r : *rows) {
      EXPECT_EQ(r.properties.size(), 1u);
      got[r.id.bytes[15] | (uint64_t(r.id.bytes[14]) << 8)] = value_of_k(r);
    }
    return got;
  };
  std::map<uint64_t, int64_t> want;
  for (uint64_t n = 5001; n <= 5020; ++n) want[n] = int64_t(n);
  want.erase(5003);
  want.erase(5005);
  want[5004] = -4;
  EXPECT_EQ(scan(std::vector<std::string>{"k"}), want);
  // One exact-record lookup per SST for its own rows, one in the second
  // for the rows of the first: none of the first SST's rows in it again.
  EXPECT_EQ(CacheStats::read(caches->stats().paged_lookups), 3u);
  // Each SST's rows of the label are kept whole: a scan of every property
  // reads only the first SST's rows in the second again.
  EXPECT_EQ(scan(std::nullopt), want);
  EXPECT_EQ(CacheStats::read(caches->stats().paged_lookups), 4u);
  // A version written after the rows were kept still wins.
  ASSERT_TRUE(s->upsert_node("M", node_n(5001), node_record({{"k", int64_t(-1)}})));
  ASSERT_TRUE(s->tombstone_node(node_n(5002)));
  ASSERT_TRUE(s->commit_batch());
  ASSERT_TRUE(flush::flush_session(*s));
  want[5001] = -1;
  want.erase(5002);
  EXPECT_EQ(scan(std::vector<std::string>{"k"}), want);
}

}  // namespace
}  // namespace korvel
