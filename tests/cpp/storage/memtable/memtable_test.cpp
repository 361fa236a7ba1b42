/*
 * Checks the memtable from its key order up to the deltas computed from it. Inserts go through
 * free functions that replace by key and keep a byte estimate, and copies of a table stay as they
 * were. On top of that come edge lookup, the text keys that property values are indexed under, and
 * the per-key sets of node ids. The last tests compare a committed table with an overlay of staged
 * changes, where label ids in the payloads are resolved through a list of names.
 */
#include "korvel/storage/memtable/memtable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/storage/wal/write_record.h"

namespace korvel {
namespace {

// Ids filled with one byte sort by that byte, so a test can read the expected order off its fill
// values.
NodeId id_of(uint8_t fill) {
  NodeId id;
  id.bytes.fill(fill);
  return id;
}

// Labels are given as ids, which are positions in the name list a test passes: with names A and B,
// {1} means B.
Bytes node_payload(PropertyMap props, std::vector<uint32_t> labels = {}) {
  return NodeWriteRecord{std::move(props), 1, std::move(labels)}.to_json();
}
Bytes edge_payload(PropertyMap props) { return EdgeWriteRecord{std::move(props), 1}.to_json(); }

// Keeps the map's own iteration order, which is what the order test compares.
std::vector<MemKey> keys_of(const Memtable& t) {
  std::vector<MemKey> out;
  for (const auto& [k, v] : t.map()) out.push_back(k);
  return out;
}

// Nodes come before edges; edges go by type bytes, then source, then destination. A shorter type
// sorts before a longer one it begins, so "A" with the highest ids still precedes "AB" with the
// lowest.
TEST(MemKey, Order) {
  const NodeId lo = id_of(0x00), hi = id_of(0xff), mid = id_of(0x80);
  // Each key sorts strictly before the next.
  const std::vector<MemKey> ordered = {
      MemKey::node(lo),
      MemKey::node(mid),
      MemKey::node(hi),
      MemKey::edge("", lo, lo),
      MemKey::edge("A", hi, hi),
      MemKey::edge("AB", lo, lo),
      MemKey::edge("AB", mid, lo),
      MemKey::edge("AB", mid, hi),
      MemKey::edge("B", lo, lo),
      MemKey::edge("\xc3\xa9", lo, lo),  // bytes above 0x7f sort after ASCII
  };
  // Tries every pair in both directions, and each key against itself, so an order that is not
  // strict or disagrees with equality fails here.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " vs " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " vs " << j;
    }
  }
  // The map iterates in that order whatever the insertion order.
  Memtable t;
  // Inserts from the greatest key down. The decrement sits in the condition because i is unsigned
  // and a test for i >= 0 would never end.
  for (size_t i = ordered.size(); i-- > 0;) memtable::insert(t, ordered[i], i, std::nullopt);
  EXPECT_EQ(keys_of(t), ordered);
}

// An entry counts its key (16 for a node, 32 plus the type's length for an edge), its payload and
// a fixed 24; a tombstone has no payload bytes. The steps share one table, so their order matters:
// the estimate goes 50, 43, 104, 111, 108. A replacement must take off the old payload, or the
// second step would give more than 43.
TEST(Memtable, SizeAccounting) {
  Memtable t;
  const NodeId a = id_of(1), b = id_of(2);
  struct Step {
    const char* what;
    MemKey key;
    std::optional<std::string> payload;
    uint64_t len, approx;
    bool replaced;
  } steps[] = {
      {"node upsert, 10 bytes", MemKey::node(a), std::string(10, 'x'), 1, 16 + 10 + 24, false},
      {"same node again, 3 bytes", MemKey::node(a), std::string(3, 'y'), 1, 16 + 3 + 24, true},
      {"tombstone of an unknown edge", MemKey::edge("KNOWS", a, b), std::nullopt, 2,
       16 + 3 + 24 + (32 + 5) + 24, false},
      {"upsert over that tombstone", MemKey::edge("KNOWS", a, b), std::string(7, 'z'), 2,
       16 + 3 + 24 + (32 + 5) + 7 + 24, true},
      {"tombstone over the node", MemKey::node(a), std::nullopt, 2, 16 + 24 + (32 + 5) + 7 + 24, true},
  };
  uint64_t lsn = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto payload = s.payload ? std::optional<Bytes>(Bytes(*s.payload)) : std::nullopt;
    // The payload is passed as a named value and not moved, because it is compared with the stored
    // one below.
    auto old = memtable::insert(t, s.key, ++lsn, payload);
    EXPECT_EQ(old.has_value(), s.replaced);
    EXPECT_EQ(t.len(), s.len);
    EXPECT_EQ(t.map().size(), s.len);
    EXPECT_EQ(t.approx_bytes(), s.approx);
    const MemValue* v = t.map().find(s.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->lsn, lsn);
    EXPECT_EQ(v->payload, payload);
  }
}

