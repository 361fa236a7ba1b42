// The kernels that take stored norms or packed rows against plain in-order
// loops, bit for bit, on random shapes and values (zeros, signed zeros,
// subnormals and large magnitudes included), with and without the wide forms.
#include "korvel/ann/space.h"
#include "korvel/ann/space_wide.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvel {
namespace {

// Checks the dot, squared-distance and cosine kernels against in-order loops or the single-pair
// cosine. Results are compared as bit patterns, which tell -0.0 from 0.0 and let a NaN match an
// identical NaN, as float equality would not. The parameterised tests run once for each kernel
// form, on shapes and values drawn from fixed seeds. The chosen form outlives the call that sets
// it, so whatever changes it must put the default back.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Values near 1e18 have squares near 1e36, still under float's limit of about 3.4e38. Mixed with
// ordinary values they make rounding depend on the order of addition, so a kernel that sums in
// another order shows up.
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
    // About one row in eight is all zeros, which gives the cosine tests rows of norm zero.
    const bool zero = zero_row(gen) == 0;
    for (float& x : rows.row(static_cast<uint32_t>(r))) x = zero ? 0.0f : draw(gen);
  }
  return rows;
}

float scalar_dot(std::span<const float> a, std::span<const float> b) {
  // Negative zero is the start that changes no sum: -0.0 + -0.0 stays -0.0, while a start of 0.0
  // would turn a sum of -0.0 products into 0.0 and fail the bit comparison.
  float s = -0.0f;
  for (size_t j = 0; j < a.size(); ++j) s += a[j] * b[j];
  return s;
}

float scalar_l2_sum(std::span<const float> a, std::span<const float> b) {
  // Here the start shows only for empty spans, since d * d is never -0.0.
  float s = -0.0f;
  for (size_t j = 0; j < a.size(); ++j) {
    const float d = a[j] - b[j];
    s += d * d;
  }
  return s;
}

// The kernels' forms: the portable loops, the wide ones built for AVX2, and
// the wide ones built for AVX-512VL (the default where the processor has it).
enum class Form { Portable, Avx2, Wide };

// Sets both switches on every call, so nothing of the previous form remains: Avx2 needs the wide
// kernels on and AVX-512 off.
void use_form(Form f) {
  space_wide::set_enabled(f != Form::Portable);
  space_wide::set_avx512(f == Form::Wide);
}

class WideAndPortable : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { use_form(GetParam()); }
  // Runs after a failed ASSERT too, so a failure under one form does not carry that form into
  // later tests.
  void TearDown() override { use_form(Form::Wide); }
};

TEST_P(WideAndPortable, RandomPackedSumsMatchInOrderLoops) {
  // The form's number enters the seed, giving 1, 3 and 5 here and 2, 4 and 6 in the next test, so
  // no two of these runs share a random stream.
  std::mt19937 gen(1 + 2 * static_cast<int>(GetParam()));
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

    // Starting at a random block checks that output is indexed from that block. With 19 rows there
    // are 3 blocks; if first is 1, dots has 16 entries, dots[0] belongs to row 8, and the loop
    // below checks rows 8 to 18, leaving the last block's 5 unused lanes out.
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
  std::mt19937 gen(2 + 2 * static_cast<int>(GetParam()));
  for (int round = 0; round < 200; ++round) {
    const size_t dim = std::uniform_int_distribution<size_t>(1, 80)(gen);
    const size_t count = std::uniform_int_distribution<size_t>(1, 70)(gen);
    FloatRows rows = random_rows(gen, dim, count);
    rows.fill_norms();
    ASSERT_TRUE(rows.has_norms());
    std::vector<uint32_t> ids(std::uniform_int_distribution<size_t>(1, 40)(gen));
    for (uint32_t& id : ids) id = std::uniform_int_distribution<uint32_t>(0, count - 1)(gen);
    std::vector<float> from_row(ids.size()), from_query(ids.size());
    // The starting row is itself among the ids, so each round also covers a row's distance to
    // itself. Ids may repeat.
    const uint32_t from = ids[0];
    cosine_distances_from_row(rows, from, ids, from_row);
    // A query shorter or longer than the rows takes its own norm.
    std::vector<float> query(std::uniform_int_distribution<size_t>(1, 90)(gen));
    for (float& x : query) x = draw(gen);
    cosine_distances(query, rows, ids, from_query);
    std::vector<float> normed(ids.size());
    // Passing the query's norm in must give the same bits as letting cosine_distances work it out.
    cosine_distances_normed(query, std::sqrt(sum_of_squares(query)), rows, ids, normed);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto row = rows.row(ids[i]);
      ASSERT_EQ(bits(from_row[i]), bits(cosine_distance(rows.row(from), row))) << round;
      ASSERT_EQ(bits(from_query[i]), bits(cosine_distance(query, row))) << round;
      ASSERT_EQ(bits(normed[i]), bits(from_query[i])) << round;
      ASSERT_EQ(bits(rows.norms[ids[i]]), bits(std::sqrt(sum_of_squares(row))));
      // Ties the pieces together: an in-order dot and two stored norms must give the same cosine
      // as the batch kernel.
      const float dot = scalar_dot(rows.row(from), row);
      ASSERT_EQ(bits(cosine_from_norms(dot, rows.norms[from], rows.norms[ids[i]], rows.row(from), row)),
                bits(from_row[i]));
    }
  }
}

