/*
 * Pins down the vector-distance arithmetic to the last bit: most results are compared as raw float
 * patterns, so a change in summation order, rounding or the sign of zero fails a test. Tables fix
 * the single-pair kernels first, and the batched kernels are then held to those, on both the wide
 * and the portable path. The rest covers aligned row storage, finiteness checks on rows, the extra
 * component that turns inner-product search into cosine search, and the double-precision score.
 * The wide-path switch is state shared between tests, so the test that turns it off turns it back
 * on.
 */
#include "korvel/ann/space.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "korvel/ann/exact_score.h"
#include "korvel/core/huge_pages.h"
#include "korvel/ann/space_wide.h"

namespace korvel {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Comparing patterns instead of values separates -0.0 from 0.0, which == treats as equal, and lets
// two NaNs compare equal when their bits agree.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

using F = std::vector<float>;
using C = std::vector<int8_t>;

// Small and huge-page-sized tables, rows shorter than the width among them:
// the aligned copy holds what from_rows holds, its rows start on a cache line
// (a 2 MiB boundary for large tables), and it survives a move.
TEST(AlignedRows, HoldTheRowsOfFromRowsOnAlignedStorage) {
  std::mt19937 gen(7);
  // With dim 64 a row takes 256 bytes, so 17000 rows take 4,352,000 bytes, just over the 4 MiB
  // from which the 2 MiB boundary is expected; 3 rows take 768 bytes and need only 64-byte
  // alignment.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{17000}}) {
    const size_t dim = 64;
    std::vector<std::vector<float>> in(count);
    for (auto& row : in) {
      // Lengths of 62 to 64 leave up to two cells that the input does not supply; the comparison
      // with from_rows covers those cells too.
      row.resize(std::uniform_int_distribution<size_t>(dim - 2, dim)(gen));
      for (float& x : row) x = std::uniform_real_distribution<float>(-1, 1)(gen);
    }
    const FloatRows want = FloatRows::from_rows(dim, in);
    AlignedFloatRows made = aligned_rows(dim, in);
    // The checks below read the moved-to object, so they cover the contents, shape and alignment
    // after ownership has changed hands.
    const AlignedFloatRows moved = std::move(made);
    const FloatRows& got = moved.table;
    ASSERT_EQ(got.size(), count);
    ASSERT_EQ(got.dim, dim);
    if (count == 0) continue;
    const auto at = reinterpret_cast<uintptr_t>(got.data());
    EXPECT_EQ(at % (count * dim * 4 >= (size_t{4} << 20) ? (size_t{2} << 20) : 64), 0u) << count;
    for (uint32_t r = 0; r < count; ++r)
      for (size_t j = 0; j < dim; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(got.row(r)[j]), std::bit_cast<uint32_t>(want.row(r)[j])) << r;
  }
}

TEST(AlignedZeroed, ZeroedOnAlignedStorage) {
  // Four-byte cells make the last size 12 MiB, which falls under the 2 MiB boundary, while 1000
  // cells are 4000 bytes and fall under the 64-byte one.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
    const auto cells = aligned_zeroed<uint32_t>(n);
    const auto at = reinterpret_cast<uintptr_t>(cells.get());
    EXPECT_EQ(at % (n * 4 >= (size_t{4} << 20) ? (size_t{2} << 20) : 64), 0u) << n;
    // A stride of 997 samples the large block cheaply but can miss its end: for n = 1000 it reads
    // cells 0 and 997, so the last cell is checked separately.
    for (size_t i = 0; i < n; i += 997) ASSERT_EQ(cells.get()[i], 0u) << n;
    if (n != 0) EXPECT_EQ(cells.get()[n - 1], 0u);
  }
}

