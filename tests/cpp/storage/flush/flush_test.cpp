// The flush of a session's memtable into level-0 SSTs: what it writes, what
// it commits, and what a failure at each object leaves behind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/test_probe.h"
#include "korvel/core/flush_gate.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;
using Fault = FaultInjectingStore::PutFault;

// The size test has to come first: with a suffix longer than s the subtraction would wrap and
// substr would throw std::out_of_range.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every case starts with a new store on the backend given by the parameter and one open writer
// session. s_ is declared after store_, so it is opened from a finished store and destroyed before
// it.
class Flush : public ::testing::TestWithParam<Backend> {
 protected:
  SessionStore store_{GetParam()};
  std::unique_ptr<WriterSession> s_ = store_.open();

  // Stages three P nodes and four edges of two types without committing, so a caller decides when
  // the batch ends. KNOWS runs 1->2, 1->3 and 2->3, AT runs 3->1. A failed ASSERT here returns
  // from this helper and marks the test failed, but the calling test goes on.
  void write_graph() {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
    }
    ASSERT_TRUE(s_->upsert_edge("KNOWS", node_n(1), node_n(2), edge_record({{"w", int64_t{7}}})));
    ASSERT_TRUE(s_->upsert_edge("KNOWS", node_n(1), node_n(3), edge_record({})));
    ASSERT_TRUE(s_->upsert_edge("KNOWS", node_n(2), node_n(3), edge_record({})));
    ASSERT_TRUE(s_->upsert_edge("AT", node_n(3), node_n(1), edge_record({})));
  }

  // Reads an edge SST back from the stored bytes instead of trusting the descriptor's counts. The
  // descriptor's path is not a store key as it stands; resolve_descriptor_path turns it into one.
  std::vector<edges::EdgeSstRow> edge_rows(const SstDescriptor& d) {
    auto body = store_.inner().get(store_.paths().resolve_descriptor_path(d.path));
    EXPECT_TRUE(body);
    auto reader = edges::EdgeSst::open(*body);
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader->partners().value();
  }

  // Counts the segments the manifest lists, which says nothing about WAL objects that may still be
  // in the store.
  uint64_t wal_listed() const { return s_->manifest_state().manifest.wal_segments.size(); }
};

