// A model test of the manifest history and the orphan sweep with the grace
// period at 0: random writes, commits, flushes, compaction passes, reopens
// and sweeps; after every step the node and edge reads agree with a plain
// map of the committed writes, and every retained catalog version with its
// SSTs, and the current version's WAL segments, are still in the store.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "storage/compact/live_edges.h"
#include "storage/session/space_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::n_of;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Goes to both SpaceEnv and expect_retained, so the check asks for exactly the depth of history
// the run is set to keep.
constexpr uint64_t kHistory = 3;

struct Case {
  uint64_t seed;
  Backend backend;
};

class SpaceModel : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process: gtest runs SetUp before the test body, so both
    // values are in place when the session opens, and TearDown takes them away from later tests.
    setenv("KORVEL_COMPACTION_BASE_BYTES", "6000", 1);
    setenv("KORVEL_COMPACTION_LEVEL_RATIO", "2", 1);
  }
  void TearDown() override {
    unsetenv("KORVEL_COMPACTION_BASE_BYTES");
    unsetenv("KORVEL_COMPACTION_LEVEL_RATIO");
  }
};

using Edges = std::map<std::pair<uint64_t, uint64_t>, int64_t>;

TEST_P(SpaceModel, RandomHistoryWithSweepsReadsLikeTheModel) {
  testing::SpaceEnv env(kHistory, 0);
  std::mt19937_64 rng(GetParam().seed);
  SessionStore store(GetParam().backend);
  auto s = store.open();
  TicketMutex writer, compaction;
  // The plain maps hold what is committed, the staged ones what the session has accepted since. A
  // key is in at most one of staged_nodes and staged_node_deletes, because each write erases it
  // from the other; edges work the same way.
  std::map<uint64_t, int64_t> nodes, staged_nodes;
  std::set<uint64_t> staged_node_deletes;
  Edges edges, staged_edges;
  std::set<std::pair<uint64_t, uint64_t>> staged_edge_deletes;
  // Each upsert gets a value of its own, so a read that returns an overwritten version of a key
  // cannot pass for the newest.
  int64_t next_value = 1;
  // Flushes sweep too: count what every sweep of the run deleted.
  auto sweep_deletes = [] {
    return testing::profile_count("space::sweep.wal") + testing::profile_count("space::sweep.sst") +
           testing::profile_count("space::sweep.manifest");
  };
  // Tests run earlier in the same process may have raised the counters, so only the difference
  // counts.
  const uint64_t deleted_before = sweep_deletes();

  auto apply_staged = [&] {
    for (uint64_t id : staged_node_deletes) nodes.erase(id);
    for (auto& [id, v] : staged_nodes) nodes[id] = v;
    for (const auto& k : staged_edge_deletes) edges.erase(k);
    for (auto& [k, v] : staged_edges) edges[k] = v;
    staged_nodes.clear();
    staged_node_deletes.clear();
    staged_edges.clear();
    staged_edge_deletes.clear();
  };
  // A failed ASSERT leaves only this lambda and the loop goes on, so every message carries the
  // operation and step.
  auto check = [&](const char* after, int step) {
    const std::string where = std::string(after) + " at step " + std::to_string(step);
    testing::expect_retained(store.inner(), store.paths(), *s, kHistory, where);
    // One snapshot serves all the reads below, and it is gone when the check returns, so it holds
    // no objects back from later sweeps.
    Snapshot snap = s->snapshot();
    auto rows = snap.scan_label("P");
    ASSERT_TRUE(rows) << where << ": " << rows.error().to_string();
    std::map<uint64_t, int64_t> got;
    for (const auto& r : *rows) got[n_of(r.id)] = std::get<int64_t>(r.properties.at("v").v);
    ASSERT_EQ(got, nodes) << where;
    // Asks for absent ids too: a deleted node must not be found. Values were already compared by
    // the scan above.
    for (uint64_t n = 0; n < 16; ++n) {
      auto one = snap.lookup_node("P", node_n(n));
      ASSERT_TRUE(one) << where << ": " << one.error().to_string();
      ASSERT_EQ(one->has_value(), nodes.contains(n)) << where << ": node " << n;
    }
    auto scanned = snap.scan_edge_type("E");
    ASSERT_TRUE(scanned) << where << ": " << scanned.error().to_string();
    Edges got_edges;
    for (const auto& e : *scanned) got_edges[{n_of(e.src), n_of(e.dst)}] = std::get<int64_t>(e.properties.at("w").v);
    ASSERT_EQ(got_edges, edges) << where;
    for (uint64_t n = 0; n < 16; n += 5) {
      auto out = snap.out_edges("E", node_n(n));
      ASSERT_TRUE(out) << where << ": " << out.error().to_string();
      size_t expected = 0;
      // Adds 1 for each edge that starts at n: with (5,1), (5,9) and (2,5), node 5 expects 2.
      for (const auto& [k, v] : edges) expected += k.first == n;
      ASSERT_EQ(out->size(), expected) << where << ": out edges of " << n;
    }
  };

  for (int step = 0; step < 140; ++step) {
    // The bounds below are cumulative percentages: 25 node upserts, 6 node deletes, 15 edge
    // upserts, 5 edge deletes, 17 commits, 10 flushes, 8 compactions, 8 sweeps and 6 reopens.
    const int op = static_cast<int>(rng() % 100);
    // Drawn on every step, used or not, so the sequence of operations depends on the seed alone.
    // Sixteen ids make overwrites and deletes of existing keys frequent.
    const uint64_t a = rng() % 16, b = rng() % 16;
    if (op < 25) {
      const int64_t v = next_value++;
      ASSERT_TRUE(s->upsert_node("P", node_n(a), node_record({{"v", v}})));
      staged_node_deletes.erase(a);
      staged_nodes[a] = v;
    } else if (op < 31) {
      // The id may never have been written, and the call must still succeed. The model keeps the
      // node's edges: only an edge tombstone removes an edge.
      ASSERT_TRUE(s->tombstone_node(node_n(a)));
      staged_nodes.erase(a);
      staged_node_deletes.insert(a);
    } else if (op < 46) {
      const int64_t v = next_value++;
      ASSERT_TRUE(s->upsert_edge("E", node_n(a), node_n(b), edge_record({{"w", v}})));
      staged_edge_deletes.erase({a, b});
      staged_edges[{a, b}] = v;
    } else if (op < 51) {
      ASSERT_TRUE(s->tombstone_edge("E", node_n(a), node_n(b)));
      staged_edges.erase({a, b});
      staged_edge_deletes.insert({a, b});
    } else if (op < 68) {
      auto r = s->commit_batch();
      ASSERT_TRUE(r) << r.error().to_string();
      apply_staged();
      check("commit", step);
    } else if (op < 78) {
      // A flush also commits what is staged, hence apply_staged here as after a commit.
      auto r = flush::flush_session(*s);
      ASSERT_TRUE(r) << r.error().to_string();
      apply_staged();
      check("flush", step);
    } else if (op < 86) {
      // Staged writes stay staged across a pass and a sweep: the model is left alone, and the
      // check fails if one of them becomes visible.
      auto r = compact::run_pass(s->runtime(), compaction, writer, *s);
      ASSERT_TRUE(r) << r.error().to_string();
      check("compact", step);
    } else if (op < 94) {
      auto r = s->sweep_orphans();
      ASSERT_TRUE(r) << r.error().to_string();
      check("sweep", step);
    } else {
      s->discard_staged();
      staged_nodes.clear();
      staged_node_deletes.clear();
      staged_edges.clear();
      staged_edge_deletes.clear();
      // Closes the old session before the next one opens; assigning directly would have both alive
      // during open.
      s.reset();
      s = store.open();
      check("reopen", step);
    }
  }
  // Without this, a run whose sweeps deleted nothing would pass without having tested them.
  EXPECT_GT(sweep_deletes(), deleted_before);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SpaceModel,
                         ::testing::Values(Case{1, Backend::Memory}, Case{2, Backend::Memory},
                                           Case{3, Backend::Memory}, Case{4, Backend::Memory},
                                           Case{5, Backend::Local}));

}  // namespace
}  // namespace korvel
