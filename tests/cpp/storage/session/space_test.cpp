// Manifest history and the orphan sweep: what goes, what stays, the stale
// writer that must not take a freed version, failing deletes and the grace
// period that keeps a fenced client reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/wal/wal_segment.h"
#include "storage/session/space_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;
using testing::SpaceEnv;
using Fault = FaultInjectingStore::PutFault;

constexpr uint64_t kHistory = 4;

void commit_node(WriterSession& s, uint64_t n, int64_t v = 1) {
  ASSERT_TRUE(s.upsert_node("P", node_n(n), node_record({{"v", v}})));
  auto r = s.commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
}

std::map<uint64_t, int64_t> read_nodes(const Snapshot& snap) {
  std::map<uint64_t, int64_t> out;
  auto rows = snap.scan_label("P");
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return out;
  for (const auto& r : *rows) {
    uint64_t n = 0;
    for (int i = 8; i < 16; ++i) n = (n << 8) | r.id.bytes[i];
    out[n] = std::get<int64_t>(r.properties.at("v").v);
  }
  return out;
}

size_t count_with(const std::vector<std::string>& keys, std::string_view part) {
  size_t n = 0;
  for (const auto& k : keys) n += k.find(part) != std::string::npos;
  return n;
}

class Space : public ::testing::TestWithParam<Backend> {
 protected:
  SpaceEnv env_{kHistory, 0};
  SessionStore store_{GetParam()};
  TicketMutex writer_, compaction_;

  Result<compact::CompactionReport, StorageError> pass(WriterSession& s) {
    return compact::run_pass(s.runtime(), compaction_, writer_, s);
  }
  std::vector<std::string> keys(const std::string& under) {
    return testing::keys_under(store_.inner(), store_.paths().object_path({under}));
  }
};

TEST_P(Space, HistoryKeepsTheNewestVersionsAndTheFirstPointer) {
  auto s = store_.open();
  for (uint64_t i = 0; i < 60; ++i) {
    commit_node(*s, i);
    testing::expect_retained(store_.inner(), store_.paths(), *s, kHistory, "commit " + std::to_string(i));
  }
  const auto manifest_keys = keys("manifest");
  // The newest versions (plus at most one trim batch), pointer copy 0 and current.json.
  EXPECT_LE(count_with(manifest_keys, "/manifest/v"), kHistory + space::kHistoryTrimBatch);
  EXPECT_LE(count_with(manifest_keys, "/pointer/p"), kHistory + space::kHistoryTrimBatch + 1);
  EXPECT_TRUE(store_.exists(store_.paths().manifest_pointer(0)));
  EXPECT_FALSE(store_.exists(store_.paths().manifest_body(3)));
  s.reset();
  s = store_.open();
  EXPECT_EQ(read_nodes(s->snapshot()).size(), 60u);
}

// The trim that falls due with a commit runs while that commit flushes.
// When the commit fails, the version that stays current is still there
// with its body and pointer copy, even with a history of one version, and
// nothing committed is lost.
TEST_P(Space, CommitFailingWhileItsTrimRunsKeepsTheCurrentVersion) {
  auto s = store_.open();
  s->space_keeper().settings().history = 1;
  for (uint64_t i = 0; i < 10; ++i) commit_node(*s, i);
  for (uint64_t i = 10; i < 30; ++i) {
    ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({{"v", int64_t{1}}})));
    store_.faults().fail_put(Fault::FailBefore, 1, "manifest/pointer/");
    ASSERT_FALSE(s->commit_batch()) << i;
    const uint64_t current = s->manifest_state().manifest.version;
    EXPECT_TRUE(store_.exists(store_.paths().manifest_body(current))) << i;
    EXPECT_TRUE(store_.exists(store_.paths().manifest_pointer(current))) << i;
    auto r = s->commit_batch();
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    testing::expect_retained(store_.inner(), store_.paths(), *s, 1, "commit " + std::to_string(i));
  }
  s.reset();
  s = store_.open();
  EXPECT_EQ(read_nodes(s->snapshot()).size(), 30u);
}

