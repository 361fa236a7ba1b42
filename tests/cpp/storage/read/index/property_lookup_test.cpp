// Lookups of nodes by property value over the memtable, node SSTs and their
// unique and equality sidecars: every source gives the same answer, stale
// and colliding index entries are checked against stored values, damaged
// sidecars fall back to scans, and the memo spares repeated scans.
#include <gtest/gtest.h>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/index/property_sidecars.h"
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

// Runs property lookups against small histories written through a real writer session on an
// in-memory store. Tests put nodes, commit them, flush them into an SST with chosen sidecars, and
// often write newer versions that stay in the memtable, then compare the ids a snapshot returns.
// The damage tests overwrite or delete sidecar objects in the inner store, beneath the session,
// and commit again before reading. Two tests skip the lookups and call the sidecar fetch or decode
// functions directly, so that errors show. The id lists are compared in the order returned, so a
// change of result order fails too.
std::vector<NodeId> ids_of(const std::vector<NodeRecord>& rs) {
  std::vector<NodeId> out;
  for (const NodeRecord& r : rs) out.push_back(r.id);
  return out;
}

class PropertyLookup : public ::testing::Test {
 protected:
  std::unique_ptr<SessionStore> store_ = std::make_unique<SessionStore>(Backend::Memory);
  // Opened from store_, so it must be declared after it; members are destroyed in reverse order,
  // which closes the session before its store goes.
  std::unique_ptr<WriterSession> s_ = store_->open();

  void reopen_empty() {
    // The session goes first, since assigning store_ destroys the store it was opened on.
    s_.reset();
    store_ = std::make_unique<SessionStore>(Backend::Memory);
    s_ = store_->open();
  }

  // A put is only staged until commit(). A failed assertion in these void helpers ends the helper,
  // not the test that called it.
  void put(uint64_t n, PropertyMap props, std::vector<std::string> labels = {"P"}) {
    ASSERT_TRUE(s_->upsert_node_with_labels(labels, node_n(n), node_record(std::move(props))));
  }
  void commit() { ASSERT_TRUE(s_->commit_batch()); }
  // The scope names the SST and picks its label definition; it does not filter rows, so nodes of
  // other labels are flushed along with the rest.
  void flush(FixtureSidecars sc, const char* scope = "P") {
    auto r = s_->flush<FlushReport>(flush_to_sst(*store_, scope, sc));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The memo is not tied to one of these snapshots: what a scan stores through one can be found
  // through a later snapshot of the same generation.
  Snapshot snap() {
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(CacheSet::from_env(1 << 20));
    return snap;
  }
  uint64_t gets() { return store_->faults().counters().gets; }
};

// The three sets differ only in which list holds "email", so a difference in answers comes from
// the sidecar kind.
const FixtureSidecars kUnique{true, true, 64, {"email"}, {}};
const FixtureSidecars kEquality{true, true, 64, {}, {"email"}};
const FixtureSidecars kNone{true, true, 64, {}, {}};

// One layout: n1 "a" and n2 "b" in an SST; n3 "a" (newer) and n4 (I64 5)
// in the memtable; n2 renamed "c" in the memtable. Any source answers the
// same.
TEST_F(PropertyLookup, EverySourceAgrees) {
  for (const FixtureSidecars* sc : {&kUnique, &kEquality, &kNone}) {
    SCOPED_TRACE(sc == &kUnique ? "unique" : sc == &kEquality ? "equality" : "none");
    // Each sidecar kind starts from an empty store; rows and SSTs of the previous kind would
    // otherwise take part in the lookups.
    reopen_empty();
    put(1, {{"email", "a"}});
    put(2, {{"email", "b"}});
    // Labelled Q yet flushed into the SST of scope P, so lookups by label must leave it out and
    // the lookup over any label must find it.
    put(7, {{"email", "q"}}, {"Q"});
    commit();
    flush(*sc);
    put(3, {{"email", "a"}});
    put(4, {{"email", int64_t{5}}});
    put(2, {{"email", "c"}});
    commit();

    for (int round = 0; round < 2; ++round) {  // the second round may meet the memo
      Snapshot sn = snap();
      // "a" is asked twice because results are positional: six values give six slots, repeats
      // included.
      const std::vector<std::string> values = {"a", "b", "a", "c", "5", "zz"};
      auto got = sn.batch_lookup_nodes_by_property("P", "email", values);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->size(), 6u);
      EXPECT_EQ((*got)[0]->id, node_n(3));  // greatest LSN
      EXPECT_FALSE((*got)[1]);              // stale index entry
      EXPECT_EQ((*got)[2]->id, node_n(3));
      EXPECT_EQ((*got)[3]->id, node_n(2));
      EXPECT_FALSE((*got)[4]);              // an I64 never matches text
      EXPECT_FALSE((*got)[5]);

      // The batch call picks one node per value, while this one returns each match: node 1 from
      // the SST and node 3 from the memtable.
      EXPECT_EQ(ids_of(*sn.lookup_nodes_by_property("P", "email", "a")),
                (std::vector<NodeId>{node_n(1), node_n(3)}));
      // The SST still holds node 2 under "b", but its newer memtable version says "c", so the old
      // entry must not count as a match.
      EXPECT_TRUE(sn.lookup_nodes_by_property("P", "email", "b")->empty());
      auto one = sn.lookup_node_by_property("P", "email", "c");
      ASSERT_TRUE(one && *one);
      EXPECT_EQ((*one)->id, node_n(2));
      EXPECT_FALSE(*sn.lookup_node_by_property("P", "email", "b"));

      // Only node 7, labelled Q, holds "q". Each value gets a list here rather than a single node.
      const std::vector<std::string> any_values = {"q", "a", "b"};
      auto any = sn.batch_lookup_nodes_by_property_any_label("email", any_values);
      ASSERT_TRUE(any) << any.error().to_string();
      EXPECT_EQ(ids_of((*any)[0]), (std::vector<NodeId>{node_n(7)}));
      EXPECT_EQ(ids_of((*any)[1]), (std::vector<NodeId>{node_n(1), node_n(3)}));
      EXPECT_TRUE((*any)[2].empty());
    }
  }
}

