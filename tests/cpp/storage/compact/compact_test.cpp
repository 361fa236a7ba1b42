// Compaction passes over flushed level-0 SSTs: merge results, tombstones at
// the bottom, the install's checks and failures on the way.
#include <gtest/gtest.h>

#include "korvel/storage/compact/install.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/compact/prepare.h"
#include "korvel/storage/compact/run_pass.h"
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

// Only for rows written with an integer "v": at() throws if the property is missing and std::get
// throws if it holds another type.
int64_t value_of(const NodeRecord& r) { return std::get<int64_t>(r.properties.at("v").v); }

// Runs each test on one session per backend, with the two mutexes that run_pass takes. store_ is
// declared before s_, so the session is destroyed before the store it came from.
class Compact : public ::testing::TestWithParam<Backend> {
 protected:
  SessionStore store_{GetParam()};
  std::unique_ptr<WriterSession> s_ = store_.open();
  TicketMutex writer_;
  TicketMutex compaction_;

  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void flush() {
    auto r = flush::flush_session(*s_);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  Result<compact::CompactionReport, StorageError> pass() {
    return compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  }
  // Keeps the order of the scan, so the expected lists also pin row order: {1, 20, 4} is nodes 1,
  // 2 and 4.
  std::vector<int64_t> values(const char* label) {
    auto rows = s_->snapshot().scan_label(label);
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<int64_t> out;
    for (const auto& r : *rows) out.push_back(value_of(r));
    return out;
  }
  // Reads the SST bodies named by the current manifest instead of going through a snapshot, which
  // would hide what compaction really wrote. Rows are appended SST by SST without merging, so a
  // leftover version of an edge would show up as an extra row.
  std::vector<edges::EdgeSstRow> edge_rows(SstKind kind, const std::string& type) {
    std::vector<edges::EdgeSstRow> out;
    for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
      if (d.kind != kind || d.scope != type) continue;
      auto body = store_.inner().get(store_.paths().resolve_descriptor_path(d.path));
      EXPECT_TRUE(body);
      auto rows = edges::EdgeSst::open(*body)->partners().value();
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
};

TEST_P(Compact, MergesLevelZeroAndDropsTombstonesAtTheBottom) {
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), edge_record({{"w", int64_t{1}}})));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(3), edge_record({})));
  flush();
  // The second flush overlaps the first on purpose: node 2 gets a new value, node 3 and edge 1 ->
  // 3 are deleted, and edge 4 -> 1 is new.
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"v", int64_t{20}}})));
  ASSERT_TRUE(s_->tombstone_node(node_n(3)));
  ASSERT_TRUE(s_->tombstone_edge("E", node_n(1), node_n(3)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(4), node_n(1), edge_record({{"w", int64_t{4}}})));
  flush();
  const uint64_t version = s_->manifest_state().manifest.version;

  auto r = pass();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->manifest_version_before, version);
  EXPECT_EQ(r->manifest_version_after, version + 1);
  // Each of the two flushes left a node, a forward-edge and an inverse-edge SST, so six inputs
  // merge into three outputs. l0_before is 2 here, so it is not a count of single SSTs.
  EXPECT_EQ(r->l0_before, 2u);
  EXPECT_EQ(r->l0_after, 0u);
  EXPECT_EQ(r->source_ssts_removed, 6u);
  EXPECT_EQ(r->new_ssts_written, 3u);

  const auto& ssts = s_->manifest_state().manifest.ssts;
  ASSERT_EQ(ssts.size(), 3u);
  for (const auto& d : ssts) EXPECT_EQ(d.level, 1u);
  EXPECT_EQ(ssts[0].row_count, 3u);  // the tombstone of node 3 is gone
  EXPECT_EQ(values("P"), (std::vector<int64_t>{1, 20, 4}));

  auto fwd = edge_rows(SstKind::EdgesFwd, "E");
  // Of the three edges written, 1 -> 3 is gone together with its tombstone, which leaves 1 -> 2
  // and 4 -> 1.
  ASSERT_EQ(fwd.size(), 2u);
  EXPECT_EQ(fwd[0].key, node_n(1));
  EXPECT_EQ(fwd[0].partner, node_n(2));
  EXPECT_EQ(fwd[1].key, node_n(4));
  auto inv = edge_rows(SstKind::EdgesInv, "E");
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0].key, node_n(1));  // 4 -> 1 keyed by its destination

  // Nothing left to do: a second pass applies nothing.
  auto again = pass();
  // Having no work is a success with applied unset, and the reported version stays where the first
  // pass put it.
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->manifest_version_after, version + 1);

  // The old session must be gone before the next one opens; a plain assignment would open the new
  // one first. The scan then depends on what was stored, not on the old session's memory.
  s_.reset();
  s_ = store_.open();
  EXPECT_EQ(values("P"), (std::vector<int64_t>{1, 20, 4}));
}

