// Search index rebuilds on a bottom-level node rewrite: stale vector and
// text indexes get new objects and build records; a build that fails drops
// its index's objects, is recorded all the same, and the pass installs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/compact/search_index_staleness.h"
#include "korvel/storage/compact/search_rebuild.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/read/search/search_sidecar.h"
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

  std::vector<Uuid> ids(SstKind kind) {
    std::vector<Uuid> out;
    for (const auto& d : s_->manifest_state().manifest.ssts) {
      if (d.kind == kind) out.push_back(d.id);
    }
    return out;
  }

  // What the node merge gathers for the two indexes of `declare`.
  std::pair<std::vector<compact::VectorIndexGather>, std::vector<compact::TextIndexGather>> gathers() {
    const Manifest& m = s_->manifest_state().manifest;
    compact::VectorIndexGather v{m.vector_indexes.at(0), {}, {}};
    compact::TextIndexGather t{m.text_indexes.at(0), {}};
    for (int i = 1; i <= 20; ++i) {
      v.vectors.push_back({node_n(i), {float(i), float(i % 3), 1.0f, float(i % 5)}});
      t.documents.push_back({node_n(i), "node " + std::to_string(i)});
    }
    std::vector<compact::VectorIndexGather> vs;
    vs.push_back(std::move(v));
    return {std::move(vs), {std::move(t)}};
  }
};

TEST_F(SearchRebuild, StaleIndexesAreRebuiltAtTheTargetLevel) {
  declare(4);
  ASSERT_TRUE(compact::search_indexes_stale(s_->manifest_state().manifest));
  const std::vector<Uuid> nodes_before = ids(SstKind::Nodes);
  auto r = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->source_ssts_removed, 0u);
  EXPECT_EQ(r->new_ssts_written, 2u);
  const Manifest& m = s_->manifest_state().manifest;
  EXPECT_EQ(count(SstKind::VectorGraph), 1u);
  EXPECT_EQ(count(SstKind::TextIndex), 1u);
  // The one flushed SST needs no rewrite of its own, so it stays where it
  // is; the index objects go to the level a rewrite would have targeted.
  EXPECT_EQ(ids(SstKind::Nodes), nodes_before);
  for (const auto& d : m.ssts) EXPECT_EQ(d.level, d.kind == SstKind::Nodes ? 0u : 1u);
  ASSERT_EQ(m.search_index_builds.size(), 2u);
  EXPECT_EQ(m.search_index_builds[0].name, "vi");
  EXPECT_FALSE(compact::search_indexes_stale(m));
  for (const auto& d : m.ssts) {
    if (d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex) {
      EXPECT_EQ(d.row_count, 20u);
    }
    // The text object's term directory starts at its first entry: after the
    // magic, doc_count, total_len, 20 node ids, 20 lengths and the term count.
    if (d.kind == SstKind::TextIndex) {
      ASSERT_TRUE(d.term_directory && d.xxh3_parts);
      EXPECT_EQ(*d.term_directory, (std::vector<uint64_t>{8 + 4 + 8 + 8 + 20 * 16 + 8 + 20 * 4 + 8, 0}));
    } else {
      EXPECT_FALSE(d.term_directory);
    }
  }

  auto again = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->applied);
}

