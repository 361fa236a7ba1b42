/*
 * Checks how property values become unique keys and how UniqueIndex answers for them as batches
 * change it. An entry installed from a full scan is complete, so an unseen key is free; one built
 * from single observations is partial, so an unseen key is unknown. Claims, releases and
 * recordings change entries and leave undo behind, which accept_batch drops and discard_batch
 * applies. The last argument of install_populated and record_observed_owners tells whether the
 * batch has already staged node writes, and decides whether a discard undoes that call.
 */
#include "korvel/storage/memtable/unique_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace korvel {
namespace {

using unique_index::collect_keys;
using unique_index::keys_from_values;

NodeId id_of(uint8_t fill) {
  NodeId id;
  id.bytes.fill(fill);
  return id;
}

UniqueKey key_of(std::vector<PropertyValue> values) { return keys_from_values(values).value(); }
UniqueKey str_key(const char* s) { return key_of({PropertyValue(s)}); }

const std::vector<std::string> kEmail = {"email"};
const ConstraintKey kPersonEmail{"Person", kEmail};

// Builds the scan ConstraintIndex::build takes: rows({{1, "a"}}) is node 1 with email "a".
std::vector<std::pair<NodeId, PropertyMap>> rows(
    std::initializer_list<std::pair<uint8_t, const char*>> emails) {
  std::vector<std::pair<NodeId, PropertyMap>> out;
  for (auto [n, e] : emails) out.push_back({id_of(n), PropertyMap{{"email", PropertyValue(e)}}});
  return out;
}

PropertyMap email(const char* e) { return {{"email", PropertyValue(e)}}; }
const std::vector<std::string> kPerson = {"Person"};

// The excluded node is not counted as a holder, so a node can be checked against its own current
// key.
KeyCheck check(const UniqueIndex& ix, const char* e, std::optional<NodeId> exclude = std::nullopt) {
  return ix.check_key("Person", kEmail, str_key(e), exclude).value();
}

ConstraintIndex entry(const UniqueIndex& ix, const ConstraintKey& ck = kPersonEmail) {
  auto e = ix.entry(ck).value();
  EXPECT_TRUE(e.has_value());
  return e.value_or(ConstraintIndex{});
}

TEST(UniqueKeys, TypedParts) {
  struct Case {
    const char* name;
    PropertyValue a, b;
    bool equal;
  } cases[] = {
      {"I64 5 vs F64 5.0", PropertyValue(int64_t{5}), PropertyValue(5.0), false},
      {"F64 0.0 vs -0.0", PropertyValue(0.0), PropertyValue(-0.0), true},
      {"Str a vs Bytes a", PropertyValue("a"), PropertyValue(ByteString{97}), false},
      {"Bool true vs I64 1", PropertyValue(true), PropertyValue(int64_t{1}), false},
      {"Date 1 vs I64 1", PropertyValue(Date{1}), PropertyValue(int64_t{1}), false},
      {"DateTime 1 vs I64 1", PropertyValue(DateTime{1}), PropertyValue(int64_t{1}), false},
      {"Date 1 vs DateTime 1", PropertyValue(Date{1}), PropertyValue(DateTime{1}), false},
      {"Str b:1 vs Bool true", PropertyValue("b:1"), PropertyValue(true), false},
      {"same strings", PropertyValue("x"), PropertyValue("x"), true},
      {"Date -1 twice", PropertyValue(Date{-1}), PropertyValue(Date{-1}), true},
      {"I64 -1 vs I64 1", PropertyValue(int64_t{-1}), PropertyValue(int64_t{1}), false},
  };
  UniqueKeyHash hash;
  for (const Case& c : cases) {
    // Keys carry the type of the value, so equal numbers or bytes of different types stay apart.
    // The one pair with different input and equal keys is 0.0 and -0.0.
    UniqueKey a = key_of({c.a}), b = key_of({c.b});
    EXPECT_EQ(a == b, c.equal) << c.name;
    if (c.equal) {
      // Equal keys must hash alike, or a hashed lookup could miss a key that is there. Unequal
      // keys may collide, so nothing is asked of them.
      EXPECT_EQ(hash(a), hash(b)) << c.name;
    }
  }
  const PropertyValue no_part[] = {PropertyValue(), PropertyValue(std::nan("")),
                                   PropertyValue(std::vector<float>{1}), PropertyValue(VecI8{{1}, 1}),
                                   PropertyValue(PropertyList{}), PropertyValue(PropertyMap{})};
  for (const PropertyValue& v : no_part) {
    EXPECT_FALSE(unique_index::key_part(v).has_value()) << v.debug_string();
    // One value without a key part leaves the whole list without a key, even after a usable first
    // value.
    EXPECT_FALSE(keys_from_values(std::vector<PropertyValue>{PropertyValue("ok"), v}).has_value());
  }
  // No values give an empty key rather than no key, which a constraint without properties depends
  // on.
  EXPECT_EQ(keys_from_values({}), UniqueKey{});
}

TEST(UniqueKeys, CollectKeysTakesTheNameListOrder) {
  PropertyMap props{{"a", PropertyValue(1)}, {"b", PropertyValue("x")}, {"n", PropertyValue()}};
  const std::vector<std::string> ba = {"b", "a"};
  // Parts follow the name list, not the map: names b, a over a=1, b="x" give ("x", 1). Swapping
  // the names would give a different key.
  EXPECT_EQ(collect_keys(ba, props), key_of({PropertyValue("x"), PropertyValue(1)}));
  const std::vector<std::string> missing = {"a", "zz"};
  EXPECT_FALSE(collect_keys(missing, props).has_value());
  const std::vector<std::string> null_value = {"n"};
  // A property set to null counts the same as a missing one.
  EXPECT_FALSE(collect_keys(null_value, props).has_value());
  EXPECT_EQ(collect_keys({}, props), UniqueKey{});
}

// Without an entry the index cannot tell free from taken and answers unknown. A claim succeeds but
// creates no entry, since an entry holding just that one node would look as if more were known.
TEST(UniqueIndex, UnknownUntilPopulatedAndClaimsCreateNothing) {
  UniqueIndex ix;
  EXPECT_EQ(check(ix, "a"), KeyCheck::unknown());
  EXPECT_FALSE(ix.lookup("Person", kEmail, str_key("a")).value().has_value());
  ASSERT_TRUE(ix.claim_node_keys(id_of(1), kPerson, email("a")).has_value());
  EXPECT_FALSE(ix.entry(kPersonEmail).value().has_value());
  EXPECT_EQ(check(ix, "a"), KeyCheck::unknown());
}

// Node 1 holds "a", so excluding node 1 frees the key while excluding node 2 does not.
TEST(UniqueIndex, ChecksOnAPopulatedEntry) {
  UniqueIndex ix;
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{1, "a"}, {2, "b"}})),
                                   false)
                  .has_value());
  EXPECT_FALSE(ix.has_undo().value());
  struct Case {
    const char* value;
    std::optional<NodeId> exclude;
    KeyCheck want;
  } cases[] = {
      {"a", std::nullopt, KeyCheck::taken(id_of(1))},
      {"a", id_of(1), KeyCheck::free()},
      {"a", id_of(2), KeyCheck::taken(id_of(1))},
      {"zzz", std::nullopt, KeyCheck::free()},  // complete entry: unseen keys are free
  };
  for (const Case& c : cases) EXPECT_EQ(check(ix, c.value, c.exclude), c.want) << c.value;
  // An empty list means known to have no holder, unlike the nullopt that lookup returns when there
  // is no entry.
  EXPECT_EQ(ix.lookup("Person", kEmail, str_key("zzz")).value(), std::vector<NodeId>{});
  EXPECT_EQ(ix.check_key("Other", kEmail, str_key("a"), std::nullopt).value(), KeyCheck::unknown());
  // Typed: an integer never matches the string entry's keys.
  EXPECT_EQ(ix.check_key("Person", kEmail, key_of({PropertyValue(1)}), std::nullopt).value(),
            KeyCheck::free());
}