// Dots and norms anywhere, zeros, NaN and dots beyond the norms' product
// included: every lane whose norm product is not zero is what the single
// form gives.
TEST_P(WideAndPortable, CosinesFromNormsMatchTheSingleForm) {
  std::mt19937 gen(20 + static_cast<int>(GetParam()));
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), 1e-30f, 1e30f};
  auto value = [&] {
    const uint32_t pick = std::uniform_int_distribution<uint32_t>(0, 15)(gen);
    return pick < std::size(specials) ? specials[pick] : draw(gen) * 3.0f;
  };
  // These rows have no relation to the dots and norms drawn below. The batch kernel receives no
  // rows at all, so in the lanes compared the single form must not depend on them.
  const std::vector<float> a{1.0f, 2.0f}, b{0.5f, -1.0f};
  for (int round = 0; round < 300; ++round) {
    const size_t count = std::uniform_int_distribution<size_t>(0, 40)(gen);
    std::vector<float> dots(count), norms(count), out(count);
    for (size_t k = 0; k < count; ++k) dots[k] = value(), norms[k] = std::fabs(value());
    const float na = std::fabs(value());
    cosines_from_norms(dots.data(), na, norms.data(), count, out.data());
    for (size_t k = 0; k < count; ++k) {
      // The product can be zero without either norm being zero: 1e-30 times 1e-30 underflows to 0.
      // A NaN product is not equal to zero, so those lanes are still compared.
      if (na * norms[k] == 0.0f) continue;
      ASSERT_EQ(bits(out[k]), bits(cosine_from_norms(dots[k], na, norms[k], a, b))) << round << " " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, WideAndPortable,
                         ::testing::Values(Form::Portable, Form::Avx2, Form::Wide),
                         [](const auto& info) {
                           return info.param == Form::Portable ? "Portable"
                                  : info.param == Form::Avx2   ? "WideAvx2"
                                                               : "Wide";
                         });

TEST(WideDot, RandomRowsMatchInOrderLoops) {
  if (!space_wide::available()) GTEST_SKIP() << "no wide kernels on this processor";
  std::mt19937 gen(5);
  // A plain TEST has no fixture to reset the form. The destructor does it on every way out,
  // including the early return of a failed ASSERT.
  struct Restore {
    ~Restore() { use_form(Form::Wide); }
  } restore;
  for (int round = 0; round < 400; ++round) {
    // Odd rounds on the AVX2 build of the loops.
    use_form(round % 2 == 1 ? Form::Avx2 : Form::Wide);
    const size_t dim = std::uniform_int_distribution<size_t>(1, 80)(gen);
    const size_t count = std::uniform_int_distribution<size_t>(1, space_wide::kRows)(gen);
    const FloatRows rows = random_rows(gen, dim, count);
    const FloatRows query = random_rows(gen, dim, 1);
    // The kernel sums only the first m components, and m may be 0, where scalar_dot expects -0.0.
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
