#include "korvel/query/eval/ordering.h"

#include <gtest/gtest.h>

#include <random>

#include "query/eval/fixtures.h"

namespace korvel {
namespace {

ValueCmp flipped(ValueCmp c) {
  if (c == ValueCmp::Less) return ValueCmp::Greater;
  if (c == ValueCmp::Greater) return ValueCmp::Less;
  return c;
}

std::string key_of(const RuntimeValue& v) {
  std::string out;
  value_sort_key(v, out);
  return out;
}

// Random scalars and small composites, with many collisions among numbers
// near 2^53 and around zero so that mixed Integer/Float pairs are common.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  RuntimeValue scalar() {
    static const int64_t kInts[] = {0, 1, -1, 2, 9007199254740992, 9007199254740993,
                                    INT64_MAX, INT64_MIN};
    static const double kFloats[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 9007199254740992.0,
                                     9223372036854775808.0, 1e300, -1e300,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    static const char* kTexts[] = {"", "a", "ab", "b", "B", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    switch (pick(8)) {
      case 0: return RuntimeValue();
      case 1: return RuntimeValue(pick(2) == 1);
      case 2: return RuntimeValue(kInts[pick(std::size(kInts))]);
      case 3: return RuntimeValue(kFloats[pick(std::size(kFloats))]);
      case 4: return RuntimeValue(kTexts[pick(std::size(kTexts))]);
      case 5: return RuntimeValue(Date{static_cast<int32_t>(pick(5)) - 2});
      case 6: return RuntimeValue(DateTime{static_cast<int64_t>(pick(5)) - 2});
      default: return RuntimeValue(static_cast<int64_t>(pick(7)) - 3);
    }
  }

  RuntimeValue any(int depth = 0) {
    const uint64_t k = pick(depth < 2 ? 10 : 8);
    if (k < 8) return scalar();
    if (k == 8) {
      RuntimeList items;
      for (uint64_t n = pick(3); n > 0; --n) items.push_back(any(depth + 1));
      return RuntimeValue(std::move(items));
    }
    RuntimeMap map;
    for (uint64_t n = pick(3); n > 0; --n) map.insert_or_assign(std::string(1, 'a' + pick(2)), any(depth + 1));
    return RuntimeValue(std::move(map));
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

bool is_nan(const RuntimeValue& v) {
  const double* d = v.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

// Properties of the relations over random values: the comparison is
// antisymmetric, strict order is transitive (Integer-to-Float conversion is
// monotone, so mixing kinds keeps it), and it agrees with `=` for scalars;
// equal structures share key texts.
TEST(ValueTotalOrderRandom, AntisymmetryTransitivityAndAgreement) {
  ValueGen gen(20240601);
  std::vector<RuntimeValue> pool;
  for (int i = 0; i < 200; ++i) pool.push_back(gen.any());
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      const ValueCmp ab = value_total_cmp(a, b);
      ASSERT_EQ(value_total_cmp(b, a), flipped(ab))
          << runtime_value_debug(a) << " vs " << runtime_value_debug(b);
      ASSERT_EQ(runtime_value_eq(a, b), runtime_value_eq(b, a));
      ASSERT_EQ(value_structural_eq(a, b), value_structural_eq(b, a));
      const bool scalar = a.kind() <= RuntimeValue::Kind::String ||
                          a.kind() == RuntimeValue::Kind::Date ||
                          a.kind() == RuntimeValue::Kind::DateTime;
      if (scalar) {
        ASSERT_EQ(ab == ValueCmp::Equal, runtime_value_eq(a, b))
            << runtime_value_debug(a) << " vs " << runtime_value_debug(b);
      }
      if (value_structural_eq(a, b)) {
        ASSERT_EQ(key_of(a), key_of(b)) << runtime_value_debug(a);
        ASSERT_FALSE(is_nan(a));
      } else if (!is_nan(a) && !is_nan(b) && a.kind() == b.kind() &&
                 a.kind() != RuntimeValue::Kind::List && a.kind() != RuntimeValue::Kind::Map) {
        ASSERT_NE(key_of(a), key_of(b)) << runtime_value_debug(a) << " vs " << runtime_value_debug(b);
      }
    }
  }
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      if (value_total_cmp(a, b) != ValueCmp::Less) continue;
      for (const auto& c : pool) {
        if (value_total_cmp(b, c) != ValueCmp::Less) continue;
        ASSERT_EQ(value_total_cmp(a, c), ValueCmp::Less)
            << runtime_value_debug(a) << " < " << runtime_value_debug(b) << " < "
            << runtime_value_debug(c);
      }
    }
  }
}

// The order of ORDER BY over random values is a strict weak order: a sort
// or a top-k heap then picks the same rows whatever order it compares them
// in. Values that neither precede nor follow each other (ties, or two
// values of a kind without an order) must tie with the same values.
TEST(ValueOrderRandom, StrictWeakOrder) {
  ValueGen gen(20261217);
  std::vector<RuntimeValue> pool;
  for (int i = 0; i < 160; ++i) pool.push_back(gen.any());
  const auto order = [](const RuntimeValue& a, const RuntimeValue& b) {
    const ValueCmp c = value_order_cmp(a, b);
    return c == ValueCmp::Incomparable ? ValueCmp::Equal : c;
  };
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      const ValueCmp ab = order(a, b);
      ASSERT_EQ(order(b, a), flipped(ab)) << runtime_value_debug(a) << " vs " << runtime_value_debug(b);
      for (const auto& c : pool) {
        const ValueCmp bc = order(b, c);
        // a ~ b passes b's place to a; a < b with b <= c gives a < c.
        const ValueCmp want = ab == ValueCmp::Equal ? bc : bc == ValueCmp::Equal || bc == ab ? ab : order(a, c);
        ASSERT_EQ(order(a, c), want) << runtime_value_debug(a) << ", " << runtime_value_debug(b) << ", "
                                     << runtime_value_debug(c);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
