// Two processes on one namespace. SIGKILL while the manifest history is
// trimmed and while sweeps run (at the end of flushes and compaction passes
// and in open): a child commits, flushes and compacts in a loop with a short
// history and no grace period; the parent kills it at a random moment (some
// rounds early, inside open's sweep), reopens and checks that every
// reported batch is there, whole. And a client fenced by a newer one in
// another process keeps reading through that process's sweep.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/objstore/local.h"
#include "storage/session/child_process.h"
#include "storage/session/space_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::node_record;

constexpr uint64_t kNodesPerBatch = 4;

TEST(SpaceCrashChild, Loop) {
  const auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as the child of SpaceCrash";
  const int fd = args->report_fd;
  auto session = WriterSession::open(testing::local_handle(args->dir), testing::session_runtime());
  if (!session) _exit(3);
  WriterSession& s = **session;
  TicketMutex writer, compaction;
  for (uint64_t b = args->first_batch;; ++b) {
    for (uint64_t j = 0; j < kNodesPerBatch; ++j) {
      if (!s.upsert_node("B", node_n(b * kNodesPerBatch + j), node_record({{"batch", static_cast<int64_t>(b)}})))
        _exit(4);
    }
    if (!s.commit_batch()) _exit(5);
    if (::write(fd, &b, sizeof b) != sizeof b) _exit(6);
    if (b % 3 == 0 && !flush::flush_session(s)) _exit(7);
    if (b % 7 == 0 && !compact::run_pass(s.runtime(), compaction, writer, s)) _exit(8);
  }
}

std::pair<pid_t, int> start_child(const std::string& dir, uint64_t first_batch) {
  return testing::start_child_process(dir, first_batch, "SpaceCrashChild.Loop",
                                      {{space::kHistoryVariable, "2"},
                                       {space::kGraceVariable, "0"},
                                       {"KORVEL_COMPACTION_BASE_BYTES", "4000"},
                                       {"KORVEL_COMPACTION_LEVEL_RATIO", "2"}});
}
TEST(SpaceCrash, NothingCommittedIsLostWhenKilledDuringTrimsAndSweeps) {
  testing::SpaceEnv env(2, 0);
  testing::TempDir dir;
  const std::string root = dir.sub("store");
  std::mt19937_64 rng(std::random_device{}());
  std::set<uint64_t> acknowledged;
  uint64_t next_batch = 0;
  int killed_running = 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int round = 0; round < 40 && (round < 6 || std::chrono::steady_clock::now() < deadline); ++round) {
    auto [pid, fd] = start_child(root, next_batch);
    ASSERT_GT(pid, 0);
    if (round % 3 == 2) {
      // Early: the child may still be in open (its claim or its sweep).
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    } else {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1) << "child reported no commit";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) ++killed_running;
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child failed with status " << status;
    std::set<uint64_t> reported = testing::read_reports(fd);
    acknowledged.insert(reported.begin(), reported.end());

    auto session = WriterSession::open(testing::local_handle(root), testing::session_runtime());
    ASSERT_TRUE(session) << session.error().to_string();
    std::map<uint64_t, uint64_t> nodes_per_batch;
    for (const NodeRecord& r : testing::committed_nodes(**session)) {
      ++nodes_per_batch[static_cast<uint64_t>(std::get<int64_t>(r.properties.at("batch").v))];
    }
    for (uint64_t b : acknowledged) {
      ASSERT_EQ(nodes_per_batch[b], kNodesPerBatch) << "acknowledged batch " << b << " lost in round " << round;
    }
    for (const auto& [b, n] : nodes_per_batch) {
      ASSERT_EQ(n, kNodesPerBatch) << "batch " << b << " is visible in part";
      next_batch = std::max(next_batch, b + 1);
      acknowledged.insert(b);
    }
    testing::expect_retained(*testing::local_handle(root).store, NamespacePaths{"", "ns"}, **session, 2,
                             "round " + std::to_string(round));
  }
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_GT(killed_running, 0);
}

constexpr const char* kWriterDirVar = "KORVEL_SPACE_NEW_WRITER_DIR";

// The newer writer: claims the namespace, compacts the old writer's SSTs
// away, commits past the history and sweeps; exits 0 when all went well.
TEST(SpaceNewWriterChild, Run) {
  const char* dir = std::getenv(kWriterDirVar);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of SpaceTwoProcesses";
  auto session = WriterSession::open(testing::local_handle(dir), testing::session_runtime());
  if (!session) _exit(3);
  WriterSession& s = **session;
  TicketMutex writer, compaction;
  for (uint64_t i = 0; i < 4; ++i) {
    if (!s.upsert_node("B", node_n(1000 + i), node_record({{"batch", int64_t{-1}}})) || !s.commit_batch()) _exit(4);
  }
  auto pass = compact::run_pass(s.runtime(), compaction, writer, s);
  if (!pass || !pass->applied) _exit(5);
  for (uint64_t i = 0; i < 4; ++i) {
    if (!s.upsert_node("B", node_n(2000 + i), node_record({{"batch", int64_t{-1}}})) || !s.commit_batch()) _exit(6);
  }
  if (!s.sweep_orphans()) _exit(7);
  _exit(0);
}

TEST(SpaceTwoProcesses, AFencedClientKeepsReadingThroughTheNewWritersSweep) {
  testing::SpaceEnv env(2, 3600);
  setenv("KORVEL_COMPACTION_BASE_BYTES", "4000", 1);
  setenv("KORVEL_COMPACTION_LEVEL_RATIO", "2", 1);
  testing::TempDir dir;
  const std::string root = dir.sub("store");
  auto old_writer = WriterSession::open(testing::local_handle(root), testing::session_runtime());
  ASSERT_TRUE(old_writer);
  for (uint64_t b = 0; b < 4; ++b) {
    for (uint64_t j = 0; j < kNodesPerBatch; ++j) {
      ASSERT_TRUE((*old_writer)->upsert_node("B", node_n(b * kNodesPerBatch + j),
                                             node_record({{"batch", static_cast<int64_t>(b)}})));
    }
    ASSERT_TRUE(flush::flush_session(**old_writer));
  }
  Snapshot view = (*old_writer)->snapshot();
  auto before = view.scan_label("B");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 4 * kNodesPerBatch);

  pid_t pid = fork();
  if (pid == 0) {
    setenv(kWriterDirVar, root.c_str(), 1);
    testing::leave_shard();
    execl("/proc/self/exe", "korvel_space_new_writer", "--gtest_filter=SpaceNewWriterChild.Run",
          "--gtest_brief=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  unsetenv("KORVEL_COMPACTION_BASE_BYTES");
  unsetenv("KORVEL_COMPACTION_LEVEL_RATIO");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "new writer failed with status " << status;

  // The fenced client still reads its snapshot, whose SSTs no retained
  // version lists any more, from a fresh cache-free read of each object.
  for (const SstDescriptor& d : view.manifest().ssts) {
    EXPECT_TRUE(testing::local_handle(root).store->head(NamespacePaths{"", "ns"}.resolve_descriptor_path(d.path)))
        << d.path << " was swept within the grace period";
  }
  auto after = view.scan_label("B");
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(*after, *before);
  // Its writes are refused.
  ASSERT_TRUE((*old_writer)->upsert_node("B", node_n(5000), node_record({{"batch", int64_t{9}}})));
  auto commit = (*old_writer)->commit_batch();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().is<StorageError::Fenced>()) << commit.error().to_string();
}

}  // namespace
}  // namespace korvel
