// SIGKILL at random moments: a child process on a local-directory store
// commits, flushes and compacts in a loop and is killed again and again (in
// uploads, before a manifest commit, in an install). After every kill the
// namespace reopens with every batch the child saw committed, no batch half
// visible, and flush and compaction still work.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "storage/compact/live_edges.h"
#include "storage/session/child_process.h"

// POSIX leaves this declaration to the program. It has to stay outside the namespace to name the C
// library's variable.
extern char** environ;

namespace korvel {
namespace {

using testing::node_n;
using testing::node_record;
using testing::edge_record;

// Passes the directory to the child and also marks it as one: without it the child test skips
// itself.
constexpr const char* kDirEnv = "KORVEL_CRASH_LOOP_DIR";
const NamespacePaths kPaths{"", "ns"};

StoreHandle open_store(const std::string& dir) {
  auto local = LocalFileObjectStore::open(dir + "/root");
  EXPECT_TRUE(local);
  return StoreHandle{*local, kPaths};
}

// Gives 0 while the file does not exist, so the first child starts at batch 1.
uint64_t last_recorded(const std::string& dir) {
  std::ifstream in(dir + "/progress");
  uint64_t n = 0, last = 0;
  while (in >> n) last = n;
  return last;
}

// The child: runs only when started by the parent below.
TEST(CrashLoopChild, CommitFlushCompactForever) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "started by CrashLoop.EveryCommittedBatchSurvivesSigkill";
  Runtime runtime(RuntimeOptions{2, 16, std::chrono::milliseconds(1000)});
  auto session = WriterSession::open(open_store(dir), runtime);
  ASSERT_TRUE(session) << session.error().to_string();
  WriterSession& s = **session;
  TicketMutex writer, compaction;
  std::ofstream progress(std::string(dir) + "/progress", std::ios::app);
  // Batch b is node b plus edge b -> b + 1. A kill between commit and record makes the next child
  // write the same batch again, which is harmless because both are upserts of equal values.
  for (uint64_t b = last_recorded(dir) + 1;; ++b) {
    ASSERT_TRUE(s.upsert_node("P", node_n(b), node_record({{"v", int64_t(b)}})));
    ASSERT_TRUE(s.upsert_edge("E", node_n(b), node_n(b + 1), edge_record({{"w", int64_t(b)}})));
    ASSERT_TRUE(s.commit_batch());
    // Written after the commit, so the file may lag behind the store but never claims a batch that
    // was not committed. The flush moves the number out of the process, where SIGKILL would lose
    // it.
    progress << b << "\n" << std::flush;
    if (b % 3 == 0) {
      ASSERT_TRUE(flush::flush_session(s));
    }
    if (b % 7 == 0) {
      ASSERT_TRUE(compact::run_pass(runtime, compaction, writer, s));
    }
  }
}

TEST(CrashLoop, EveryCommittedBatchSurvivesSigkill) {
  testing::TempDir dir;
  const std::string env = std::string(kDirEnv) + "=" + dir.path();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // With gtest's shard variables inherited, the only selected test could fall to another shard
    // and the child would exit at once.
    if (!testing::is_shard_variable(*e)) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashLoopChild.CommitFlushCompactForever";
  char* argv[] = {self.data(), filter.data(), nullptr};

  std::mt19937_64 rng(42);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Arguments and environment are built before the fork, because a child forked from a
      // threaded process should do little more than exec. If that fails, _exit skips the parent's
      // exit handlers and the WIFSIGNALED check reports it.
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    // Kills after 100 to 549 ms, to hit different stages of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 450));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone before the parent opens the same store.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    const uint64_t recorded = last_recorded(dir.path());
    auto session = WriterSession::open(open_store(dir.path()), testing::session_runtime());
    ASSERT_TRUE(session) << session.error().to_string();
    WriterSession& s = **session;
    auto rows = s.snapshot().scan_label("P");
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::set<uint64_t> nodes;
    for (const auto& r : *rows) nodes.insert(testing::n_of(r.id));
    StoreHandle h = s.store();
    auto edges = testing::read_edges(s, *h.store, h.paths, false);
    std::set<uint64_t> edge_batches;
    for (const auto& [k, w] : edges) edge_batches.insert(std::get<1>(k));
    // Batches above recorded are allowed, since a commit may land just before the kill.
    for (uint64_t b = 1; b <= recorded; ++b) ASSERT_TRUE(nodes.contains(b)) << "batch " << b << " lost, round " << round;
    // A batch is all there or not at all.
    EXPECT_EQ(nodes, edge_batches) << "round " << round;
    EXPECT_EQ(testing::read_edges(s, *h.store, h.paths, true), edges);

    ASSERT_TRUE(flush::flush_session(s));
    TicketMutex writer, compaction;
    auto pass = compact::run_pass(testing::session_runtime(), compaction, writer, s);
    ASSERT_TRUE(pass) << pass.error().to_string();
  }
  // Guards against an empty run: had the children died before committing, the loop over recorded
  // batches would have checked nothing.
  EXPECT_GT(last_recorded(dir.path()), 10u);
}

}  // namespace
}  // namespace korvel
