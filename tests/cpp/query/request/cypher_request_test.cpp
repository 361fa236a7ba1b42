// The request driver end to end on a writer session: results and columns,
// the failure classes and their texts, the session state each outcome
// leaves, and cancellation (before the commit: nothing stays staged; once
// the commit has begun: it lands whole).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../storage/session/session_fixture.h"
#include "core/test_probe.h"
#include "korvel/core/read_context.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/parser/lexer.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/request/cypher_request.h"

namespace korvel::request {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

Result<CypherRows, CypherFailure> run(WriterSession& s, std::string_view q, QueryParams params = {},
                                      std::stop_token stop = {}) {
  return run_cypher(nullptr, q, s, params, std::move(stop));
}

int64_t count_p(WriterSession& s) {
  auto r = run(s, "MATCH (n:P) RETURN count(n) AS c");
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r->rows.at(0).at("c").get_if<int64_t>() : -1;
}

TEST(CypherRequest, ColumnsComeFromTheFinalProjectionOrTheFirstRow) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  struct Case {
    const char* query;
    std::vector<std::string> columns;
    size_t rows;
  };
  const Case cases[] = {
      {"RETURN 1 AS b, 2 AS a", {"b", "a"}, 1},
      {"UNWIND [] AS v RETURN v AS w ORDER BY w LIMIT 1", {"w"}, 0},
      {"CREATE (n:P {k: 1}) RETURN n.k AS k", {"k"}, 1},
      {"CREATE (n:P {k: 2})", {}, 0},
      {"SHOW CONSTRAINTS", {"name", "type", "entityType", "labelsOrTypes", "properties"}, 0},
  };
  for (const Case& c : cases) {
    auto r = run(*s, c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    EXPECT_EQ(r->columns, c.columns) << c.query;
    EXPECT_EQ(r->rows.size(), c.rows) << c.query;
    EXPECT_TRUE(s->staged_entries().empty()) << c.query;
  }
  EXPECT_EQ(count_p(*s), 2);
}

TEST(CypherRequest, FailureClassesAndTexts) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  struct Case {
    const char* query;
    FailureKind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {"", FailureKind::Parse, "Cypher parse error ["},
      {"RETURN 'x", FailureKind::Parse, "Cypher parse error [UnterminatedString]: "},
      {"MATCH (n) RETURN m", FailureKind::Lower, "Cypher lower error: BindingNotFound: "},
      {"EXPLAIN SHOW INDEXES", FailureKind::Lower, "Cypher lower error: "},
      {"RETURN 1 / 0 AS x", FailureKind::Execution, "Cypher execution error: EvalError: "},
      {"CREATE (n:P {k: 1 / 0})", FailureKind::Execution, "Cypher execution error: "},
      {"DROP VECTOR INDEX nope", FailureKind::Storage,
       "korvel storage error: precondition failed: no vector index named `nope` exists"},
  };
  for (const Case& c : cases) {
    auto r = run(*s, c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().kind, c.kind) << c.query;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.query << ": " << r.error().message;
  }
}

TEST(CypherRequest, WritesCarryOrDiscardWhatOthersStaged) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // A read leaves the staged node alone.
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({})));
  ASSERT_TRUE(run(*s, "MATCH (n) RETURN n"));
  EXPECT_EQ(s->staged_entries().size(), 1u);
  // A successful write commits it with its own.
  ASSERT_TRUE(run(*s, "CREATE (:P {k: 1})"));
  EXPECT_TRUE(s->staged_entries().empty());
  EXPECT_EQ(count_p(*s), 2);
  // A failing write discards both.
  ASSERT_TRUE(s->upsert_node("P", node_n(2), node_record({})));
  ASSERT_FALSE(run(*s, "CREATE (:P {k: 1 / 0})"));
  EXPECT_TRUE(s->staged_entries().empty());
  EXPECT_EQ(count_p(*s), 2);
}

