// A model test of flush and compaction: random writes, commits, flushes,
// passes and reopens; after every step the committed nodes and edges read
// back exactly as a plain map of the committed writes says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "korvel/core/parallel_parts.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "storage/compact/live_edges.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;
using testing::EdgeKey;
using testing::Edges;
using testing::n_of;
using testing::read_edges;

// Drives one session through 160 random steps beside a model kept in plain maps. Writes and
// tombstones go to the session and to the staged containers; apply_staged folds these into nodes
// and edges after a commit or a flush, and a reopen drops them. check then compares the model with
// a label scan and with the edges of both orientations. A last flush and six passes end the run.
// SetUp sets the process-wide overrides before the body opens the store.
class FlushCompactModel : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    setenv("KORVEL_COMPACTION_BASE_BYTES", "6000", 1);  // small budgets: several levels
    setenv("KORVEL_COMPACTION_LEVEL_RATIO", "2", 1);
    // Seeds above 100 cut all parallel work in three, whatever its size:
    // merges of nodes and edges then run in key ranges with outputs of
    // their own.
    set_parts_for_testing(GetParam() > 100 ? 3 : 0);
  }
  // The environment and the part count belong to the whole process, so later tests would inherit
  // them if they stayed set.
  void TearDown() override {
    unsetenv("KORVEL_COMPACTION_BASE_BYTES");
    unsetenv("KORVEL_COMPACTION_LEVEL_RATIO");
    set_parts_for_testing(0);
  }
};

TEST_P(FlushCompactModel, RandomHistoryReadsLikeTheModel) {
  std::mt19937_64 rng(GetParam());
  SessionStore store(Backend::Memory);
  auto s = store.open();
  TicketMutex writer, compaction;
  std::map<uint64_t, int64_t> nodes, staged_nodes;
  std::set<uint64_t> staged_node_deletes;
  Edges edges, staged_edges;
  std::set<EdgeKey> staged_edge_deletes;
  // No value is written twice, so a stale version that wins a read differs from the expected one.
  int64_t next_value = 1;
  int applied = 0;
  uint32_t deepest = 0;

  auto apply_staged = [&] {
    // The order of deletes and writes does not matter here: each staging step removes the key from
    // the opposite container, so a key is in one of them at most. Upserting node 5 and then
    // tombstoning it leaves 5 only in staged_node_deletes.
    for (uint64_t id : staged_node_deletes) nodes.erase(id);
    for (auto& [id, v] : staged_nodes) nodes[id] = v;
    for (const auto& k : staged_edge_deletes) edges.erase(k);
    for (auto& [k, v] : staged_edges) edges[k] = v;
    staged_nodes.clear();
    staged_node_deletes.clear();
    staged_edges.clear();
    staged_edge_deletes.clear();
  };
  auto check = [&](const char* after, int step) {
    auto rows = s->snapshot().scan_label("P");
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::map<uint64_t, int64_t> got;
    for (const auto& r : *rows) got[n_of(r.id)] = std::get<int64_t>(r.properties.at("v").v);
    ASSERT_EQ(got, nodes) << "nodes after " << after << " at step " << step;
    ASSERT_EQ(read_edges(*s, store.inner(), store.paths(), false), edges) << "edges after " << after << " at step " << step;
    ASSERT_EQ(read_edges(*s, store.inner(), store.paths(), true), edges) << "inverse edges after " << after << " at step " << step;
  };

  for (int step = 0; step < 160; ++step) {
    const int op = static_cast<int>(rng() % 100);
    // With only 24 ids, keys are often rewritten and deleted, so versions of one key pile up
    // across flushes.
    const uint64_t a = rng() % 24, b = rng() % 24;
    const std::string type = rng() % 2 ? "A" : "B";
    if (op < 30) {
      const int64_t v = next_value++;
      ASSERT_TRUE(s->upsert_node("P", node_n(a), node_record({{"v", v}})));
      staged_node_deletes.erase(a);
      staged_nodes[a] = v;
    } else if (op < 38) {
      ASSERT_TRUE(s->tombstone_node(node_n(a)));
      staged_nodes.erase(a);
      // The model keeps the node's edges: read_edges still reports an edge whose endpoint has a
      // tombstone.
      staged_node_deletes.insert(a);
    } else if (op < 58) {
      const int64_t v = next_value++;
      ASSERT_TRUE(s->upsert_edge(type, node_n(a), node_n(b), edge_record({{"w", v}})));
      staged_edge_deletes.erase({type, a, b});
      staged_edges[{type, a, b}] = v;
    } else if (op < 66) {
      ASSERT_TRUE(s->tombstone_edge(type, node_n(a), node_n(b)));
      staged_edges.erase({type, a, b});
      staged_edge_deletes.insert({type, a, b});
    } else if (op < 76) {
      ASSERT_TRUE(s->commit_batch());
      apply_staged();
      check("commit", step);
    } else if (op < 86) {
      auto r = flush::flush_session(*s);
      ASSERT_TRUE(r) << r.error().to_string();
      apply_staged();
      check("flush", step);
    } else if (op < 96) {
      // A pass commits nothing, so the model stays as it is and staged writes must remain
      // invisible to the check.
      auto r = compact::run_pass(s->runtime(), compaction, writer, *s);
      ASSERT_TRUE(r) << r.error().to_string();
      applied += r->applied;
      for (const auto& d : s->manifest_state().manifest.ssts) deepest = std::max(deepest, d.level);
      check("compact", step);
    } else {
      s->discard_staged();
      staged_nodes.clear();
      staged_node_deletes.clear();
      staged_edges.clear();
      staged_edge_deletes.clear();
      // Releases the old session first; assigning the result of open() directly would have both
      // alive at once.
      s.reset();
      s = store.open();
      check("reopen", step);
    }
  }
  ASSERT_TRUE(flush::flush_session(*s));
  apply_staged();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(compact::run_pass(s->runtime(), compaction, writer, *s));
  // Steps end at 159, so 999 marks this last check in a failure message.
  check("final passes", 999);
  // Without one applied pass the run would have shown nothing about compaction.
  EXPECT_GT(applied, 0);
  RecordProperty("deepest_level", static_cast<int>(deepest));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FlushCompactModel, ::testing::Values(1, 2, 3, 4, 5, 6, 101, 102, 103));

}  // namespace
}  // namespace korvel
