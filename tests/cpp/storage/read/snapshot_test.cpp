/*
 * Tests the snapshots a writer session hands out, the folding of node versions, and the session's
 * flush and compaction steps. Writes are staged first: snapshot_with_staged sees them at once,
 * snapshot only after commit_batch has moved them to the memtable. Snapshots already taken keep
 * their view when later commits raise the generation. A flush commits the batch, gives the
 * memtable rows to a step supplied by the caller, and puts them back if that step fails. The last
 * tests check that an object whose size disagrees with the manifest is refused on reading.
 */
#include <gtest/gtest.h>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "storage/read/flush_fixture.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Gives each test its own store and session. The store is declared first because members are
// destroyed in reverse order, so the session goes before the store it was opened from.
class Snapshots : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
};

// With an empty batch the staged builder has nothing to add. It must return the committed view
// with the same generation and count cell, so that work cached through one snapshot serves the
// other.
TEST_F(Snapshots, WithoutStagedWritesBothBuildersAgree) {
  Snapshot a = s_->snapshot();
  Snapshot b = s_->snapshot_with_staged();
  EXPECT_EQ(b.staged(), nullptr);
  EXPECT_EQ(a.generation(), b.generation());
  EXPECT_EQ(a.label_counts(), b.label_counts());
  EXPECT_EQ(a.memo(), s_->memo());
  EXPECT_FALSE(b.staged_nodes());
}

TEST_F(Snapshots, StagedEdgesKeepMemoAndStayNonTransactional) {
  // An edge changes no node, so whatever the memo holds about nodes stays valid and the snapshot
  // may keep both memo and generation.
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
  Snapshot s = s_->snapshot_with_staged();
  ASSERT_NE(s.staged(), nullptr);
  EXPECT_EQ(s.staged_len(), 1u);
  EXPECT_FALSE(s.staged_nodes());
  EXPECT_EQ(s.unique_index(), nullptr);
  EXPECT_EQ(s.memo(), s_->memo());
  EXPECT_TRUE(s.generation());
}

TEST_F(Snapshots, StagedNodeMakesATransactionalSnapshot) {
  ASSERT_TRUE(s_->upsert_node("Fresh", node_n(1), node_record({{"v", int64_t{1}}})));
  Snapshot staged = s_->snapshot_with_staged();
  EXPECT_TRUE(staged.staged_nodes());
  EXPECT_EQ(staged.unique_index(), s_->unique_index());
  // The memo and the node cache describe committed nodes only. A snapshot that also sees staged
  // nodes must do without them, and without a generation, or it could answer from data its own
  // batch has changed, or leave staged data behind for others.
  EXPECT_EQ(staged.memo(), nullptr);
  EXPECT_EQ(staged.node_cache(), nullptr);
  EXPECT_FALSE(staged.generation());
  // The batch's new label resolves only where the staged writes are seen.
  EXPECT_EQ(staged.label_dictionary().size(), 1u);
  EXPECT_EQ(staged.scan_label("Fresh")->size(), 1u);
  Snapshot committed = s_->snapshot();
  EXPECT_TRUE(committed.label_dictionary().empty());
  EXPECT_TRUE(committed.scan_label("Fresh")->empty());
}

TEST_F(Snapshots, SnapshotsKeepTheirViewAcrossCommits) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  ASSERT_TRUE(s_->commit_batch());
  Snapshot before = s_->snapshot();
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  ASSERT_TRUE(s_->commit_batch());
  // Read after the tombstone was committed: the older snapshot must still find the node that the
  // new one no longer shows.
  EXPECT_EQ(before.scan_label("P")->size(), 1u);
  EXPECT_TRUE(s_->snapshot().scan_label("P")->empty());
  // Exactly one commit lies between the two snapshots, so the generations differ by one.
  EXPECT_EQ(*s_->snapshot().generation(), *before.generation() + 1);
}