TEST_P(Space, SweepDeletesWhatNoRetainedVersionReferences) {
  auto s = store_.open();
  for (uint64_t round = 0; round < 4; ++round) {
    for (uint64_t i = 0; i < 3; ++i) commit_node(*s, round * 10 + i, static_cast<int64_t>(round));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  const size_t ssts_before = keys("sst").size();
  const uint64_t swept_before = testing::profile_count("space::sweep.sst");
  for (int i = 0; i < 2 * static_cast<int>(kHistory); ++i) commit_node(*s, 100 + i);  // age the history
  auto r = pass(*s);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->applied);
  // Another pass ages the compaction's input out of the history and sweeps it.
  for (int i = 0; i < 2 * static_cast<int>(kHistory); ++i) commit_node(*s, 200 + i);
  ASSERT_TRUE(pass(*s));
  testing::expect_retained(store_.inner(), store_.paths(), *s, kHistory, "after passes");
  EXPECT_LT(keys("sst").size(), ssts_before);
  EXPECT_GT(testing::profile_count("space::sweep.sst"), swept_before);
  // Flushed segments go: what is left is what the current version lists.
  EXPECT_EQ(keys("wal").size(), s->manifest_state().manifest.wal_segments.size());
  auto nodes = read_nodes(s->snapshot());
  EXPECT_EQ(nodes.size(), 12u + 4 * kHistory);
  s.reset();
  s = store_.open();
  EXPECT_EQ(read_nodes(s->snapshot()), nodes);
}

TEST_P(Space, SnapshotsOfThisProcessKeepTheirObjects) {
  auto s = store_.open();
  for (uint64_t round = 0; round < 3; ++round) {
    commit_node(*s, round, static_cast<int64_t>(round));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  Snapshot old = s->snapshot();
  const auto expected = read_nodes(old);
  for (int i = 0; i < 3 * static_cast<int>(kHistory); ++i) commit_node(*s, 50 + i);
  ASSERT_TRUE(pass(*s));
  for (int i = 0; i < 3 * static_cast<int>(kHistory); ++i) commit_node(*s, 80 + i);
  ASSERT_TRUE(s->sweep_orphans());
  EXPECT_EQ(read_nodes(old), expected);
}

TEST_P(Space, AFailingDeleteLeavesTheObjectForTheNextSweep) {
  auto s = store_.open();
  for (uint64_t round = 0; round < 3; ++round) {
    commit_node(*s, round, static_cast<int64_t>(round));
    ASSERT_TRUE(flush::flush_session(*s));
  }
  for (int i = 0; i < 2 * static_cast<int>(kHistory); ++i) commit_node(*s, 50 + i);
  store_.faults().fail_delete(1, "/sst/", true);
  store_.faults().fail_delete(1, "/wal/", true);
  const uint64_t failed_before = testing::profile_count("space::sweep.failed");
  ASSERT_TRUE(pass(*s));
  for (int i = 0; i < 2 * static_cast<int>(kHistory); ++i) commit_node(*s, 80 + i);
  auto swept = s->sweep_orphans();
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_GT(swept->failed, 0u);
  EXPECT_EQ(swept->ssts, 0u);
  EXPECT_GT(testing::profile_count("space::sweep.failed"), failed_before);
  const size_t left = keys("sst").size();
  const auto nodes = read_nodes(s->snapshot());
  {
    auto reopened = store_.open();  // consistent although nothing could go
    ASSERT_TRUE(reopened);
    EXPECT_EQ(read_nodes(reopened->snapshot()), nodes);
    s = std::move(reopened);
  }
  store_.faults().clear_faults();
  auto again = s->sweep_orphans();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_GT(again->ssts, 0u);
  EXPECT_LT(keys("sst").size(), left);
  EXPECT_EQ(read_nodes(s->snapshot()), nodes);
  testing::expect_retained(store_.inner(), store_.paths(), *s, kHistory, "after the retry");
}

// A writer fenced long ago commits on a base whose successor slot the
// history freed: its create-only claims succeed, and only the mirror check
// keeps it from reporting a commit that no load would ever see.
TEST_P(Space, AStaleWriterCannotClaimAFreedVersion) {
  auto stale = store_.open();
  commit_node(*stale, 1, 1);
  auto current = store_.open();
  for (uint64_t i = 0; i < 5 * kHistory; ++i) commit_node(*current, 100 + i, 2);
  ASSERT_FALSE(store_.exists(store_.paths().manifest_pointer(stale->manifest_state().manifest.version + 1)));

  ASSERT_TRUE(stale->upsert_node("P", node_n(7), node_record({{"v", int64_t{7}}})));
  auto r = stale->commit_batch();
  ASSERT_FALSE(r) << "a fenced writer reported a commit";
  EXPECT_TRUE(r.error().is<StorageError::Fenced>()) << r.error().to_string();

  auto loaded = ManifestStore(store_.handle()).load_current();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->pointer.version, current->manifest_state().manifest.version);
  commit_node(*current, 500, 3);
  current.reset();
  auto reopened = store_.open();
  auto nodes = read_nodes(reopened->snapshot());
  EXPECT_EQ(nodes.count(7), 0u);
  EXPECT_EQ(nodes.size(), 5 * kHistory + 2);
}

