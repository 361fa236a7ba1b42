// The kernels that take stored norms or packed rows against plain in-order
// loops, bit for bit, on random shapes and values (zeros, signed zeros,
// subnormals and large magnitudes included), with and without the wide forms.
#include "korvel/ann/space.h"
#include "korvel/ann/space_wide.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace korvel {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

float draw(std::mt19937& gen) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::normal_distribution<float> normal;
  switch (kind(gen)) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return 1e-40f * normal(gen);  // subnormal
    case 3: return 1e18f * normal(gen);
    default: return normal(gen);
  }
}

FloatRows random_rows(std::mt19937& gen, size_t dim, size_t count) {
  FloatRows rows(dim, count);
  std::uniform_int_distribution<int> zero_row(0, 7);
  for (size_t r = 0; r < count; ++r) {
    const bool zero = zero_row(gen) == 0;
    for (float& x : rows.row(static_cast<uint32_t>(r))) x = zero ? 0.0f : draw(gen);
  }
  return rows;
}

float scalar_dot(std::span<const float> a, std::span<const float> b) {
  float s = -0.0f;
  for (size_t j = 0; j < a.size(); ++j) s += a[j] * b[j];
  return s;
}

float scalar_l2_sum(std::span<const float> a, std::span<const float> b) {
  float s = -0.0f;
  for (size_t j = 0; j < a.size(); ++j) {
    const float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

class WideAndPortable : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { space_wide::set_enabled(GetParam()); }
  void TearDown() override { space_wide::set_enabled(true); }
};

TEST_P(WideAndPortable, RandomPackedSumsMatchInOrderLoops) {
  std::mt19937 gen(GetParam() ? 1 : 2);
  for (int round = 0; round < 200; ++round) {
    const size_t dim = std::uniform_int_distribution<size_t>(1, 80)(gen);
    const size_t count = std::uniform_int_distribution<size_t>(1, 70)(gen);
    const FloatRows rows = random_rows(gen, dim, count);
    const FloatRows query = random_rows(gen, dim, 1);
    PackedRows packed;
    packed.reset(dim, count);
    // Whole blocks through set_block, a ragged tail through set_row.
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      const float* block[8];
      for (size_t l = 0; l < 8; ++l) block[l] = rows.row(static_cast<uint32_t>(i + l)).data();
      packed.set_block(i / 8, block, 8);
    }
    for (; i < count; ++i) packed.set_row(i, rows.row(static_cast<uint32_t>(i)));

    const size_t first = std::uniform_int_distribution<size_t>(0, packed.blocks() - 1)(gen);
    std::vector<float> dots(8 * (packed.blocks() - first)), sums(dots.size());
    packed_dots(query.row(0), packed, first, packed.blocks(), dots.data());
    packed_l2_sums(query.row(0), packed, first, packed.blocks(), sums.data());
    for (size_t r = 8 * first; r < count; ++r) {
      const auto row = rows.row(static_cast<uint32_t>(r));
      ASSERT_EQ(bits(dots[r - 8 * first]), bits(scalar_dot(query.row(0), row))) << round << " " << r;
      ASSERT_EQ(bits(sums[r - 8 * first]), bits(scalar_l2_sum(query.row(0), row))) << round << " " << r;
    }
  }
}

TEST_P(WideAndPortable, RandomCosineWithStoredNormsMatchesTheSingleKernel) {
  std::mt19937 gen(GetParam() ? 3 : 4);
  for (int round = 0; round < 200; ++round) {
    const size_t dim = std::uniform_int_distribution<size_t>(1, 80)(gen);
    const size_t count = std::uniform_int_distribution<size_t>(1, 70)(gen);
    FloatRows rows = random_rows(gen, dim, count);
    rows.fill_norms();
    ASSERT_TRUE(rows.has_norms());
    std::vector<uint32_t> ids(std::uniform_int_distribution<size_t>(1, 40)(gen));
    for (uint32_t& id : ids) id = std::uniform_int_distribution<uint32_t>(0, count - 1)(gen);
    std::vector<float> from_row(ids.size()), from_query(ids.size());
    const uint32_t from = ids[0];
    cosine_distances_from_row(rows, from, ids, from_row);
    // A query shorter or longer than the rows takes its own norm.
    std::vector<float> query(std::uniform_int_distribution<size_t>(1, 90)(gen));
    for (float& x : query) x = draw(gen);
    cosine_distances(query, rows, ids, from_query);
    std::vector<float> normed(ids.size());
    cosine_distances_normed(query, std::sqrt(sum_of_squares(query)), rows, ids, normed);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto row = rows.row(ids[i]);
      ASSERT_EQ(bits(from_row[i]), bits(cosine_distance(rows.row(from), row))) << round;
      ASSERT_EQ(bits(from_query[i]), bits(cosine_distance(query, row))) << round;
      ASSERT_EQ(bits(normed[i]), bits(from_query[i])) << round;
      ASSERT_EQ(bits(rows.norms[ids[i]]), bits(std::sqrt(sum_of_squares(row))));
      const float dot = scalar_dot(rows.row(from), row);
      ASSERT_EQ(bits(cosine_from_norms(dot, rows.norms[from], rows.norms[ids[i]], rows.row(from), row)),
                bits(from_row[i]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, WideAndPortable, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wide" : "Portable"; });

TEST(WideDot, RandomRowsMatchInOrderLoops) {
  if (!space_wide::available()) GTEST_SKIP() << "no wide kernels on this processor";
  std::mt19937 gen(5);
  for (int round = 0; round < 200; ++round) {
    const size_t dim = std::uniform_int_distribution<size_t>(1, 80)(gen);
    const size_t count = std::uniform_int_distribution<size_t>(1, space_wide::kRows)(gen);
    const FloatRows rows = random_rows(gen, dim, count);
    const FloatRows query = random_rows(gen, dim, 1);
    const size_t m = std::uniform_int_distribution<size_t>(0, dim)(gen);
    const float* r[space_wide::kRows];
    for (size_t l = 0; l < count; ++l) r[l] = rows.row(static_cast<uint32_t>(l)).data();
    float dot[space_wide::kRows];
    space_wide::dot(query.row(0).data(), r, count, m, dot);
    for (size_t l = 0; l < count; ++l)
      ASSERT_EQ(bits(dot[l]), bits(scalar_dot(query.row(0).first(m), rows.row(static_cast<uint32_t>(l)).first(m))))
          << round;
  }
}

}  // namespace
}  // namespace korvel
