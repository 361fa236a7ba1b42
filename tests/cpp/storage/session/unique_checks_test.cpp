/*
 * Tests how a WriterSession answers whether a unique key is free, taken by some node, or
 * undecidable. A check looks in an index entry for its label and property names; the first check
 * on a constraint builds that entry from existing nodes, and later staged writes and tombstones
 * keep it current. A discard must bring the index back to its state before the batch. The second
 * fixture drives the batch call, which resolves many string values at once and records only those
 * it was asked about. Upserts do not enforce uniqueness themselves, so the order check, then
 * stage, is the caller's duty.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/session/unique_checks.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

class UniqueChecks : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  // An error fails the test and is then reported as undecided, so the caller can go on. The
  // message, and with it r.error(), is evaluated only when the expectation fails.
  CheckOutcome check(std::string_view label, std::vector<PropertyPair> pairs,
                     std::optional<NodeId> exclude = std::nullopt) {
    auto r = s_->check_unique_keys(label, pairs, exclude);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : CheckOutcome::undecided();
  }
  // What a writer that enforces uniqueness does: check, then stage.
  bool create(uint64_t n, std::string email) {
    // Anything but Free refuses the write, undecided included. The node's own id is excluded, so
    // writing its present value again is allowed. The email is copied here because the upsert
    // below still needs it.
    if (check("P", {{"email", email}}, node_n(n)).state != CheckOutcome::State::Free) return false;
    return s_->upsert_node("P", node_n(n), node_record({{"email", std::move(email)}})).has_value();
  }
  // Looks into the index without running a check, so a test can tell whether a check has built the
  // entry. Empty means that no entry exists for the constraint.
  std::optional<ConstraintIndex> entry(std::string label, std::vector<std::string> props) {
    return *s_->unique_index()->entry(ConstraintKey{std::move(label), std::move(props)});
  }
};

TEST_F(UniqueChecks, SecondHolderWithinOneBatchIsRefused) {
  ASSERT_TRUE(create(1, "a@x"));
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  EXPECT_FALSE(create(2, "a@x"));
  // The refused attempt staged nothing, so node 2 is still free to take another value.
  EXPECT_TRUE(create(2, "b@x"));
}

TEST_F(UniqueChecks, SecondHolderInALaterBatchIsRefused) {
  ASSERT_TRUE(create(1, "a@x"));
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  // A new session learns it from committed state by a label scan.
  s_.reset();
  // The old session is destroyed first, so only what was committed to the store carries over.
  s_ = store_.open();
  EXPECT_FALSE(entry("P", {"email"}));
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  EXPECT_TRUE(entry("P", {"email"})->populated);
}

TEST_F(UniqueChecks, OwnValueIsFreeForItsHolder) {
  ASSERT_TRUE(create(1, "a@x"));
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(1)), CheckOutcome::free());
  // The label is part of the constraint, so the same value under "Q" does not clash with node 1 in
  // "P".
  EXPECT_EQ(check("Q", {{"email", "a@x"}}, node_n(2)), CheckOutcome::free());
}

TEST_F(UniqueChecks, ValuesWithoutKeyAreUndecidedWithoutReading) {
  ASSERT_TRUE(create(1, "a@x"));
  // Null, NaN, a list and a float vector have no key form, so equality with another node's value
  // cannot be decided.
  const PropertyValue no_key[] = {PropertyValue(), PropertyValue(std::nan("")),
                                  PropertyValue(PropertyList{PropertyValue(1)}),
                                  PropertyValue(std::vector<float>{1.0f})};
  for (const PropertyValue& v : no_key) {
    EXPECT_EQ(check("P", {{"tag", v}}), CheckOutcome::undecided());
  }
  // The check returned before touching the index: no entry was built, even though "P" has a node
  // to scan.
  EXPECT_FALSE(entry("P", {"tag"}));
}

TEST_F(UniqueChecks, CompositeKeysTakeThePropertiesInNameOrder) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"a", int64_t{1}}, {"b", "x"}})));
  // The pairs arrive as b, a but are matched as a, b, so both orders use the one entry looked up
  // below.
  EXPECT_EQ(check("P", {{"b", "x"}, {"a", int64_t{1}}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  EXPECT_TRUE(entry("P", {"a", "b"}));
  EXPECT_EQ(check("P", {{"a", int64_t{1}}, {"b", "x"}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  // The double 1.0 and the integer 1 make different keys, so the composite is free.
  EXPECT_EQ(check("P", {{"a", 1.0}, {"b", "x"}}, node_n(2)), CheckOutcome::free());
}

TEST_F(UniqueChecks, EmptyPairListIsHeldByEveryNodeOfTheLabel) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  // With no properties every node of the label has the same empty key, so the first one already
  // holds it. Only excluding that node makes the key free.
  EXPECT_EQ(check("P", {}, node_n(2)), CheckOutcome::taken(node_n(1)));
  EXPECT_EQ(check("P", {}, node_n(1)), CheckOutcome::free());
}

TEST_F(UniqueChecks, EmptyLabelCoversNodesOfEveryLabel) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"k", "v"}})));
  ASSERT_TRUE(s_->upsert_node(std::nullopt, node_n(2), node_record({{"k", "w"}})));
  // An empty label puts no restriction on the scan: it finds node 1 under "P" and node 2, which
  // has no label at all.
  EXPECT_EQ(check("", {{"k", "v"}}, node_n(3)), CheckOutcome::taken(node_n(1)));
  EXPECT_EQ(check("", {{"k", "w"}}, node_n(3)), CheckOutcome::taken(node_n(2)));
}

TEST_F(UniqueChecks, DiscardKeepsEarlierEntriesAndDropsLaterOnes) {
  // Populated before the batch staged a node: kept, its claims rolled back.
  EXPECT_EQ(check("P", {{"email", "a@x"}}), CheckOutcome::free());
  ASSERT_TRUE(create(1, "a@x"));
  // Populated inside the batch: removed by the discard.
  EXPECT_EQ(check("P", {{"name", "n"}}), CheckOutcome::free());
  // Shows the claim in place before the discard, so the Free at the end proves that it was rolled
  // back.
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::taken(node_n(1)));
  s_->discard_staged();
  EXPECT_TRUE(entry("P", {"email"}));
  EXPECT_FALSE(entry("P", {"name"}));
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::free());
}

TEST_F(UniqueChecks, TombstoneReleasesTheKey) {
  ASSERT_TRUE(create(1, "a@x"));
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  // The release is visible within the same batch, before any commit.
  EXPECT_EQ(check("P", {{"email", "a@x"}}, node_n(2)), CheckOutcome::free());
}

TEST(UniqueMessages, Texts) {
  // Values are passed already rendered, quotes included; the functions only join the text.
  EXPECT_EQ(unique_checks::exists_message("Person", "email", "'a@x'"),
            "Person.email = 'a@x' already exists (unique constraint)");
  EXPECT_EQ(unique_checks::held_message("Person", "email", "'a@x'"),
            "Person.email = 'a@x' already held by another node (unique constraint)");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"}, {"b", "'x'"}};
  EXPECT_EQ(unique_checks::composite_message("Person", pairs),
            "(a = 1, b = 'x') already exists (composite unique constraint on Person)");
}

// Fixes the constraint to property "name" of label "P", so each test gives only the values to
// resolve.
class RegisterBatch : public UniqueChecks {
 protected:
  // Gives one result per value asked, in the order asked. A holder is reduced to the last byte of
  // its id, so tests must use node numbers below 256.
  std::vector<std::optional<uint64_t>> holders(std::vector<std::string> values) {
    auto r = s_->register_unique_keys_batch("P", "name", values);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::optional<uint64_t>> out;
    if (!r) return out;
    for (const auto& hit : *r) {
      if (!hit) {
        out.push_back(std::nullopt);
        continue;
      }
      out.push_back(hit->id.bytes[15]);
    }
    return out;
  }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void upsert(uint64_t n, const char* label, PropertyValue name) {
    ASSERT_TRUE(s_->upsert_node(label, node_n(n), node_record({{"name", std::move(name)}})));
  }
};

TEST_F(RegisterBatch, CommittedStateAnswersAndIsRecorded) {
  EXPECT_TRUE(s_->register_unique_keys_batch("P", "name", {})->empty());
  upsert(1, "P", "a");
  upsert(2, "Q", "b");
  ASSERT_TRUE(s_->commit_batch());
  // A value asked twice is answered twice. "b" belongs to a node of "Q" only, so under "P" it has
  // no holder.
  EXPECT_EQ(holders({"a", "b", "a"}), (std::vector<std::optional<uint64_t>>{1, std::nullopt, 1}));
  auto e = entry("P", {"name"});
  ASSERT_TRUE(e);
  // The entry knows just the distinct values asked about: "a" with an owner and "b" as released.
  // It is not marked populated, since it does not stand for the whole label.
  EXPECT_FALSE(e->populated);
  EXPECT_EQ(e->owners.size(), 1u);
  EXPECT_EQ(e->released.size(), 1u);
  // Nothing was staged when the values were recorded, so a discard would have nothing to take
  // back.
  EXPECT_FALSE(*s_->unique_index()->has_undo());
  EXPECT_EQ(check("P", {{"name", "a"}}, node_n(3)), CheckOutcome::taken(node_n(1)));
  EXPECT_EQ(check("P", {{"name", "b"}}, node_n(3)), CheckOutcome::free());
}

TEST_F(RegisterBatch, StagedWritesOverrideCommittedOnes) {
  upsert(1, "P", "a");
  upsert(2, "P", "b");
  ASSERT_TRUE(s_->commit_batch());
  upsert(1, "P", "c");       // drops "a", takes "c"
  ASSERT_TRUE(s_->tombstone_node(node_n(2)));
  upsert(3, "P", "d");
  // upsert_node lets nodes 3 and 4 both stage "d", so the lookup must choose between them.
  upsert(4, "P", "d");       // higher LSN wins
  upsert(5, "Q", "e");       // another label
  upsert(6, "P", int64_t{7});  // not a string
  // "a" is free because node 1 moved on to "c", "b" because node 2 was tombstoned, and "e" because
  // its node has another label.
  EXPECT_EQ(holders({"a", "b", "c", "d", "e"}),
            (std::vector<std::optional<uint64_t>>{std::nullopt, std::nullopt, 1, 4, std::nullopt}));
  // The batch is still open, so what was recorded must be undone if it is discarded.
  EXPECT_TRUE(*s_->unique_index()->has_undo());
}

}  // namespace
}  // namespace korvel