TEST(CosineDistance, Table) {
  struct Case {
    const char* what;
    F a, b;
    uint32_t want;  // bits of the f32 result
  };
  // When the product of norms is zero, the elements decide: two all-zero vectors are at distance
  // 0, any non-zero element makes it 1. The "general" row is 1 - 11 / (sqrt(5) * 5), about 0.0161;
  // "different lengths" has dot product 1 and norms sqrt(26) and 1, giving about 0.8039.
  const Case cases[] = {
      {"two zero vectors", {0, 0}, {0, -0.0f}, bits(0.0f)},
      {"zero then non-zero", {0, 0}, {1, 2}, bits(1.0f)},
      {"non-zero then zero", {1, 2}, {0, 0}, bits(1.0f)},
      {"empty and empty", {}, {}, bits(0.0f)},
      {"empty and non-zero", {}, {3}, bits(1.0f)},
      // sqrt(18) * sqrt(18) rounds below 18: the cosine exceeds 1, the clamp
      // keeps the distance at 0.
      {"identical, cosine above 1", {3, 3}, {3, 3}, bits(0.0f)},
      {"identical, cosine below 1", {1, 2, 3}, {1, 2, 3}, 0x33800000},
      {"opposite, cosine below -1", {3, 3}, {-3, -3}, bits(2.0f)},
      {"orthogonal", {1, 0}, {0, 1}, bits(1.0f)},
      {"general", {1, 2}, {3, 4}, 0x3c842340},
      // Dot product over the common prefix, norms over each full length.
      {"different lengths", {1, 0, 5}, {1, 0}, 0x3f4dcb55},
      // Squares underflow to 0: the product of norms is zero, and an element
      // is non-zero.
      {"underflowing norms", {1e-30f}, {1e-30f}, bits(1.0f)},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(cosine_distance(c.a, c.b)), c.want) << c.what;
}

// A NaN has to come through both the zero-norm branch and the clamp, either of which could turn it
// into an ordinary distance. For two infinities the NaN arises from dividing infinity by infinity.
TEST(CosineDistance, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(cosine_distance(F{kNaN, 1}, F{1, 1})));
  EXPECT_TRUE(std::isnan(cosine_distance(F{1, 1}, F{1, kNaN})));
  // A zero vector against a NaN: the norm product is NaN, not zero.
  EXPECT_TRUE(std::isnan(cosine_distance(F{0, 0}, F{kNaN})));
  EXPECT_TRUE(std::isnan(cosine_distance(F{kInf}, F{kInf})));
}

TEST(CosineDistanceCodes, IgnoresScalesAndTestsCodes) {
  // The dot product is 30 - 80 - 175 = -225 and the squared norms are 1725 and 50, so the distance
  // is 1 + 225 / sqrt(86250), about 1.766.
  EXPECT_EQ(bits(cosine_distance_codes(C{10, -20, 35}, C{3, 4, -5})), 0x3fe21094u);
  EXPECT_EQ(bits(cosine_distance_codes(C{0, 0}, C{0, 0})), bits(0.0f));
  EXPECT_EQ(bits(cosine_distance_codes(C{0, 0}, C{0, 1})), bits(1.0f));
  Int8Rows rows;
  rows.dim = 2;
  rows.codes = {10, 20, 1, 2};
  rows.scales = {0.5f, 100.0f};
  // The rows {10, 20} and {1, 2} are parallel, so the distance is 0 however far apart their scales
  // of 0.5 and 100 are.
  EXPECT_EQ(bits(cosine_distance_i8(rows, 0, 1)), bits(0.0f));
}

TEST(CosineDistanceQ8, Table) {
  struct Case {
    const char* what;
    F query;
    C codes;
    float scale;
    uint32_t want;
  };
  // Here the scale does count: scale 0 makes {5, 7} a zero row, so a zero query is at distance 0
  // from it and at distance 1 once the scale is 1. In "general" the row becomes about {0.5, -1,
  // 1.75}, nearly parallel to the query, and the distance is about 0.0013.
  const Case cases[] = {
      {"zero codes, zero query", {0, 0}, {0, 0}, 0.5f, bits(0.0f)},
      {"zero codes, non-zero query", {1, 0}, {0, 0}, 0.5f, bits(1.0f)},
      {"scale 0, zero query", {0, 0}, {5, 7}, 0.0f, bits(0.0f)},
      {"scale 0, non-zero query", {0, 1}, {5, 7}, 0.0f, bits(1.0f)},
      {"non-zero codes, zero query", {0, 0}, {5, 7}, 1.0f, bits(1.0f)},
      {"same direction", {1, 0}, {1, 0}, 2.0f, bits(0.0f)},
      {"general", {0.5f, -1.25f, 2.0f}, {10, -20, 35}, 0.05f, 0x3aadbe00},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits(cosine_distance_q8(c.query, c.codes, c.scale)), c.want) << c.what;
  EXPECT_TRUE(std::isnan(cosine_distance_q8(F{kNaN}, C{1}, 1.0f)));
}