// Insertion does not compare LSNs: 4 replaces 9, and the caller gets the replaced value back.
// Applying changes in the right order is therefore up to the caller.
TEST(Memtable, LastInsertWinsWhateverTheLsn) {
  Memtable t;
  memtable::insert(t, MemKey::node(id_of(1)), 9, Bytes(std::string("new")));
  auto old = memtable::insert(t, MemKey::node(id_of(1)), 4, Bytes(std::string("older")));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->lsn, 9u);
  EXPECT_EQ(t.map().find(MemKey::node(id_of(1)))->lsn, 4u);
}

TEST(Memtable, CopiesAreSnapshots) {
  Memtable t;
  memtable::insert(t, MemKey::node(id_of(1)), 1, Bytes(std::string("a")));
  const Memtable before = t;
  // One write replaces a key the copy holds and the next adds a key it lacks; neither may show in
  // the copy.
  memtable::insert(t, MemKey::node(id_of(1)), 2, std::nullopt);
  memtable::insert(t, MemKey::node(id_of(2)), 3, std::nullopt);
  EXPECT_EQ(before.len(), 1u);
  EXPECT_EQ(before.map().find(MemKey::node(id_of(1)))->lsn, 1u);
  EXPECT_FALSE(before.map().contains(MemKey::node(id_of(2))));
  EXPECT_EQ(t.len(), 2u);
}

TEST(Memtable, LookupEdge) {
  Memtable t;
  const NodeId a = id_of(1), b = id_of(2);
  memtable::insert(t, MemKey::edge("LIVE", a, b), 5, edge_payload({{"w", PropertyValue(2.5)}}));
  memtable::insert(t, MemKey::edge("GONE", a, b), 6, std::nullopt);
  // The table takes a payload that is not valid JSON, and the error comes out only when this edge
  // is looked up.
  memtable::insert(t, MemKey::edge("BAD", a, b), 7, Bytes(std::string("{")));
  memtable::insert(t, MemKey::node(a), 8, std::nullopt);

  auto live = memtable::lookup_edge(t.map(), "LIVE", a, b).value();
  ASSERT_TRUE(std::holds_alternative<LiveEdge>(live));
  const LiveEdge& e = std::get<LiveEdge>(live);
  EXPECT_EQ(e.edge_type, "LIVE");
  EXPECT_EQ(e.src, a);
  EXPECT_EQ(e.dst, b);
  EXPECT_EQ(e.lsn, 5u);
  EXPECT_TRUE(property_map_eq(e.properties, {{"w", PropertyValue(2.5)}}));

  // A tombstone and a missing edge are different answers. Direction and the full type count:
  // swapped ends or the prefix "LIV" find nothing.
  EXPECT_TRUE(std::holds_alternative<EdgeDeleted>(memtable::lookup_edge(t.map(), "GONE", a, b).value()));
  EXPECT_TRUE(std::holds_alternative<EdgeAbsent>(memtable::lookup_edge(t.map(), "LIVE", b, a).value()));
  EXPECT_TRUE(std::holds_alternative<EdgeAbsent>(memtable::lookup_edge(t.map(), "LIV", a, b).value()));
  auto bad = memtable::lookup_edge(t.map(), "BAD", a, b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<JsonError>());
}

