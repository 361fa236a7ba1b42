#include "korvel/ann/build.h"
#include "ann/build_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace korvel::build {
namespace {

using search::Candidate;

FloatRows line(std::vector<float> positions) {
  FloatRows rows(1, positions.size());
  rows.values = std::move(positions);
  return rows;
}

TEST(BuildGraph, NoPointsOrOneDrawNothing) {
  const FloatRows rows = line({1});
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1), fresh = ChaCha8Rng::seed_from_u64(1);
  BuiltGraph none = build_graph(EuclideanSpace{&rows}, 0, {}, rng);
  EXPECT_TRUE(none.adjacency.empty());
  EXPECT_EQ(none.entry, 0u);
  BuiltGraph one = build_graph(EuclideanSpace{&rows}, 1, {}, rng);
  EXPECT_EQ(one.adjacency, Adjacency{{}});
  EXPECT_EQ(one.entry, 0u);
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());
}

TEST(BuildGraph, TwoPointsLinkEachOther) {
  const FloatRows rows = line({1, 2});
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1);
  const BuiltGraph g = build_graph(EuclideanSpace{&rows}, 2, {1, 0, 1.2f}, rng);
  EXPECT_EQ(g.adjacency, (Adjacency{{1}, {0}}));
}

TEST(BuildGraph, DegreeZeroLeavesEveryListEmpty) {
  const FloatRows rows = line({0, 10, 11, 12, 30});
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1);
  const BuiltGraph g = build_graph(EuclideanSpace{&rows}, 5, {0, 4, 1.2f}, rng);
  EXPECT_EQ(g.adjacency, Adjacency(5));
  // The entry is still the medoid: 11 has the smallest summed distance.
  EXPECT_EQ(g.entry, 2u);
}

TEST(BuildGraph, WellFormedInEverySpaceAndMode) {
  const FloatRows rows = gaussian_rows(300, 8, 3);
  Int8Rows q8;
  q8.dim = 8;
  for (float x : rows.values) q8.codes.push_back(static_cast<int8_t>(std::clamp(x * 40.0f, -127.0f, 127.0f)));
  q8.scales.assign(300, 0.025f);
  for (InitialGraph mode :
       {InitialGraph::Random, InitialGraph::Exact, InitialGraph::Auto, InitialGraph::Empty}) {
    for (uint64_t l_build : {0u, 5u, 40u}) {
      const BuildParams params{6, l_build, 1.2f, mode};
      ChaCha8Rng a = ChaCha8Rng::seed_from_u64(11), b = ChaCha8Rng::seed_from_u64(11),
                 c = ChaCha8Rng::seed_from_u64(11);
      expect_well_formed(build_graph(CosineSpace{&rows}, 300, params, a), 300, 6);
      expect_well_formed(build_graph(EuclideanSpace{&rows}, 300, params, b), 300, 6);
      expect_well_formed(build_graph(Int8CosineSpace{&q8}, 300, params, c), 300, 6);
    }
  }
}

// In 64 dimensions hardly any neighbour covers another, so that the prune
// keeps lists full and back-links grow them past the bound during the pass.
TEST(BuildGraph, FullListsEndWithinTheBoundOnAnyThreadCount) {
  const FloatRows rows = gaussian_rows(2000, 64, 8);
  auto build = [&](size_t threads) {
    BuildParams params{16, 32, 1.2f, InitialGraph::Auto};
    params.threads = threads;
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(5);
    return build_graph(CosineSpace{&rows}, 2000, params, rng);
  };
  const BuiltGraph one = build(1);
  expect_well_formed(one, 2000, 16);
  EXPECT_GT(std::count_if(one.adjacency.begin(), one.adjacency.end(),
                          [](const auto& list) { return list.size() == 16; }),
            1500);
  EXPECT_EQ(build(3).adjacency, one.adjacency);
}