TEST_F(Snapshots, RootAndCacheRootNameTheStore) {
  Snapshot s = s_->snapshot();
  EXPECT_EQ(s.root(), "ns");
  SessionStore other{Backend::Memory};
  auto o = other.open();
  EXPECT_EQ(o->snapshot().root(), "ns");
  // Both stores use the namespace path "ns", so the root cannot tell them apart. The cache root
  // must differ, or two stores sharing one cache set would read each other's objects.
  EXPECT_NE(o->snapshot().cache_root(), s.cache_root());

  // A snapshot can also be made without a session, from a manifest state alone; it then has no
  // memo and no cache set, and shows the default read settings.
  ManifestState state;
  state.index = ManifestIndex::build({});
  Snapshot prefixed = Snapshot::make(state, nullptr, store_.handle().store, NamespacePaths{"p", "ns"});
  EXPECT_EQ(prefixed.root(), "p/ns");
  EXPECT_FALSE(prefixed.memo());
  EXPECT_FALSE(prefixed.cache_set());
  EXPECT_EQ(prefixed.ranged_reads(), Snapshot::RangedReads::Automatic);
  EXPECT_EQ(prefixed.ranged_read_threshold(), 16777216u);
}

TEST_F(Snapshots, ScanMergesCommittedAndStagedVersions) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}, {"w", "x"}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"v", int64_t{2}}})));
  ASSERT_TRUE(s_->upsert_node("Q", node_n(3), node_record({{"v", int64_t{3}}})));
  ASSERT_TRUE(s_->commit_batch());
  // After these staged writes node 1 is gone, node 2 has moved from P to Q, node 3 is unchanged
  // and node 4 is a new P. A staged scan of P therefore finds node 4 alone, and a scan of all
  // nodes finds 2, 3 and 4.
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  ASSERT_TRUE(s_->upsert_node("Q", node_n(2), node_record({{"v", int64_t{22}}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(4), node_record({{"v", int64_t{4}}})));

  Snapshot staged = s_->snapshot_with_staged();
  auto p = staged.scan_label("P");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].id, node_n(4));
  // An empty list of property names asks for no properties at all: the rows still come back with
  // id and labels.
  auto all = staged.scan_all_nodes_filtered(std::vector<std::string>{}, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, node_n(2));
  EXPECT_TRUE((*all)[0].properties.empty());
  // The staged put replaced the label set instead of adding to it; otherwise P would still be
  // here.
  EXPECT_EQ((*all)[0].labels, (LabelSet{"Q"}));

  // The committed view still has nodes 1 and 2 under P. Node 2 lacks the requested property, which
  // empties its property map but does not drop its row.
  auto projected = s_->snapshot().scan_label_filtered("P", std::vector<std::string>{"w"}, {});
  ASSERT_TRUE(projected);
  ASSERT_EQ(projected->size(), 2u);
  EXPECT_EQ((*projected)[0].properties.size(), 1u);
  EXPECT_TRUE((*projected)[1].properties.empty());
}

TEST_F(Snapshots, NodeEntryPrefersTheStagedVersion) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  Snapshot staged = s_->snapshot_with_staged();
  auto entry = staged.node_entry(node_n(1));
  ASSERT_TRUE(entry);
  // A deleted node still has an entry, marked as a tombstone, whereas an unknown node such as node
  // 2 below has none. Callers must tell the two apart.
  EXPECT_TRUE(entry->is_tombstone());
  EXPECT_FALSE(s_->snapshot().node_entry(node_n(1))->is_tombstone());
  EXPECT_FALSE(staged.node_entry(node_n(2)));
}

TEST_F(Snapshots, BatchLookupAnswersEveryPosition) {
  std::vector<std::string> ab{"A", "B"};
  ASSERT_TRUE(s_->upsert_node_with_labels(ab, node_n(1), node_record({})));
  ASSERT_TRUE(s_->upsert_node("C", node_n(2), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  // Node 1 is asked for twice and node 3 does not exist. Results line up with the request, so a
  // duplicate is answered at both places and a missing node leaves its place empty.
  std::vector<NodeId> ids{node_n(1), node_n(3), node_n(1), node_n(2)};
  // An empty label accepts a node whatever its labels are.
  auto any = s_->snapshot().batch_lookup_nodes("", ids);
  ASSERT_TRUE(any);
  EXPECT_TRUE((*any)[0] && (*any)[2] && (*any)[3]);
  EXPECT_FALSE((*any)[1]);
  auto b = s_->snapshot().batch_lookup_nodes("B", ids);
  // Node 1 matches through the second of its two labels; node 2 exists but carries only C, so its
  // place is empty.
  EXPECT_TRUE((*b)[0]);
  EXPECT_FALSE((*b)[3]);
}

TEST_F(Snapshots, PropertyLookupFindsStringHolders) {
  // Node 2 is written ahead of node 1, so the expected answer, node 1, cannot come from simply
  // taking the first one written.
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"name", "a"}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"name", "a"}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(3), node_record({{"name", int64_t{5}}})));
  ASSERT_TRUE(s_->commit_batch());
  // Node 3 holds the integer 5, which the string "5" must not match.
  std::vector<std::string> values{"a", "5", "zz"};
  auto hits = s_->snapshot().batch_lookup_nodes_by_property("P", "name", values);
  ASSERT_TRUE(hits);
  ASSERT_TRUE((*hits)[0]);
  EXPECT_EQ((*hits)[0]->id, node_n(1));
  EXPECT_FALSE((*hits)[1]);
  EXPECT_FALSE((*hits)[2]);
}