TEST_P(Compact, NewestVersionWinsAcrossInputs) {
  // Node 1 is in all three inputs with values 1, 2 and 3, while nodes 11, 12 and 13 are in one
  // input each. The merge has to drop two versions and lose nothing else.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{round}}})));
    ASSERT_TRUE(s_->upsert_node("P", node_n(10 + round), node_record({{"v", int64_t{10 + round}}})));
    flush();
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(values("P"), (std::vector<int64_t>{3, 11, 12, 13}));
}

TEST_P(Compact, AllTombstonesLeaveNoSstAndLaterPassesWork) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}})));
  flush();
  ASSERT_TRUE(s_->tombstone_node(node_n(1)));
  flush();
  auto r = pass();
  ASSERT_TRUE(r) << r.error().to_string();
  // Both inputs go and there is no live row to write, so the manifest ends up listing no SST at
  // all. The flushes and the pass below then have to work from that empty list.
  EXPECT_EQ(r->source_ssts_removed, 2u);
  EXPECT_EQ(r->new_ssts_written, 0u);
  EXPECT_TRUE(s_->manifest_state().manifest.ssts.empty());
  EXPECT_TRUE(values("P").empty());
  ASSERT_TRUE(s_->upsert_node("P", node_n(2), node_record({{"v", int64_t{2}}})));
  flush();
  ASSERT_TRUE(s_->upsert_node("P", node_n(3), node_record({{"v", int64_t{3}}})));
  flush();
  auto later = pass();
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_TRUE(later->applied);
  EXPECT_EQ(values("P"), (std::vector<int64_t>{2, 3}));
}

TEST_P(Compact, FlushDuringTheGapIsKept) {
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
    flush();
  }
  // Must be a copy: the flush below changes the session's manifest, and the basis has to stay at
  // the older version.
  const Manifest basis = s_->manifest_state().manifest;
  // Runs the two halves of a pass by hand, since run_pass gives no place to put a flush between
  // them.
  auto prepared = compact::prepare(s_->runtime(), basis, s_->identity().epoch, s_->store(),
                                   compact::base_bytes(), compact::level_ratio());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_TRUE(s_->upsert_node("P", node_n(9), node_record({{"v", int64_t{9}}})));
  flush();  // lands between the basis and the install
  // The callback receives the manifest state current at install time, which already has the flush
  // of node 9, not the basis. Building the new state from the basis would lose that node.
  auto out = s_->install_compaction<compact::InstallCounts>(
      [&](const ManifestState& cur, const WriterIdentity& id, WriterSession& s)
          -> Result<std::pair<ManifestState, compact::InstallCounts>, StorageError> {
        auto o = KORVEL_TRY(compact::install_prepared(std::move(*prepared), cur, id, s.store()));
        return std::pair{std::move(o.manifest), o.counts};
      });
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& ssts = s_->manifest_state().manifest.ssts;
  // One SST from the flush of node 9 and one that replaces the two inputs holding nodes 1 and 2.
  ASSERT_EQ(ssts.size(), 2u);
  EXPECT_EQ(ssts[0].level, 0u);  // the flush's SST stays first
  EXPECT_EQ(ssts[1].level, 1u);
  EXPECT_EQ(values("P"), (std::vector<int64_t>{1, 2, 9}));
}