// Several nodes may hold one key while a batch is under way, as in a swap of values between nodes.
// The index records them all instead of refusing the claim.
TEST(UniqueIndex, ManyHoldersWithinABatch) {
  UniqueIndex ix;
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({})), false));
  ASSERT_TRUE(ix.claim_node_keys(id_of(3), kPerson, email("dup")));
  ASSERT_TRUE(ix.claim_node_keys(id_of(1), kPerson, email("dup")));
  ASSERT_TRUE(ix.claim_node_keys(id_of(2), kPerson, email("dup")));
  // Claimed in the order 3, 1, 2 but returned in id order, and check_key reports the lowest holder
  // that is not excluded.
  EXPECT_EQ(ix.lookup("Person", kEmail, str_key("dup")).value(),
            (std::vector<NodeId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(check(ix, "dup"), KeyCheck::taken(id_of(1)));
  EXPECT_EQ(check(ix, "dup", id_of(1)), KeyCheck::taken(id_of(2)));
  ASSERT_TRUE(ix.release_node_keys(id_of(1)));
  ASSERT_TRUE(ix.release_node_keys(id_of(3)));
  ConstraintIndex e = entry(ix);
  // The set must shrink back to a plain NodeId when one holder is left. A set of one would compare
  // unequal to an entry that never had a second holder.
  EXPECT_EQ(e.owners.at(str_key("dup")), Owners(id_of(2)));  // back to One
  EXPECT_EQ(check(ix, "dup", id_of(2)), KeyCheck::free());
}

// A claim replaces what the node held before. When the new labels or properties give no key, the
// old key must still go, or "a" would stay taken by a node that no longer has it.
TEST(UniqueIndex, WritesThatLoseTheirKey) {
  const std::vector<std::string> other = {"Other"};
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    PropertyMap props;
  } cases[] = {
      {"label dropped", other, email("a")},
      {"property dropped", kPerson, PropertyMap{{"name", PropertyValue("n")}}},
      {"set to null", kPerson, PropertyMap{{"email", PropertyValue()}}},
      {"set to a list", kPerson, PropertyMap{{"email", PropertyValue(PropertyList{})}}},
  };
  for (const Case& c : cases) {
    UniqueIndex ix;
    ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{1, "a"}})), false));
    ASSERT_TRUE(ix.claim_node_keys(id_of(1), c.labels, c.props));
    ConstraintIndex e = entry(ix);
    EXPECT_TRUE(e.owners.empty()) << c.name;
    EXPECT_TRUE(e.node_keys.empty()) << c.name;
    EXPECT_TRUE(e.released.empty()) << c.name;  // populated entries keep no released keys
    EXPECT_EQ(check(ix, "a"), KeyCheck::free()) << c.name;
  }
}