TEST_P(Flush, WritesNodeAndEdgeSstsAndDropsWalSegments) {
  write_graph();
  ASSERT_TRUE(s_->commit_batch());
  // Taken after the commit, so the step of one checked below belongs to the flush alone.
  const uint64_t before = s_->manifest_state().manifest.version;
  ASSERT_EQ(wal_listed(), 1u);

  auto r = flush::flush_session(*s_);
  ASSERT_TRUE(r) << r.error().to_string();
  // One node SST plus a forward and an inverse SST for each of the two edge types: 1 + 2 * 2 = 5.
  EXPECT_EQ(r->new_ssts_written, 5u);
  const Manifest& m = s_->manifest_state().manifest;
  EXPECT_EQ(m.version, before + 1);
  EXPECT_TRUE(m.wal_segments.empty());
  EXPECT_EQ(s_->memtable().len(), 0u);

  // Node SST first, then per type in byte order: forward, inverse.
  ASSERT_EQ(m.ssts.size(), 5u);
  // AT comes before KNOWS although write_graph stages the KNOWS edges first, so the order comes
  // from the type names and not from the order of the writes.
  const std::vector<std::pair<SstKind, std::string>> order = {
      {SstKind::Nodes, ""},        {SstKind::EdgesFwd, "AT"},    {SstKind::EdgesInv, "AT"},
      {SstKind::EdgesFwd, "KNOWS"}, {SstKind::EdgesInv, "KNOWS"}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(m.ssts[i].kind, order[i].first) << i;
    EXPECT_EQ(m.ssts[i].scope, order[i].second) << i;
    EXPECT_EQ(m.ssts[i].level, 0u);
    EXPECT_TRUE(store_.exists(store_.paths().resolve_descriptor_path(m.ssts[i].path))) << m.ssts[i].path;
  }
  const SstDescriptor& nodes = m.ssts[0];
  EXPECT_TRUE(ends_with(nodes.path, "-nodes.parquet")) << nodes.path;
  EXPECT_EQ(nodes.row_count, 3u);
  // ASSERT and not EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(nodes.node_locator);
  EXPECT_EQ(nodes.node_locator->entry_count, 3u);
  EXPECT_TRUE(store_.exists(store_.paths().resolve_descriptor_path(nodes.node_locator->path)));
  ASSERT_TRUE(nodes.label_index);
  EXPECT_EQ(nodes.label_index->posting_count, 3u);

  // KNOWS forward: keys 1 (2, 3) and 2 (3); inverse: keys 2 (1) and 3 (1, 2).
  const SstDescriptor& fwd = m.ssts[3];
  const SstDescriptor& inv = m.ssts[4];
  // key_count counts distinct keys and not edges: the three KNOWS edges start at nodes 1 and 2 and
  // end at nodes 2 and 3, so both directions give 2.
  EXPECT_EQ(std::get<EdgesStats>(fwd.kind_specific.v).key_count, 2u);
  EXPECT_EQ(std::get<EdgesStats>(inv.kind_specific.v).key_count, 2u);
  // Rows are ordered by key and then partner: (1,2), (1,3), (2,3) in the forward SST. The inverse
  // one swaps the ends and sorts again, giving (2,1), (3,1), (3,2).
  auto f = edge_rows(fwd);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key, node_n(1));
  EXPECT_EQ(f[1].partner, node_n(3));
  EXPECT_EQ(f[2].key, node_n(2));
  auto iv = edge_rows(inv);
  ASSERT_EQ(iv.size(), 3u);
  EXPECT_EQ(iv[0].key, node_n(2));
  EXPECT_EQ(iv[0].partner, node_n(1));
  EXPECT_EQ(iv[1].key, node_n(3));
  EXPECT_EQ(iv[2].partner, node_n(2));
  EXPECT_TRUE(ends_with(inv.path, "-edges-inv-KNOWS.csr")) << inv.path;

  // The memtable was found empty above, so these three nodes can come only from the new SSTs.
  auto scanned = s_->snapshot().scan_label("P");
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  EXPECT_EQ(scanned->size(), 3u);

  // A reopened session finds everything in the SSTs and nothing to replay.
  s_.reset();
  s_ = store_.open();
  EXPECT_EQ(s_->memtable().len(), 0u);
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 3u);
}

// The node is staged but never committed by the test. The flush has to close the batch itself,
// otherwise the row would go into an SST while its batch was still open.
TEST_P(Flush, StagedWritesAreCommittedFirst) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({})));
  ASSERT_TRUE(flush::flush_session(*s_));
  EXPECT_FALSE(s_->in_batch());
  auto again = s_->commit_batch();
  ASSERT_TRUE(again);
  // The outer result says the commit succeeded, the empty optional inside it says there was
  // nothing left to commit.
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(s_->manifest_state().manifest.ssts.size(), 1u);
}

// With no rows the flush succeeds without a single put, so neither an object nor a new manifest
// version is written.
TEST_P(Flush, EmptyMemtableCommitsNothing) {
  const uint64_t version = s_->manifest_state().manifest.version;
  const uint64_t puts = store_.faults().counters().puts;
  auto r = flush::flush_session(*s_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->new_ssts_written, 0u);
  EXPECT_EQ(s_->manifest_state().manifest.version, version);
  EXPECT_EQ(store_.faults().counters().puts, puts);
}

TEST_P(Flush, EdgeOnlyFlushWritesNoNodeSst) {
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
  // Deletes an edge that was never written. The tombstone still becomes a row in both directions,
  // next to the live edge 1 -> 2.
  ASSERT_TRUE(s_->tombstone_edge("E", node_n(2), node_n(1)));
  auto r = flush::flush_session(*s_);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& ssts = s_->manifest_state().manifest.ssts;
  ASSERT_EQ(ssts.size(), 2u);
  EXPECT_EQ(ssts[0].kind, SstKind::EdgesFwd);
  EXPECT_EQ(std::get<EdgesStats>(ssts[0].kind_specific.v).tombstone_count, 1u);
  // In the inverse SST the live edge 1 -> 2 has key 2 and the tombstone 2 -> 1 has key 1, so the
  // tombstone sorts first. In the forward SST the order would be the other way round.
  auto rows = edge_rows(ssts[1]);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].tombstone);  // inverse key 1 holds the tombstone (2 -> 1)
}