INSTANTIATE_TEST_SUITE_P(Backends, Compact, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// Calls prepare and install_prepared directly and passes hand-edited copies of the manifest state,
// so each refusal can be reached without racing another writer.
class CompactInstall : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  // Flushes two node SSTs and prepares their merge against the manifest as it then stands. Nothing
  // is installed, so the session's manifest still lists both inputs.
  compact::PreparedCompaction prepared() {
    for (int i = 1; i <= 2; ++i) {
      EXPECT_TRUE(s_->upsert_node("P", node_n(i), node_record({})));
      EXPECT_TRUE(flush::flush_session(*s_));
    }
    auto p = compact::prepare(s_->runtime(), s_->manifest_state().manifest, s_->identity().epoch,
                              s_->store(), compact::base_bytes(), compact::level_ratio());
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
};

TEST_F(CompactInstall, AStoppedPrepareRewritesNoGroup) {
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(s_->upsert_node("P", node_n(i), node_record({})));
    ASSERT_TRUE(flush::flush_session(*s_));
  }
  // A reference is enough here, because nothing commits between this line and the prepare call.
  const Manifest& basis = s_->manifest_state().manifest;
  // Without work to do, the failure below could not be told apart from a pass that had nothing to
  // rewrite.
  ASSERT_TRUE(compact::has_work(basis, compact::base_bytes(), compact::level_ratio()));
  auto objects = [&] { return store_.inner().list("").value().size(); };
  const size_t before = objects();
  std::stop_source stop;
  // The stop is requested before prepare starts, so it has to be noticed before the first output
  // is stored; the object count at the end checks that.
  stop.request_stop();
  auto p = compact::prepare(s_->runtime(), basis, s_->identity().epoch, s_->store(), compact::base_bytes(),
                            compact::level_ratio(), stop.get_token());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), std::string("invariant violation: ") + compact::kPassCancelled);
  EXPECT_EQ(objects(), before);
}

TEST_F(CompactInstall, ChangedCatalogOrMissingInputAbandons) {
  compact::PreparedCompaction p = prepared();
  const uint64_t v = s_->manifest_state().manifest.version;

  // Two catalog parts are changed at once, and the message must name both. The manifest's own
  // version is not raised, which is why basis and current version are both v in the expected text.
  ManifestState changed = s_->manifest_state().clone();
  changed.manifest.schema.version += 1;
  changed.manifest.text_indexes.push_back(TextIndexDescriptor{"t", "P", {"name"}});
  // p is passed without std::move because the same prepared change is tried three times in this
  // test.
  auto r = compact::install_prepared(p, changed, s_->identity(), s_->store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "precondition failed: abandoning prepared compaction (basis v" + std::to_string(v) +
                "): schema, text indexes changed in manifest v" + std::to_string(v) +
                "; the prepared bodies are left for the orphan sweep");

  ManifestState missing = s_->manifest_state().clone();
  // Only this entry is missing, so the SST named in the error, removed_sst_ids[0], has to be the
  // first one in the manifest.
  missing.manifest.ssts.erase(missing.manifest.ssts.begin());
  auto m = compact::install_prepared(p, missing, s_->identity(), s_->store());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "precondition failed: abandoning prepared compaction (basis v" + std::to_string(v) +
                "): input SST " + p.removed_sst_ids[0].to_string() +
                " is no longer referenced by manifest v" + std::to_string(v) +
                "; the prepared bodies are left for the orphan sweep");

  ManifestState fenced = s_->manifest_state().clone();
  // An epoch above the writer's own means a newer writer has taken over. That must surface as
  // Fenced, not as one of the abandon messages above.
  fenced.manifest.epoch = s_->identity().epoch + 1;
  auto f = compact::install_prepared(p, fenced, s_->identity(), s_->store());
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is<StorageError::Fenced>());
  EXPECT_EQ(s_->manifest_state().manifest.version, v);
}

TEST_F(CompactInstall, EmptyChangeCommitsNothing) {
  // A default-built value has no inputs and no outputs. The raised epoch would give Fenced for a
  // real change, as in the test above, so success proves that the empty case returns first.
  compact::PreparedCompaction p;
  ManifestState fenced = s_->manifest_state().clone();
  fenced.manifest.epoch = s_->identity().epoch + 5;  // not even checked
  auto r = compact::install_prepared(p, fenced, s_->identity(), s_->store());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->counts.source_ssts_removed, 0u);
  EXPECT_EQ(r->manifest.manifest.version, fenced.manifest.version);
}

// A failure anywhere in a pass leaves the manifest as it was and no open
// multipart upload behind; the next pass succeeds.
struct PassFault {
  // Becomes the last part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Fault fault;
  // A fragment of the object key that selects which write fails.
  const char* key;
};

class CompactFailure : public ::testing::TestWithParam<PassFault> {};

