/*
 * Runs FastRP with a single iteration weight, so nothing is propagated and the output is the
 * random vectors times that weight: zeros for 0 and the known vector for 1.
 */
#include "korvel/graph/fastrp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::make_projection;

FastRpResult run(const GraphProjection& p, const FastRpOptions& options) {
  auto r = fast_rp(p, options, nullptr);
  EXPECT_TRUE(r.has_value());
  return r ? *r : FastRpResult{};
}

// Embeddings lie in one flat array; with 16 components, position 1 covers elements 16 to 31.
std::vector<float> row_of(const FastRpResult& r, size_t position) {
  const size_t d = r.dimension;
  return {r.embeddings.begin() + position * d, r.embeddings.begin() + (position + 1) * d};
}

// Seed 42, position 0, 16 components: +sqrt(3) at 11, 12 and 13, -sqrt(3)
// at 15, zero elsewhere; normalised to halves.
const std::vector<float> kSeed42Position0 = {0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0.5f, 0.5f, 0.5f, 0, -0.5f};

TEST(FastRp, ZeroIterationsGiveZerosOrTheRandomVectors) {
  GraphProjection p = make_projection(2, {{0, 1}});
  FastRpResult zeros = run(p, {.iteration_weights = {0.0f}, .dimension = 16});
  EXPECT_EQ(zeros.embeddings, std::vector<float>(32, 0.0f));
  // No seed is given, so the match also needs the default seed to be 42.
  FastRpResult random = run(p, {.iteration_weights = {1.0f}, .dimension = 16});
  EXPECT_EQ(row_of(random, 0), kSeed42Position0);
}

}  // namespace
}  // namespace korvel::algo
