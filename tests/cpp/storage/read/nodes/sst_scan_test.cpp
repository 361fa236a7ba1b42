// Label scans and uniqueness checks over node SSTs: a flush step written
// for these tests turns the memtable's node rows into one level-0 node SST
// and commits a manifest that lists it.
#include <gtest/gtest.h>

#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Both steps throw when the row is not as expected: at() if "v" is missing, std::get if it holds
// another type. A bad row therefore ends the test instead of passing as some default value.
int64_t value_of(const NodeRecord& r) { return std::get<int64_t>(r.properties.at("v").v); }

class SstScan : public ::testing::Test {
 protected:
  // Declared before s_, so the store is built first and outlives the session opened from it.
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  // A failed ASSERT here returns from this helper only; the calling test records the failure but
  // runs on.
  void flush(const char* scope = "") {
    auto r = s_->flush<FlushReport>(flush_to_sst(store_, scope));
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

TEST_F(SstScan, ScansMergeSstAndMemtableVersions) {
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
  }
  ASSERT_TRUE(s_->commit_batch());
  flush();
  EXPECT_EQ(s_->memtable().len(), 0u);
  ASSERT_EQ(s_->manifest_state().manifest.ssts.size(), 1u);

  auto scanned = s_->snapshot().scan_label("P");
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  ASSERT_EQ(scanned->size(), 4u);
  EXPECT_EQ((*scanned)[2].labels, (LabelSet{"P"}));

  // Three layers now differ: the SST holds nodes 1 to 4 under P, the memtable a tombstone for 1
  // and node 2 under Q, and the staged batch a new node 3. P must therefore give 3 (value 30) and
  // 4 (value 4), in id order.
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  ASSERT_TRUE(s_->upsert_node("Q", node_n(2), node_record({{"v", int64_t{20}}})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->upsert_node("P", node_n(3), node_record({{"v", int64_t{30}}})));
  Snapshot staged = s_->snapshot_with_staged();
  auto p = staged.scan_label("P");
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ(value_of((*p)[0]), 30);
  EXPECT_EQ(value_of((*p)[1]), 4);
  auto q = staged.scan_label("Q");
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ(value_of((*q)[0]), 20);

  // Predicates are tested on the newest version.
  std::vector<PropertyPredicate> gt = {
      PropertyPredicate::compare(PropertyPredicate::Kind::Gt, "v", StatScalar::int64(10))};
  // No label is given, so nodes of P and Q both count: 20 and 30 pass, while the flushed values 1
  // to 4 would all fail. The empty property list returns rows without properties, though the
  // predicate had to read "v".
  auto big = staged.scan_all_nodes_filtered(std::vector<std::string>{}, gt);
  ASSERT_TRUE(big) << big.error().to_string();
  ASSERT_EQ(big->size(), 2u);
  EXPECT_TRUE((*big)[0].properties.empty());
}

TEST_F(SstScan, ReopenedSessionReadsTheFlushedRows) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  flush();
  const uint64_t lsn_after = s_->next_lsn();
  // Destroys the old session first; assigning directly would open the new one while the old still
  // existed.
  s_.reset();
  s_ = store_.open();
  ASSERT_TRUE(s_);
  EXPECT_EQ(s_->memtable().len(), 0u);
  EXPECT_EQ(s_->next_lsn(), lsn_after);  // the SST's max_lsn keeps LSNs going up
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 1u);
}

TEST_F(SstScan, UniquenessChecksSeeFlushedNodes) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"email", "a@x"}, {"v", int64_t{1}}})));
  flush();
  // Asks on behalf of node 2 for a key that flushed node 1 holds, so the outcome must name node 1
  // as the owner.
  auto taken = s_->check_unique_keys("P", std::vector<PropertyPair>{{"email", "a@x"}}, node_n(2));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, CheckOutcome::taken(node_n(1)));
  auto hits = s_->register_unique_keys_batch("P", "email", std::vector<std::string>{"a@x"});
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_TRUE((*hits)[0]);
  EXPECT_EQ((*hits)[0]->id, node_n(1));
}

TEST_F(SstScan, UnreadableSstFailsTheScan) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  flush();
  const SstDescriptor& d = s_->manifest_state().manifest.ssts[0];
  // Only the object goes; the manifest still lists it.
  ASSERT_TRUE(store_.inner().del(store_.paths().resolve_descriptor_path(d.path)));
  // No row carries this label, yet the scan must report the missing object and not an empty
  // result.
  auto r = s_->snapshot().scan_label("Nobody");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

}  // namespace
}  // namespace korvel