TEST(CypherRequest, ExplainAnswersThePlanAndRunsNothing) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(run(*s, "CREATE (:P {k: 1}), (:P {k: 2})"));
  ASSERT_TRUE(s->upsert_node("P", node_n(9), node_record({})));
  const std::pair<const char*, const char*> cases[] = {
      {"EXPLAIN MATCH (n:P) DETACH DELETE n", "DiscardResult\n  DetachDelete [n]\n    NodeScan n:P\n"},
      {"EXPLAIN MATCH (n:P) SET n.k = 0 RETURN n.k AS k",
       "Project [n.k AS k]\n  Set [n.k = 0]\n    NodeScan n:P\n"},
      {"EXPLAIN RAW CREATE (:P {k: 3})", "DiscardResult\n  Create [(__anon0:P {k: 3})]\n    Empty\n"},
      {"EXPLAIN MATCH (n:P) RETURN n.k / 0 AS z", "Project [(n.k / 0) AS z]\n  NodeScan n:P properties=[k]\n"},
  };
  for (const auto& [query, plan] : cases) {
    // Twice: the second request must not find a plan to run in the cache.
    for (int i = 0; i < 2; ++i) {
      auto r = run(*s, query);
      ASSERT_TRUE(r) << query << ": " << r.error().message;
      EXPECT_EQ(r->columns, std::vector<std::string>{"plan"}) << query;
      ASSERT_EQ(r->rows.size(), 1u) << query;
      const auto* text = r->rows[0].at("plan").get_if<std::string>();
      ASSERT_NE(text, nullptr) << query;
      EXPECT_EQ(*text, plan) << query;
    }
    // Nothing ran: the staged node stays staged and the graph is as it was.
    EXPECT_EQ(s->staged_entries().size(), 1u) << query;
  }
  EXPECT_EQ(run(*s, "MATCH (n:P) RETURN sum(n.k) AS k")->rows.at(0).at("k").get_if<int64_t>()[0], 3);
}

TEST(CypherRequest, FailedCommitIsAnExecutionErrorAndDiscards) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({})));
  store.faults().fail_put(FaultInjectingStore::PutFault::FailBefore, 1, "wal");
  auto r = run(*s, "CREATE (:P {k: 1}) RETURN 1 AS one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Execution);
  EXPECT_TRUE(r.error().message.starts_with("Cypher execution error: storage: ")) << r.error().message;
  EXPECT_TRUE(s->staged_entries().empty());
  auto committed = s->commit_batch();
  ASSERT_TRUE(committed);
  EXPECT_FALSE(committed->has_value());
  EXPECT_EQ(count_p(*s), 0);
}

TEST(CypherRequest, CancelledBeforeItStartsDoesNothing) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::stop_source stop;
  stop.request_stop();
  auto r = run(*s, "CREATE (:P {k: 1})", {}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Cancelled);
  EXPECT_TRUE(s->staged_entries().empty());
  EXPECT_EQ(count_p(*s), 0);
}

// Cancelled while it runs: either the stop came before the commit (nothing
// staged, nothing committed) or after it began (committed whole).
TEST(CypherRequest, CancelledWhileRunningIsAllOrNothing) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  for (int delay_us : {0, 200, 2000, 20000}) {
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      stop.request_stop();
    });
    const int64_t before = count_p(*s);
    auto r = run(*s, "UNWIND range(1, 3000) AS i CREATE (:P {i: i})", {}, stop.get_token());
    canceller.join();
    EXPECT_TRUE(s->staged_entries().empty());
    auto committed = s->commit_batch();
    ASSERT_TRUE(committed);
    EXPECT_FALSE(committed->has_value());  // no later commit carries the request
    const int64_t after = count_p(*s);
    if (r) {
      EXPECT_EQ(after, before + 3000);
    } else {
      EXPECT_EQ(r.error().kind, FailureKind::Cancelled) << r.error().message;
      EXPECT_EQ(after, before);
    }
  }
}

// A store that holds the first WAL put until released.
class HoldingStore : public InMemoryObjectStore {
 public:
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    if (key.find("/wal/") != std::string::npos || key.starts_with("wal/")) {
      std::unique_lock lk(mu_);
      if (armed_) {
        armed_ = false;
        began_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
      }
    }
    return InMemoryObjectStore::put(key, std::move(data), mode);
  }
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void wait_began() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return began_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool began_ = false;
  bool released_ = false;
};

TEST(CypherRequest, CancelAfterTheCommitBeganCommitsWhole) {
  auto holding = std::make_shared<HoldingStore>();
  NamespacePaths paths{"", "ns"};
  auto opened = WriterSession::open(StoreHandle{holding, paths}, testing::session_runtime());
  ASSERT_TRUE(opened) << opened.error().to_string();
  WriterSession& s = **opened;
  ASSERT_TRUE(s.upsert_node("P", node_n(1), node_record({})));
  holding->arm();
  std::stop_source stop;
  std::optional<Result<CypherRows, CypherFailure>> out;
  std::thread request([&] { out.emplace(run(s, "CREATE (:P {k: 1}), (:P {k: 2})", {}, stop.get_token())); });
  holding->wait_began();
  stop.request_stop();
  holding->release();
  request.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error().message;
  EXPECT_TRUE(s.staged_entries().empty());
  EXPECT_EQ(count_p(s), 3);
  auto reopened = WriterSession::open(StoreHandle{holding, paths}, testing::session_runtime());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(count_p(**reopened), 3);
}