TEST_P(CompactFailure, LeavesTheManifestUnchanged) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  TicketMutex writer, compaction;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
    ASSERT_TRUE(s->upsert_edge("E", node_n(i), node_n(i + 1), edge_record({})));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  const uint64_t version = s->manifest_state().manifest.version;
  // Armed only after the setup flushes, which also write SSTs and manifests and could otherwise
  // use up the single failure.
  store.faults().fail_put(GetParam().fault, 1, GetParam().key);
  auto r = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s->manifest_state().manifest.version, version);
  EXPECT_EQ(store.faults().open_uploads(), 0u);
  store.faults().clear_faults();
  // The retry can apply only because the failed pass left its inputs listed in the manifest.
  auto again = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->applied);
  EXPECT_EQ(s->snapshot().scan_label("P")->size(), 2u);
  // Reopening checks the stored state as well as the session's view of it.
  s.reset();
  s = store.open();
  EXPECT_EQ(s->snapshot().scan_label("P")->size(), 2u);
}

// The first five cases break the write of an output or one of its side files; the last two break
// the commit itself, when the outputs are already stored.
INSTANTIATE_TEST_SUITE_P(
    Faults, CompactFailure,
    ::testing::Values(PassFault{"NodeSstPut", Fault::FailBefore, "level1/"},
                      PassFault{"LocatorPut", Fault::FailBefore, "nodes.nloc2"},
                      PassFault{"EdgeSstPut", Fault::FailBefore, "-edges-inv-E"},
                      PassFault{"EdgePointIndexPut", Fault::FailBefore, "-edges-fwd-E.epidx"},
                      PassFault{"LabelIndexPut", Fault::FailBefore, "labelidx"},
                      PassFault{"ManifestBody", Fault::FailBefore, "manifest/v"},
                      PassFault{"PointerPut", Fault::FailBefore, "manifest/pointer/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompactInputs, FailedOrShortReadsFailThePass) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  TicketMutex writer, compaction;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({})));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  const uint64_t version = s->manifest_state().manifest.version;
  // Fails the first read of an SST, and the pass must hand that error on instead of merging the
  // inputs it could read.
  store.faults().fail_get(1, ".parquet");
  auto failed = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("injected read failure"), std::string::npos);

  store.faults().clear_faults();
  // Here the read reports no error but the body ends early, so only the comparison with the
  // object's stated length can catch it. Merging a short body would lose rows.
  store.faults().cut_reads(".parquet", 10);
  auto cut = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            "invariant violation: compaction SST spool length disagrees with object metadata");
  EXPECT_EQ(s->manifest_state().manifest.version, version);
  store.faults().clear_faults();
  // Neither failure may have damaged the inputs or left a mutex locked, or this pass could not
  // finish.
  ASSERT_TRUE(compact::run_pass(s->runtime(), compaction, writer, *s));
}

TEST(CompactCommit, LandedInstallPointerCountsAsCommitted) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  TicketMutex writer, compaction;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({})));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  // FailAfter lets the pointer write land and then reports an error. The pass has to find out that
  // its own commit went through; calling it failed would leave the session behind the stored
  // manifest.
  store.faults().fail_put(Fault::FailAfter, 1, "manifest/pointer/");
  auto r = compact::run_pass(s->runtime(), compaction, writer, *s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  // A further commit works only if the session moved on to the version that landed.
  ASSERT_TRUE(s->upsert_node("P", node_n(3), node_record({})));
  ASSERT_TRUE(s->commit_batch());
}

TEST(CompactCommit, StoppedPassReleasesNothingItDoesNotHold) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  TicketMutex writer, compaction;
  std::stop_source stop;
  // Held by this thread for the whole life of the pass, so the pass can only wait for its turn.
  compaction.lock();  // another pass holds it
  std::thread t([&] {
    auto r = compact::run_pass(s->runtime(), compaction, writer, *s, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + compact::kPassCancelled);
  });
  // Gives the thread time to reach the lock, so the stop normally interrupts a wait already under
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  t.join();
  // Unlocked only after the join, so the pass never had a chance to own the mutex.
  compaction.unlock();
  // Succeeds only if the cancelled waiter left no turn behind in the queue that would block later
  // callers.
  EXPECT_TRUE(compaction.try_lock());
  compaction.unlock();
  // The stopped pass must not keep the writer mutex either, or commits would hang.
  EXPECT_TRUE(writer.try_lock());
  writer.unlock();
}

}  // namespace
}  // namespace korvel
