// The cached manifest encoder against the plain one: the same bytes for
// every manifest of random catalog histories (descriptors added, dropped,
// reordered, repeated, and changed under an id the cache already holds).
#include <gtest/gtest.h>

#include <random>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/memory_store.h"

namespace korvel {
namespace {

// Starts from one of three sample shapes and replaces its id, so two draws of the same shape still
// count as different descriptors.
SstDescriptor random_sst(std::mt19937_64& rng) {
  SstDescriptor d;
  switch (rng() % 3) {
    case 0: d = testing::sample_node_sst(static_cast<uint32_t>(rng() % 3)); break;
    case 1: d = testing::sample_edge_sst(); break;
    default: d = testing::sample_vector_graph_sst(); break;
  }
  d.id = Uuid::new_v7();
  d.row_count = rng() % 100000;
  if (!d.property_stats.empty()) {
    // The length runs from 0 to 63, so a sketch that is present but empty is drawn too, which
    // differs from an absent one.
    ByteString sketch(rng() % 64);
    for (auto& b : sketch) b = static_cast<uint8_t>(rng());
    d.property_stats[0].ndv_estimate = std::move(sketch);
  }
  return d;
}

std::string plain(const Manifest& m) {
  auto out = manifest::encode_manifest(m);
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

TEST(SstTextCacheRandom, CachedEncodingMatchesPlainEncoding) {
  std::mt19937_64 rng(20261213);
  for (int history = 0; history < 20; ++history) {
    // One cache lives through all 60 steps of a history, so each encoding meets entries left by
    // the earlier ones.
    manifest::SstTextCache cache;
    Manifest m = testing::sample_manifest();
    for (int step = 0; step < 60; ++step) {
      m = m.successor(m.writer_id);
      switch (rng() % 7) {
        case 0:
        case 1: m.ssts.push_back(random_sst(rng)); break;
        case 2:
          // The emptiness check also keeps the modulo from dividing by zero.
          if (!m.ssts.empty()) m.ssts.erase(m.ssts.begin() + static_cast<ptrdiff_t>(rng() % m.ssts.size()));
          break;
        case 3:  // changed under the same id
          if (!m.ssts.empty()) {
            auto& d = m.ssts[rng() % m.ssts.size()];
            d.row_count = rng() % 1000;
            d.path += "x";
          }
          break;
        case 4:  // the same id twice, equal or not
          if (!m.ssts.empty()) {
            // Taken by value, since the insert below may move the vector's elements. Inserting
            // modulo size + 1 lets the copy land at the end as well: with 3 descriptors the
            // position is 0 to 3.
            SstDescriptor copy = m.ssts[rng() % m.ssts.size()];
            if (rng() % 2) copy.size_bytes = rng();
            m.ssts.insert(m.ssts.begin() + static_cast<ptrdiff_t>(rng() % (m.ssts.size() + 1)), copy);
          }
          break;
        case 5: std::shuffle(m.ssts.begin(), m.ssts.end(), rng); break;
        default:
          m.wal_segments.push_back({rng() % 1000, "docs/wal/x.wal", rng() % 1000, std::nullopt});
          break;
      }
      auto cached = manifest::encode_manifest(m, &cache);
      ASSERT_TRUE(cached);
      ASSERT_EQ(*cached, plain(m)) << "history " << history << " step " << step;
      // The cache may not outgrow the current list: if 5 descriptors shrink to 4 and 5 entries
      // remain, this fails. It is a bound and not an equality, as a list can hold one id twice.
      EXPECT_LE(cache.size(), m.ssts.size());
    }
  }
}

TEST(SstTextCacheRandom, StoredBodiesMatchPlainEncoding) {
  auto store = std::make_shared<InMemoryObjectStore>();
  ManifestStore ms(store, NamespacePaths{"", "docs"});
  auto state = ms.bootstrap(Uuid::new_v7());
  ASSERT_TRUE(state);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 30; ++i) {
    Manifest next = state->manifest.successor(state->manifest.writer_id);
    if (rng() % 3 != 0) next.ssts.push_back(random_sst(rng));
    if (rng() % 4 == 0 && !next.ssts.empty()) next.ssts.erase(next.ssts.begin());
    // Encoded before the commit, because next is moved from on the following line.
    const std::string expected = plain(next);
    auto committed = ms.commit(std::move(next), {state->manifest.writer_id, 0}, *state);
    ASSERT_TRUE(committed) << committed.error().to_string();
    auto body = store->get(committed->pointer.manifest_path);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), expected);
    // The new state must carry on the same sst_texts as the state it was committed from. This has
    // to be compared before state is overwritten below.
    EXPECT_EQ(committed->sst_texts, state->sst_texts);
    state = std::move(*committed);
  }
}

}  // namespace
}  // namespace korvel