// Node 4 was never inserted, yet its tombstone counts as content and yields a node SST. With no
// live node there is no label to index, hence no label index sidecar.
TEST_P(Flush, TombstonesOnlyStillFlush) {
  ASSERT_TRUE(s_->tombstone_node(node_n(4)));
  ASSERT_TRUE(flush::flush_session(*s_));
  const auto& ssts = s_->manifest_state().manifest.ssts;
  ASSERT_EQ(ssts.size(), 1u);
  EXPECT_EQ(std::get<NodesStats>(ssts[0].kind_specific.v).tombstone_count, 1u);
  EXPECT_FALSE(ssts[0].label_index);
}

// A failed object upload or commit keeps the rows readable, the WAL listed
// and the manifest unchanged; the next flush writes everything again.
struct FailCase {
  // Becomes part of the generated test name, which googletest limits to letters, digits and
  // underscores.
  const char* name;
  // FailBefore reports an error and stores nothing; FailAfter stores the object and reports an
  // error all the same.
  Fault fault;
  // A piece of the object key that picks which put fails, for example "-edges-inv-" for the
  // inverse edge SST but not the forward one.
  const char* key;
};

// The parameter is the fault here and not the backend, so the cases run on the memory store alone.
class FlushFailure : public ::testing::TestWithParam<FailCase> {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
};

TEST_P(FlushFailure, KeepsRowsAndWal) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({})));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  const uint64_t version = s_->manifest_state().manifest.version;
  // Armed only after commit_batch, because that commit writes a manifest too and would otherwise
  // run into the manifest faults itself.
  store_.faults().fail_put(GetParam().fault, 1, GetParam().key);
  auto r = flush::flush_session(*s_);
  ASSERT_FALSE(r);
  EXPECT_EQ(s_->manifest_state().manifest.version, version);
  EXPECT_EQ(s_->manifest_state().manifest.wal_segments.size(), 1u);
  // Three nodes and one edge: the flush may not remove a row from the memtable before its commit
  // has succeeded.
  EXPECT_EQ(s_->memtable().len(), 4u);
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 3u);

  store_.faults().clear_faults();
  // A new write and commit between the two flushes shows that the session can still move to the
  // next manifest version, even where the failed flush already left a body under that number.
  ASSERT_TRUE(s_->upsert_node("P", node_n(9), node_record({})));
  ASSERT_TRUE(s_->commit_batch()) << "the failed flush left the next version blocked";
  auto again = flush::flush_session(*s_);
  ASSERT_TRUE(again) << again.error().to_string();
  // The three nodes from before the failure plus node 9.
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 4u);
  // Reopening drops the memtable of the old session, so the count now rests on what the store
  // holds.
  s_.reset();
  s_ = store_.open();
  EXPECT_EQ(s_->snapshot().scan_label("P")->size(), 4u);
}

// A flush whose context stops (on the build's first test, or on the
// caller's first test while it waits) commits nothing, keeps the rows and
// leaves no object behind; the next flush writes everything.
TEST(FlushStop, CommitsNothingKeepsTheRowsAndLeavesNoObject) {
  // Each round has its own store and session, so the object counts and the manifest version of one
  // stop do not carry over to the other.
  for (uint64_t trip_at : {1, 2}) {
    SCOPED_TRACE(trip_at);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({})));
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
    ASSERT_TRUE(s->commit_batch());
    const uint64_t version = s->manifest_state().manifest.version;
    // Counts the objects of the whole store, whatever their kind, so a leftover sidecar shows up
    // as much as a leftover SST.
    auto objects = [&] {
      auto listed = store.inner().list("");
      EXPECT_TRUE(listed);
      return listed ? listed->size() : 0;
    };
    // Counted after the commit, so the WAL and manifest objects are part of the baseline and only
    // what the flush leaves would change it.
    const size_t before = objects();
    testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    auto r = flush::flush_session(*s, &ctx);
    ASSERT_FALSE(r);
    // Checks the reason as well: a flush that failed for some other cause would also keep the rows
    // and pass the checks below.
    EXPECT_NE(r.error().to_string().find("cancelled"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(s->manifest_state().manifest.version, version);
    EXPECT_EQ(s->memtable().len(), 4u);
    EXPECT_EQ(objects(), before);
    // The second flush gets no context, so nothing stops it, and it must find the rows that the
    // stopped one kept.
    auto again = flush::flush_session(*s);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(s->snapshot().scan_label("P")->size(), 3u);
    EXPECT_EQ(s->memtable().len(), 0u);
  }
}

