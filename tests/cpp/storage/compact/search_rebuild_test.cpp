// Search index rebuilds on a bottom-level node rewrite: stale vector and
// text indexes get new objects and build records; a build that fails keeps
// the old state and fails the pass.
#include <gtest/gtest.h>

#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/compact/search_index_staleness.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/flush/manifest_change.h"
#include "storage/session/session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

class SearchRebuild : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
  TicketMutex writer_, compaction_;

  void SetUp() override {
    for (int i = 1; i <= 20; ++i) {
      std::vector<float> emb = {float(i), float(i % 3), 1.0f, float(i % 5)};
      ASSERT_TRUE(s_->upsert_node("P", node_n(i),
                                  node_record({{"emb", emb}, {"name", "node " + std::to_string(i)}})));
    }
    ASSERT_TRUE(flush::flush_session(*s_));
  }

  // Declares the indexes by committing a manifest that lists them, then
  // reopens the session on it.
  void declare(uint32_t dim) {
    Manifest next = s_->manifest_state().manifest.successor(s_->identity().writer_id);
    VectorIndexDescriptor v;
    v.name = "vi";
    v.label = "P";
    v.property = "emb";
    v.dim = dim;
    v.r = 8;
    v.l_build = 16;
    v.alpha = 1.2f;
    next.vector_indexes = {v};
    next.text_indexes = {TextIndexDescriptor{"ti", "P", {"name"}}};
    auto c = flush::commit_manifest_change(s_->store(), std::move(next), s_->identity(), s_->manifest_state());
    ASSERT_TRUE(c) << c.error().to_string();
    s_.reset();
    s_ = store_.open();
  }

  size_t count(SstKind kind) {
    size_t n = 0;
    for (const auto& d : s_->manifest_state().manifest.ssts) n += d.kind == kind;
    return n;
  }
};

TEST_F(SearchRebuild, StaleIndexesAreRebuiltAtTheTargetLevel) {
  declare(4);
  ASSERT_TRUE(compact::search_indexes_stale(s_->manifest_state().manifest));
  auto r = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  const Manifest& m = s_->manifest_state().manifest;
  EXPECT_EQ(count(SstKind::VectorGraph), 1u);
  EXPECT_EQ(count(SstKind::TextIndex), 1u);
  for (const auto& d : m.ssts) EXPECT_EQ(d.level, 1u);
  ASSERT_EQ(m.search_index_builds.size(), 2u);
  EXPECT_EQ(m.search_index_builds[0].name, "vi");
  EXPECT_FALSE(compact::search_indexes_stale(m));
  for (const auto& d : m.ssts) {
    if (d.kind == SstKind::VectorGraph) EXPECT_EQ(d.row_count, 20u);
    if (d.kind == SstKind::TextIndex) EXPECT_EQ(d.row_count, 20u);
  }

  auto again = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->applied);
}

TEST_F(SearchRebuild, FailedBuildFailsThePassAndKeepsTheIndex) {
  declare(3);  // the stored vectors have 4 dimensions
  const uint64_t version = s_->manifest_state().manifest.version;
  auto r = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("embedding dim"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(s_->manifest_state().manifest.version, version);
  EXPECT_TRUE(s_->manifest_state().manifest.search_index_builds.empty());
  EXPECT_TRUE(compact::search_indexes_stale(s_->manifest_state().manifest));
}

}  // namespace
}  // namespace korvel