TEST_F(Snapshots, FetchGoesThroughTheCacheSet) {
  // Put straight into the underlying store, past the session, so the manifest has no entry for
  // this object.
  ASSERT_TRUE(store_.inner().put(store_.paths().object_path({"sst", "a.bin"}),
                                 Bytes(std::string("payload")), PutMode::create()));
  Snapshot s = s_->snapshot();
  auto caches = std::make_shared<CacheSet>(CacheSetBudgets{1 << 20, 0, 0, 0, 0, 0, 0, 0},
                                           CacheSet::KeyTracking::Untracked);
  s.set_cache_set(caches);
  // Taken after the setup, so that the difference below counts only the two fetches: the first
  // reaches the store and the second is the single cache hit.
  const uint64_t gets = store_.faults().counters().gets;
  ASSERT_EQ(s.fetch_sst_bytes("sst/a.bin")->to_string(), "payload");
  ASSERT_EQ(s.fetch_sst_bytes("sst/a.bin")->to_string(), "payload");
  EXPECT_EQ(store_.faults().counters().gets, gets + 1);
  EXPECT_EQ(caches->sst_bytes_cache_stats().hits, 1u);

  auto missing = s.fetch_sst_bytes("sst/none.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  SstDescriptor d;
  d.path = "sst/a.bin";
  // The deadline passed one second ago, so the read must be refused. The same read with a null
  // context has no deadline and succeeds, which shows that the refusal comes from the deadline and
  // not from the object.
  ReadContext expired(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto late = s.get_object_scoped(d, &expired);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "read query exceeded its deadline");
  EXPECT_EQ(s.get_object_scoped(d, nullptr)->to_string(), "payload");
}

TEST_F(Snapshots, CachedObjectsOfTwoStoresNeverMix) {
  // Two stores, one namespace name, one relative path, one shared cache set.
  SessionStore other{Backend::Memory};
  auto o = other.open();
  // Both stores hold an object under this same key with different contents, so only the cache key
  // can keep them apart.
  const std::string key = store_.paths().object_path({"sst", "a.bin"});
  ASSERT_TRUE(store_.inner().put(key, Bytes(std::string("mine")), PutMode::create()));
  ASSERT_TRUE(other.inner().put(key, Bytes(std::string("theirs")), PutMode::create()));
  auto caches = std::make_shared<CacheSet>(CacheSetBudgets{1 << 20, 0, 0, 0, 0, 0, 0, 0},
                                           CacheSet::KeyTracking::Tracked);
  Snapshot a = s_->snapshot();
  Snapshot b = o->snapshot();
  a.set_cache_set(caches);
  b.set_cache_set(caches);
  EXPECT_EQ(a.fetch_sst_bytes("sst/a.bin")->to_string(), "mine");
  EXPECT_EQ(b.fetch_sst_bytes("sst/a.bin")->to_string(), "theirs");
  // Read again after the other store has filled its entry: a shared key would now return "theirs".
  EXPECT_EQ(a.fetch_sst_bytes("sst/a.bin")->to_string(), "mine");
}

TEST_F(Snapshots, MetadataCountsOnlyWithoutMemtableNodes) {
  EXPECT_EQ(s_->snapshot().count_nodes_from_metadata(std::nullopt), 0u);
  // Staged edges leave the node count alone, so metadata can still answer, and a label nobody uses
  // counts as 0.
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
  EXPECT_EQ(s_->snapshot_with_staged().count_nodes_from_metadata("X"), 0u);
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  // A node in the batch or the memtable may be new or may replace or delete a flushed one, which
  // metadata cannot tell. The answer is then no value, which is not the same as 0.
  EXPECT_FALSE(s_->snapshot_with_staged().count_nodes_from_metadata(std::nullopt));
  ASSERT_TRUE(s_->commit_batch());
  // The commit moved the node to the memtable but not into an SST, so metadata still cannot
  // answer.
  EXPECT_FALSE(s_->snapshot().count_nodes_from_metadata(std::nullopt));
  EXPECT_EQ(read::label_names(s_->snapshot()), (std::vector<std::string>{"P"}));
}

TEST_F(Snapshots, InvalidatedLookupsKeepTheLabelCounts) {
  Snapshot before = s_->snapshot();
  ASSERT_TRUE(SnapshotMemo::label_count(*before.label_counts(), std::nullopt));
  // Places an index in the old generation's cache, so that its absence from the next generation
  // below means something.
  before.memtable_indexes()->insert({"P", "v"}, std::make_shared<const MemPropertyIndex>());
  s_->publish_memtable_view();
  s_->memo()->invalidate_lookups();
  Snapshot after = s_->snapshot();
  EXPECT_EQ(*after.generation(), *before.generation() + 1);
  // The nodes have not changed, so the counts carry over to the new generation: the total is a
  // known 0, not an absent value.
  EXPECT_EQ(SnapshotMemo::label_count(*after.label_counts(), std::nullopt), 0u);
  EXPECT_TRUE(after.memtable_indexes()->entries().empty());
  EXPECT_FALSE(before.memtable_indexes()->entries().empty());
}

// The log sequence number decides which version wins, not the order of arrival, and on a tie the
// version folded first stays. A tombstone keeps its place in the map without a record, so that it
// goes on hiding older versions that arrive after it.
TEST(NodeDecode, KeepNewerFolding) {
  struct Fold {
    uint64_t lsn;
    bool live;
  };
  struct Case {
    const char* name;
    std::vector<Fold> folds;
    uint64_t want_lsn;
    bool want_live;
  };
  const Case cases[] = {
      {"newer wins", {{7, true}, {9, false}}, 9, false},
      {"newer wins either order", {{9, true}, {7, false}}, 9, true},
      {"equal keeps the first", {{5, true}, {5, false}}, 5, true},
      {"newer tombstone hides", {{10, true}, {12, false}}, 12, false},
      {"older tombstone is dropped", {{10, true}, {8, false}}, 10, true},
  };
  for (const Case& c : cases) {
    read::NodeVersionMap map;
    for (const Fold& f : c.folds) {
      std::optional<NodeRecord> r;
      // A fold that is not live passes no record, which is how a tombstone is handed over.
      if (f.live) r = NodeRecord{node_n(1), {}, {}, f.lsn, 0};
      read::merge_node_version(map, node_n(1), f.lsn, std::move(r));
    }
    ASSERT_EQ(map.size(), 1u) << c.name;
    EXPECT_EQ(map.begin()->second.lsn, c.want_lsn) << c.name;
    EXPECT_EQ(map.begin()->second.record.has_value(), c.want_live) << c.name;
  }
}

TEST(NodeDecode, MemtableEntries) {
  const std::vector<std::string> dict{"A", "B"};
  NodeWriteRecord w;
  w.properties = {{"k", PropertyValue("v")}};
  w.schema_version = 3;
  // Label ids are positions in the dictionary: 1 gives "B", while 7 lies beyond its two entries
  // and is left out without failing the decode.
  w.labels = {1, 7};
  read::NodeVersionMap map;
  ASSERT_TRUE(read::decode_memtable_node(node_n(1), MemValue{w.to_json(), 4}, dict, map));
  // A value without a payload is a tombstone. It decodes to a map entry with no record, not to an
  // error or a missing entry.
  ASSERT_TRUE(read::decode_memtable_node(node_n(2), MemValue{std::nullopt, 5}, dict, map));
  const NodeRecord& r = *map.at(node_n(1)).record;
  EXPECT_EQ(r.labels, (LabelSet{"B"}));
  // The sequence number comes from the memtable value; the schema version, labels and properties
  // come from the JSON payload.
  EXPECT_EQ(r.lsn, 4u);
  EXPECT_EQ(r.schema_version, 3u);
  EXPECT_EQ(std::get<std::string>(r.properties.at("k").v), "v");
  EXPECT_FALSE(map.at(node_n(2)).record);

  // An unfinished JSON object must come back as an error to the caller, not as an empty node.
  auto bad = read::decode_memtable_node(node_n(3), MemValue{Bytes(std::string("{")), 1}, dict, map);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<JsonError>());
}

