// The adjacency cache: weights, eviction order, over-budget and too-large
// adjacencies answered through the SSTs, keys that survive WAL-only commits
// and never cross stores.
#include <gtest/gtest.h>

#include "korvel/core/profile.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/edges/edge_partner_reads.h"
#include "storage/read/edges/edge_sst_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::EdgeFlushReport;
using testing::flush_edges;
using testing::node_n;
using testing::SessionStore;

std::shared_ptr<const CsrAdjacency> adjacency_of(std::string type, size_t anchors, size_t edges) {
  auto a = std::make_shared<CsrAdjacency>();
  a->edge_type = type;
  a->node_ids.resize(anchors);
  a->offsets.resize(anchors + 1);
  a->partners.resize(edges);
  a->lsns.resize(edges);
  a->tombstones.resize(edges);
  a->sources.resize(edges);
  return a;
}

AdjacencyKey key_of(std::string type, uint64_t version, std::string root = "r") {
  AdjacencyKey k;
  k.root = std::move(root);
  k.manifest_version = version;
  k.edge_type = std::move(type);
  k.sst_ids = "sst" + std::to_string(version);  // each version its own SSTs
  return k;
}

TEST(AdjacencyWeight, CountsCapacitiesAndOverheads) {
  struct Case {
    size_t anchors, edges;
    uint64_t expect;
  };
  // type "T" twice (adjacency and key), 120 + 64 fixed; 16 per anchor, 4
  // per offset, 29 per edge (partner 16, LSN 8, flag 1, source 4).
  const Case cases[] = {{0, 0, 1 + 1 + 120 + 64 + 4},
                        {1, 1, 1 + 1 + 120 + 64 + 16 + 8 + 29},
                        {10, 100, 1 + 1 + 120 + 64 + 160 + 44 + 2900}};
  for (const Case& c : cases) {
    EXPECT_EQ(adjacency::weight(key_of("T", 1), *adjacency_of("T", c.anchors, c.edges)), c.expect)
        << c.anchors << " anchors, " << c.edges << " edges";
  }
  auto reserved = std::make_shared<CsrAdjacency>(*adjacency_of("T", 0, 0));
  reserved->partners.reserve(10);  // capacity, not length, is charged
  EXPECT_EQ(adjacency::weight(key_of("T", 1), *reserved), 190u + 160u);
}

TEST(AdjacencyCacheTest, EvictsSmallestVersionThenSmallestType) {
  const uint64_t w = adjacency::weight(key_of("A", 1), *adjacency_of("A", 0, 0));  // 189 for 1-byte names
  AdjacencyCache cache(3 * w + 2);  // room for three one-letter entries
  cache.insert(key_of("B", 1), adjacency_of("B", 0, 0));
  cache.insert(key_of("A", 2), adjacency_of("A", 0, 0));
  cache.insert(key_of("A", 1), adjacency_of("A", 0, 0));
  EXPECT_EQ(cache.size(), 3u);
  cache.insert(key_of("C", 3), adjacency_of("C", 0, 0));  // evicts (1, "A")
  EXPECT_EQ(cache.get(key_of("A", 1)), nullptr);
  EXPECT_NE(cache.get(key_of("B", 1)), nullptr);
  cache.insert(key_of("D", 3), adjacency_of("D", 0, 0));  // then (1, "B")
  EXPECT_EQ(cache.get(key_of("B", 1)), nullptr);
  EXPECT_NE(cache.get(key_of("A", 2)), nullptr);
  EXPECT_EQ(cache.used(), 3 * w);
}

TEST(AdjacencyCacheTest, AnOverBudgetEntryIsReturnedButNotCached) {
  AdjacencyCache cache(100);
  auto big = adjacency_of("T", 1, 10);
  EXPECT_EQ(cache.insert(key_of("T", 1), big), big);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_TRUE(cache.refused(key_of("T", 1)));
}

TEST(AdjacencyCacheTest, FirstInsertOfAKeyWins) {
  AdjacencyCache cache(1 << 20);
  auto first = adjacency_of("T", 0, 0);
  auto second = adjacency_of("T", 0, 0);
  EXPECT_EQ(cache.insert(key_of("T", 1), first), first);
  EXPECT_EQ(cache.insert(key_of("T", 1), second), first);
  EXPECT_EQ(cache.size(), 1u);
}

