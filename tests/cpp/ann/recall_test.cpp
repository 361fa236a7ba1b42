// Recall of the built graph under beam search, against an exact scan, on
// seeded data: a floor that the default build (r 64, l_build 128, alpha 1.2)
// and the default beam of 64 reach with a margin.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "korvel/ann/build.h"
#include "korvel/ann/search.h"

namespace korvel::build {
namespace {

// Points of a low intrinsic dimension embedded in `dim` components, as
// embeddings are, plus a little noise in every component.
FloatRows embedded_rows(size_t n, size_t dim, size_t intrinsic, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> basis(intrinsic, std::vector<float>(dim));
  for (auto& b : basis)
    for (float& x : b) x = normal(gen);
  FloatRows rows(dim, n);
  std::vector<float> z(intrinsic);
  for (size_t i = 0; i < n; ++i) {
    for (float& x : z) x = normal(gen);
    for (size_t j = 0; j < dim; ++j) {
      float x = 0.05f * normal(gen);
      for (size_t b = 0; b < intrinsic; ++b) x += basis[b][j] * z[b];
      rows.values[i * dim + j] = x;
    }
  }
  return rows;
}

std::set<uint32_t> exact_top(std::span<const float> query, const FloatRows& rows, size_t k) {
  std::vector<uint32_t> all(rows.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<float> dist(all.size());
  cosine_distances(query, rows, all, dist);
  std::vector<search::Candidate> c(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) c[i] = {dist[i], i};
  std::partial_sort(c.begin(), c.begin() + static_cast<ptrdiff_t>(k), c.end(),
                    search::candidate_less);
  std::set<uint32_t> out;
  for (size_t i = 0; i < k; ++i) out.insert(c[i].ordinal);
  return out;
}

struct RecallCase {
  size_t n;
  size_t intrinsic;
  uint64_t ef;
  double floor;
};

TEST(AnnRecall, RandomDataReachesTheFloor) {
  constexpr size_t kDim = 32, kK = 10, kQueries = 100;
  // 6000 points start from the random initial graph, 3000 from the exact one.
  for (const RecallCase& rc : {RecallCase{6000, 8, 64, 0.95}, RecallCase{6000, 8, 10, 0.80},
                               RecallCase{3000, 32, 64, 0.95}}) {
    SCOPED_TRACE(testing::Message() << "n " << rc.n << " intrinsic " << rc.intrinsic << " ef "
                                    << rc.ef);
    const FloatRows rows = embedded_rows(rc.n + kQueries, kDim, rc.intrinsic, 7);
    FloatRows points(kDim, rc.n);
    std::copy(rows.values.begin(), rows.values.begin() + static_cast<ptrdiff_t>(rc.n * kDim),
              points.values.begin());
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(11);
    const BuiltGraph g = build_graph(CosineSpace{&points}, rc.n, BuildParams{}, rng);
    SearchVectors space{SearchVectors::Cosine{points}};
    size_t found = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const std::span<const float> query = rows.row(static_cast<uint32_t>(rc.n + q));
      const std::set<uint32_t> truth = exact_top(query, points, kK);
      for (const search::Neighbor& hit :
           search::beam_search(g.adjacency, rc.n, g.entry, kK, rc.ef, query, space))
        found += truth.count(hit.ordinal);
    }
    const double recall = static_cast<double>(found) / (kQueries * kK);
    RecordProperty("recall_n" + std::to_string(rc.n) + "_i" + std::to_string(rc.intrinsic) + "_ef" + std::to_string(rc.ef), std::to_string(recall));
    EXPECT_GE(recall, rc.floor);
  }
}

}  // namespace
}  // namespace korvel::build