// The rows cover the node SST, its locator and label index, an inverse edge SST, and then both
// manifest objects. The body is tried with both kinds of fault, since a body that landed without
// its pointer must still count as not committed.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlushFailure,
    ::testing::Values(FailCase{"NodeSstPut", Fault::FailBefore, ".parquet"},
                      FailCase{"BloomOrLocatorPut", Fault::FailBefore, ".nloc2"},
                      FailCase{"EdgeSstPut", Fault::FailBefore, "-edges-inv-"},
                      FailCase{"LabelIndexPut", Fault::FailBefore, "labelidx"},
                      FailCase{"ManifestBodyPut", Fault::FailBefore, "manifest/v"},
                      FailCase{"ManifestBodyLandsButFails", Fault::FailAfter, "manifest/v"},
                      FailCase{"PointerPut", Fault::FailBefore, "manifest/pointer/"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of ManifestBodyLandsButFails: once the pointer is stored the commit has taken
// effect, even though the put reported an error. The flush must find that out and report success,
// or the session would go on from a version the store has already left.
TEST(FlushCommit, LandedPointerCountsAsCommitted) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({})));
  ASSERT_TRUE(s->commit_batch());
  const uint64_t version = s->manifest_state().manifest.version;
  store.faults().fail_put(Fault::FailAfter, 1, "manifest/pointer/");
  auto r = flush::flush_session(*s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s->manifest_state().manifest.version, version + 1);
  EXPECT_EQ(s->memtable().len(), 0u);
  // A further commit succeeds only if the session took over the version that landed.
  ASSERT_TRUE(s->upsert_node("P", node_n(2), node_record({})));
  ASSERT_TRUE(s->commit_batch());
}

// Bodies above one part go up in parts; a failed part or completion aborts
// the upload, the flush fails whole, and none stays open.
TEST(FlushMultipart, FailedPartOrCompletionAbortsAndKeepsRows) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // A fixed seed gives the same bytes on every run, so the body sizes do not vary.
  std::mt19937_64 rng(3);
  for (int i = 1; i <= 2500; ++i) {
    std::string noise(2600, ' ');
    // Noise from 90 characters barely compresses. The 2500 * 2600 bytes hold about 6.49 bits each,
    // some 5.27 million bytes in all, which stays above one 5 MiB part even after compression.
    // Repetitive text would shrink to a single put and never reach the multipart path.
    for (char& c : noise) c = static_cast<char>('!' + rng() % 90);
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({{"blob", noise}})));
  }
  ASSERT_TRUE(s->commit_batch());
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and the braced list could not be deduced. For a body sent in parts,
  // fail_put strikes at the completion.
  for (auto arm : {+[](FaultInjectingStore& f) { f.fail_part(2); },
                   +[](FaultInjectingStore& f) { f.fail_put(Fault::FailBefore, 1, ".parquet"); },
                   +[](FaultInjectingStore& f) { f.fail_put(Fault::FailBefore, 1, ".nloc2"); }}) {
    arm(store.faults());
    // All rounds use the same session, so each one also shows that the failure before it left the
    // rows ready to flush.
    ASSERT_FALSE(flush::flush_session(*s));
    store.faults().clear_faults();
    EXPECT_EQ(store.faults().open_uploads(), 0u);
    EXPECT_EQ(s->memtable().len(), 2500u);
    EXPECT_EQ(s->manifest_state().manifest.wal_segments.size(), 1u);
  }
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_GE(store.faults().counters().multipart_completes, 2u);
  EXPECT_EQ(store.faults().open_uploads(), 0u);
  EXPECT_EQ(s->snapshot().scan_label("P")->size(), 2500u);
}

// The memtable is empty, which would normally succeed without writing. The epoch must therefore be
// compared before the flush looks at whether there are rows.
TEST(FlushCommit, FencedSessionRefusesEvenAnEmptyFlush) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ManifestState base = s->manifest_state().clone();
  // Raises the epoch in a copy of the manifest state, as if a later writer had taken over, while
  // the identity keeps the old one. Calling flush_memtable directly lets the test pass in that
  // copy.
  base.manifest.epoch = s->identity().epoch + 1;
  auto r = flush::flush_memtable(s->runtime(), {}, s->identity(), base, Memtable{}, s->store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "writer fenced: local epoch " + std::to_string(s->identity().epoch) +
                ", current epoch " + std::to_string(s->identity().epoch + 1));
}