TEST(L2Distance, Table) {
  struct Case {
    const char* what;
    F a, b;
    uint32_t want;
  };
  // With nothing to add, the sum keeps its -0.0 start and the square root preserves the sign.
  // Components past the shorter operand are ignored, unlike the cosine norms: the 100 in {3, 4,
  // 100} does not change the 5. The "general" row is sqrt(1 + 9 + 14.0625), about 4.905.
  const Case cases[] = {
      {"no common positions", {}, {1, 2}, bits(-0.0f)},
      {"three four five", {3, 4}, {0, 0}, bits(5.0f)},
      {"common prefix only", {3, 4, 100}, {0, 0}, bits(5.0f)},
      {"identical", {1.5f, 2}, {1.5f, 2}, bits(0.0f)},
      {"general", {1.5f, -2, 0.25f}, {0.5f, 1, 4}, 0x409cf8a9},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(l2_distance(c.a, c.b)), c.want) << c.what;
  FloatRows rows(2, 2);
  rows.values = {0, 0, 3, 4};
  EXPECT_EQ(l2_distance_rows(rows, 1, 0), 5.0f);
  EXPECT_EQ(l2_distance_query(rows, F{0, 0}, 1), 5.0f);
}

// The batched kernels must give the single kernels' bits, for every batch
// size and tail, including zero and NaN rows, on the wide path and on the
// portable one.
void expect_batches_match_single_kernels() {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t dim : {0u, 1u, 3u, 8u, 17u, 33u}) {
    const size_t n = 13;
    FloatRows rows(dim, n);
    for (float& x : rows.values) x = normal(gen);
    Int8Rows q8;
    q8.dim = dim;
    for (size_t i = 0; i < n * dim; ++i) q8.codes.push_back(static_cast<int8_t>(code(gen)));
    for (size_t i = 0; i < n; ++i) q8.scales.push_back(std::abs(normal(gen)));
    // Rows 2 to 5 carry the special cases: zero floats, a NaN, zero codes and a zero scale. With
    // dim 0 there is no component to overwrite.
    if (dim > 0) {
      for (float& x : rows.row(2)) x = 0.0f;  // a zero row
      rows.row(3)[0] = kNaN;
      for (size_t j = 0; j < dim; ++j) q8.codes[4 * dim + j] = 0;
      q8.scales[5] = 0.0f;
    }
    // The query may match, exceed or fall short of the rows: dim 17 gives queries of 17, 26 and 8
    // components.
    for (size_t qdim : {dim, dim + 9, dim / 2}) {
      F query(qdim);
      for (float& x : query) x = normal(gen);
      for (size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 70u}) {
        std::vector<uint32_t> ids;
        // Since 5 and 13 share no factor, 13 consecutive steps visit each row once. Counts of 16
        // and more therefore include the special rows as well as repeated ids, and adding count
        // shifts the starting row.
        for (size_t i = 0; i < count; ++i) ids.push_back(static_cast<uint32_t>((i * 5 + count) % n));
        std::vector<float> out(count);
        cosine_distances(query, rows, ids, out);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(bits(out[i]), bits(cosine_distance_query(rows, query, ids[i])));
        l2_distances(query, rows, ids, out);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(bits(out[i]), bits(l2_distance_query(rows, query, ids[i])));
        cosine_distances_q8(query, q8, ids, out);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(bits(out[i]), bits(cosine_distance_q8_query(q8, query, ids[i])));
        // The query is row 1 of the table itself, so batches that contain id 1 also compare a row
        // with itself.
        cosine_distances_codes(q8.codes_of(1), q8, ids, out);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(bits(out[i]), bits(cosine_distance_i8(q8, 1, ids[i])));
      }
    }
  }
}

TEST(BatchedKernels, MatchTheSingleKernelsBitForBit) {
  expect_batches_match_single_kernels();
  // The helper reseeds its generator, so both paths see identical data. A failed ASSERT returns
  // from the helper only, so the wide path is enabled again even then.
  space_wide::set_enabled(false);
  expect_batches_match_single_kernels();
  space_wide::set_enabled(true);
}

TEST(SumOfSquares, StartsFromNegativeZero) {
  EXPECT_EQ(bits(sum_of_squares(F{})), bits(-0.0f));
  // Squaring -0.0 gives +0.0, and -0.0 + 0.0 is +0.0, so a single element already clears the sign
  // that the empty sum keeps.
  EXPECT_EQ(bits(sum_of_squares(F{-0.0f})), bits(0.0f));
  EXPECT_EQ(sum_of_squares(C{-3, 4}), 25.0f);
}