TEST(BuildGraph, SameSeedSameGraph) {
  const FloatRows rows = gaussian_rows(500, 6, 4);
  const BuildParams params{8, 16, 1.2f, InitialGraph::Auto};
  ChaCha8Rng a = ChaCha8Rng::seed_from_u64(77), b = ChaCha8Rng::seed_from_u64(77),
             c = ChaCha8Rng::seed_from_u64(78);
  const BuiltGraph ga = build_graph(CosineSpace{&rows}, 500, params, a);
  const BuiltGraph gb = build_graph(CosineSpace{&rows}, 500, params, b);
  const BuiltGraph gc = build_graph(CosineSpace{&rows}, 500, params, c);
  EXPECT_EQ(ga.adjacency, gb.adjacency);
  EXPECT_EQ(ga.entry, gb.entry);
  EXPECT_NE(ga.adjacency, gc.adjacency);
}

TEST(ChooseMedoid, ExactForSmallSetsWithTiesToTheSmallerOrdinal) {
  const FloatRows rows = line({0, 4, 6, 10});  // 4 and 6 tie at sum 16
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1), fresh = ChaCha8Rng::seed_from_u64(1);
  EXPECT_EQ(choose_medoid(EuclideanSpace{&rows}, 4, rng), 1u);
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());  // no sampling at n <= 256
  // A NaN sum never wins: the running best starts at the first sample point.
  const FloatRows nan = line({std::numeric_limits<float>::quiet_NaN(), 1});
  ChaCha8Rng r2 = ChaCha8Rng::seed_from_u64(1);
  EXPECT_EQ(choose_medoid(EuclideanSpace{&nan}, 2, r2), 0u);
}

TEST(ChooseMedoid, SamplesAbove256Points) {
  std::vector<float> pos(300);
  std::iota(pos.begin(), pos.end(), 0.0f);
  const FloatRows rows = line(pos);
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1);
  // Reservoir sample replayed by hand: the medoid of the sample.
  ChaCha8Rng replay = ChaCha8Rng::seed_from_u64(1);
  std::vector<uint32_t> sample(256);
  std::iota(sample.begin(), sample.end(), 0u);
  for (uint32_t j = 256; j < 300; ++j)
    if (uint32_t t = replay.up_to(j); t < 256) sample[t] = j;
  uint32_t best = sample[0];
  float best_sum = std::numeric_limits<float>::infinity();
  for (uint32_t s : sample) {
    float sum = -0.0f;
    for (uint32_t t : sample) sum += std::abs(pos[s] - pos[t]);
    if (sum < best_sum) best = s, best_sum = sum;
  }
  EXPECT_EQ(choose_medoid(EuclideanSpace{&rows}, 300, rng), best);
  EXPECT_EQ(rng.next_u32(), replay.next_u32());
}

TEST(ExactKnnGraph, NearestFirstAndCompleteWhenKIsNMinusOne) {
  const FloatRows rows = line({0, 1, 3, 7});
  EXPECT_EQ(exact_knn_graph(EuclideanSpace{&rows}, 4, 2), (Adjacency{{1, 2}, {0, 2}, {1, 0}, {2, 1}}));
  EXPECT_EQ(exact_knn_graph(EuclideanSpace{&rows}, 4, 3),
            (Adjacency{{1, 2, 3}, {0, 2, 3}, {1, 0, 3}, {2, 1, 0}}));
  // Equal distances: the smaller ordinal first.
  const FloatRows tie = line({0, -1, 1});
  EXPECT_EQ(exact_knn_graph(EuclideanSpace{&tie}, 3, 1)[0], (std::vector<uint32_t>{1}));
}