TEST_F(PropertyLookup, ScanFallbackFillsTheMemoUntilTheNextCommit) {
  put(1, {{"email", "a"}});
  put(2, {{"email", "b"}});
  commit();
  flush(kNone);
  const std::vector<std::string> a = {"a"};
  // Asks for "a" alone, through a temporary snapshot. With no property sidecar on the SST the
  // label is scanned, and the result outlives the snapshot in the memo.
  ASSERT_EQ((*snap().batch_lookup_nodes_by_property("P", "email", a))[0]->id, node_n(1));
  // No commit has happened since the scan, so this snapshot has the generation the map was stored
  // under.
  Snapshot later = s_->snapshot();
  auto map = later.memo()->property_value_map("P", "email", *later.generation());
  ASSERT_TRUE(map);  // the scan stored every value of the label
  EXPECT_EQ(map->size(), 2u);
  // "zz" is not held by any node yet, so its slot must be empty although the map holds the whole
  // label.
  const std::vector<std::string> b = {"b", "zz"};
  auto again = later.batch_lookup_nodes_by_property("P", "email", b);
  EXPECT_EQ((*again)[0]->id, node_n(2));
  EXPECT_FALSE((*again)[1]);
  // The old map has no "zz"; if it were used again after this commit, node 3 would be reported as
  // absent.
  put(3, {{"email", "zz"}});
  commit();
  EXPECT_EQ((*snap().batch_lookup_nodes_by_property("P", "email", b))[1]->id, node_n(3));
}

TEST_F(PropertyLookup, StagedWritesAnswerThroughTheUniqueIndex) {
  put(1, {{"email", "a"}});
  commit();
  flush(kUnique);
  put(2, {{"email", "b"}});
  // Node 2 is never committed, so "b" can be answered only from the staged writes, while "a" comes
  // from the flushed SST.
  Snapshot staged = s_->snapshot_with_staged();
  ASSERT_TRUE(staged.unique_index());
  const std::vector<std::string> v = {"a", "b"};
  auto got = staged.batch_lookup_nodes_by_property("P", "email", v);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ((*got)[0]->id, node_n(1));
  EXPECT_EQ((*got)[1]->id, node_n(2));
  EXPECT_EQ(ids_of(*staged.lookup_nodes_by_property("P", "email", "b")), std::vector<NodeId>{node_n(2)});
}