class Hooks : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  struct Report {
    uint64_t rows = 0;
  };
  // A flush step that "writes" the rows and commits an unchanged catalog
  // version, or fails.
  auto flush_step(bool fail, uint64_t* seen_rows = nullptr) {
    // The step keeps the raw seen_rows pointer, so the counter it points to must live until the
    // flush has returned.
    return [this, fail, seen_rows](const Memtable& taken, WriterSession& session,
                                   const WriterIdentity& id, const ManifestState& base)
               -> Result<std::pair<ManifestState, Report>, StorageError> {
      // Stored before the failure branch, so that a failing flush also shows how many rows it was
      // given.
      if (seen_rows) *seen_rows = taken.len();
      EXPECT_EQ(&session, s_.get());
      if (fail) return unexpected(StorageError::invariant("upload failed"));
      Manifest next = base.manifest.successor(id.writer_id);
      // Commits on top of the base state the session passed in; the returned state is what the
      // session holds once the flush is done.
      auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
      if (!state) return unexpected(std::move(state).error());
      return std::pair{std::move(*state), Report{taken.len()}};
    };
  }
};

TEST_F(Hooks, FlushCommitsFirstThenEmptiesTheMemtable) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"e", "x"}})));
  // Leaves a unique index entry for "e", while the next line registers keys for "name". The two
  // are expected to fare differently in the flush: the entry for "e" is still there afterwards and
  // the one for "name" is not.
  ASSERT_TRUE(s_->check_unique_keys("P", std::vector<PropertyPair>{{"e", "x"}}, std::nullopt));
  ASSERT_TRUE(s_->register_unique_keys_batch("P", "name", std::vector<std::string>{"n"}));
  // Read while the row is only staged, so the flush still has to commit the batch. That makes two
  // new versions, one for the batch and one for the step's own manifest.
  const uint64_t version = s_->manifest_state().manifest.version;
  auto report = s_->flush<Report>(flush_step(false));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->rows, 1u);
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_EQ(s_->memtable().len(), 0u);
  EXPECT_EQ(s_->memtable_view()->len, 0u);
  EXPECT_EQ(s_->manifest_state().manifest.version, version + 2);
  EXPECT_TRUE(s_->memo()->memtable_indexes()->entries().empty());
  EXPECT_TRUE(*s_->unique_index()->entry(ConstraintKey{"P", {"e"}}));
  EXPECT_FALSE(*s_->unique_index()->entry(ConstraintKey{"P", {"name"}}));
}

