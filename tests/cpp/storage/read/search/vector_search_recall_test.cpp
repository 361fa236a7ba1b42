// Recall of Snapshot::vector_search against exact search over 20,000 flushed
// nodes and their (deterministically built) vector graph.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "korvel/query/exec/vector_index_search.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SearchStore;

// Measures how many of the true ten nearest nodes the graph search returns, summed over 100 random
// queries. The same vector goes into a flushed node record, into the graph's entries and into
// data, from which the brute-force cosine ranking that serves as truth is computed. One generator
// with a fixed seed draws the points first and the queries after them, so an extra draw shifts
// whatever is drawn later. The snapshot is taken once, after the flush and the index, and serves
// the whole loop.
TEST(VectorSearchRecall, AtLeastNinetyFivePercentAtTenOver20000Points) {
  constexpr uint32_t kDim = 16;
  constexpr uint64_t kPoints = 20'000;
  constexpr uint64_t kK = 10;
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = g(rng);
    return v;
  };
  SearchStore db(Backend::Memory);
  std::vector<std::vector<float>> data;
  std::vector<VectorEntry> entries;
  for (uint64_t i = 1; i <= kPoints; ++i) {
    data.push_back(random_vector());
    ASSERT_TRUE(db.session().upsert_node("Doc", node_n(i), node_record({{"v", data.back()}})));
    entries.push_back({node_n(i), data.back()});
  }
  ASSERT_TRUE(db.session().commit_batch());
  db.flush_nodes("Doc");
  db.add_vector_index(VectorIndexDescriptor{"emb", "Doc", "v", kDim, VectorMetric::Cosine, 16, 32, 1.2f,
                                            VectorQuantization::None},
                      std::move(entries));

  const Snapshot snap = db.snapshot(testing::search_cache(uint64_t{1} << 30));
  const QueryParams params;
  double found = 0;
  const int queries = 100;
  for (int qi = 0; qi < queries; ++qi) {
    const std::vector<float> q = random_vector();
    std::vector<std::pair<double, uint64_t>> exact;
    // data[i] is the vector of node i + 1, hence the i + 1 kept beside the score.
    for (uint64_t i = 0; i < kPoints; ++i) {
      double dot = 0, na = 0, nb = 0;
      for (uint32_t j = 0; j < kDim; ++j) {
        dot += double(data[i][j]) * q[j];
        na += double(data[i][j]) * data[i][j];
        nb += double(q[j]) * q[j];
      }
      exact.emplace_back(dot / std::sqrt(na * nb), i + 1);
    }
    // Only the first ten places need to be in order; greater puts the highest cosine first and, on
    // a tie, the higher node number.
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end(), std::greater<>());
    std::set<NodeId> want;
    for (uint64_t i = 0; i < kK; ++i) want.insert(node_n(exact[i].second));

    const RuntimeValue query(q);
    VectorSearchRequest r;
    r.node_binding = "n";
    r.label = "Doc";
    r.property = "v";
    r.query = &query;
    r.score_binding = "score";
    r.params = &params;
    r.k = kK;
    r.ef = 128;
    auto out = vector_index_search(snap, r);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_FALSE(out->declined());
    ASSERT_EQ(out->rows->size(), kK);
    for (const Row& row : *out->rows) found += want.contains(row.at("n").get_if<NodeValue>()->id) ? 1 : 0;
  }
  // 100 queries of 10 make 1,000 wanted ids, so at least 950 must be found in total; a single
  // query may fall below 95%.
  EXPECT_GE(found / (queries * kK), 0.95);
}

}  // namespace
}  // namespace korvel