// Damaged sidecars: soft faults fall back to the scan, other faults are
// errors, the paged main object's count check names both counts.
TEST_F(PropertyLookup, DamagedSidecarsFallBack) {
  put(1, {{"email", "a"}});
  put(2, {{"email", "b"}});
  commit();
  // The same property gets both sidecar kinds, so the damage can take them away step by step.
  flush({true, true, 64, {"email"}, {"email"}});
  // A copy, so the references u and e taken from it stay valid while the loop below commits new
  // manifests.
  const SstDescriptor d = s_->manifest_state().manifest.ssts[0];
  const UniquePropertyIndexDescriptor& u = d.unique_property_indices.at(0);
  const EqualityIndexDescriptor& e = d.equality_property_indices.at(0);
  ASSERT_TRUE(u.paged);
  auto key = [&](const std::string& rel) { return store_->paths().resolve_descriptor_path(rel); };
  struct Damage {
    const char* name;
    std::string key;
    std::optional<std::string> body;
  };
  // Damage piles up from row to row, so the order matters: the paged unique copy is already
  // garbage when the whole unique body is removed, and both are unusable by the time the equality
  // body is cut.
  const Damage table[] = {
      {"paged unique missing", key(u.paged->path), std::nullopt},
      {"paged unique garbage", key(u.paged->path), std::string(100, 'x')},
      {"unique body missing too", key(u.path), std::nullopt},
      {"unique body truncated", key(u.path), std::string("\x05\0\0\0\0\0\0\0\x01", 9)},
      {"equality body short", key(e.path), std::string(7, '\0')},
  };
  for (const Damage& dmg : table) {
    SCOPED_TRACE(dmg.name);
    if (dmg.body) {
      ASSERT_TRUE(store_->inner().put(dmg.key, Bytes::copy_of(*dmg.body), PutMode::overwrite()));
    } else {
      (void)store_->inner().del(dmg.key);
    }
    commit();  // a new generation: no memo map
    Snapshot sn = snap();
    // Asked in the reverse of node order, so the answers must follow the request and not the order
    // of storage.
    const std::vector<std::string> v = {"b", "a"};
    auto got = sn.batch_lookup_nodes_by_property("P", "email", v);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)[0]->id, node_n(2));
    EXPECT_EQ((*got)[1]->id, node_n(1));
    auto one = sn.lookup_node_by_property("P", "email", "a");
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ((*one)->id, node_n(1));
    // Node 9 has no "email", so it gives the next round a commit without changing an expected
    // answer.
    put(9, {{"x", int64_t{1}}});  // something to commit
  }

}

// A paged copy cut short so that a page lies wholly past its end: the store
// refuses the range, and the lookups read the whole-map sidecars instead of
// failing.
TEST_F(PropertyLookup, CutShortPagedCopiesFallBack) {
  // Numbers run from 1001 to 1300, so each value has 23 characters. With a 16-byte id apiece, 300
  // entries come to 11700 bytes, more than two pages of 4096.
  for (uint64_t n = 1; n <= 300; ++n) put(n, {{"email", "someone" + std::to_string(1000 + n) + "@example.org"}});
  commit();
  // Both sidecar kinds are built because the two lookups below read different ones, and the sixth
  // field declares P.email as indexed.
  flush({true, true, 64, {"email"}, {"email"}, {}, {{"P", "email"}}});
  const SstDescriptor d = s_->manifest_state().manifest.ssts[0];
  for (const std::string* rel : {&d.unique_property_indices.at(0).paged->path,
                                 &d.equality_property_indices.at(0).paged->path}) {
    const std::string key = store_->paths().resolve_descriptor_path(*rel);
    auto body = store_->inner().get(key);
    ASSERT_TRUE(body);
    ASSERT_GT(body->size(), 64u + 2 * 4096u);  // more than one page: the root lies past the cut
    // Keeps the 64-byte header and the first page, 4160 bytes in all. The second page would start
    // at byte 4160, exactly at the cut, so a read of it has no bytes to return.
    ASSERT_TRUE(store_->inner().put(key, body->slice(0, 64 + 4096), PutMode::overwrite()));
  }
  commit();
  Snapshot sn = snap();
  // The number is 1000 plus the node number, so 1007 belongs to node 7.
  auto one = sn.lookup_node_by_property("P", "email", "someone1007@example.org");
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->id, node_n(7));
  auto ids = sn.indexed_node_ids_by_property_value("P", "email", PropertyValue(std::string("someone1009@example.org")));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(ids->kind, Snapshot::IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(ids->ids, std::vector<NodeId>{node_n(9)});
}

