/*
 * Drives a UniqueIndex through 300 random trials, each with a populated email entry and a recorded
 * name entry. Both are copied before twelve random claims, releases and recordings, and the links
 * between owners, node_keys and released are checked after each step. Odd trials discard the batch
 * and expect the copies back; even trials accept it first and expect a later discard to change
 * nothing.
 */
#include "korvel/storage/memtable/unique_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace korvel {
namespace {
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
const std::vector<std::string> kPerson = {"Person"};

// A missing entry is reported as a failure and replaced by an empty one, so callers can go on
// comparing.
ConstraintIndex entry(const UniqueIndex& ix, const ConstraintKey& ck = kPersonEmail) {
  auto e = ix.entry(ck).value();
  EXPECT_TRUE(e.has_value());
  return e.value_or(ConstraintIndex{});
}

// Random batches over a populated and a recorded entry: a discard always
// restores both exactly, an accept keeps what the batch did.
TEST(UniqueIndexRandom, DiscardUndoesAnyBatch) {
  std::mt19937 rng(42);
  const char* values[] = {"a", "b", "c", "d"};
  auto random_props = [&] {
    PropertyMap p;
    // Four values shared by up to six nodes make several holders of one key common. A quarter of
    // the maps lack the property, which takes the key away from a node that held one.
    if (rng() % 4) p["email"] = PropertyValue(values[rng() % 4]);
    if (rng() % 4) p["name"] = PropertyValue(values[rng() % 4]);
    if (rng() % 8 == 0) p["email"] = PropertyValue(int64_t{1});
    return p;
  };
  const ConstraintKey names{"Person", {"name"}};
  for (int trial = 0; trial < 300; ++trial) {
    UniqueIndex ix;
    std::vector<std::pair<NodeId, PropertyMap>> scan;
    // Scans only nodes 1 to 5, while the operations below draw 1 to 6, so node 6 always starts
    // without an email key.
    for (uint8_t n = 1; n <= 5; ++n)
      if (rng() % 2) scan.push_back({id_of(n), random_props()});
    ASSERT_TRUE(ix.install_populated(kPersonEmail, ConstraintIndex::build(kEmail, scan), false));
    std::vector<UniqueIndex::Observation> seen;
    for (int i = 0; i < 3; ++i)
      seen.push_back({str_key(values[rng() % 4]),
                      rng() % 3 ? std::optional<NodeId>(id_of(static_cast<uint8_t>(1 + rng() % 6))) : std::nullopt});
    ASSERT_TRUE(ix.record_observed_owners(names, seen, false));
    const ConstraintIndex e0 = entry(ix), n0 = entry(ix, names);

    for (int op = 0; op < 12; ++op) {
      const NodeId node = id_of(static_cast<uint8_t>(1 + rng() % 6));
      switch (rng() % 4) {
        case 0:
        case 1: {
          // One claim in five carries no labels, so the node must lose its keys under both Person
          // constraints.
          const std::vector<std::string> labels = rng() % 5 ? kPerson : std::vector<std::string>{};
          ASSERT_TRUE(ix.claim_node_keys(node, labels, random_props()));
          break;
        }
        case 2: ASSERT_TRUE(ix.release_node_keys(node)); break;
        default: {
          std::vector<UniqueIndex::Observation> obs = {
              {str_key(values[rng() % 4]), rng() % 2 ? std::optional<NodeId>(node) : std::nullopt}};
          ASSERT_TRUE(ix.record_observed_owners(names, obs, true));
        }
      }
      // Invariants hold after every step.
      for (const ConstraintIndex& e : {entry(ix), entry(ix, names)}) {
        // The two maps must mirror each other: the key of each node has an entry in owners that
        // names the node. A sole holder is stored as a plain NodeId and a set only from two
        // holders up, so equal states have one form and compare equal.
        for (const auto& [n, k] : e.node_keys) {
          const Owners& o = e.owners.at(k);
          if (const auto* many = std::get_if<std::set<NodeId>>(&o)) {
            EXPECT_GE(many->size(), 2u);
            EXPECT_TRUE(many->contains(n));
          } else {
            EXPECT_EQ(std::get<NodeId>(o), n);
          }
        }
        // A released key is one known to have no owner. A populated entry keeps none, because
        // there a key absent from owners is already free.
        for (const auto& k : e.released) EXPECT_FALSE(e.owners.contains(k));
        if (e.populated) {
          EXPECT_TRUE(e.released.empty());
        }
      }
    }
    if (trial % 2) {
      ASSERT_TRUE(ix.discard_batch());
      EXPECT_EQ(entry(ix), e0) << "trial " << trial;
      EXPECT_EQ(entry(ix, names), n0) << "trial " << trial;
    } else {
      const ConstraintIndex e1 = entry(ix), n1 = entry(ix, names);
      ASSERT_TRUE(ix.accept_batch());
      ASSERT_TRUE(ix.discard_batch());
      EXPECT_EQ(entry(ix), e1);
      EXPECT_EQ(entry(ix, names), n1);
    }
  }
}

}  // namespace
}  // namespace korvel