// The same for a session that bootstrapped the namespace and never
// committed: the slot of version 1 is freed, version 0's pointer copy stays.
TEST_P(Space, ABootstrappedSessionFencedLongAgoCannotCommit) {
  auto first = store_.open();
  ASSERT_EQ(first->manifest_state().manifest.version, 0u);
  auto second = store_.open();
  for (uint64_t i = 0; i < 5 * kHistory; ++i) commit_node(*second, i, 2);
  ASSERT_TRUE(first->upsert_node("P", node_n(999), node_record({{"v", int64_t{9}}})));
  auto r = first->commit_batch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Fenced>()) << r.error().to_string();
  // A second bootstrap is still refused.
  EXPECT_FALSE(ManifestStore(store_.handle()).bootstrap(Uuid::new_v7()));
}

// A flush's sweep deletes the segments it took out of the catalog (all but
// the highest, which keeps numbering going), and never what a reopen
// replays: the segments of later commits.
TEST_P(Space, AFlushSweepsTheSegmentsItReleased) {
  auto s = store_.open();
  for (uint64_t round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < 20; ++i) commit_node(*s, round * 100 + i, static_cast<int64_t>(round));
    ASSERT_GE(keys("wal").size(), 20u);
    ASSERT_TRUE(flush::flush_session(*s));
    EXPECT_EQ(keys("wal").size(), 1u) << "round " << round;
    for (uint64_t i = 0; i < 5; ++i) commit_node(*s, 1000 + round * 10 + i, 7);
    ASSERT_TRUE(s->sweep_flushed());
    // What is left is what the current version lists.
    EXPECT_EQ(keys("wal").size(), 5u);
    testing::expect_retained(store_.inner(), store_.paths(), *s, kHistory, "round " + std::to_string(round));
    const auto nodes = read_nodes(s->snapshot());
    ASSERT_EQ(nodes.size(), (round + 1) * 25);
    s.reset();
    s = store_.open();
    EXPECT_EQ(read_nodes(s->snapshot()), nodes) << "round " << round;
  }
}

// The segment a flush leaves for numbering keeps its name but not its
// records, and goes once a later segment takes over the numbering.
TEST_P(Space, TheHighestReleasedSegmentKeepsOnlyItsName) {
  auto s = store_.open();
  for (uint64_t i = 0; i < 200; ++i) commit_node(*s, i);
  const uint64_t last_seq = s->next_wal_seq() - 1;
  ASSERT_TRUE(flush::flush_session(*s));
  const auto left = keys("wal");
  ASSERT_EQ(left.size(), 1u);
  auto body = store_.inner().get(left[0]);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), wal::encode_segment({}).size());

  s.reset();
  s = store_.open();
  EXPECT_EQ(s->next_wal_seq(), last_seq + 1);  // numbering goes on above it
  commit_node(*s, 1000);
  ASSERT_TRUE(s->sweep_flushed());
  EXPECT_FALSE(store_.exists(left[0]));
  EXPECT_EQ(keys("wal").size(), 1u);
  ASSERT_EQ(read_nodes(s->snapshot()).size(), 201u);
  s.reset();
  s = store_.open();
  EXPECT_EQ(read_nodes(s->snapshot()).size(), 201u);
}

// SSTs that no version lists yet may be a running compaction's output: a
// flush's sweep leaves them, the full sweep takes them.
TEST_P(Space, AFlushSweepLeavesUnlistedSstsToTheFullSweep) {
  auto s = store_.open();
  const std::string stray =
      store_.paths().object_path({"sst", "level0", Uuid::new_v7().to_string() + "-nodes.parquet"});
  ASSERT_TRUE(store_.inner().put(stray, Bytes(std::string("uploading")), PutMode::create()));
  commit_node(*s, 1);
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_TRUE(store_.exists(stray));
  ASSERT_TRUE(s->sweep_orphans());
  EXPECT_FALSE(store_.exists(stray));
}

