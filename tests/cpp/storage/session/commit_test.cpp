#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "korvel/core/hash.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "korvel/storage/objstore/posix_fs.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/session/wal_objects.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::committed_nodes;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;
using Fault = FaultInjectingStore::PutFault;

constexpr const char* kPoisoned =
    "precondition failed: writer session poisoned by a prior terminal commit failure; drop and reopen";

// Stages `count` nodes n, n+1, ... of label P with property i = their number.
void stage_nodes(WriterSession& s, uint64_t n, uint64_t count) {
  for (uint64_t i = n; i < n + count; ++i) {
    ASSERT_TRUE(s.upsert_node("P", node_n(i), node_record({{"i", static_cast<int64_t>(i)}})));
  }
}

std::vector<uint64_t> ids_of(const std::vector<NodeRecord>& nodes) {
  std::vector<uint64_t> out;
  for (const NodeRecord& r : nodes) out.push_back(std::get<int64_t>(r.properties.at("i").v));
  return out;
}

class Commit : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  void put_foreign_segment(uint64_t seq) {
    ASSERT_TRUE(store_.inner().put(store_.paths().wal_segment(seq), Bytes(std::string("foreign")),
                                   PutMode::create()));
  }
  std::vector<uint64_t> reopened_ids() {
    s_.reset();
    auto again = store_.open();
    return again ? ids_of(committed_nodes(*again)) : std::vector<uint64_t>{};
  }
};

TEST_F(Commit, EmptyBatchWritesNothing) {
  const uint64_t puts = store_.faults().counters().puts;
  auto r = s_->commit_batch();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(store_.faults().counters().puts, puts);
  EXPECT_EQ(s_->commits_since_snapshot(), 0u);
}

TEST_F(Commit, OutcomeNamesSegmentLsnEntriesAndVersion) {
  const uint64_t first = s_->next_lsn();
  stage_nodes(*s_, 1, 3);
  const uint64_t version = s_->manifest_state().manifest.version;
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(**r, (CommitOutcome{1, first + 2, 3, version + 1}));
  EXPECT_EQ(s_->next_wal_seq(), 2u);
  EXPECT_EQ(s_->committed_wal_seq(), 2u);
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_FALSE(s_->in_batch());
  EXPECT_EQ(s_->memtable().len(), 3u);
  EXPECT_EQ(s_->memtable_view()->len, 3u);
  const auto& segs = s_->manifest_state().manifest.wal_segments;
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, 1u);
  EXPECT_EQ(segs[0].last_lsn, first + 2);
  EXPECT_EQ(segs[0].path, store_.paths().wal_segment(1));
  auto body = store_.inner().get(segs[0].path);
  ASSERT_TRUE(body);
  EXPECT_EQ(segs[0].xxh3, xxh3_64(body->span()));
}

TEST_F(Commit, SegmentHoldsEveryStagedEntryOfARepeatedKey) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"i", int64_t{1}}})));
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"i", int64_t{2}}})));
  ASSERT_TRUE(s_->commit_batch());
  auto seg = wal::read_segment(store_.inner_handle(), 1);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->records.size(), 2u);
  EXPECT_EQ(ids_of(committed_nodes(*s_)), (std::vector<uint64_t>{2}));
}

TEST_F(Commit, TakenSequenceMovesPastTheHighestListedSegment) {
  for (uint64_t seq : {1, 3, 4, 9}) put_foreign_segment(seq);
  stage_nodes(*s_, 1, 2);
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->seq, 10u);
  EXPECT_EQ(s_->next_wal_seq(), 11u);
  EXPECT_EQ(s_->committed_wal_seq(), 11u);
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(Commit, FailureAfterACollisionPoisonsTheSession) {
  put_foreign_segment(1);
  stage_nodes(*s_, 1, 1);
  // The first body put is the fast path's; the second the collision path's.
  store_.faults().fail_put(Fault::FailBefore, 2, "manifest/v");
  auto r = s_->commit_batch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(s_->poisoned());
  EXPECT_EQ(s_->next_wal_seq(), 1u);
  EXPECT_EQ(s_->staged_entries().size(), 1u);
  store_.faults().clear_faults();

  auto again = s_->commit_batch();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), kPoisoned);
  s_->discard_staged();
  auto empty = s_->commit_batch();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), kPoisoned);
}