TEST(FlushGate, BuildsOfTwoSessionsNeverOverlap) {
  // Holding the permit keeps a flush of another session waiting before its
  // build; returning it lets the flush finish.
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({})));
  auto permit = flush::FlushGate::global().acquire();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(flush::flush_session(*s));
    done = true;
  });
  // A slow thread start cannot fail the check, because done then simply stays false. The pause
  // gives a flush that ignored the gate time to finish and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // Has to come before join, since the flush cannot end while this thread holds the permit.
  permit.release();
  t.join();
  EXPECT_TRUE(done.load());
  // The flush must have given its own permit back by the time it returned.
  EXPECT_TRUE(flush::FlushGate::global().try_acquire().has_value());
}

TEST(FlushKeys, EdgeTypeNamesStayUnderTheNamespaceRoot) {
  // The local backend maps keys to file paths, where a raw ".." would really climb out of the
  // directory.
  SessionStore store(Backend::Local);
  auto s = store.open();
  for (const char* type : {"../../escape", "a/../b", "..", "x/y"}) {
    ASSERT_TRUE(s->upsert_edge(type, node_n(1), node_n(2), edge_record({})));
  }
  auto r = flush::flush_session(*s);
  ASSERT_TRUE(r) << r.error().to_string();
  // The trailing slash keeps a sibling that merely begins with the same name from passing as a key
  // under the root.
  const std::string root = store.paths().root() + "/";
  auto listed = store.inner().list("");
  ASSERT_TRUE(listed);
  for (const ObjectMeta& o : *listed) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(o.location.rfind(root, 0), 0u) << o.location;
    EXPECT_EQ(o.location.find("/../"), std::string::npos) << o.location;
  }
  // The descriptors must carry the same escaped names as the stored objects, or readers could not
  // find them.
  for (const SstDescriptor& d : s->manifest_state().manifest.ssts) {
    EXPECT_TRUE(store.exists(store.paths().resolve_descriptor_path(d.path))) << d.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Flush, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Index property names reach sidecar object names through the key builder:
// "/" and ".." cannot lead out of the namespace.
TEST(FlushKeys, IndexedPropertyNamesStayUnderTheNamespaceRoot) {
  testing::SessionStore store(testing::Backend::Local);
  auto s = store.open();
  // The schema is changed by committing a successor manifest through ManifestStore, past the open
  // session.
  Manifest next = s->manifest_state().manifest.successor(s->identity().writer_id);
  LabelDef p{"P", {}};
  for (const char* name : {"../../up", "a/../b", ".."}) {
    // With these flags each property is expected to get an equality index, which the count of 3 at
    // the end confirms.
    p.properties.push_back(PropertyDef{name, DataType::of(DataType::Kind::Utf8), true, false, true});
  }
  next.schema.labels["P"] = p;
  ASSERT_TRUE(ManifestStore(s->store()).commit(std::move(next), s->identity(), s->manifest_state()));
  // The session did not make that commit itself, so a new one is opened to pick up the labels from
  // the stored manifest.
  s.reset();
  s = store.open();
  PropertyMap props;
  // One node with a value for every indexed property gives each index an entry.
  for (const char* name : {"../../up", "a/../b", ".."}) props[name] = PropertyValue(std::string("x"));
  ASSERT_TRUE(s->upsert_node("P", testing::node_n(1), testing::node_record(props)));
  auto r = flush::flush_session(*s);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string root = store.paths().root() + "/";
  auto listed = store.inner().list("");
  ASSERT_TRUE(listed);
  for (const ObjectMeta& o : *listed) {
    EXPECT_EQ(o.location.rfind(root, 0), 0u) << o.location;
    EXPECT_EQ(o.location.find("/../"), std::string::npos) << o.location;
  }
  const SstDescriptor& d = s->manifest_state().manifest.ssts.at(0);
  ASSERT_EQ(d.equality_property_indices.size(), 3u);
  for (const auto& e : d.equality_property_indices) {
    EXPECT_TRUE(store.exists(store.paths().resolve_descriptor_path(e.path))) << e.path;
  }
}

}  // namespace
}  // namespace korvel
