// Durability under SIGKILL: a child process commits batches in a loop on a
// local-directory store and reports each batch whose commit returned; the
// parent kills it at a random moment, reopens the namespace and checks that
// every reported batch is there and that no batch is there in part.
//
// The child is this test binary again (fork, then exec with a filter that
// selects CrashChild), so it starts with no threads inherited mid-operation.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/write/write_executor.h"
#include "korvel/storage/objstore/local.h"
#include "session_fixture.h"
#include "storage/session/child_process.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::node_record;

constexpr uint64_t kNodesPerBatch = 8;

// Batch b holds nodes b * kNodesPerBatch + j, each with property b.
TEST(CrashChild, CommitLoop) {
  const auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as the child of SessionCrash";
  const int fd = args->report_fd;
  auto session = WriterSession::open(testing::local_handle(args->dir), testing::session_runtime());
  if (!session) _exit(3);
  for (uint64_t b = args->first_batch;; ++b) {
    for (uint64_t j = 0; j < kNodesPerBatch; ++j) {
      auto r = (*session)->upsert_node("B", node_n(b * kNodesPerBatch + j),
                                       node_record({{"batch", static_cast<int64_t>(b)}}));
      if (!r) _exit(4);
    }
    if (!(*session)->commit_batch()) _exit(5);
    if (::write(fd, &b, sizeof b) != sizeof b) _exit(6);
  }
}

// Starts `child_test` in children that commit in a loop from `next_batch`
// on, kills each at a random moment once it has reported a commit (a loaded
// machine may take long to start it), and hands the reopened store and every
// acknowledged report to `check`, which moves `next_batch` past what the
// store holds.
void kill_rounds(const std::string& root, int max_rounds, const char* child_test,
                 const std::function<void(WriterSession&, const std::set<uint64_t>&, uint64_t&)>& check) {
  std::mt19937_64 rng(std::random_device{}());
  std::set<uint64_t> acknowledged;
  uint64_t next_batch = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; round < max_rounds && (round < 3 || std::chrono::steady_clock::now() < deadline); ++round) {
    auto [pid, fd] = testing::start_child_process(root, next_batch, child_test);
    ASSERT_GT(pid, 0);
    std::optional<uint64_t> first = testing::first_report(fd);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(first) << "child reported no commit";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;
    std::set<uint64_t> reported = testing::read_reports(fd);
    reported.insert(*first);
    acknowledged.insert(reported.begin(), reported.end());

    auto session = WriterSession::open(testing::local_handle(root), testing::session_runtime());
    ASSERT_TRUE(session) << session.error().to_string();
    check(**session, acknowledged, next_batch);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_FALSE(acknowledged.empty());
}

TEST(SessionCrash, EveryReturnedCommitSurvivesSigkill) {
  testing::TempDir dir;
  std::set<uint64_t> seen;  // batches the store held at an earlier reopen
  kill_rounds(dir.sub("store"), 40, "CrashChild.CommitLoop",
              [&](WriterSession& session, const std::set<uint64_t>& acknowledged, uint64_t& next_batch) {
    std::map<uint64_t, uint64_t> nodes_per_batch;
    for (const NodeRecord& r : testing::committed_nodes(session)) {
      const auto batch = static_cast<uint64_t>(std::get<int64_t>(r.properties.at("batch").v));
      ++nodes_per_batch[batch];
    }
    // A batch that committed but was never reported counts from then on too.
    for (uint64_t b : acknowledged) seen.insert(b);
    for (uint64_t b : seen) {
      ASSERT_EQ(nodes_per_batch[b], kNodesPerBatch) << "acknowledged batch " << b << " lost";
    }
    for (const auto& [b, n] : nodes_per_batch) {
      ASSERT_EQ(n, kNodesPerBatch) << "batch " << b << " is visible in part";
      next_batch = std::max(next_batch, b + 1);
      seen.insert(b);
    }
  });
}

// ---- Cypher write statements under SIGKILL ----

