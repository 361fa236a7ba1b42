// Random small spaces and parameters built on one thread and on several give
// the same graph: the insertion on several threads must reproduce the single
// pass exactly, whatever the points (duplicates, zero rows, NaN components).
#include "korvel/ann/build.h"
#include "ann/build_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvel::build {
namespace {

// Builds a graph from random points with one thread and again with 2, 3 or 8, and demands the same
// entry and adjacency lists. The points are held both as floats and as int8 codes, so a round can
// run in any of three spaces. A single generator with a fixed seed drives every round, so adding
// or moving a draw changes what later rounds test.
struct Points {
  FloatRows rows;
  Int8Rows codes;
};

// Gaussian rows, some copied from earlier rows, some zero, some with NaN.
Points random_points(std::mt19937& gen, size_t n, size_t dim) {
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> kind(0, 19);
  Points out{FloatRows(dim, n), {}};
  out.codes.dim = dim;
  for (size_t i = 0; i < n; ++i) {
    const auto row = out.rows.row(static_cast<uint32_t>(i));
    const int k = kind(gen);
    // Copies make exact ties in distance. Row 0 has no earlier row, so it goes on to the Gaussian
    // branch and gen() % i never divides by zero.
    if (k < 3 && i > 0) {
      const auto from = out.rows.row(static_cast<uint32_t>(gen() % i));
      std::copy(from.begin(), from.end(), row.begin());
    } else if (k == 3) {
      std::fill(row.begin(), row.end(), 0.0f);
    } else {
      for (float& x : row) x = normal(gen);
      if (k == 4 && dim > 0) row[gen() % dim] = std::numeric_limits<float>::quiet_NaN();
    }
    // The factor 40 is the inverse of the 0.025 scale: 1.5 becomes code 60, while 4.0 would be 160
    // and is clamped to 127. NaN becomes 0 because converting it to an integer is undefined.
    for (float x : row)
      out.codes.codes.push_back(std::isnan(x) ? int8_t{0} : static_cast<int8_t>(std::clamp(x * 40.0f, -127.0f, 127.0f)));
    out.codes.scales.push_back(0.025f);
  }
  return out;
}

TEST(BuildGraphThreads, RandomSpacesGiveTheSameGraphOnAnyThreadCount) {
  std::mt19937 gen(20261214);
  const uint64_t degrees[] = {0, 1, 2, 3, 5, 8, 16};
  const uint64_t beams[] = {0, 1, 2, 5, 12, 40};
  const float alphas[] = {0.5f, 1.0f, 1.2f, 2.0f};
  const size_t thread_counts[] = {2, 3, 8};
  for (int round = 0; round < 60; ++round) {
    const size_t n = 2 + gen() % (round % 4 == 0 ? 8 : 500);
    const size_t dim = gen() % 9;
    Points points = random_points(gen, n, dim);
    if (gen() % 2 == 0) points.rows.fill_norms();
    BuildParams params;
    params.r = degrees[gen() % std::size(degrees)];
    params.l_build = beams[gen() % std::size(beams)];
    params.alpha = alphas[gen() % std::size(alphas)];
    params.initial = static_cast<InitialGraph>(gen() % 4);
    const int space = static_cast<int>(gen() % 3);
    const uint64_t seed = gen();
    auto build = [&](size_t threads) {
      BuildParams p = params;
      p.threads = threads;
      // Each build gets a fresh generator from the same seed, so the thread count is the only
      // thing that differs between the two.
      ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(seed);
      switch (space) {
        case 0: return build_graph(CosineSpace{&points.rows}, n, p, rng);
        case 1: return build_graph(EuclideanSpace{&points.rows}, n, p, rng);
        default: return build_graph(Int8CosineSpace{&points.codes}, n, p, rng);
      }
    };
    const BuiltGraph one = build(1);
    expect_well_formed(one, n, params.r);
    const size_t threads = thread_counts[gen() % std::size(thread_counts)];
    const BuiltGraph many = build(threads);
    EXPECT_EQ(many.entry, one.entry);
    ASSERT_EQ(many.adjacency, one.adjacency)
        << "round " << round << ": n " << n << " dim " << dim << " space " << space << " r "
        << params.r << " l_build " << params.l_build << " alpha " << params.alpha << " threads "
        << threads;
  }
}

}  // namespace
}  // namespace korvel::build