TEST(RobustPrune, Table) {
  // Points on a line at these positions; p = 0 at position 0.
  const FloatRows rows = line({0, 1, 2, 3, 1, -1});
  const EuclideanSpace space{&rows};
  auto cands = [&](std::vector<uint32_t> ids) {
    std::vector<Candidate> out;
    for (uint32_t id : ids) out.push_back({std::abs(rows.values[id]), id});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint32_t> ids;
    float alpha;
    uint64_t r;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"r = 0", {1, 2}, 1.2f, 0, {}},
      // 1 covers 2 (d(1,2) = 1, 1.2 x 1 <= 2) and 3.
      {"covered points drop", {3, 2, 1}, 1.2f, 8, {1}},
      // alpha x d(p*, p') exactly equal to d(p, p') drops: 2 x 1 == 2.
      {"equality drops", {1, 2}, 2.0f, 8, {1}},
      {"a larger alpha keeps", {1, 2}, 2.5f, 8, {1, 2}},
      // 4 sits on 1: distance 0 from it, so it stays; the opposite side stays.
      {"distance zero stays", {1, 4, 5}, 1.2f, 8, {1, 4, 5}},
      {"p itself and repeats removed", {0, 1, 1, 5, 5}, 1.2f, 8, {1, 5}},
      {"at most r", {1, 4, 5}, 1.2f, 2, {1, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(robust_prune(space, 6, 0, cands(c.ids), c.alpha, c.r), c.want) << c.what;
  // A NaN distance from the chosen point never drops a candidate.
  const FloatRows nan = line({0, 1, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(robust_prune(EuclideanSpace{&nan}, 3, 0, {{1.0f, 1}, {5.0f, 2}}, 1.0f, 8),
            (std::vector<uint32_t>{1, 2}));
}

// The graph answers nearest-neighbour queries almost as well as a scan.
TEST(BuildGraph, RecallOnGaussianPoints) {
  const size_t n = 2000, dim = 32, k = 10;
  const FloatRows rows = gaussian_rows(n, dim, 21);
  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(5);
  const BuiltGraph g = build_graph(EuclideanSpace{&rows}, n, {32, 64, 1.2f, InitialGraph::Auto}, rng);
  const SearchVectors space{SearchVectors::Euclidean{rows}};
  const FloatRows queries = gaussian_rows(100, dim, 22);
  size_t found = 0;
  for (uint32_t q = 0; q < queries.size(); ++q) {
    std::vector<Candidate> all;
    for (uint32_t i = 0; i < n; ++i) all.push_back({l2_distance_query(rows, queries.row(q), i), i});
    std::partial_sort(all.begin(), all.begin() + k, all.end(), search::candidate_less);
    std::set<uint32_t> truth;
    for (size_t i = 0; i < k; ++i) truth.insert(all[i].ordinal);
    for (const auto& hit : search::beam_search(g.adjacency, n, g.entry, k, 64, queries.row(q), space))
      found += truth.count(hit.ordinal);
  }
  EXPECT_GE(static_cast<double>(found) / (100.0 * k), 0.9);
}

// Small builds stay on the calling thread unless a thread count is given;
// a build on several threads settles every insertion position once.
TEST(BuildGraph, ThreadsOnlyWhereAskedOrLargeEnough) {
  const size_t n = 3000;
  const FloatRows rows = gaussian_rows(n, 8, 9);
  const BuildStats untouched{.unchanged = 12345};
  for (const size_t threads : {0, 1, 4}) {
    BuildStats stats = untouched;
    BuildParams params{8, 16, 1.2f, InitialGraph::Auto};
    params.threads = threads;
    params.stats = &stats;
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(1);
    build_graph(EuclideanSpace{&rows}, n, params, rng);
    if (threads <= 1) {
      EXPECT_EQ(stats.unchanged, untouched.unchanged) << threads;
    } else {
      EXPECT_EQ(stats.unchanged + stats.replayed + stats.diverged, n);
      EXPECT_LE(stats.committer_searches, n);
    }
  }
}

// Every thread searches and takes its turn at committing: far more threads
// than cores, each committing runs of positions that others searched, still
// give the graph of one thread, every position settled once.
TEST(BuildGraph, ThreadsThatCommitInTurnGiveTheOneThreadGraph) {
  const size_t n = 6000;
  const FloatRows rows = gaussian_rows(n, 6, 17);
  auto build = [&](size_t threads, BuildStats* stats) {
    BuildParams params{6, 12, 1.2f, InitialGraph::Auto};
    params.threads = threads;
    params.stats = stats;
    ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(5);
    return build_graph(CosineSpace{&rows}, n, params, rng);
  };
  const BuiltGraph one = build(1, nullptr);
  for (const size_t threads : {2, 5, 16}) {
    BuildStats stats;
    const BuiltGraph many = build(threads, &stats);
    EXPECT_EQ(many.entry, one.entry);
    EXPECT_EQ(many.adjacency, one.adjacency) << threads << " threads";
    EXPECT_EQ(stats.unchanged + stats.replayed + stats.diverged, n) << threads << " threads";
  }
}

}  // namespace
}  // namespace korvel::build