// Statement s of batch b, reported as b * 3 + s once its commit returned:
// 0 creates eight C-[:E]->D pairs; 1 merges one M and links every C of the
// batch to it; 2 detach-deletes the D nodes of the batch before.
const char* const kStatements[] = {
    "UNWIND range(0, 7) AS j CREATE (:C {batch: $b, j: j})-[:E]->(:D {batch: $b})",
    "MERGE (m:M {batch: $b}) WITH m MATCH (c:C) WHERE c.batch = $b MERGE (c)-[:F]->(m)",
    "MATCH (d:D) WHERE d.batch = $b - 1 DETACH DELETE d",
};

Result<Rows, QueryError> run_statement(WriterSession& session, const char* text, int64_t b,
                                       bool write) {
  auto parsed = cypher::parse_query(text);
  if (!parsed) return unexpected(QueryError::runtime("parse"));
  auto plan = lower::lower_statement(*parsed, true);
  if (!plan) return unexpected(QueryError::runtime(plan.error().to_string()));
  QueryParams params{{"b", RuntimeValue(b)}};
  if (!write) return walker::execute(*plan, session.snapshot(), params);
  StatementWriteState state;
  auto rows = execute_write_statement(*plan, session, params, state);
  if (!rows) session.discard_staged();
  return rows;
}

TEST(CrashChild, CypherLoop) {
  const auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as the child of SessionCrash";
  const int fd = args->report_fd;
  auto session = WriterSession::open(testing::local_handle(args->dir), testing::session_runtime());
  if (!session) _exit(3);
  for (uint64_t b = args->first_batch;; ++b) {
    for (uint64_t s = 0; s < 3; ++s) {
      if (!run_statement(**session, kStatements[s], static_cast<int64_t>(b), true)) _exit(4);
      if (!(*session)->commit_batch()) _exit(5);
      const uint64_t report = b * 3 + s;
      if (::write(fd, &report, sizeof report) != sizeof report) _exit(6);
    }
  }
}

// Per batch: C nodes, D nodes, E edges, M nodes, F edges.
std::map<int64_t, std::array<int64_t, 5>> batch_counts(WriterSession& session) {
  const char* queries[] = {
      "MATCH (n:C) RETURN n.batch AS b, count(*) AS n",
      "MATCH (n:D) RETURN n.batch AS b, count(*) AS n",
      "MATCH (:C)-[:E]->(n:D) RETURN n.batch AS b, count(*) AS n",
      "MATCH (n:M) RETURN n.batch AS b, count(*) AS n",
      "MATCH (:C)-[:F]->(n:M) RETURN n.batch AS b, count(*) AS n",
  };
  std::map<int64_t, std::array<int64_t, 5>> out;
  for (size_t q = 0; q < 5; ++q) {
    auto rows = run_statement(session, queries[q], 0, false);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (!rows) return out;
    for (const Row& row : *rows) {
      out[*row.at("b").get_if<int64_t>()][q] = *row.at("n").get_if<int64_t>();
    }
  }
  return out;
}

TEST(SessionCrash, EveryReturnedCypherStatementSurvivesSigkill) {
  testing::TempDir dir;
  kill_rounds(dir.sub("store"), 30, "CrashChild.CypherLoop",
              [](WriterSession& session, const std::set<uint64_t>& acknowledged, uint64_t& next_batch) {
    auto counts = batch_counts(session);
    for (const auto& [b, c] : counts) {
      SCOPED_TRACE("batch " + std::to_string(b));
      const auto& [cs, ds, es, ms, fs] = c;
      // Each statement is there whole or not at all.
      ASSERT_TRUE(cs == 0 || cs == 8);
      ASSERT_TRUE(ds == 0 || ds == 8);
      ASSERT_EQ(es, ds);
      ASSERT_TRUE(ms == 0 || ms == 1);
      ASSERT_EQ(fs, ms * cs);
      next_batch = std::max<uint64_t>(next_batch, static_cast<uint64_t>(b) + 1);
    }
    for (uint64_t report : acknowledged) {
      const auto b = static_cast<int64_t>(report / 3);
      SCOPED_TRACE("acknowledged " + std::to_string(report));
      switch (report % 3) {
        case 0: ASSERT_EQ(counts[b][0], 8); break;
        case 1: ASSERT_EQ(counts[b][3], 1); break;
        case 2:
          if (b > 0) {
            ASSERT_EQ(counts[b - 1][1], 0);
          }
          break;
      }
    }
  });
}

}  // namespace
}  // namespace korvel