class AdjacencyReads : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KORVEL_ADJACENCY"); }

  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  void write_and_flush(int n) {
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(100 + i),
                                  edge_record({{"w", PropertyValue(int64_t(i))}})));
    }
    auto r = s_->flush<EdgeFlushReport>(flush_edges(store_));
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

TEST_F(AdjacencyReads, FlushedEdgesKeepTheirPropertiesThroughTheAdjacency) {
  write_and_flush(3);
  Snapshot snap = s_->snapshot();
  auto cache = std::make_shared<AdjacencyCache>(1 << 20);
  snap.set_adjacency_cache(cache);
  auto out = snap.out_edges("T", node_n(1));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(cache->size(), 1u);  // served by the adjacency
  EXPECT_EQ(std::get<int64_t>((*out)[2].properties.at("w").v), 3);
  auto in = snap.in_edges("T", node_n(102));
  ASSERT_TRUE(in) << in.error().to_string();
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ(std::get<int64_t>((*in)[0].properties.at("w").v), 2);
}

// Reads of one node's edges go to the SSTs until their count stands for
// the type's edges, then build the adjacency; an expansion builds it midway.
// The answers never change with the route, and a flush starts the count
// afresh for the new SSTs, whose edges the next read sees.
TEST_F(AdjacencyReads, PointReadsBuildTheAdjacencyOnceTheyPayForIt) {
  write_and_flush(13);  // 13 rows: due at the 4th read with 4 rows per read
  auto cache = std::make_shared<AdjacencyCache>(1 << 20, 4);
  auto plain = [&] {
    Snapshot snap = s_->snapshot();
    snap.set_adjacency_cache(nullptr);
    return snap;
  };
  Snapshot snap = s_->snapshot();
  snap.set_adjacency_cache(cache);
  const auto want = plain().out_edges("T", node_n(1));
  ASSERT_TRUE(want);
  for (int read = 1; read <= 4; ++read) {
    auto got = snap.out_edges("T", node_n(1));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *want) << read;
    EXPECT_EQ(cache->size(), read < 4 ? 0u : 1u) << read;
  }

  // An expansion over many nodes counts each node it reads from the SSTs.
  auto fresh = std::make_shared<AdjacencyCache>(1 << 20, 4);
  Snapshot other = s_->snapshot();
  other.set_adjacency_cache(fresh);
  auto none = other.partner_adjacency("T", EdgeDirection::Incoming);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);  // nothing built yet, and asking builds nothing
  EdgePartnerReads reads;
  for (int i = 1; i <= 12; ++i) {
    std::vector<NodeId> got, expected;
    ASSERT_TRUE(other.edge_partners_bulk(nullptr, "T", node_n(100 + i), EdgeDirection::Incoming, reads, got));
    ASSERT_TRUE(plain().edge_partners_via_csr("T", node_n(100 + i), EdgeDirection::Incoming, expected));
    EXPECT_EQ(got, expected) << i;
    EXPECT_EQ(reads.adjacency != nullptr, i >= 4) << i;
  }
  EXPECT_EQ(fresh->size(), 1u);

  // New SSTs are a new key: counted from zero, never answered by the old one.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(500 + i), edge_record({})));
  }
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  Snapshot after = s_->snapshot();
  after.set_adjacency_cache(cache);
  const auto now = plain().out_edges("T", node_n(1));
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 16u);
  for (int read = 1; read <= 4; ++read) {
    auto got = after.out_edges("T", node_n(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *now) << read;
    // 16 rows over two SSTs: due at the 4th read, beside the old entry.
    EXPECT_EQ(cache->size(), read < 4 ? 1u : 2u) << read;
  }
}