// A failed attempt leaves the batch staged; committing it again succeeds,
// whichever of the batch's own objects the failed attempt left behind, and
// whether the commit wrote them on its own thread (a local store) or on
// the pool (a remote one).
struct RetryCase {
  const char* name;
  Fault fault;
  const char* key;
};

class CommitRetry : public Commit, public ::testing::WithParamInterface<std::tuple<RetryCase, bool>> {};

TEST_P(CommitRetry, SecondAttemptCommitsTheSameBatch) {
  const auto& [retry, remote] = GetParam();
  if (remote) store_.faults().set_remote();
  stage_nodes(*s_, 1, 3);
  store_.faults().fail_put(retry.fault, 1, retry.key);
  auto r = s_->commit_batch();
  ASSERT_FALSE(r);
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->staged_entries().size(), 3u);
  EXPECT_EQ(s_->next_wal_seq(), 1u);
  EXPECT_EQ(s_->manifest_state().manifest.version, 0u);
  EXPECT_EQ(s_->memtable().len(), 0u);

  auto again = s_->commit_batch();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->seq, 1u);
  EXPECT_EQ((*again)->manifest_version, 1u);
  EXPECT_EQ(ids_of(committed_nodes(*s_)), (std::vector<uint64_t>{1, 2, 3}));
  stage_nodes(*s_, 4, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CommitRetry,
    ::testing::Combine(
        ::testing::Values(RetryCase{"SegmentPutFails", Fault::FailBefore, ".wal"},
                          RetryCase{"SegmentLandsButFails", Fault::FailAfter, ".wal"},
                          RetryCase{"BodyPutFails", Fault::FailBefore, "manifest/v"},
                          RetryCase{"BodyLandsButFails", Fault::FailAfter, "manifest/v"},
                          RetryCase{"PointerCopyPutFails", Fault::FailBefore, "manifest/pointer/"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Remote" : "Local");
    });

TEST_F(Commit, PointerCopyThatLandedIsACommit) {
  stage_nodes(*s_, 1, 2);
  store_.faults().fail_put(Fault::FailAfter, 1, "manifest/pointer/");
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->manifest_version, 1u);
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_EQ(ids_of(committed_nodes(*s_)), (std::vector<uint64_t>{1, 2}));
}

TEST_F(Commit, FailedCurrentPointerOverwriteStillCommits) {
  stage_nodes(*s_, 1, 2);
  store_.faults().fail_put(Fault::FailBefore, 1, "current.json");
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s_->manifest_state().manifest.version, 1u);
  stage_nodes(*s_, 3, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(Commit, BatchGrownAfterAFailedAttemptCommitsWhole) {
  stage_nodes(*s_, 1, 2);
  store_.faults().fail_put(Fault::FailBefore, 1, "manifest/pointer/");
  ASSERT_FALSE(s_->commit_batch());
  stage_nodes(*s_, 3, 1);
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->entries, 3u);
  EXPECT_EQ((*r)->manifest_version, 1u);
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(Commit, DiscardAfterAFailedAttemptFreesTheVersion) {
  stage_nodes(*s_, 1, 2);
  store_.faults().fail_put(Fault::FailBefore, 1, "manifest/pointer/");
  ASSERT_FALSE(s_->commit_batch());
  s_->discard_staged();
  EXPECT_FALSE(store_.exists(store_.paths().manifest_body(1)));
  stage_nodes(*s_, 5, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{5}));
}

TEST_F(Commit, SecondWriterFencesTheFirst) {
  auto second = store_.open();
  ASSERT_TRUE(second);
  stage_nodes(*s_, 1, 1);
  auto fenced = s_->commit_batch();
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "writer fenced: local epoch 0, current epoch 1");
  EXPECT_FALSE(s_->poisoned());

  // The fenced writer's segment took the number the second one would use.
  stage_nodes(*second, 2, 1);
  auto r = second->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->seq, 2u);
  auto again = s_->commit_batch();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<StorageError::Fenced>());
  second.reset();
  EXPECT_EQ(reopened_ids(), (std::vector<uint64_t>{2}));
}