TEST(PropertyIndexKey, Table) {
  struct Case {
    const char* name;
    PropertyValue value;
    std::optional<std::string> key;
  } cases[] = {
      {"false", PropertyValue(false), "b:0"},
      {"true", PropertyValue(true), "b:1"},
      {"i64 0", PropertyValue(int64_t{0}), "i:8000000000000000"},
      {"i64 -1", PropertyValue(int64_t{-1}), "i:7fffffffffffffff"},
      {"i64 min", PropertyValue(std::numeric_limits<int64_t>::min()), "i:0000000000000000"},
      {"i64 max", PropertyValue(std::numeric_limits<int64_t>::max()), "i:ffffffffffffffff"},
      {"f64 0.0", PropertyValue(0.0), "f:0000000000000000"},
      {"f64 -0.0", PropertyValue(-0.0), "f:0000000000000000"},
      {"f64 1.0", PropertyValue(1.0), "f:3ff0000000000000"},
      {"f64 -2.0", PropertyValue(-2.0), "f:c000000000000000"},
      {"f64 NaN", PropertyValue(std::nan("")), std::nullopt},
      {"str", PropertyValue("héllo"), "héllo"},
      {"str that looks like true", PropertyValue("b:1"), "b:1"},
      {"empty str", PropertyValue(""), ""},
      {"bytes", PropertyValue(ByteString{0x0a, 0xff}), "x:0aff"},
      {"empty bytes", PropertyValue(ByteString{}), "x:"},
      {"date 0", PropertyValue(Date{0}), "d:80000000"},
      {"date -1", PropertyValue(Date{-1}), "d:7fffffff"},
      {"datetime 1", PropertyValue(DateTime{1}), "t:8000000000000001"},
      {"null", PropertyValue(), std::nullopt},
      {"vec", PropertyValue(std::vector<float>{1.0f}), std::nullopt},
      {"veci8", PropertyValue(VecI8{{1}, 1.0f}), std::nullopt},
      {"list", PropertyValue(PropertyList{PropertyValue(1)}), std::nullopt},
      {"map", PropertyValue(PropertyMap{}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(property_index_key(c.value), c.key) << c.name;
}

TEST(PropertyIndexKey, IntegerKeysSortNumerically) {
  const int64_t values[] = {std::numeric_limits<int64_t>::min(), -1000, -1, 0, 1, 255, 256,
                            std::numeric_limits<int64_t>::max()};
  // Neighbours are enough, since string order is transitive. 255 and 256 show why the width is
  // fixed: they end in 00ff and 0100, which compare as text the way the numbers do.
  for (size_t i = 0; i + 1 < std::size(values); ++i)
    EXPECT_LT(*property_index_key(PropertyValue(values[i])), *property_index_key(PropertyValue(values[i + 1])));
}

// Keys only one value has give that value back; the others give none.
TEST(PropertyIndexKey, ValueOfIndexKey) {
  // "I:1" and "é:" contain a colon but do not start with one of the lowercase kind letters, so
  // they are read as plain strings.
  const PropertyValue named[] = {
      PropertyValue(std::numeric_limits<int64_t>::min()), PropertyValue(int64_t{-1}), PropertyValue(int64_t{0}),
      PropertyValue(int64_t{255}), PropertyValue(std::numeric_limits<int64_t>::max()), PropertyValue(true),
      PropertyValue(false), PropertyValue(std::string("")), PropertyValue(std::string("a")),
      PropertyValue(std::string("I:1")), PropertyValue(std::string("é:"))};
  for (const PropertyValue& v : named) {
    const std::string key = *property_index_key(v);
    EXPECT_EQ(value_of_index_key(key), std::optional<PropertyValue>(v)) << key;
  }
  // The integer forms fail for 15 digits, 17 digits, a letter that is not hex, and an uppercase A,
  // which the writer never produces. Accepting that last one would name a value whose key is a
  // different string.
  const std::string unnamed[] = {*property_index_key(PropertyValue(1.5)), *property_index_key(PropertyValue(-0.0)),
                                 "i:", "i:800000000000000", "i:80000000000000000", "i:800000000000000G",
                                 "i:800000000000000A", "b:2", "d:80000000", "x:00", "t:"};
  for (const std::string& key : unnamed) EXPECT_EQ(value_of_index_key(key), std::nullopt) << key;
  // Only the kind letter and the colon are looked at, so "x:zz" has the form although it is no
  // valid key.
  EXPECT_TRUE(has_typed_key_form("i:"));
  EXPECT_TRUE(has_typed_key_form("x:zz"));
  EXPECT_FALSE(has_typed_key_form("i"));
  EXPECT_FALSE(has_typed_key_form("s:x"));
  EXPECT_FALSE(has_typed_key_form(":i"));
}

TEST(MemPropertyIndex, AddAndRemove) {
  MemPropertyIndex idx;
  idx.add("k", id_of(2));
  idx.add("k", id_of(1));
  idx.add("k", id_of(1));
  idx.add("j", id_of(3));
  // len counts distinct keys, not ids: "k" has two holders and "j" one. Adding id 1 twice leaves a
  // single holder.
  EXPECT_EQ(idx.len, 2u);
  ASSERT_NE(idx.find("k"), nullptr);
  EXPECT_EQ(idx.find("k")->size(), 2u);
  EXPECT_EQ(*idx.find("k")->begin(), id_of(1));

  const MemPropertyIndex before = idx;
  // Id 2 still holds "k", so the key stays, and the two removals after it change nothing.
  idx.remove("k", id_of(1));
  idx.remove("k", id_of(9));  // not a holder
  idx.remove("zz", id_of(1));  // no such key
  EXPECT_EQ(idx.len, 2u);
  // Removing the last holder drops the key itself, which is why find gives null and not an empty
  // set.
  idx.remove("k", id_of(2));
  EXPECT_EQ(idx.len, 1u);
  EXPECT_EQ(idx.find("k"), nullptr);
  EXPECT_EQ(before.find("k")->size(), 2u);  // the copy kept its postings
}

TEST(Memtable, ClaimantsForNode) {
  const std::vector<std::string> names = {"A", "B"};
  const NodeId n = id_of(7);
  MemValue v{node_payload({{"email", PropertyValue("x@y")},
                           {"age", PropertyValue(int64_t{3})},
                           {"tags", PropertyValue(PropertyList{})}},
                          {1}),
             4};

  // A null filter means all properties. "tags" is a list, which has no index key, so it is left
  // out without an error.
  Claimants all = memtable::claimants_for_node(&v, n, names, nullptr).value();
  EXPECT_EQ(all.labels, (std::set<std::string, std::less<>>{"B"}));
  EXPECT_EQ(all.keys, (std::map<std::string, std::string, std::less<>>{
                          {"age", "i:8000000000000003"}, {"email", "x@y"}}));

  // The filter narrows the keys; a name the node does not have adds no entry.
  const std::set<std::string, std::less<>> only_email = {"email", "missing"};
  Claimants some = memtable::claimants_for_node(&v, n, names, &only_email).value();
  EXPECT_EQ(some.keys.size(), 1u);
  EXPECT_EQ(some.keys.at("email"), "x@y");

  // No value and a tombstone both claim nothing, and neither is an error.
  EXPECT_EQ(memtable::claimants_for_node(nullptr, n, names, nullptr).value(), Claimants{});
  MemValue tomb{std::nullopt, 5};
  EXPECT_EQ(memtable::claimants_for_node(&tomb, n, names, nullptr).value(), Claimants{});

  // Two names make ids 0 and 1 valid, so 2 is the first one out of range. It fails the call
  // instead of being skipped.
  MemValue unknown_label{node_payload({}, {2}), 6};
  auto err = memtable::claimants_for_node(&unknown_label, n, names, nullptr);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(),
            "invariant violation: node " + n.debug_string() + " references unknown label id 2");

  MemValue garbage{Bytes(std::string("nope")), 7};
  auto bad = memtable::claimants_for_node(&garbage, n, names, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<JsonError>());
}

TEST(Memtable, ClaimantDelta) {
  const std::vector<std::string> names = {"A", "B", "C"};
  const NodeId moved = id_of(1), changed = id_of(2), same = id_of(3), gone = id_of(4), fresh = id_of(5);
  Memtable committed, overlay;
  // Both tables use LSN 1 throughout, so the differences must come from the payloads.
  auto put = [](Memtable& t, const NodeId& id, std::optional<Bytes> p) {
    memtable::insert(t, MemKey::node(id), 1, std::move(p));
  };
  // A -> B with the same value: leaves (A, email), joins (B, email).
  put(committed, moved, node_payload({{"email", PropertyValue("m")}}, {0}));
  put(overlay, moved, node_payload({{"email", PropertyValue("m")}}, {1}));
  // New value under the same label.
  put(committed, changed, node_payload({{"email", PropertyValue("old")}}, {0}));
  // "x" is new too, but no cached pair names it, so it must not appear in the changes.
  put(overlay, changed, node_payload({{"email", PropertyValue("new")}, {"x", PropertyValue(1)}}, {0}));
  // Rewritten unchanged: no change recorded.
  put(committed, same, node_payload({{"email", PropertyValue("s")}}, {0}));
  put(overlay, same, node_payload({{"email", PropertyValue("s")}}, {0}));
  // Tombstoned.
  put(committed, gone, node_payload({{"email", PropertyValue("g")}}, {0}));
  put(overlay, gone, std::nullopt);
  // Only in the overlay; its label C has no cached pair.
  put(overlay, fresh, node_payload({{"email", PropertyValue("f")}}, {0, 2}));
  // Edges are not claimants.
  memtable::insert(overlay, MemKey::edge("E", moved, fresh), 1, edge_payload({}));

  // Unsorted and with a repeat on purpose: the result lists each pair once, in order. (A, zip)
  // stays listed although no node has a zip, and gets no entry among the changes.
  std::vector<LabelProperty> cached = {{"B", "email"}, {"A", "email"}, {"A", "email"}, {"A", "zip"}};
  auto delta = memtable::claimant_delta(cached, committed.map(), overlay.map(), names).value();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->cached_pairs,
            (std::vector<LabelProperty>{{"A", "email"}, {"A", "zip"}, {"B", "email"}}));
  using C = ClaimantChange;
  // A change holds the key before, the node and the key after, with an empty side for joining or
  // leaving. Within a pair the changes follow node id order: 1, 2, 4, 5.
  std::map<LabelProperty, std::vector<ClaimantChange>, std::less<>> want = {
      {{"A", "email"},
       {C{"m", moved, std::nullopt}, C{"old", changed, "new"}, C{"g", gone, std::nullopt},
        C{std::nullopt, fresh, "f"}}},
      {{"B", "email"}, {C{std::nullopt, moved, "m"}}},
  };
  EXPECT_EQ(delta->changes, want);

  // Nothing cached: no delta at all.
  EXPECT_FALSE(memtable::claimant_delta({}, committed.map(), overlay.map(), names).value().has_value());
  // A staged record naming an unknown label id fails the whole delta.
  put(overlay, id_of(9), node_payload({}, {7}));
  // Three names allow ids 0 to 2, so 7 cannot be resolved.
  EXPECT_FALSE(memtable::claimant_delta(cached, committed.map(), overlay.map(), names).has_value());
}

TEST(Memtable, LabelDelta) {
  const std::vector<std::string> names = {"A", "B"};
  Memtable overlay;
  memtable::insert(overlay, MemKey::node(id_of(2)), 1, std::nullopt);
  memtable::insert(overlay, MemKey::node(id_of(1)), 2, node_payload({}, {0, 1}));
  memtable::insert(overlay, MemKey::edge("E", id_of(1), id_of(2)), 3, std::nullopt);

  // Nodes come back in id order although id 2 was staged first, and the edge is skipped. A
  // tombstone gives the default NodeLabels, the same value as for a node that does not exist.
  auto staged = memtable::staged_nodes(overlay.map(), names).value();
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].id, id_of(1));
  EXPECT_EQ(staged[0].version, (NodeLabels{true, {"A", "B"}}));
  EXPECT_EQ(staged[1].id, id_of(2));
  EXPECT_EQ(staged[1].version, NodeLabels{});

  // Matched to the staged nodes by position, so it must have the same length and order: the first
  // is for id 1, which was not there before, the second for id 2, which had A.
  const std::vector<NodeLabels> committed = {NodeLabels{}, NodeLabels{true, {"A"}}};
  LabelDelta d = memtable::label_delta(staged, committed);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (LabelDeltaRecord{NodeLabels{}, NodeLabels{true, {"A", "B"}}, id_of(1)}));
  EXPECT_EQ(d[1], (LabelDeltaRecord{NodeLabels{true, {"A"}}, NodeLabels{}, id_of(2)}));

  // One staged node with an unknown label id fails the whole call, even though the other nodes
  // resolve.
  memtable::insert(overlay, MemKey::node(id_of(3)), 4, node_payload({}, {5}));
  EXPECT_FALSE(memtable::staged_nodes(overlay.map(), names).has_value());
}

}  // namespace
}  // namespace korvel