TEST_F(Hooks, FailedFlushPutsTheRowsBack) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"v", int64_t{2}}})));
  uint64_t seen_rows = 0;
  auto r = s_->flush<Report>(flush_step(true, &seen_rows));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invariant violation: upload failed");
  // The step did receive both rows, so finding them in the memtable again means that they were put
  // back, not that they never left.
  EXPECT_EQ(seen_rows, 2u);
  EXPECT_EQ(s_->memtable().len(), 2u);
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 2u);
  // The batch of the flush's first step stays committed.
  EXPECT_EQ(s_->manifest_state().manifest.wal_segments.size(), 1u);
}

TEST_F(Hooks, PutBackKeepsTheNewerVersionOfEachKey) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"v", int64_t{2}}})));
  auto r = s_->flush<Report>([](const Memtable&, WriterSession& session, const WriterIdentity&,
                                const ManifestState&) -> Result<std::pair<ManifestState, Report>, StorageError> {
    // A newer version of node 1 lands while the rows are out.
    EXPECT_TRUE(session.upsert_node("P", node_n(1), node_record({{"v", int64_t{11}}})));
    EXPECT_TRUE(session.commit_batch());
    return unexpected(StorageError::invariant("upload failed"));
  });
  ASSERT_FALSE(r);
  auto nodes = s_->snapshot().scan_label("P");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  // Returning rows must not overwrite newer ones: node 1 keeps 11 from the commit made during the
  // flush, while node 2, untouched meanwhile, comes back with 2.
  EXPECT_EQ(std::get<int64_t>((*nodes)[0].properties.at("v").v), 11);
  EXPECT_EQ(std::get<int64_t>((*nodes)[1].properties.at("v").v), 2);
}