// Fenced while the newer writer's claim is still unpublished, or after its
// first commit took the segment number this writer wanted: every attempt,
// first and later ones, says so, and the session is not poisoned.
TEST(CommitFenced, EveryAttemptOfAFencedWriterSaysSo) {
  for (bool newer_committed : {false, true}) {
    SCOPED_TRACE(newer_committed ? "after the newer writer's commit" : "during the newer writer's claim");
    SessionStore store{Backend::Memory};
    auto s = store.open();
    std::unique_ptr<WriterSession> newer;
    if (newer_committed) {
      newer = store.open();
      stage_nodes(*newer, 100, 1);
      ASSERT_TRUE(newer->commit_batch());
    } else {
      // The first half of an open's claim: the body of the next version.
      const ManifestState& base = s->manifest_state();
      Manifest claim = base.manifest.successor(Uuid::new_v7());
      claim.epoch = base.manifest.epoch + 1;
      ASSERT_TRUE(ManifestStore(store.handle()).commit_cas({claim.writer_id, base.manifest.epoch}, base, claim));
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      stage_nodes(*s, 1, 1);
      auto r = s->commit_batch();
      ASSERT_FALSE(r) << "attempt " << attempt;
      EXPECT_EQ(r.error().to_string(), "writer fenced: local epoch 0, current epoch 1") << "attempt " << attempt;
      EXPECT_FALSE(s->poisoned());
      if (attempt == 1) s->discard_staged();
    }
  }
}

TEST_F(Commit, MemoAdvancesOnlyForNodeBatches) {
  const uint64_t g0 = s_->memo()->generation();
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), testing::edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(s_->memo()->generation(), g0);
  stage_nodes(*s_, 1, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(s_->memo()->generation(), g0 + 1);
}