TEST(UniqueIndex, EmptyLabelAndEmptyPropertyList) {
  UniqueIndex ix;
  // An empty label matches nodes whatever their labels, including none.
  const ConstraintKey any_email{"", kEmail};
  // With no properties each Person node has the same empty key, so the constraint allows a single
  // such node.
  const ConstraintKey person_nothing{"Person", {}};
  ASSERT_TRUE(ix.install_populated(any_email, ConstraintIndex::build(kEmail, rows({})), false));
  ASSERT_TRUE(ix.install_populated(person_nothing, ConstraintIndex::build({}, rows({})), false));
  ASSERT_TRUE(ix.claim_node_keys(id_of(1), {}, email("u")));  // no labels at all
  // Node 2 has no email and so takes no key in the first entry, just as node 1 lacks the label for
  // the second.
  ASSERT_TRUE(ix.claim_node_keys(id_of(2), kPerson, PropertyMap{}));
  EXPECT_EQ(ix.check_key("", kEmail, str_key("u"), std::nullopt).value(), KeyCheck::taken(id_of(1)));
  EXPECT_EQ(ix.check_key("Person", {}, UniqueKey{}, std::nullopt).value(), KeyCheck::taken(id_of(2)));
  EXPECT_EQ(ix.check_key("Person", {}, UniqueKey{}, id_of(2)).value(), KeyCheck::free());
}