TEST_F(PropertyLookup, PagedMainObjectCountMismatchNamesBothCounts) {
  put(1, {{"email", "a"}});
  put(2, {{"email", "b"}});
  commit();
  flush(kUnique);
  const UniquePropertyIndexDescriptor& u = s_->manifest_state().manifest.ssts[0].unique_property_indices.at(0);
  // Recasts the paged copy as the sidecar's main object: its path moves up, the nested paged entry
  // is cleared and the format says paged. The count of 3 is wrong on purpose, as only two values
  // were flushed.
  UniquePropertyIndexDescriptor paged_main = u;
  paged_main.path = u.paged->path;
  paged_main.paged.reset();
  paged_main.format = PropertyIndexFormat::PagedV1;
  paged_main.entry_count = 3;
  const std::vector<std::string> v = {"a"};
  // Calls the fetch directly, since a lookup could fall back to another source and hide the error.
  auto mismatch = read::fetch_paged_unique_values(snap(), paged_main, v);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "invariant violation: paged unique entry count mismatch: manifest 3, header 2");
  // Only the count changes, which shows that the mismatch alone caused the refusal.
  paged_main.entry_count = 2;
  auto fine = read::fetch_paged_unique_values(snap(), paged_main, v);
  ASSERT_TRUE(fine) << fine.error().to_string();
  EXPECT_EQ((*fine)->at("a"), node_n(1));
}

TEST(PropertySidecarDecode, TableOfDamagedBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  std::string one;
  one.append("\x01\0\0\0\0\0\0\0", 8);
  one.append("\x01\0\0\0\0\0\0\0a", 9);
  // Completes the entry: 8 bytes of count, 8 of key length, 1 of key and 16 of id make 33 bytes,
  // and the decoder must refuse the same body with one id byte less.
  const std::string id(16, '\x07');
  // An empty body differs from an empty index: the count itself takes eight bytes, so eight zero
  // bytes decode to no entries while seven are refused. The case with too high a count swaps only
  // the first eight bytes and keeps one entry.
  const Case cases[] = {
      {"empty", "", false},
      {"seven bytes", std::string(7, '\0'), false},
      {"no entries", std::string(8, '\0'), true},
      {"one entry", one + id, true},
      {"id cut short", one + id.substr(0, 15), false},
      {"count beyond entries", std::string("\x02\0\0\0\0\0\0\0", 8) + one.substr(8) + id, false},
      {"key not UTF-8", std::string("\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\xff", 17) + id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto span = std::span(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    auto u = read::decode_unique_sidecar(span);
    EXPECT_EQ(u.has_value(), c.ok);
    if (!u) {
      EXPECT_NE(u.error().to_string().find("unique-index"), std::string::npos);
    }
  }
}

// Indexed ids: index keys are untyped text, so the string "b:1" and the
// boolean true share a key; the stored value decides.
TEST_F(PropertyLookup, IndexedIdsRecheckStoredValues) {
  FixtureSidecars sc{true, true, 64, {}, {"flag"}, {{"P", "flag"}}};
  put(1, {{"flag", true}});
  put(2, {{"flag", "b:1"}});
  put(3, {{"flag", false}});
  commit();
  // Flushed under the empty scope, because "flag" is declared as indexed Json and such an SST
  // keeps it in the overflow column.
  flush(sc, "");
  put(4, {{"flag", true}});
  put(1, {{"flag", false}});
  commit();
  Snapshot sn = snap();
  // The shared key lists nodes 1 and 2 in the SST. Node 1 has since turned false and node 2 holds
  // a string, so only node 4 from the memtable is left.
  auto t = sn.indexed_node_ids_by_property_value("P", "flag", PropertyValue{true});
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->kind, Snapshot::IndexedNodeIds::Kind::Ids);
  EXPECT_EQ(t->ids, std::vector<NodeId>{node_n(4)});
  auto s = sn.indexed_node_ids_by_property_value("P", "flag", PropertyValue{std::string("b:1")});
  EXPECT_EQ(s->ids, std::vector<NodeId>{node_n(2)});
  // Nodes 1 and 3 both hold false by now; the limit of 1 keeps only the first.
  auto f = sn.indexed_node_ids_by_property_value("P", "flag", PropertyValue{false}, 1);
  EXPECT_EQ(f->ids, std::vector<NodeId>{node_n(1)});
  EXPECT_EQ(sn.indexed_node_ids_by_property_value("P", "other", PropertyValue{true})->kind,
            Snapshot::IndexedNodeIds::Kind::NotIndexed);
  EXPECT_EQ(sn.indexed_node_ids_by_property_value("P", "flag", PropertyValue{int64_t{1}})->kind,
            Snapshot::IndexedNodeIds::Kind::NotIndexed);  // scalar_v1 sidecars serve strings and booleans
  // The last argument allows one candidate, but the key already lists nodes 1 and 2 in the SST.
  // The call then declines as a whole instead of returning a partial list.
  EXPECT_EQ(sn.indexed_node_ids_by_property_value("P", "flag", PropertyValue{true}, std::nullopt, 1)->kind,
            Snapshot::IndexedNodeIds::Kind::NotIndexed);  // more candidates than allowed
}

}  // namespace
}  // namespace korvel
