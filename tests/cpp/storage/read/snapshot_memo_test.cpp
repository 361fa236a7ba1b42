/*
 * Checks the memo through which snapshots of one generation share label counts, memtable property
 * indexes and lookup maps. The tests act as a writer would: they fill the caches, call
 * apply_commit with or without deltas, and attach again. A commit raises the generation by one and
 * starts a new count cell and index set, which hold only what the deltas allow to be carried over.
 * Earlier attachments keep the objects they were given, and data recorded for a generation other
 * than the current one is dropped.
 */
#include "korvel/storage/read/snapshot_memo.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel {
namespace {

using CountMap = std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>>;

NodeId id_of(uint8_t fill) {
  NodeId id;
  id.bytes.fill(fill);
  return id;
}

// A node that exists, with the given labels. With an empty list it is an unlabelled node, which
// still counts in the total, unlike kMissing, which stands for no node at all.
NodeLabels live(std::initializer_list<const char*> labels) {
  NodeLabels n{true, {}};
  for (const char* l : labels) n.labels.insert(l);
  return n;
}
const NodeLabels kMissing{};

// Attaches anew on each call and so reads the cell of the current generation; null means that no
// counts are known there.
std::shared_ptr<const LabelCounts> counts_now(SnapshotMemo& memo) {
  return memo.attach().label_counts->counts();
}

TEST(SnapshotMemo, AttachmentsOfOneGenerationShareCellAndIndexes) {
  SnapshotMemo memo(7);
  auto a = memo.attach(), b = memo.attach();
  EXPECT_EQ(a.generation, 7u);
  EXPECT_EQ(a.label_counts, b.label_counts);
  EXPECT_EQ(a.memtable_indexes, b.memtable_indexes);

  // Recorded after both attachments were made, so b sees the counts only because its cell is the
  // very one the memo fills.
  memo.record_label_counts(7, 3, CountMap{{"A", 2}});
  EXPECT_EQ(SnapshotMemo::label_count(*b.label_counts, "A"), 2u);
  // Once counts are known, a label absent from the map counts as 0. Without counts the answer has
  // no value, as for c below. Passing nullopt as the label asks for the total.
  EXPECT_EQ(SnapshotMemo::label_count(*b.label_counts, "Z"), 0u);
  EXPECT_EQ(SnapshotMemo::label_count(*b.label_counts, std::nullopt), 3u);

  memo.record_label_counts(6, 9, CountMap{{"A", 9}});  // stale generation: dropped
  EXPECT_EQ(SnapshotMemo::label_count(*a.label_counts, std::nullopt), 3u);

  memo.apply_commit(std::nullopt, std::nullopt);
  auto c = memo.attach();
  EXPECT_EQ(c.generation, 8u);
  EXPECT_NE(c.label_counts, a.label_counts);
  EXPECT_NE(c.memtable_indexes, a.memtable_indexes);
  EXPECT_EQ(SnapshotMemo::label_count(*a.label_counts, "A"), 2u);  // the old cell is kept
  EXPECT_FALSE(SnapshotMemo::label_count(*c.label_counts, "A").has_value());
}

TEST(SnapshotMemo, StoreCountsRefusesImpossibleCounts) {
  LabelCountCell cell;
  // The labels add up to 6 with only 5 nodes, which is valid because a node may carry several
  // labels. Only a single label's count is bounded by the total.
  SnapshotMemo::store_counts(cell, 5, CountMap{{"A", 5}, {"B", 1}});
  EXPECT_EQ(SnapshotMemo::label_count(cell, "B"), 1u);
  // A refused map also clears the counts stored before it, so the cell never goes on answering
  // with older numbers.
  SnapshotMemo::store_counts(cell, 5, CountMap{{"A", 0}});
  EXPECT_FALSE(SnapshotMemo::label_count(cell, std::nullopt).has_value());
  SnapshotMemo::store_counts(cell, 5, CountMap{{"A", 1}});
  SnapshotMemo::store_counts(cell, 5, CountMap{{"A", 6}});
  EXPECT_FALSE(SnapshotMemo::label_count(cell, "A").has_value());
}

TEST(SnapshotMemo, LabelCountsFollowTheBatch) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Each delta entry pairs a node's labels before the batch with those after it. Relabelling A to
  // B takes A from 2 to 1 and B from 0 to 1 and leaves the total at 2; a label that reaches 0
  // leaves the map. Where a count would drop below 0, overflow or exceed the total, all counts are
  // given up.
  struct Case {
    const char* name;
    uint64_t total;
    CountMap before;
    std::optional<LabelDelta> delta;
    std::optional<LabelCounts> after;  // nullopt: no counts in the new generation
  } cases[] = {
      {"new node", 1, {{"A", 1}}, LabelDelta{{kMissing, live({"A", "B"})}},
       LabelCounts{{{"A", 2}, {"B", 1}}, 2}},
      {"relabel A to B", 2, {{"A", 2}}, LabelDelta{{live({"A"}), live({"B"})}},
       LabelCounts{{{"A", 1}, {"B", 1}}, 2}},
      {"last A deleted", 1, {{"A", 1}}, LabelDelta{{live({"A"}), kMissing}}, LabelCounts{{}, 0}},
      {"unlabelled node rewritten", 1, {}, LabelDelta{{live({}), live({})}}, LabelCounts{{}, 1}},
      {"tombstone of a label counted 0", 1, {}, LabelDelta{{live({"A"}), kMissing}}, std::nullopt},
      {"tombstone with total 0", 0, {}, LabelDelta{{live({}), kMissing}}, std::nullopt},
      {"total overflows", kMax, {}, LabelDelta{{kMissing, live({})}}, std::nullopt},
      {"label count above total", 1, {{"A", 1}}, LabelDelta{{live({}), live({"A"})}}, std::nullopt},
      {"no label delta", 1, {{"A", 1}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SnapshotMemo memo(0);
    memo.record_label_counts(0, c.total, c.before);
    // Without this check, starting counts that were refused would let the cases expecting no
    // counts pass for the wrong reason.
    ASSERT_NE(counts_now(memo), nullptr) << c.name;
    memo.apply_commit(c.delta, std::nullopt);
    EXPECT_EQ(memo.generation(), 1u) << c.name;
    auto after = counts_now(memo);
    if (!c.after) {
      EXPECT_EQ(after, nullptr) << c.name;
    } else {
      ASSERT_NE(after, nullptr) << c.name;
      EXPECT_EQ(*after, *c.after) << c.name;
    }
  }
  // A memo without counts stays without.
  SnapshotMemo memo(0);
  memo.apply_commit(LabelDelta{{kMissing, live({"A"})}}, std::nullopt);
  EXPECT_EQ(counts_now(memo), nullptr);
}

TEST(SnapshotMemo, ClaimantDeltaUpdatesOnlyTheChangedIndexes) {
  SnapshotMemo memo(0);
  auto indexes = memo.attach().memtable_indexes;
  auto index_with = [](std::initializer_list<std::pair<const char*, uint8_t>> postings) {
    auto idx = std::make_shared<MemPropertyIndex>();
    for (auto [k, n] : postings) idx->add(k, id_of(n));
    return idx;
  };
  const LabelProperty a_email{"A", "email"}, b_email{"B", "email"}, a_zip{"A", "zip"}, late{"C", "x"};
  indexes->insert(a_email, index_with({{"m", 1}, {"solo", 2}}));
  indexes->insert(b_email, index_with({{"other", 3}}));
  auto zip = index_with({{"z", 4}});
  indexes->insert(a_zip, zip);
  indexes->insert(late, index_with({{"q", 5}}));  // cached after the delta was computed

  ClaimantDelta delta;
  // Names the pairs whose indexes the commit may carry over. a_zip is listed without changes and
  // so keeps its object, while a pair that is not listed is left out of the new generation.
  delta.cached_pairs = {a_email, a_zip, b_email};
  // The fields are the old value, the node and the new value: no new value removes a posting, no
  // old value adds one.
  delta.changes[a_email] = {ClaimantChange{"m", id_of(1), std::nullopt},
                            ClaimantChange{"solo", id_of(2), std::nullopt}};
  delta.changes[b_email] = {ClaimantChange{std::nullopt, id_of(1), "m"}};
  memo.apply_commit(std::nullopt, delta);

  auto next = memo.attach().memtable_indexes;
  ASSERT_NE(next, indexes);
  EXPECT_EQ(next->find(late), nullptr);
  EXPECT_EQ(next->find(a_zip), zip);  // carried over as the same object
  auto ae = next->find(a_email);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->len, 0u);
  EXPECT_EQ(ae->find("m"), nullptr);
  auto be = next->find(b_email);
  ASSERT_NE(be, nullptr);
  // The posting for "other" plus the new one for "m".
  EXPECT_EQ(be->len, 2u);
  ASSERT_NE(be->find("m"), nullptr);
  EXPECT_TRUE(be->find("m")->contains(id_of(1)));
  // Snapshots of the old generation keep the old indexes.
  EXPECT_EQ(indexes->find(a_email)->len, 2u);

  // With no claimant delta nothing can be carried over, so the next generation starts without
  // indexes.
  memo.apply_commit(std::nullopt, std::nullopt);
  EXPECT_EQ(memo.attach().memtable_indexes->entries().size(), 0u);
}

TEST(SnapshotMemo, LookupCachesAreKeyedByGeneration) {
  SnapshotMemo memo(3);
  // Held by shared pointer, so the equality checks below prove that the memo returns the same map
  // and not an equal copy.
  auto values = std::make_shared<const SnapshotMemo::PropertyValueMap>(
      SnapshotMemo::PropertyValueMap{{"v", id_of(1)}});
  auto any = std::make_shared<const SnapshotMemo::AnyLabelMap>(
      SnapshotMemo::AnyLabelMap{{"v", {id_of(1), id_of(2)}}});
  memo.store_property_value_map("L", "p", values, 3);
  memo.record_any_label_lookup("p", any, 3);
  memo.store_property_value_map("L", "q", values, 2);  // stale: dropped
  EXPECT_EQ(memo.property_value_map("L", "p", 3), values);
  EXPECT_EQ(memo.property_value_map("L", "q", 2), nullptr);
  EXPECT_EQ(memo.any_label_lookup("p", 3), any);

  // The memo is now at generation 4, so even a caller that still asks for generation 3 gets
  // nothing.
  memo.apply_commit(std::nullopt, std::nullopt);
  EXPECT_EQ(memo.property_value_map("L", "p", 3), nullptr);
  EXPECT_EQ(memo.any_label_lookup("p", 3), nullptr);
  memo.store_property_value_map("L", "p", values, 3);  // from a snapshot of the old generation
  EXPECT_EQ(memo.property_value_map("L", "p", 3), nullptr);
}

}  // namespace
}  // namespace korvel