TEST_F(SearchRebuild, FailedBuildDropsTheIndexObjectsAndThePassInstalls) {
  declare(4);
  ASSERT_TRUE(compact::run_pass(s_->runtime(), compaction_, writer_, *s_));
  ASSERT_EQ(count(SstKind::VectorGraph), 1u);
  const std::vector<Uuid> text_before = ids(SstKind::TextIndex);

  declare(3);  // the stored vectors have 4 dimensions
  const uint64_t version = s_->manifest_state().manifest.version;
  auto r = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->applied);
  const Manifest& m = s_->manifest_state().manifest;
  EXPECT_EQ(m.version, version + 1);
  EXPECT_EQ(count(SstKind::VectorGraph), 0u);
  // The text index, stale with it, was rebuilt.
  ASSERT_EQ(count(SstKind::TextIndex), 1u);
  EXPECT_NE(ids(SstKind::TextIndex), text_before);
  ASSERT_EQ(m.search_index_builds.size(), 2u);
  EXPECT_EQ(m.search_index_builds[0].name, "vi");
  EXPECT_EQ(m.search_index_builds[0].catalog_signature,
            compact::vector_index_catalog_signature(m.vector_indexes.at(0), m.schema));
  // Recorded, so the pass does not retry the same build; without objects,
  // searches of the index scan.
  EXPECT_FALSE(compact::search_indexes_stale(m));
  EXPECT_TRUE(read::search_index_stale(s_->manifest_state(), "vi", SstKind::VectorGraph));
  EXPECT_FALSE(read::search_index_stale(s_->manifest_state(), "ti", SstKind::TextIndex));

  auto again = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->applied);

  // A definition that fits the vectors is built by the next pass.
  declare(4);
  auto fixed = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  EXPECT_TRUE(fixed->applied);
  EXPECT_EQ(count(SstKind::VectorGraph), 1u);
  EXPECT_FALSE(read::search_index_stale(s_->manifest_state(), "vi", SstKind::VectorGraph));
}

// Each kind's build failing, or ending abnormally, next to a build of the
// other kind that succeeds.
TEST_F(SearchRebuild, BuildErrorsAreAbsorbedAndTaskFailuresFailTheRebuild) {
  declare(4);
  ASSERT_TRUE(compact::run_pass(s_->runtime(), compaction_, writer_, *s_));
  const Manifest basis = s_->manifest_state().manifest;
  const Uuid old_vector = ids(SstKind::VectorGraph).at(0);
  const Uuid old_text = ids(SstKind::TextIndex).at(0);

  const compact::SearchIndexBuilders& standard = compact::standard_search_index_builders();
  const auto vector_error = [](compact::VectorIndexGather) -> Result<std::optional<BuiltVectorGraph>, StorageError> {
    return unexpected(StorageError::invariant("vector build refused"));
  };
  const auto text_error = [](std::vector<TextDocument>) -> Result<std::optional<BuiltTextIndex>, StorageError> {
    return unexpected(StorageError::invariant("text index encode failed: too many tokens"));
  };
  const auto text_throws = [](std::vector<TextDocument>) -> Result<std::optional<BuiltTextIndex>, StorageError> {
    throw std::runtime_error("text builder blew up");
  };
  struct Case {
    const char* name;
    compact::SearchIndexBuilders builders;
    SstKind failing;
    const char* pass_error;  // null: the rebuild succeeds
  };
  const Case cases[] = {
      {"vector error", {vector_error, standard.text}, SstKind::VectorGraph, nullptr},
      {"text error", {standard.vector, text_error}, SstKind::TextIndex, nullptr},
      {"text task panics", {standard.vector, text_throws}, SstKind::TextIndex,
       "compaction CPU task panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [vectors, texts] = gathers();
    auto r = compact::rebuild_search_indexes(s_->runtime(), s_->store(), basis, std::move(vectors),
                                             std::move(texts), 1, 7, c.builders);
    if (c.pass_error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.pass_error), std::string::npos) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("blew up"), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->new_ssts.size(), 1u);
    EXPECT_NE(r->new_ssts[0].kind, c.failing);
    EXPECT_EQ(r->new_ssts[0].row_count, 20u);
    EXPECT_EQ(r->removed_sst_ids, (std::vector<Uuid>{old_vector, old_text}));
    ASSERT_EQ(r->search_index_builds.size(), 2u);
    EXPECT_EQ(r->search_index_builds[0].name, "vi");
    EXPECT_EQ(r->search_index_builds[1].name, "ti");
    for (const auto& b : r->search_index_builds) EXPECT_EQ(b.max_node_lsn, 7u);
  }
}

}  // namespace
}  // namespace korvel