TEST_F(AdjacencyReads, AWalOnlyCommitKeepsTheBuiltAdjacency) {
  write_and_flush(2);
  auto cache = std::make_shared<AdjacencyCache>(1 << 20);
  Snapshot before = s_->snapshot();
  before.set_adjacency_cache(cache);
  auto first = cache->get_or_build(before, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(s_->upsert_edge("T", node_n(2), node_n(3), edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  Snapshot after = s_->snapshot();
  ASSERT_GT(after.manifest().version, before.manifest().version);
  auto second = cache->get_or_build(after, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());  // no rebuild
  // A flush changes the type's SSTs, so the next read builds anew.
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  auto third = cache->get_or_build(s_->snapshot(), "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(third && *third);
  EXPECT_NE(third->get(), first->get());
}

TEST_F(AdjacencyReads, OverBudgetAndTooLargeTypesAreAnsweredFromTheSsts) {
  write_and_flush(4);
  // Four edges need 116 bytes at least and about 400 in all.
  auto cache = std::make_shared<AdjacencyCache>(200);
  Snapshot snap = s_->snapshot();
  snap.set_adjacency_cache(cache);
  auto built = cache->get_or_build(snap, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(built);
  EXPECT_NE(*built, nullptr);  // the first build is handed out uncached
  auto later = cache->get_or_build(snap, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, nullptr);  // then the SST path, without a rebuild
  auto out = snap.out_edges("T", node_n(1));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4u);
  // A budget below what the SST's rows alone weigh refuses without a build.
  auto tiny = std::make_shared<AdjacencyCache>(100);
  auto refused = tiny->get_or_build(snap, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, nullptr);
  EXPECT_TRUE(tiny->refused(adjacency::key_for(snap, "T", EdgeDirection::Outgoing)));

  // A build past the offset bound gives up rather than wrapping.
  auto capped = adjacency::build_adjacency(snap, "T", EdgeDirection::Outgoing, 3);
  ASSERT_TRUE(capped);
  EXPECT_FALSE(capped->has_value());
  auto fits = adjacency::build_adjacency(snap, "T", EdgeDirection::Outgoing, 4);
  ASSERT_TRUE(fits && fits->has_value());
  EXPECT_EQ((*fits)->partners.size(), 4u);
  EXPECT_EQ((*fits)->offsets, (std::vector<uint32_t>{0, 4}));
}

// SSTs with disjoint key ranges share no pair: their rows together bound
// the adjacency from below, so a budget under that sum refuses without a
// build, while overlapping SSTs (whose pairs may coincide) still build.
TEST_F(AdjacencyReads, DisjointSstsTogetherOutweighingTheBudgetRefuseWithoutABuild) {
  const auto flush_from = [&](uint64_t source, uint64_t first_target) {
    for (uint64_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(s_->upsert_edge("T", node_n(source), node_n(first_target + i), edge_record({})));
    }
    auto r = s_->flush<EdgeFlushReport>(flush_edges(store_));
    ASSERT_TRUE(r) << r.error().to_string();
  };
  // Four edges weigh 116 bytes at least; two disjoint SSTs of four, 232.
  flush_from(1, 100);
  flush_from(5, 100);
  Snapshot snap = s_->snapshot();
  auto cache = std::make_shared<AdjacencyCache>(200);
  snap.set_adjacency_cache(cache);
  auto refused = cache->get_or_build(snap, "T", EdgeDirection::Outgoing);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, nullptr);
  EXPECT_TRUE(cache->refused(adjacency::key_for(snap, "T", EdgeDirection::Outgoing)));
  auto out = snap.out_edges("T", node_n(5));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4u);

  // Two SSTs over one key range may hold the same pairs: only the larger
  // counts, and the build goes ahead.
  for (int k = 0; k < 2; ++k) {
    for (uint64_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(s_->upsert_edge("U", node_n(1), node_n(100 + i), edge_record({})));
    }
    ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  }
  Snapshot later = s_->snapshot();
  auto same = std::make_shared<AdjacencyCache>(200);
  later.set_adjacency_cache(same);
  auto built = same->get_or_build(later, "U", EdgeDirection::Outgoing);
  ASSERT_TRUE(built);
  EXPECT_NE(*built, nullptr);
}

TEST(AdjacencyKeys, TwoStoresWithOneNamespaceNameNeverShare) {
  SessionStore a(Backend::Memory);
  SessionStore b(Backend::Memory);
  auto sa = a.open();
  auto sb = b.open();
  ASSERT_TRUE(sa->upsert_edge("T", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(sa->flush<EdgeFlushReport>(flush_edges(a)));
  ASSERT_TRUE(sb->upsert_edge("T", node_n(1), node_n(3), edge_record({})));
  ASSERT_TRUE(sb->flush<EdgeFlushReport>(flush_edges(b)));
  auto cache = std::make_shared<AdjacencyCache>(1 << 20);
  Snapshot snap_a = sa->snapshot();
  Snapshot snap_b = sb->snapshot();
  snap_a.set_adjacency_cache(cache);
  snap_b.set_adjacency_cache(cache);
  ASSERT_EQ(snap_a.manifest().version, snap_b.manifest().version);
  EXPECT_EQ(snap_a.out_edges("T", node_n(1))->at(0).dst, node_n(2));
  EXPECT_EQ(snap_b.out_edges("T", node_n(1))->at(0).dst, node_n(3));
  EXPECT_EQ(cache->size(), 2u);
}

TEST_F(AdjacencyReads, AMissingSstFailsTheLookupWithItsError) {
  write_and_flush(1);
  for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
    ASSERT_TRUE(store_.inner().del(store_.paths().resolve_descriptor_path(d.path)));
  }
  Snapshot snap = s_->snapshot();
  snap.set_cache_set(nullptr);
  snap.set_adjacency_cache(std::make_shared<AdjacencyCache>(1 << 20));
  auto out = snap.out_edges("T", node_n(1));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_not_found()) << out.error().to_string();
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(AdjacencyProcessWide, SessionsCarryTheOneCacheOfTheProcess) {
  CacheConfig off = CacheConfig::from_env(cache::env_from_map({{"KORVEL_ADJACENCY", "0"}}));
  EXPECT_EQ(AdjacencyCache::from_config(off), nullptr);
  CacheConfig on = CacheConfig::from_env(cache::env_from_map({}));
  auto built = AdjacencyCache::from_config(on);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->budget(), on.adjacency);

  testing::SessionStore a(testing::Backend::Memory);
  testing::SessionStore b(testing::Backend::Memory);
  auto sa = a.open();
  auto sb = b.open();
  EXPECT_EQ(sa->snapshot().adjacency_cache(), AdjacencyCache::process_wide());
  EXPECT_EQ(sb->snapshot().adjacency_cache(), sa->snapshot().adjacency_cache());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(AdjacencySwitch, OnlyExactlyZeroRoutesReadsToTheSsts) {
  testing::SessionStore store(testing::Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s->upsert_edge("T", testing::node_n(1), testing::node_n(2), testing::edge_record({})));
  ASSERT_TRUE(s->flush<testing::EdgeFlushReport>(testing::flush_edges(store)));
  const std::pair<const char*, bool> cases[] = {
      {"0", false}, {"00", true}, {"false", true}, {"off", true}, {"", true}, {nullptr, true}};
  for (const auto& [value, uses_adjacency] : cases) {
    if (value) {
      setenv("KORVEL_ADJACENCY", value, 1);
    } else {
      unsetenv("KORVEL_ADJACENCY");
    }
    auto cache = std::make_shared<AdjacencyCache>(1 << 20);
    Snapshot snap = s->snapshot();
    snap.set_adjacency_cache(cache);
    ASSERT_EQ(snap.out_edges("T", testing::node_n(1))->size(), 1u);
    ASSERT_EQ(snap.sorted_partners_for_join("T", testing::node_n(1), EdgeDirection::Outgoing)->size(), 1u);
    EXPECT_EQ(cache->size() == 1, uses_adjacency) << (value ? value : "unset");
    // The walker's partner reads never touch the adjacency.
    auto bypass = std::make_shared<AdjacencyCache>(1 << 20);
    snap.set_adjacency_cache(bypass);
    ASSERT_TRUE(snap.sorted_partners_outer("T", testing::node_n(1), EdgeDirection::Outgoing));
    EXPECT_EQ(bypass->size(), 0u);
  }
  unsetenv("KORVEL_ADJACENCY");
}

}  // namespace
}  // namespace korvel
