// Recall of the built graph under beam search, against an exact scan, on
// seeded data: a floor that the default build (r 64, l_build 128, alpha 1.2)
// and the default beam of 64 reach with a margin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Unit vectors around `clusters` random centres, each component of a point
// its centre's plus Gaussian noise, as the comparison benchmark draws its
// embeddings; in the order they were drawn, clusters interleaved.
FloatRows clustered_unit_rows(size_t clusters, size_t per_cluster, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = normal(gen);
  FloatRows rows(dim, clusters * per_cluster);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto row = rows.row(static_cast<uint32_t>(i));
    const auto& c = centres[i % clusters];
    float norm = 0.0f;
    for (size_t j = 0; j < dim; ++j) {
      row[j] = c[j] + 0.35f * normal(gen);
      norm += row[j] * row[j];
    }
    for (float& x : row) x /= std::sqrt(norm);
  }
  return rows;
}

// Mean recall@k of beam searches with beam ef over the graph of `points`,
// from the graph's entry or from it and a sample (sampled_beam_search).
double recall_at(const BuiltGraph& g, const FloatRows& points,
                 const std::vector<std::vector<float>>& queries, size_t k, uint64_t ef,
                 bool sampled = false) {
  SearchVectors space{SearchVectors::Cosine{points}};
  size_t found = 0;
  for (const auto& query : queries) {
    const std::set<uint32_t> truth = exact_top(query, points, k);
    const auto hits =
        sampled ? search::sampled_beam_search(g.adjacency, points.size(), g.entry, k, ef, query, space)
                     : search::beam_search(g.adjacency, points.size(), g.entry, k, ef, query, space);
    for (const search::Neighbor& hit : hits) found += truth.count(hit.ordinal);
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

struct RecallCase {
  size_t n;
  size_t intrinsic;
  uint64_t ef;
  double floor;
};

TEST(AnnRecall, RandomDataReachesTheFloor) {
  constexpr size_t kDim = 32, kK = 10, kQueries = 100;
  // 6000 points start from the empty graph, 3000 from the exact one.
  for (const RecallCase& rc : {RecallCase{6000, 8, 64, 0.95}, RecallCase{6000, 8, 10, 0.80},
                               RecallCase{3000, 32, 64, 0.95}}) {
    SCOPED_TRACE(testing::Message() << "n " << rc.n << " intrinsic " << rc.intrinsic << " ef "
                                    << rc.ef);
    const FloatRows rows = embedded_rows(rc.n + kQueries, kDim, rc.intrinsic, 7);
    FloatRows points(kDim, rc.n);
    std::copy(rows.values.begin(), rows.values.begin() + static_cast<ptrdiff_t>(rc.n * kDim),
              points.values.begin());
    std::vector<std::vector<float>> queries;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto row = rows.row(static_cast<uint32_t>(rc.n + q));
      queries.emplace_back(row.begin(), row.end());
    }
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(11);
    const BuiltGraph g = build_graph(CosineSpace{&points}, rc.n, BuildParams{}, rng);
    const double recall = recall_at(g, points, queries, kK, rc.ef);
    RecordProperty("recall_n" + std::to_string(rc.n) + "_i" + std::to_string(rc.intrinsic) + "_ef" + std::to_string(rc.ef), std::to_string(recall));
    EXPECT_GE(recall, rc.floor);
  }
}

// Queries near stored points, as the benchmark asks them.
std::vector<std::vector<float>> queries_near(const FloatRows& points, size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> queries;
  for (size_t q = 0; q < count; ++q) {
    const auto row = points.row(static_cast<uint32_t>(gen() % points.size()));
    auto& query = queries.emplace_back(row.begin(), row.end());
    for (float& x : query) x += 0.05f * normal(gen);
  }
  return queries;
}

// Well separated clusters: a search that starts in the wrong one must find
// links across. A build that starts from a random graph loses its long links
// as points replace their lists and leaves too few between clusters, so
// searches from the entry end in the wrong cluster and find none of the
// neighbours.
TEST(AnnRecall, ClusteredUnitVectorsAboveTheExactStartReachTheFloor) {
  constexpr size_t kClusters = 20, kPerCluster = 300, kDim = 16, kK = 10, kQueries = 200;
  const FloatRows points = clustered_unit_rows(kClusters, kPerCluster, kDim, 5);
  static_assert(kClusters * kPerCluster > kExactInitialMaxPoints);
  const std::vector<std::vector<float>> queries = queries_near(points, kQueries, 6);
  for (const uint64_t seed : {1, 2, 3}) {
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(seed);
    const BuiltGraph g = build_graph(CosineSpace{&points}, points.size(), BuildParams{}, rng);
    const double recall = recall_at(g, points, queries, kK, 64);
    RecordProperty("clustered_recall_seed" + std::to_string(seed), std::to_string(recall));
    EXPECT_GE(recall, 0.95) << "seed " << seed;
  }
}

// Clusters with noise in every component (a high intrinsic dimension, as the
// comparison benchmark draws them). With many points per cluster a walk from
// the one medoid spends its small beam on the way in and stops short; the
// sampled start finds more of the neighbours with the same beam. With few
// points per cluster the medoid's walk finds them all, and a start among the
// sample's nearest alone would lose some to the beam's stale bound on its
// first expansions: the seeded search loses nothing there.
struct StartCase {
  size_t clusters, per_cluster, dim;
  uint64_t ef;
  double floor;     // recall of the sampled start at least
  double gain;      // ... and at least this much above the entry's
};

TEST(AnnRecall, SampledStartFindsNeighboursTheEntrysWalkMisses) {
  constexpr size_t kK = 10, kQueries = 200;
  for (const StartCase& sc : {StartCase{32, 600, 64, 10, 0.88, 0.08}, StartCase{32, 600, 64, 16, 0.95, 0.0},
                              StartCase{128, 80, 32, 10, 0.98, -0.01}}) {
    SCOPED_TRACE(testing::Message() << sc.clusters << " x " << sc.per_cluster << " dim " << sc.dim
                                    << " ef " << sc.ef);
    const FloatRows points = clustered_unit_rows(sc.clusters, sc.per_cluster, sc.dim, 9);
    const std::vector<std::vector<float>> queries = queries_near(points, kQueries, 10);
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(4);
    const BuiltGraph g = build_graph(CosineSpace{&points}, points.size(), BuildParams{}, rng);
    const double from_entry = recall_at(g, points, queries, kK, sc.ef);
    const double sampled = recall_at(g, points, queries, kK, sc.ef, true);
    RecordProperty("recall_entry_" + std::to_string(sc.per_cluster) + "_ef" + std::to_string(sc.ef),
                   std::to_string(from_entry));
    RecordProperty("recall_sampled_" + std::to_string(sc.per_cluster) + "_ef" + std::to_string(sc.ef),
                   std::to_string(sampled));
    EXPECT_GE(sampled, sc.floor);
    EXPECT_GE(sampled, from_entry + sc.gain) << "entry " << from_entry;
  }
}

}  // namespace
}  // namespace korvel::build