TEST_F(Commit, LabelCountsFollowCommittedNodes) {
  // A fresh namespace knows its counts (all zero) from the start.
  Snapshot before = s_->snapshot();
  ASSERT_TRUE(before.label_counts());
  EXPECT_EQ(SnapshotMemo::label_count(*before.label_counts(), std::nullopt), 0u);

  std::vector<std::string> ab{"A", "B"};
  ASSERT_TRUE(s_->upsert_node_with_labels(ab, node_n(1), node_record({})));
  ASSERT_TRUE(s_->upsert_node("A", node_n(2), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->tombstone_node(node_n(2)));
  ASSERT_TRUE(s_->upsert_node("B", node_n(1), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  Snapshot after = s_->snapshot();
  ASSERT_TRUE(after.label_counts());
  EXPECT_EQ(SnapshotMemo::label_count(*after.label_counts(), std::nullopt), 1u);
  EXPECT_EQ(SnapshotMemo::label_count(*after.label_counts(), "A"), 0u);
  EXPECT_EQ(SnapshotMemo::label_count(*after.label_counts(), "B"), 1u);
}

// Snapshots of one version share its catalog; a commit or a flush gives
// later snapshots the new one and leaves earlier snapshots on theirs.
TEST_F(Commit, SnapshotsShareTheirVersionsCatalogAndKeepIt) {
  auto same_as_session = [&](const Snapshot& snap) {
    const Manifest& m = s_->manifest_state().manifest;
    EXPECT_EQ(snap.manifest().version, m.version);
    EXPECT_EQ(snap.manifest().wal_segments.size(), m.wal_segments.size());
    EXPECT_EQ(snap.manifest().ssts.size(), m.ssts.size());
    EXPECT_EQ(snap.manifest().label_dict.names().size(), m.label_dict.names().size());
  };
  stage_nodes(*s_, 1, 3);
  ASSERT_TRUE(s_->commit_batch());
  Snapshot first = s_->snapshot();
  Snapshot again = s_->snapshot();
  EXPECT_EQ(&first.manifest_state(), &again.manifest_state());
  same_as_session(first);
  const uint64_t v1 = first.manifest().version;
  const size_t segments1 = first.manifest().wal_segments.size();

  ASSERT_TRUE(s_->upsert_node("Q", node_n(9), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  Snapshot committed = s_->snapshot();
  EXPECT_NE(&committed.manifest_state(), &first.manifest_state());
  same_as_session(committed);
  EXPECT_GT(committed.manifest().wal_segments.size(), segments1);

  ASSERT_TRUE(flush::flush_session(*s_));
  Snapshot flushed = s_->snapshot();
  same_as_session(flushed);
  EXPECT_TRUE(flushed.manifest().wal_segments.empty());
  EXPECT_FALSE(flushed.manifest().ssts.empty());

  // The earlier snapshots still read their own versions.
  EXPECT_EQ(first.manifest().version, v1);
  EXPECT_EQ(first.manifest().wal_segments.size(), segments1);
  EXPECT_TRUE(first.manifest().ssts.empty());
  EXPECT_LT(committed.manifest().version, flushed.manifest().version);
}

// Counts stay right whether the nodes a commit changes were committed
// nowhere yet (a memtable of edges only), sit in the memtable or were
// flushed to an SST.
TEST_F(Commit, LabelCountsFollowNodesWhereverTheyAreCommitted) {
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), testing::edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->upsert_node("A", node_n(1), node_record({})));
  ASSERT_TRUE(s_->upsert_node("A", node_n(2), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  auto counts = [&](std::optional<std::string> label) {
    Snapshot snap = s_->snapshot();
    EXPECT_TRUE(snap.label_counts());
    return snap.label_counts() ? SnapshotMemo::label_count(*snap.label_counts(), label) : 0;
  };
  EXPECT_EQ(counts(std::nullopt), 2u);
  EXPECT_EQ(counts("A"), 2u);
  ASSERT_TRUE(flush::flush_session(*s_));
  ASSERT_TRUE(s_->upsert_node("B", node_n(1), node_record({})));
  ASSERT_TRUE(s_->upsert_node("B", node_n(3), node_record({})));
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(counts(std::nullopt), 3u);
  EXPECT_EQ(counts("A"), 1u);
  EXPECT_EQ(counts("B"), 2u);
}

// What a durable commit on a local directory flushes, and why each one:
// - the segment's and the manifest body's data, and wal/ and manifest/ that
//   name them, all before the pointer copy is linked: a durable pointer copy
//   never names a lost or partial object (the two are linked unflushed, so a
//   cut before then may leave them torn, but nothing names them);
// - the pointer copy's data before its link, in the same wait as the four
//   above, and manifest/pointer/ after it: from then on the commit survives
//   a crash, so only then is it reported. Two waits in all.
// The mirror current.json is not flushed (see ManifestStore::put_pointer).
TEST(CommitFlushes, ThreeDataFlushesAndOnePerDirectory) {
  SessionStore store(Backend::Local);
  auto s = store.open();
  ASSERT_TRUE(s);
  stage_nodes(*s, 1, 1);
  ASSERT_TRUE(s->commit_batch());  // the first also creates wal/
  constexpr uint64_t kCommits = 4;
  const auto before = posix_fs::sync_calls();
  for (uint64_t i = 0; i < kCommits; ++i) {
    stage_nodes(*s, 10 + 10 * i, 3);
    auto r = s->commit_batch();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  const auto after = posix_fs::sync_calls();
  EXPECT_EQ(after.fdatasync - before.fdatasync, 3 * kCommits);
  EXPECT_EQ(after.fsync - before.fsync, 3 * kCommits);
  EXPECT_EQ(after.waits - before.waits, 2 * kCommits);
  s.reset();
  auto again = store.open();
  ASSERT_TRUE(again);
  EXPECT_EQ(ids_of(committed_nodes(*again)).size(), 1 + 3 * kCommits);
}

std::mutex flush_threads_mu;
std::vector<pid_t> flush_threads;

void note_flush_thread(int) {
  std::lock_guard<std::mutex> g(flush_threads_mu);
  flush_threads.push_back(::gettid());
}

// On a busy machine a thread started for a flush first waits for a core,
// often longer than the flush itself: the flushes of many commits all run
// on the committing thread and a few long-lived helpers (thread ids are not
// reused while the process lives, so a thread per flush would show).
TEST(CommitFlushes, CommitsFlushOnAFixedSetOfThreads) {
  SessionStore store(Backend::Local);
  auto s = store.open();
  ASSERT_TRUE(s);
  stage_nodes(*s, 1, 1);
  ASSERT_TRUE(s->commit_batch());
  flush_threads.clear();
  posix_fs::set_sync_observer(&note_flush_thread);
  constexpr uint64_t kCommits = 6;
  for (uint64_t i = 0; i < kCommits; ++i) {
    stage_nodes(*s, 10 + 10 * i, 2);
    auto r = s->commit_batch();
    EXPECT_TRUE(r) << r.error().to_string();
  }
  posix_fs::set_sync_observer(nullptr);
  std::lock_guard<std::mutex> g(flush_threads_mu);
  EXPECT_EQ(flush_threads.size(), 6 * kCommits);
  const std::set<pid_t> threads(flush_threads.begin(), flush_threads.end());
  EXPECT_LE(threads.size(), 5u);
}

// The unflushed mirror as a crash of the machine may leave it: an older
// version's, torn, or gone. Opening, committing and trimming go on from the
// pointer copies and lose nothing.
TEST(CommitFlushes, MirrorLeftStaleTornOrMissingLosesNothing) {
  for (const std::string what : {"stale", "torn", "missing"}) {
    SessionStore store(Backend::Local);
    const std::string key = store.paths().object_path({"manifest", "current.json"});
    std::string first_mirror;
    {
      auto s = store.open();
      ASSERT_TRUE(s);
      stage_nodes(*s, 1, 2);
      ASSERT_TRUE(s->commit_batch());
      first_mirror = std::string(store.inner().get(key).value().view());
      stage_nodes(*s, 3, 2);
      ASSERT_TRUE(s->commit_batch());
    }
    if (what == "missing") {
      ASSERT_TRUE(store.inner().del(key));
    } else {
      const std::string left = what == "stale" ? first_mirror : first_mirror.substr(0, 7);
      ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(left), PutMode::overwrite()));
    }
    {
      auto s = store.open();
      ASSERT_TRUE(s) << what;
      EXPECT_EQ(ids_of(committed_nodes(*s)), (std::vector<uint64_t>{1, 2, 3, 4})) << what;
      stage_nodes(*s, 5, 1);
      auto r = s->commit_batch();
      ASSERT_TRUE(r) << what << ": " << r.error().to_string();
    }
    auto s = store.open();
    ASSERT_TRUE(s) << what;
    EXPECT_EQ(ids_of(committed_nodes(*s)), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << what;
  }
}

class SnapshotCadence : public ::testing::Test {
 protected:
  void open_with(const char* every) {
    ::setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", every, 1);
    s_ = store_.open();
    ::unsetenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY");
  }
  bool snapshot_exists() { return store_.exists(store_.paths().object_path({"memtable_snapshot.bin"})); }
  void commit_one(uint64_t n) {
    stage_nodes(*s_, n, 1);
    ASSERT_TRUE(s_->commit_batch());
  }

  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_;
};

TEST_F(SnapshotCadence, EverySecondCommitRewritesTheObject) {
  open_with("2");
  EXPECT_EQ(s_->snapshot_every(), 2u);
  commit_one(1);
  EXPECT_FALSE(snapshot_exists());
  EXPECT_EQ(s_->commits_since_snapshot(), 1u);
  commit_one(2);
  EXPECT_TRUE(snapshot_exists());
  EXPECT_EQ(s_->commits_since_snapshot(), 0u);
  commit_one(3);
  EXPECT_EQ(s_->commits_since_snapshot(), 1u);
}

TEST_F(SnapshotCadence, ZeroNeverWrites) {
  open_with("0");
  for (uint64_t n = 1; n <= 3; ++n) commit_one(n);
  EXPECT_FALSE(snapshot_exists());
  EXPECT_EQ(s_->commits_since_snapshot(), 3u);
}

TEST_F(SnapshotCadence, FailedWriteIsRetriedAtTheNextCommit) {
  open_with("1");
  store_.faults().fail_put(Fault::FailBefore, 1, "memtable_snapshot.bin");
  commit_one(1);
  EXPECT_FALSE(snapshot_exists());
  EXPECT_EQ(s_->commits_since_snapshot(), 1u);
  commit_one(2);
  EXPECT_TRUE(snapshot_exists());
  EXPECT_EQ(s_->commits_since_snapshot(), 0u);
}

}  // namespace
}  // namespace korvel