// A backlog larger than one round's deletes is cleared by further rounds of
// the same sweep; a round with a failed delete ends the sweep, and the next
// one meets the object again.
TEST_P(Space, ASweepTakesRoundsUntilItsBacklogIsGone) {
  auto s = store_.open();
  s->space_keeper().settings().max_deletes = 8;
  for (uint64_t i = 0; i < 40; ++i) commit_node(*s, i);
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_EQ(keys("wal").size(), 1u);

  for (uint64_t i = 0; i < 40; ++i) commit_node(*s, 100 + i);
  store_.faults().fail_delete(1, "/wal/");
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_GT(keys("wal").size(), 1u);
  commit_node(*s, 500);
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_EQ(keys("wal").size(), 1u);
  EXPECT_EQ(read_nodes(s->snapshot()).size(), 81u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Space, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// Within the grace period a newer writer's sweep leaves a fenced client's
// objects alone, even once no retained version lists them.
TEST(SpaceGrace, AFencedClientKeepsReadingThroughASweepWithinTheGrace) {
  SpaceEnv env(2, 3600);
  SessionStore store(Backend::Local);
  TicketMutex writer, compaction;
  auto old_writer = store.open();
  for (uint64_t round = 0; round < 3; ++round) {
    commit_node(*old_writer, round, static_cast<int64_t>(round));
    ASSERT_TRUE(flush::flush_session(*old_writer));
  }
  Snapshot fenced_view = old_writer->snapshot();
  const auto expected = read_nodes(fenced_view);

  // The newer writer goes through its own store handle, as another process would.
  auto other = LocalFileObjectStore::open(dynamic_cast<LocalFileObjectStore&>(store.inner()).root());
  ASSERT_TRUE(other);
  auto new_writer = WriterSession::open(StoreHandle{*other, store.paths()}, testing::session_runtime());
  ASSERT_TRUE(new_writer);
  for (int i = 0; i < 6; ++i) commit_node(**new_writer, 40 + i);
  auto r = compact::run_pass((*new_writer)->runtime(), compaction, writer, **new_writer);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->applied);
  for (int i = 0; i < 6; ++i) commit_node(**new_writer, 60 + i);
  ASSERT_TRUE((*new_writer)->sweep_orphans());
  EXPECT_EQ(read_nodes(fenced_view), expected);

  // With the grace at 0 the same objects go.
  (*new_writer)->space_keeper().settings().grace_ms = 0;
  auto swept = (*new_writer)->sweep_orphans();
  ASSERT_TRUE(swept);
  EXPECT_GT(swept->ssts, 0u);
}

// With a grace period a released segment that an earlier session wrote
// waits for it to pass since its release, however old the segment itself is
// and however many retained versions still list it.
TEST(SpaceGrace, ReleasedSegmentsWaitOutTheGraceSinceTheirRelease) {
  SpaceEnv env(64, 3600);
  SessionStore store(Backend::Local);
  auto s = store.open();
  for (uint64_t i = 0; i < 10; ++i) commit_node(*s, i);
  s.reset();
  s = store.open();
  const std::string root = dynamic_cast<LocalFileObjectStore&>(store.inner()).canonical_root();
  struct utimbuf two_hours_ago {};
  two_hours_ago.actime = two_hours_ago.modtime = ::time(nullptr) - 7200;
  const auto wal_keys = [&] { return testing::keys_under(store.inner(), store.paths().object_path({"wal"})); };
  for (const std::string& key : wal_keys()) ASSERT_EQ(::utime((root + "/" + key).c_str(), &two_hours_ago), 0);
  ASSERT_TRUE(flush::flush_session(*s));
  EXPECT_EQ(wal_keys().size(), 10u);
  for (uint64_t i = 10; i < 13; ++i) commit_node(*s, i);

  const int64_t now = space::now_ms();
  auto& keeper = s->space_keeper();
  auto early = keeper.sweep(store.handle(), s->manifest_state(), now + 1'800'000, space::Reach::Flushed);
  ASSERT_TRUE(early) << early.error().to_string();
  EXPECT_EQ(early->wal, 0u);
  auto late = keeper.sweep(store.handle(), s->manifest_state(), now + 3'700'000, space::Reach::Flushed);
  ASSERT_TRUE(late) << late.error().to_string();
  EXPECT_EQ(late->wal, 10u);
  EXPECT_EQ(wal_keys().size(), 3u);
  s.reset();
  s = store.open();
  EXPECT_EQ(read_nodes(s->snapshot()).size(), 13u);
}

// Within the grace period a flush frees at once the segments its own session
// wrote; those an earlier session wrote wait, and so does one whose delete
// failed (as after a kill in the middle of the release) once the session
// that released it is gone.
TEST(SpaceGrace, AFlushFreesAtOnceOnlyTheSegmentsItsSessionWrote) {
  struct Case {
    const char* name;
    bool reopen_before_flush;
    uint64_t failed_deletes;
    size_t left_after_flush;  // placeholder included
    size_t left_after_reopen;
  };
  const Case cases[] = {
      {"own segments", false, 0, 1, 1},
      {"an earlier session's segments", true, 0, 11, 11},
      {"a delete fails, then the session is gone", false, 1, 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SpaceEnv env(64, 3600);
    SessionStore store(Backend::Local);
    const auto wal_keys = [&] { return testing::keys_under(store.inner(), store.paths().object_path({"wal"})); };
    auto s = store.open();
    for (uint64_t i = 0; i < 10; ++i) commit_node(*s, i);
    if (k.reopen_before_flush) {
      s.reset();
      s = store.open();
    }
    for (uint64_t i = 10; i < 13; ++i) commit_node(*s, i);
    if (k.failed_deletes != 0) store.faults().fail_delete(k.failed_deletes, "/wal/");
    ASSERT_TRUE(flush::flush_session(*s));
    EXPECT_EQ(wal_keys().size(), k.left_after_flush);
    auto highest = store.inner().get(wal_keys().back());
    ASSERT_TRUE(highest);
    EXPECT_EQ(highest->size(), wal::encode_segment({}).size()) << "the highest keeps only its name";

    s.reset();
    s = store.open();
    EXPECT_EQ(read_nodes(s->snapshot()).size(), 13u);
    EXPECT_EQ(wal_keys().size(), k.left_after_reopen);
    auto late = s->space_keeper().sweep(store.handle(), s->manifest_state(), space::now_ms() + 3'700'000);
    ASSERT_TRUE(late) << late.error().to_string();
    EXPECT_EQ(wal_keys().size(), 1u);
    s.reset();
    s = store.open();
    EXPECT_EQ(read_nodes(s->snapshot()).size(), 13u);
  }
}

// Within the grace period the pass that replaces SSTs its own session made
// frees them at once, unless a snapshot of this process still holds them
// (then the first sweep after it is gone does); SSTs an earlier session
// made wait out the grace period.
TEST(SpaceGrace, ACompactionFreesAtOnceTheSstsItsSessionMade) {
  struct Case {
    const char* name;
    bool reopen_before_pass;
    bool hold_snapshot;
    bool freed_by_pass;
  };
  const Case cases[] = {
      {"own SSTs", false, false, true},
      {"own SSTs a snapshot holds", false, true, false},
      {"an earlier session's SSTs", true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SpaceEnv env(64, 3600);
    SessionStore store(Backend::Local);
    TicketMutex writer, compaction;
    const auto sst_keys = [&] { return testing::keys_under(store.inner(), store.paths().object_path({"sst"})); };
    const auto listed = [&](const WriterSession& s) {
      return testing::sst_keys(store.paths(), s.manifest_state().manifest).size();
    };
    auto s = store.open();
    for (uint64_t round = 0; round < 4; ++round) {
      for (uint64_t i = 0; i < 3; ++i) commit_node(*s, round * 10 + i, static_cast<int64_t>(round));
      ASSERT_TRUE(flush::flush_session(*s));
    }
    if (k.reopen_before_pass) {
      s.reset();
      s = store.open();
    }
    std::optional<Snapshot> held;
    if (k.hold_snapshot) held = s->snapshot();
    const auto expected = read_nodes(s->snapshot());
    auto r = compact::run_pass(s->runtime(), compaction, writer, *s);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->applied);
    EXPECT_EQ(sst_keys().size() == listed(*s), k.freed_by_pass) << sst_keys().size() << " objects, " << listed(*s)
                                                                 << " listed";
    if (held) {
      EXPECT_EQ(read_nodes(*held), expected);
      held.reset();
      ASSERT_TRUE(s->sweep_orphans());
      EXPECT_EQ(sst_keys().size(), listed(*s)) << "once no snapshot holds them";
    }
    EXPECT_EQ(read_nodes(s->snapshot()), expected);
    s.reset();
    s = store.open();
    EXPECT_EQ(read_nodes(s->snapshot()), expected);
  }
}

TEST(SpaceGrace, OldStagingFilesOfTheLocalStoreGo) {
  SpaceEnv env(kHistory, 3600);
  SessionStore store(Backend::Local);
  auto s = store.open();
  auto& local = dynamic_cast<LocalFileObjectStore&>(store.inner());
  const std::string tmp = local.canonical_root() + "/.korvel/tmp";
  ::mkdir(tmp.c_str(), 0755);
  for (const char* name : {"/old-upload", "/fresh-upload"}) std::ofstream(tmp + name) << "partial";
  struct utimbuf two_hours_ago {};
  two_hours_ago.actime = two_hours_ago.modtime = ::time(nullptr) - 7200;
  ASSERT_EQ(::utime((tmp + "/old-upload").c_str(), &two_hours_ago), 0);
  auto swept = s->sweep_orphans();
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(swept->staging, 1u);
  struct stat st;
  EXPECT_NE(::stat((tmp + "/old-upload").c_str(), &st), 0);
  EXPECT_EQ(::stat((tmp + "/fresh-upload").c_str(), &st), 0);
}

// An in-memory store that also keeps the multipart uploads a killed writer
// left behind, as S3 does.
class LeftoverUploads final : public InMemoryObjectStore {
 public:
  void leave(PendingUpload u) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(std::move(u));
  }
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& u : pending_) out.push_back(u.key);
    return out;
  }
  StoreResult<std::vector<PendingUpload>> list_pending_uploads(const std::string& prefix) override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<PendingUpload> out;
    for (const auto& u : pending_)
      if (u.key.starts_with(prefix + "/")) out.push_back(u);
    return out;
  }
  StoreResult<void> abort_pending_upload(const PendingUpload& upload) override {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(pending_, [&](const PendingUpload& u) { return u.upload_id == upload.upload_id; });
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<PendingUpload> pending_;
};