// A request its caller's context stops, wherever the stop lands before the
// commit, discards what it staged and commits nothing.
TEST(CypherRequest, AStoppedWriteStagesAndCommitsNothing) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  for (uint64_t trip_at : {1, 2, 3, 40}) {
    SCOPED_TRACE(trip_at);
    testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    auto r = run_cypher(nullptr, "UNWIND range(1, 200000) AS i CREATE (:P {i: i})", *s, {}, &ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::Cancelled) << r.error().message;
    EXPECT_TRUE(s->staged_entries().empty());
  }
  auto committed = s->commit_batch();
  ASSERT_TRUE(committed);
  EXPECT_FALSE(committed->has_value());
  EXPECT_EQ(count_p(*s), 0);
}

// A long query runs on a thread of its own; the caller's thread, which alone
// can answer its probe, asks it while it waits, and the query stops.
TEST(CypherRequest, ALargeStackQueryStopsOnTheCallersProbe) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::string q = "UNWIND range(1, 9000000) AS x WITH x WHERE x = 0";
  for (int i = 1; q.size() < kLargeStackQueryBytes + 100; ++i) q += " OR x = -" + std::to_string(i);
  q += " RETURN count(x) AS c";
  testing::TestProbe probe(2, true);
  ReadContext ctx = probe.context();
  auto r = run_cypher(nullptr, q, *s, {}, &ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Cancelled) << r.error().message;
  EXPECT_GE(probe.owner_polls(), 2u);
}

// A request of 200,001 list items: seconds of front-end work at the sizes
// users send, so every step of it tests the context as it goes.
std::string huge_request() {
  std::string q = "RETURN size([1";
  for (int i = 0; i < 200000; ++i) q += ",1";
  return q + "]) AS s";
}

TEST(CypherRequest, EveryFrontEndStepStopsOnItsContext) {
  const std::string q = huge_request();
  testing::TestProbe probe;
  probe.trip();
  ReadContext stopped = probe.context();

  EXPECT_FALSE(cypher::lexer::tokenize(q, &stopped));
  EXPECT_TRUE(cypher::lexer::tokenize(q));
  EXPECT_FALSE(cypher::parse_query(q, &stopped));
  auto parsed = cypher::parse_query(q);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(lower::lower_statement(*parsed, true, &stopped));
  auto lowered = lower::lower_statement(*parsed, true);
  ASSERT_TRUE(lowered);
  // The optimiser never fails: it hands back the plan unfinished.
  const uint64_t before = probe.polls();
  size_t rounds = 0;
  optimize::optimize_plan(std::move(*lowered), PlannerStatistics{}, optimize::OptimizerSwitches{},
                          &rounds, &stopped);
  EXPECT_EQ(rounds, 1u);
  EXPECT_EQ(probe.polls() - before, 2u);  // before the first pass, and after the round
}

// Stopped anywhere from the first step to the last, the request is
// cancelled, and nothing it planned is kept for the next run of its text.
TEST(CypherRequest, AHugeRequestStoppedAnywhereIsCancelled) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  const std::string q = huge_request();
  testing::TestProbe counter;
  ReadContext counting = counter.context();
  auto whole = run_cypher(nullptr, q, *s, {}, &counting);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole->rows.at(0).at("s").get_if<int64_t>(), 200001);
  // The lexer and the parser alone test it once per 4096 tokens.
  const uint64_t polls = counter.polls();
  ASSERT_GT(polls, 2 * 400000 / cypher::lexer::kTokensPerStopTest);
  size_t attempt = 0;
  for (uint64_t trip_at = 1; trip_at < polls; trip_at += std::max<uint64_t>(1, polls / 12)) {
    SCOPED_TRACE(trip_at);
    testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    // A text the plan cache does not hold yet.
    const std::string other = q + std::string(++attempt, ' ');
    auto r = run_cypher(nullptr, other, *s, {}, &ctx);
    // The caller polls while it waits for the query's thread, as often as
    // time allows: a quicker run may end before the count trips the probe,
    // or as its tripping poll comes; no poll may follow a trip unheeded.
    if (r) {
      EXPECT_LE(probe.polls(), trip_at);
      continue;
    }
    EXPECT_EQ(r.error().kind, FailureKind::Cancelled) << r.error().message;
    auto again = run(*s, other);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again->rows.at(0).at("s").get_if<int64_t>(), 200001);
  }
}

TEST(CypherRequest, DeepExpressionsRunOnTheLargeStack) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::string q = "RETURN 0";
  for (int i = 1; i < 15000; ++i) q += " + 1";
  q += " AS s";
  auto r = run(*s, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->rows.at(0).at("s").get_if<int64_t>(), 14999);
  std::string ors = "UNWIND [1, 2] AS v WITH v WHERE v = 0";
  for (int i = 1; i < 12000; ++i) ors += " OR v = " + std::to_string(i);
  ors += " RETURN count(v) AS c";
  auto c = run(*s, ors);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c->rows.at(0).at("c").get_if<int64_t>(), 2);
}

}  // namespace
}  // namespace korvel::request