TEST(UniqueIndex, ReleasedKeysOfARecordedEntry) {
  UniqueIndex ix;
  // The key "a" is seen twice with different owners, and "none" is seen without one, which records
  // it as free.
  const std::vector<UniqueIndex::Observation> seen = {
      {str_key("a"), id_of(1)}, {str_key("none"), std::nullopt}, {str_key("a"), id_of(9)}};
  ASSERT_TRUE(ix.record_observed_owners(kPersonEmail, seen, false));
  EXPECT_FALSE(ix.has_undo().value());
  EXPECT_EQ(check(ix, "a"), KeyCheck::taken(id_of(1)));  // first observation wins
  EXPECT_EQ(check(ix, "none"), KeyCheck::free());
  // Never observed, so a partial entry must not call it free.
  EXPECT_EQ(check(ix, "other"), KeyCheck::unknown());
  // The release moves "a" from owners to released. Simply dropping it would turn a known answer
  // back into unknown.
  ASSERT_TRUE(ix.release_node_keys(id_of(1)));
  EXPECT_EQ(check(ix, "a"), KeyCheck::free());  // moved to released
  EXPECT_TRUE(entry(ix).released.contains(str_key("a")));

  // A populated entry is not touched by recordings.
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{4, "p"}})), false));
  // The populated entry already answers for all keys. The observations of "a" are ignored, and
  // since nothing changed there is no undo, even with the flag set.
  ASSERT_TRUE(ix.record_observed_owners(kPersonEmail, seen, true));
  EXPECT_EQ(check(ix, "a"), KeyCheck::free());
  EXPECT_FALSE(ix.has_undo().value());
}

TEST(UniqueIndex, DiscardRestoresTheEntryExactly) {
  UniqueIndex ix;
  // Nodes 2 and 3 share "b", so the state to restore includes a key with several holders.
  ASSERT_TRUE(ix.install_populated(kPersonEmail,
                                   ConstraintIndex::build(kEmail, rows({{1, "a"}, {2, "b"}, {3, "b"}})),
                                   false));
  const ConstraintKey names{"Person", {"name"}};
  ASSERT_TRUE(ix.record_observed_owners(names, std::vector<UniqueIndex::Observation>{
                                                   {str_key("x"), id_of(1)}, {str_key("gone"), std::nullopt}},
                                        false));
  // Copies taken before the batch; the comparisons after the discard are against these.
  const ConstraintIndex emails_before = entry(ix), names_before = entry(ix, names);

  // The batch: claims, a release, a recording into the non-populated entry.
  ASSERT_TRUE(ix.claim_node_keys(id_of(1), kPerson, {{"email", PropertyValue("b")}, {"name", PropertyValue("gone")}}));
  // Node 4 takes the email node 1 has just left, so the undo has to put back a key that changed
  // hands within the batch.
  ASSERT_TRUE(ix.claim_node_keys(id_of(4), kPerson, {{"email", PropertyValue("a")}, {"name", PropertyValue("y")}}));
  ASSERT_TRUE(ix.release_node_keys(id_of(2)));
  ASSERT_TRUE(ix.record_observed_owners(names, std::vector<UniqueIndex::Observation>{
                                                   {str_key("z"), id_of(5)}, {str_key("w"), std::nullopt}},
                                        true));
  // Entries populated or created after the batch staged a node write go away.
  const ConstraintKey ages{"Person", {"age"}};
  const ConstraintKey cities{"Person", {"city"}};
  ASSERT_TRUE(ix.install_populated(ages, ConstraintIndex::build(std::vector<std::string>{"age"}, rows({})), true));
  ASSERT_TRUE(ix.record_observed_owners(cities, std::vector<UniqueIndex::Observation>{{str_key("c"), id_of(6)}}, true));
  // Proves the batch changed both entries; otherwise the equality after the discard would hold
  // without any undo.
  EXPECT_NE(entry(ix), emails_before);
  EXPECT_NE(entry(ix, names), names_before);
  EXPECT_TRUE(ix.has_undo().value());

  ASSERT_TRUE(ix.discard_batch());
  EXPECT_EQ(entry(ix), emails_before);
  EXPECT_EQ(entry(ix, names), names_before);
  // Created with the flag set, so the discard removes the entry itself. Its contents may reflect
  // staged writes, and there is no earlier state to return to.
  EXPECT_FALSE(ix.entry(ages).value().has_value());
  EXPECT_FALSE(ix.entry(cities).value().has_value());
  EXPECT_FALSE(ix.has_undo().value());
}