TEST(SpaceUploads, AFailingAbortLeavesTheUploadForTheNextSweep) {
  SpaceEnv env(kHistory, 0);
  auto inner = std::make_shared<LeftoverUploads>();
  auto faults = std::make_shared<FaultInjectingStore>(inner);
  auto opened = WriterSession::open(StoreHandle{faults, NamespacePaths{"", "ns"}}, testing::session_runtime());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& s = **opened;
  commit_node(s, 1);
  inner->leave({"ns/sst/a", "u1", 1'000});
  inner->leave({"ns/wal/b", "u2", 0});  // no start time: only a zero grace takes it
  inner->leave({"other/c", "u3", 1'000});
  faults->fail_abort(1, "ns/sst/a");
  const uint64_t aborted_before = testing::profile_count("space::sweep.upload");
  const uint64_t failed_before = testing::profile_count("space::sweep.failed");

  auto swept = s.sweep_orphans();
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(swept->uploads, 1u);
  EXPECT_EQ(swept->failed, 1u);
  EXPECT_EQ(inner->keys(), (std::vector<std::string>{"ns/sst/a", "other/c"}));
  EXPECT_EQ(testing::profile_count("space::sweep.upload"), aborted_before + 1);
  EXPECT_EQ(testing::profile_count("space::sweep.failed"), failed_before + 1);
  EXPECT_EQ(read_nodes(s.snapshot()), (std::map<uint64_t, int64_t>{{1, 1}}));

  auto again = s.sweep_orphans();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->uploads, 1u);
  EXPECT_EQ(again->failed, 0u);
  EXPECT_EQ(inner->keys(), std::vector<std::string>{"other/c"});  // outside the namespace
}

TEST(SpaceSettings, FromTheEnvironment) {
  {
    SpaceEnv env(7, 12);
    auto s = space::settings_from_env(false);
    EXPECT_EQ(s.history, 7u);
    EXPECT_EQ(s.grace_ms, 12000);
  }
  EXPECT_EQ(space::settings_from_env(false).grace_ms, space::kDefaultGraceMs);
  EXPECT_EQ(space::settings_from_env(true).grace_ms, 0);
  EXPECT_EQ(space::settings_from_env(true).history, space::kDefaultHistory);
  setenv(space::kHistoryVariable, "0", 1);
  EXPECT_EQ(space::settings_from_env(true).history, space::kDefaultHistory);
  unsetenv(space::kHistoryVariable);
}

TEST(SpaceSettings, ObjectIdsOfFileNames) {
  EXPECT_EQ(space::object_id_of("ns/sst/level0/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-nodes.parquet"),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(space::object_id_of("ns/sst/level0/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-nodes-.bloom"),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(space::object_id_of("ns/sst/level0/notes.txt"));
  EXPECT_FALSE(space::object_id_of("ns/sst/level0/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(space::object_id_of("ns/sst/level0/zz90a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-nodes.parquet"));
}

}  // namespace
}  // namespace korvel