TEST(CheckF32Row, FindsTheFirstFaultInOrder) {
  EXPECT_EQ(check_f32_row(F{}), F32RowFault::None);
  EXPECT_EQ(check_f32_row(F{1, -2}), F32RowFault::None);
  EXPECT_EQ(check_f32_row(F{1, kNaN}), F32RowFault::NonFiniteComponent);
  EXPECT_EQ(check_f32_row(F{-kInf}), F32RowFault::NonFiniteComponent);
  // The running sum overflows at the first component, before the NaN is seen.
  EXPECT_EQ(check_f32_row(F{1e30f, kNaN}), F32RowFault::NonFiniteNorm);
  // Each component is finite, but 2e19 squared is 4e38, above the largest float of about 3.4e38.
  EXPECT_EQ(check_f32_row(F{2e19f, 2e19f}), F32RowFault::NonFiniteNorm);
  // The codes have norm sqrt(32258), about 179.6. Scaled by max / 1000 that is about 0.18 of the
  // float maximum; scaled by max / 127 it is about 1.41 times the maximum and overflows.
  EXPECT_TRUE(int8_row_norm_finite(C{127, 127}, std::numeric_limits<float>::max() / 1000));
  EXPECT_FALSE(int8_row_norm_finite(C{127, 127}, std::numeric_limits<float>::max() / 127));
}

TEST(ExtendForMips, AddsTheGapToTheLargestSquaredNorm) {
  FloatRows rows(2, 3);
  rows.values = {3, 4, 1, 0, 0, 0};
  const FloatRows out = vector_graph::extend_for_mips(rows);
  ASSERT_EQ(out.dim, 3u);
  ASSERT_EQ(out.size(), 3u);
  // The squared norms are 25, 1 and 0, so the added components are sqrt(0), sqrt(24) and sqrt(25),
  // and all three rows end up with norm 5.
  EXPECT_EQ(out.values, (F{3, 4, 0, 1, 0, std::sqrt(24.0f), 0, 0, 5}));
  // Ordering by cosine distance to the query extended by 0.0 is ordering by
  // descending inner product.
  const F query{1, 1, 0};
  // The inner products with {1, 1} are 7, 1 and 0. With equal row norms the cosine depends on the
  // inner product alone, so the distances rise in that order.
  EXPECT_LT(cosine_distance_query(out, query, 0), cosine_distance_query(out, query, 1));
  EXPECT_LT(cosine_distance_query(out, query, 1), cosine_distance_query(out, query, 2));
  // All-zero rows: M = 0 and every extra component is 0.
  FloatRows zeros(2, 2);
  EXPECT_EQ(vector_graph::extend_for_mips(zeros).values, F(6, 0.0f));
}

TEST(ExactScore, Table) {
  struct Case {
    const char* what;
    VectorMetric metric;
    F row, query;
    double want;
  };
  // Cosine here is a similarity, not a distance, and a zero or empty operand scores 0.0. Sums over
  // no common positions keep their -0.0 start, which the bitwise comparison tells apart from 0.0.
  const Case cases[] = {
      {"cosine, empty query", VectorMetric::Cosine, {1, 2}, {}, 0.0},
      {"cosine, zero row", VectorMetric::Cosine, {0, 0}, {1, 2}, 0.0},
      {"cosine, zero query", VectorMetric::Cosine, {1, 2}, {0, 0}, 0.0},
      {"cosine", VectorMetric::Cosine, {1, 2}, {3, 4}, 11.0 / (std::sqrt(5.0) * std::sqrt(25.0))},
      // The dot product over the common prefix, each norm over its operand.
      {"cosine, longer row", VectorMetric::Cosine, {1, 2, 2}, {3, 4}, 11.0 / (3.0 * 5.0)},
      {"cosine, longer query", VectorMetric::Cosine, {3, 4}, {1, 2, 2}, 11.0 / (5.0 * 3.0)},
      {"dot", VectorMetric::Dot, {1, 2}, {3, 4}, 11.0},
      {"dot, common prefix", VectorMetric::Dot, {1, 2, 7}, {3}, 3.0},
      {"dot, nothing in common", VectorMetric::Dot, {}, {3}, -0.0},
      {"euclidean", VectorMetric::Euclidean, {3, 4}, {0, 0}, 5.0},
      {"euclidean, nothing in common", VectorMetric::Euclidean, {3}, {}, -0.0},
      // Widened before multiplying: 0.1f * 0.1f in double, not in float.
      {"dot, widened", VectorMetric::Dot, {0.1f}, {0.1f},
       static_cast<double>(0.1f) * static_cast<double>(0.1f)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits(vector::exact_score(c.metric, c.row, c.query)), bits(c.want)) << c.what;
  // Not clamped: an identical pair may score a hair above 1.
  const double self = vector::exact_score(VectorMetric::Cosine, F{0.3f, 0.3f, 0.3f},
                                          F{0.3f, 0.3f, 0.3f});
  EXPECT_NEAR(self, 1.0, 1e-15);
}

}  // namespace
}  // namespace korvel