// Accepting drops the undo, so the following discard has nothing to take back and node 1 keeps
// "a".
TEST(UniqueIndex, AcceptedBatchesSurviveALaterDiscard) {
  UniqueIndex ix;
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({})), false));
  ASSERT_TRUE(ix.claim_node_keys(id_of(1), kPerson, email("a")));
  ASSERT_TRUE(ix.accept_batch());
  ASSERT_TRUE(ix.discard_batch());
  EXPECT_EQ(check(ix, "a"), KeyCheck::taken(id_of(1)));
}

TEST(UniqueIndex, RepopulatingInABatchDropsItsUndo) {
  UniqueIndex ix;
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{1, "a"}})), false));
  ASSERT_TRUE(ix.claim_node_keys(id_of(2), kPerson, email("b")));
  // This scan already contains node 2's staged "b", so the undo from the claim above no longer
  // fits the entry. It is dropped, and the discard removes the whole entry instead of restoring
  // the first one.
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{1, "a"}, {2, "b"}})), true));
  ASSERT_TRUE(ix.claim_node_keys(id_of(3), kPerson, email("c")));
  ASSERT_TRUE(ix.discard_batch());
  EXPECT_FALSE(ix.entry(kPersonEmail).value().has_value());
  // Unknown rather than taken: the discard does not bring back the entry that held "a" before the
  // batch.
  EXPECT_EQ(check(ix, "a"), KeyCheck::unknown());
}

TEST(UniqueIndex, RetainPopulatedAndReset) {
  UniqueIndex ix;
  const ConstraintKey names{"Person", {"name"}};
  ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, rows({{1, "a"}})), false));
  ASSERT_TRUE(ix.record_observed_owners(names, std::vector<UniqueIndex::Observation>{{str_key("n"), id_of(1)}}, false));
  // Removes the recorded entry and keeps the populated one.
  ASSERT_TRUE(ix.retain_populated());
  EXPECT_TRUE(ix.entry(kPersonEmail).value().has_value());
  EXPECT_FALSE(ix.entry(names).value().has_value());
  // The undo of a removed entry is dropped by the discard.
  ASSERT_TRUE(ix.record_observed_owners(names, std::vector<UniqueIndex::Observation>{{str_key("n"), id_of(1)}}, false));
  // Changes the recorded entry so that undo for it exists when retain_populated removes it. The
  // discard must then skip that undo and not bring the entry back.
  ASSERT_TRUE(ix.claim_node_keys(id_of(2), kPerson, {{"name", PropertyValue("m")}}));
  ASSERT_TRUE(ix.retain_populated());
  ASSERT_TRUE(ix.discard_batch());
  EXPECT_FALSE(ix.entry(names).value().has_value());

  // Unlike retain_populated, this also drops populated entries, so "a" becomes unknown.
  ASSERT_TRUE(ix.reset());
  EXPECT_EQ(check(ix, "a"), KeyCheck::unknown());
  EXPECT_FALSE(ix.has_undo().value());
}

}  // namespace
}  // namespace korvel
