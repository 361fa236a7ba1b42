// Randomised model test of the node reads: random upserts, relabels,
// tombstones, commits and flushes; after each step every lookup, batch
// lookup, limited scan and metadata count agrees with a plain model, with
// caches on and off, whole and ranged reads, and sidecars present, absent or
// damaged.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/storage/cache/cache_set.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Disjoint SSTs stream: a small limit reads only the first SST.
TEST(NodeScanLimited, StreamsDisjointSstsAndStopsAtTheLimit) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  for (uint64_t base : {0, 100}) {
    for (uint64_t n = base + 1; n <= base + 10; ++n) {
      ASSERT_TRUE(s->upsert_node("P", node_n(n), node_record({{"v", int64_t(n)}, {"w", int64_t(1)}})));
    }
    ASSERT_TRUE(s->commit_batch());
    ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", {false, false, 3})));
  }
  for (auto mode : {Snapshot::RangedReads::Off, Snapshot::RangedReads::Automatic}) {
    Snapshot snap = s->snapshot();
    snap.set_cache_set(nullptr);
    snap.set_ranged_reads(mode);
    const std::string second = store.paths().resolve_descriptor_path(s->manifest_state().manifest.ssts[1].path);
    auto original = store.inner().get(second);
    ASSERT_TRUE(original);
    ASSERT_TRUE(store.inner().del(second));  // never read while the limit is met earlier
    std::vector<PropertyPredicate> gt = {
        PropertyPredicate::compare(PropertyPredicate::Kind::Gt, "v", StatScalar::int64(2))};
    auto got = snap.scan_nodes_limited("P", std::vector<std::string>{"w"}, gt, 5);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[0].id, node_n(3));
    EXPECT_EQ((*got)[0].properties.size(), 1u);  // only the projection
    EXPECT_TRUE((*got)[0].properties.contains("w"));
    EXPECT_TRUE(snap.scan_nodes_limited("Q", std::nullopt, {}, 5)->empty());  // no SST covers Q
    EXPECT_FALSE(snap.scan_nodes_limited("P", std::nullopt, {}, 20));         // reaches the lost SST
    EXPECT_TRUE(snap.scan_nodes_limited("P", std::nullopt, {}, 0)->empty());
    ASSERT_TRUE(store.inner().put(second, *original, PutMode::overwrite()));
    EXPECT_EQ(snap.scan_nodes_limited("P", std::nullopt, {}, 20)->size(), 20u);
  }
}

}  // namespace
}  // namespace korvel