TEST_F(Hooks, FlushFailureOfTheCommitTakesNothing) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  // Makes the write of the log segment fail, so the flush stops at its first step, the commit of
  // the batch.
  store_.faults().fail_put(FaultInjectingStore::PutFault::FailBefore, 1, ".wal");
  bool ran = false;
  auto r = s_->flush<Report>([&](const Memtable&, WriterSession&, const WriterIdentity&,
                                 const ManifestState&) -> Result<std::pair<ManifestState, Report>, StorageError> {
    ran = true;
    return unexpected(StorageError::invariant("unreached"));
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  // The row is still staged, so nothing is lost and the batch can be committed later.
  EXPECT_EQ(s_->staged_entries().size(), 1u);
}

TEST_F(Hooks, InstallCompactionReplacesOnlyTheManifestState) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  const uint64_t version = s_->manifest_state().manifest.version;
  // A step that returns an error must leave the session on the manifest it had, which the
  // unchanged version confirms.
  auto abandoned = s_->install_compaction<int>(
      [](const ManifestState&, const WriterIdentity&, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        return unexpected(StorageError::invariant("basis changed"));
      });
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(s_->manifest_state().manifest.version, version);
  auto done = s_->install_compaction<int>(
      [this](const ManifestState& base, const WriterIdentity& id, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        auto state = ManifestStore(store_.handle()).commit(base.manifest.successor(id.writer_id), id, base);
        if (!state) return unexpected(std::move(state).error());
        return std::pair{std::move(*state), 7};
      });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, 7);
  // One new version only: the batch was committed beforehand, so the compaction step adds just its
  // own manifest.
  EXPECT_EQ(s_->manifest_state().manifest.version, version + 1);
  // Compaction rewrites what is already stored, so unlike a flush it must leave the unflushed row
  // in the memtable.
  EXPECT_EQ(s_->memtable().len(), 1u);
}

// An SST body of another length than its catalog entry records (say another
// SST's, whose own checksums hold) is refused by every whole-object read,
// naming its key, instead of being read as this SST's rows.
class ResizedSstBody : public ::testing::TestWithParam<Backend> {};

TEST_P(ResizedSstBody, WholeObjectReadsNameTheObject) {
  SessionStore store{GetParam()};
  auto s = store.open();
  for (uint64_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(s->upsert_node("P", node_n(n), node_record({{"v", static_cast<int64_t>(n)}})));
  }
  ASSERT_TRUE(s->commit_batch());
  auto flushed = s->flush<testing::FlushReport>(testing::flush_to_sst(store, "P"));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  const SstDescriptor d = s->snapshot().manifest().ssts.at(0);
  const std::string key = store.paths().resolve_descriptor_path(d.path);
  auto body = store.inner().get(key);
  ASSERT_TRUE(body);
  // The untouched object agrees with the manifest, so the refusals below can only come from the
  // changed length.
  ASSERT_EQ(body->size(), d.size_bytes);

  // One byte too long and one too short, so a check that looked only for truncated objects would
  // not pass. Both sizes come from the original body, which makes the rounds independent of each
  // other.
  for (const size_t size : {body->size() + 1, body->size() - 1}) {
    std::string other = body->to_string();
    // Growing appends a zero byte and shrinking cuts off the last one; the remaining bytes stay as
    // they were.
    other.resize(size, '\0');
    ASSERT_TRUE(store.inner().put(key, Bytes(std::move(other)), PutMode::overwrite()));
    Snapshot snap = s->snapshot();
    // The manifest is never rewritten, so it goes on naming the original size while the object now
    // has another.
    const std::string want = "corrupted artefact at " + key + ": SST object size " + std::to_string(size) +
                             " disagrees with manifest size " + std::to_string(d.size_bytes);
    auto fetched = snap.fetch_sst_bytes(d.path);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), want);
    auto mapped = snap.fetch_object_mapped(d.path);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().to_string(), want);
    // A scan must pass the error on instead of returning the rows it could still decode.
    auto scanned = snap.scan_label("P");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().to_string(), want);
  }
}

// Runs the test against the in-memory and the local store, as both must refuse with the same
// words.
INSTANTIATE_TEST_SUITE_P(Stores, ResizedSstBody, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
