// Search indexes end to end with flush and compaction: whenever a search
// trusts the objects compaction built, they cover every live node of the
// index's label, including nodes of levels the last pass did not merge.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "korvel/query/exec/vector_index_search.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

class SearchAfterCompaction : public ::testing::TestWithParam<Backend> {
 protected:
  SessionStore store_{GetParam()};
  std::unique_ptr<WriterSession> s_ = store_.open();
  // Both locks have the same type, so the compiler would not notice if they were swapped in the
  // run_pass call, which takes compaction_ first.
  TicketMutex writer_, compaction_;

  void declare() {
    Manifest next = s_->manifest_state().manifest.successor(s_->identity().writer_id);
    // The dimension 4 must match the four components of each "emb" the test writes.
    next.vector_indexes = {VectorIndexDescriptor{"vi", "P", "emb", 4, VectorMetric::Euclidean, 8, 16, 1.2f,
                                                 VectorQuantization::None}};
    next.text_indexes = {TextIndexDescriptor::make("ti", "P", {"name"})};
    auto c = flush::commit_manifest_change(s_->store(), std::move(next), s_->identity(), s_->manifest_state());
    ASSERT_TRUE(c) << c.error().to_string();
    // The new manifest was committed through the store and not through this session, so the
    // session is closed and opened again to work from the manifest with the index definitions.
    s_.reset();
    s_ = store_.open();
  }
};

TEST_P(SearchAfterCompaction, TrustedIndexesCoverEveryLiveNodeOfTheLabel) {
  declare();
  // The fixed seed gives the same writes on each run. In all, 96 writes fall on 40 ids, so nodes
  // get overwritten, relabelled and deleted across levels.
  std::mt19937 rng(4);
  std::map<uint64_t, bool> live;  // node -> carries P (with name and emb)
  int trusted_text = 0, trusted_vector = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    for (int w = 0; w < 12; ++w) {
      const uint64_t id = 1 + rng() % 40;
      switch (rng() % 4) {
        case 0:
          ASSERT_TRUE(s_->tombstone_node(node_n(id)));
          live.erase(id);
          break;
        case 1:
          ASSERT_TRUE(s_->upsert_node("Q", node_n(id), node_record({{"name", "node q"}})));
          live[id] = false;
          break;
        default: {
          // The id as last component keeps the vectors of different nodes distinct, even when the
          // random parts agree.
          const std::vector<float> emb = {float(rng() % 9), float(rng() % 9), 1.0f, float(id)};
          ASSERT_TRUE(s_->upsert_node("P", node_n(id), node_record({{"emb", emb}, {"name", "node " + std::to_string(id)}})));
          live[id] = true;
        }
      }
    }
    ASSERT_TRUE(s_->commit_batch());
    ASSERT_TRUE(flush::flush_session(*s_));
    // Passes run after rounds 1, 3, 5 and 7 only. The rounds between leave flushed rows that no
    // pass has seen, and there a search may decline.
    if (round % 2 == 1) {
      auto pass = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
      ASSERT_TRUE(pass) << pass.error().to_string();
    }

    std::set<NodeId> want;
    for (const auto& [id, p] : live) {
      if (p) want.insert(node_n(id));
    }
    const Snapshot snap = s_->snapshot();
    // Each text contains "node", those under Q too, and no limit is set. A node that left P but is
    // still in the index would therefore show up as an extra hit.
    auto hits = TextIndex::search(snap, "ti", "P", text::query_terms("node"), std::nullopt);
    ASSERT_TRUE(hits) << hits.error().to_string();
    // An empty optional means the search declined, which is allowed here; only an answer that was
    // given must be complete.
    if (*hits) {
      ++trusted_text;
      std::set<NodeId> got;
      for (const TextHit& h : **hits) got.insert(h.node_id);
      EXPECT_EQ(got, want);
    }

    // The request keeps pointers to `query` and `params`, so both must live until the search
    // returns.
    const RuntimeValue query(std::vector<float>{0, 0, 1, 0});
    const QueryParams params;
    VectorSearchRequest r;
    r.node_binding = "n";
    r.label = "P";
    r.property = "emb";
    r.query = &query;
    r.score_binding = "score";
    r.params = &params;
    // More than the 40 possible ids, so the limit cannot hide a missing node.
    r.k = 100;
    r.metric = VectorMetric::Euclidean;
    auto rows = vector_index_search(snap, r);
    ASSERT_TRUE(rows) << rows.error().to_string();
    if (!rows->declined()) {
      ++trusted_vector;
      std::set<NodeId> got;
      for (const Row& row : *rows->rows) got.insert(row.at("n").get_if<NodeValue>()->id);
      EXPECT_EQ(got, want);
    }
  }
  // The passes left the indexes fresh at least once.
  EXPECT_GT(trusted_text, 0);
  // Without these two checks the test would pass even if each search declined.
  EXPECT_GT(trusted_vector, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, SearchAfterCompaction, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
