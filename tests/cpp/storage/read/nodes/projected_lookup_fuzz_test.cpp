// Projected batched node lookups against the full ones: over random data in
// the memtable and in node SSTs read by every route (exact records, locator,
// row groups, the projected row-group read of large batches), each projected
// record must equal the full record cut to the named properties, and a
// projected lookup must leave nothing partial for later full lookups.
// Projections of no property (existence and labels) come often and repeat,
// so that their own node-cache entries answer, across later commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvel/storage/cache/cache_set.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::FixtureSidecars;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

constexpr uint64_t kIds = 160;
const std::vector<std::string> kNames = {"f", "s", "v", "w", "zz"};

PropertyMap random_properties(std::mt19937& rng) {
  PropertyMap props;
  if (rng() % 4 != 0) props.emplace("v", int64_t(rng() % 1000));
  if (rng() % 3 != 0) props.emplace("w", std::string(rng() % 12, static_cast<char>('a' + rng() % 26)));
  if (rng() % 2 != 0) props.emplace("s", "text-" + std::to_string(rng() % 50));
  if (rng() % 2 != 0) {
    std::vector<float> f(8);
    for (float& x : f) x = static_cast<float>(rng() % 1000) / 7.0f;
    props.emplace("f", std::move(f));
  }
  if (rng() % 5 == 0) props.emplace("m", PropertyMap{{"k", int64_t(1)}, {"l", PropertyList{1, "x"}}});
  return props;
}

std::optional<NodeRecord> cut(std::optional<NodeRecord> r, const std::vector<std::string>& keep) {
  if (!r) return r;
  std::erase_if(r->properties, [&](const auto& e) {
    return std::find(keep.begin(), keep.end(), e.first) == keep.end();
  });
  return r;
}

TEST(ProjectedLookupFuzz, RandomProjectionsEqualTheCutFullLookup) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::mt19937 rng(23);
  // Three SSTs, each read by a different first route; then memtable changes.
  const FixtureSidecars sidecars[] = {
      {true, true, 16, {}, {}, {}, {{"P", "s"}}},  // exact records, a declared column
      {false, false, 8},                          // row groups only
      {true, true, 64},
  };
  for (const FixtureSidecars& sc : sidecars) {
    for (int k = 0; k < 70; ++k) {
      const uint64_t n = rng() % kIds;
      if (rng() % 8 == 0) {
        ASSERT_TRUE(s->tombstone_node(node_n(n)));
      } else {
        ASSERT_TRUE(s->upsert_node("P", node_n(n), node_record(random_properties(rng))));
      }
    }
    ASSERT_TRUE(s->commit_batch());
    auto flushed = s->flush<FlushReport>(flush_to_sst(store, "P", sc));
    ASSERT_TRUE(flushed) << flushed.error().to_string();
  }
  for (int k = 0; k < 20; ++k) {
    const uint64_t n = rng() % kIds;
    ASSERT_TRUE(s->upsert_node(rng() % 2 ? "P" : "Q", node_n(n), node_record(random_properties(rng))));
  }
  ASSERT_TRUE(s->commit_batch());

  const std::shared_ptr<CacheSet> shared = CacheSet::from_env(64ull << 20);
  for (int iter = 0; iter < 300; ++iter) {
    if (iter % 40 == 39) {
      // A later commit: entries of the earlier generation must not answer.
      for (int k = 0; k < 10; ++k) {
        const uint64_t n = rng() % kIds;
        if (rng() % 3 == 0) {
          ASSERT_TRUE(s->tombstone_node(node_n(n)));
        } else {
          ASSERT_TRUE(s->upsert_node(rng() % 2 ? "P" : "Q", node_n(n), node_record(random_properties(rng))));
        }
      }
      ASSERT_TRUE(s->commit_batch());
    }
    std::vector<NodeId> ids;
    const size_t count = 1 + rng() % (iter % 3 == 0 ? 120 : 6);
    for (size_t i = 0; i < count; ++i) ids.push_back(node_n(rng() % (kIds + 10)));
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (iter % 4 != 0 && rng() % 2) keep.push_back(name);
    }
    std::shuffle(keep.begin(), keep.end(), rng);
    const char* labels[] = {"", "P", "Q"};
    const std::string label = labels[rng() % 3];

    Snapshot reference = s->snapshot();
    reference.set_node_cache(nullptr);
    reference.set_cache_set(nullptr);
    auto full = reference.batch_lookup_nodes(label, ids);
    ASSERT_TRUE(full) << full.error().to_string();

    // With a node cache, small projected batches read whole records.
    Snapshot snap = s->snapshot();
    if (rng() % 2) snap.set_node_cache(nullptr);
    snap.set_cache_set(rng() % 2 ? shared : nullptr);
    if (rng() % 3 == 0) {
      ASSERT_TRUE(snap.batch_lookup_nodes(label, std::span(ids).first(ids.size() / 2)));
    }
    for (int round = 0; round < 2; ++round) {
      // The second round is served by what the first left in the caches.
      auto projected = snap.batch_lookup_nodes_projected(label, ids, keep);
      ASSERT_TRUE(projected) << projected.error().to_string();
      ASSERT_EQ(projected->size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ((*projected)[i], cut((*full)[i], keep))
            << "iteration " << iter << " round " << round << " position " << i;
      }
    }
    auto again = snap.batch_lookup_nodes(label, ids);
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_EQ(*again, *full) << "iteration " << iter;
  }
}

// The projected record reader over damaged record texts: never a crash, and
// where both readers accept a text, the same record cut to the names.
TEST(ProjectedLookupFuzz, RandomRecordTextsReadLikeTheFullReader) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 3000; ++iter) {
    NodeWriteRecord record = node_record(random_properties(rng));
    record.labels = {static_cast<uint32_t>(rng() % 4)};
    record.schema_version = rng() % 3;
    const Bytes encoded = record.to_json();
    std::string text(encoded.view());
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      switch (rng() % 3) {
        case 0: text[rng() % text.size()] = "{}[]\",:0a-"[rng() % 11]; break;
        case 1: text.resize(rng() % text.size()); break;
        default: text.insert(rng() % (text.size() + 1), 1, static_cast<char>(rng())); break;
      }
    }
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (rng() % 2) keep.push_back(name);
    }
    auto whole = NodeWriteRecord::from_json(std::string_view(text));
    auto projected = NodeWriteRecord::from_json(std::string_view(text), keep);
    if (edits == 0) {
      ASSERT_TRUE(whole);
      ASSERT_TRUE(projected);
    }
    if (!whole || !projected) continue;
    EXPECT_EQ(projected->labels, whole->labels);
    EXPECT_EQ(projected->schema_version, whole->schema_version);
    PropertyMap expected = whole->properties;
    std::erase_if(expected, [&](const auto& e) {
      return std::find(keep.begin(), keep.end(), e.first) == keep.end();
    });
    EXPECT_TRUE(property_map_eq(projected->properties, expected)) << text;
  }
}

}  // namespace
}  // namespace korvel
