/*
 * Pins down how property values compare, copy, sort, print and nest, mostly through tables with
 * one row per case. Equality needs the same type on both sides and follows floating-point rules,
 * so NaN makes any value that contains it unequal to itself, however deep it lies. The debug text
 * is compared character by character, so a change in number formatting or escaping shows up here.
 * Nesting depth is counted in containers, with plain values at zero.
 */
#include "korvel/core/property_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a map from name and value pairs. emplace keeps the first entry when a name repeats, so a
// later duplicate would be dropped without notice.
PropertyMap map_of(std::initializer_list<std::pair<std::string, PropertyValue>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

TEST(PropertyValueEq, Table) {
  struct Case {
    const char* what;
    PropertyValue a, b;
    bool equal;
  };
  // Types are not converted: the integer 1 differs from 1.0, and an empty float vector from an
  // empty VecI8. Zeros of either sign are equal. The string "ab\0" is given its length of 3,
  // because a plain literal would end at the zero byte and match "ab".
  const Case cases[] = {
      {"null", PropertyValue(), PropertyValue(), true},
      {"bool", true, true, true},
      {"bool differs", true, false, false},
      {"i64", int64_t{-5}, int64_t{-5}, true},
      {"i64 vs f64", int64_t{1}, 1.0, false},
      {"f64 zero signs", 0.0, -0.0, true},
      {"f64 nan", kNaN, kNaN, false},
      {"f64 inf", kInf, kInf, true},
      {"str", "abc", "abc", true},
      {"str vs bytes", "a", ByteString{'a'}, false},
      {"str length", "ab", std::string("ab\0", 3), false},
      {"bytes", ByteString{1, 2, 255}, ByteString{1, 2, 255}, true},
      {"vec", std::vector<float>{0.5f, 1.0f}, std::vector<float>{0.5f, 1.0f}, true},
      {"vec zero signs", std::vector<float>{0.0f}, std::vector<float>{-0.0f}, true},
      {"vec nan", std::vector<float>{1.0f, kNaNf}, std::vector<float>{1.0f, kNaNf}, false},
      {"vec length", std::vector<float>{1.0f}, std::vector<float>{1.0f, 2.0f}, false},
      {"vec vs veci8", std::vector<float>{}, VecI8{}, false},
      {"veci8", VecI8{{127, -64}, 0.5f}, VecI8{{127, -64}, 0.5f}, true},
      {"veci8 scale", VecI8{{1}, 0.5f}, VecI8{{1}, 0.25f}, false},
      {"veci8 nan scale", VecI8{{1}, kNaNf}, VecI8{{1}, kNaNf}, false},
      {"veci8 codes", VecI8{{1, 2}, 1.0f}, VecI8{{1}, 1.0f}, false},
      {"date", Date{19000}, Date{19000}, true},
      {"date vs datetime", Date{0}, DateTime{0}, false},
      {"datetime", DateTime{-1}, DateTime{-1}, true},
      {"list", PropertyList{int64_t{1}, PropertyValue()}, PropertyList{int64_t{1}, PropertyValue()},
       true},
      {"list nan inside", PropertyList{kNaN}, PropertyList{kNaN}, false},
      {"list length", PropertyList{int64_t{1}}, PropertyList{}, false},
      {"map", map_of({{"a", 1}, {"b", "x"}}), map_of({{"b", "x"}, {"a", 1}}), true},
      {"map nan inside", map_of({{"a", kNaN}}), map_of({{"a", kNaN}}), false},
      {"map names", map_of({{"a", 1}}), map_of({{"b", 1}}), false},
      {"map size", map_of({{"a", 1}}), map_of({{"a", 1}, {"b", 1}}), false},
      {"nested map in list", PropertyList{map_of({{"k", PropertyList{Date{1}}}})},
       PropertyList{map_of({{"k", PropertyList{Date{1}}}})}, true},
  };
  // Each row is checked in both directions, since mixed types could take different paths depending
  // on which side comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
}

TEST(PropertyValueEq, NaNAnywhereIsUnequalToItself) {
  // NaN sits directly in a value, in a float vector, in a VecI8 scale, in a list inside a list,
  // and in a vector two maps down. Comparing an object with itself also rules out a shortcut that
  // treats the same address as equal.
  const PropertyValue values[] = {
      kNaN,
      std::vector<float>{kNaNf},
      VecI8{{0}, kNaNf},
      PropertyList{PropertyValue(PropertyList{kNaN})},
      map_of({{"m", map_of({{"x", std::vector<float>{kNaNf}}})}}),
  };
  for (const auto& v : values) EXPECT_FALSE(v == v) << v.debug_string();
}

TEST(PropertyValue, CopyIsDeep) {
  PropertyValue original = PropertyList{map_of({{"k", "v"}})};
  PropertyValue copy = original;
  // Reaches through the list into the map and changes the innermost string; had the copy shared
  // either container, the original would print "changed".
  std::get<PropertyMap>(std::get<PropertyList>(copy.v)[0].v)["k"] = "changed";
  EXPECT_EQ(original.debug_string(), R"(List([Map({"k": Str("v")})]))");
}

// With signed bytes, \xc3 would be negative and sort before the letters; as unsigned it is 195 and
// comes last. A prefix sorts before its extensions, so "a" precedes "a\x01", which precedes "ab"
// because 1 is less than the code of b.
TEST(PropertyMap, OrderIsUnsignedBytesPrefixFirst) {
  PropertyMap m;
  for (const char* k : {"\xc3\xa9", "b", "ab", "a", "B", "", "a\x01"}) m.emplace(k, 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  const std::vector<std::string> want = {"", "B", "a", "a\x01", "ab", "b", "\xc3\xa9"};
  EXPECT_EQ(keys, want);
}

TEST(PropertyValueDebug, Table) {
  struct Case {
    PropertyValue v;
    const char* want;
  };
  // Floats print in the shortest form that identifies them, and whole numbers keep a ".0". The
  // rows sit on both sides of the switch to exponents: 1e-4 prints as 0.0001 but 2.5e-5 keeps its
  // exponent, as does 1e16. 0.1f prints as 0.1, so it is not widened to double first. Control
  // characters appear as escapes, including the two-byte U+0085, while é stays readable. Map
  // entries print in key order, not in the order given.
  const Case cases[] = {
      {PropertyValue(), "Null"},
      {true, "Bool(true)"},
      {false, "Bool(false)"},
      {int64_t{-5}, "I64(-5)"},
      {std::numeric_limits<int64_t>::min(), "I64(-9223372036854775808)"},
      {2.0, "F64(2.0)"},
      {1e-4, "F64(0.0001)"},
      {1e16, "F64(1e16)"},
      {2.5e-5, "F64(2.5e-5)"},
      {-0.0, "F64(-0.0)"},
      {kNaN, "F64(NaN)"},
      {-kInf, "F64(-inf)"},
      {"a\"b\\c\n\t\r", R"(Str("a\"b\\c\n\t\r"))"},
      {std::string("\0\x01\x1f\x7f", 4), R"(Str("\0\u{1}\u{1f}\u{7f}"))"},
      {"caf\xc3\xa9 \xc2\x85", R"(Str("café \u{85}"))"},
      {ByteString{1, 2, 255}, "Bytes([1, 2, 255])"},
      {ByteString{}, "Bytes([])"},
      {std::vector<float>{0.5f, 1.0f}, "Vec([0.5, 1.0])"},
      {std::vector<float>{0.1f, 1e16f}, "Vec([0.1, 1e16])"},
      {VecI8{{127, -64}, 0.5f}, "VecI8 { codes: [127, -64], scale: 0.5 }"},
      {VecI8{{}, 0.0f}, "VecI8 { codes: [], scale: 0.0 }"},
      {Date{19000}, "Date(19000)"},
      {Date{-1}, "Date(-1)"},
      {DateTime{1700000000000000}, "DateTime(1700000000000000)"},
      {PropertyList{int64_t{1}, PropertyValue()}, "List([I64(1), Null])"},
      {PropertyList{}, "List([])"},
      {PropertyMap{}, "Map({})"},
      {map_of({{"b", PropertyList{}}, {"a\"", 1}}), R"(Map({"a\"": I64(1), "b": List([])}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_string(), c.want);
}

TEST(PropertyValueDepth, Table) {
  struct Case {
    PropertyValue v;
    size_t depth;
  };
  // A container counts one more than its deepest child, and an empty one counts 1. In the nested
  // list the innermost empty list is 1, the list around it 2 and the outer one 3; the integers
  // beside it add nothing. Maps and lists count alike, so a map holding a map holding an empty
  // list is also 3.
  const Case cases[] = {
      {PropertyValue(), 0},
      {std::vector<float>{1.0f}, 0},
      {PropertyList{}, 1},
      {PropertyMap{}, 1},
      {PropertyList{1, PropertyList{PropertyValue(PropertyList{})}, 2}, 3},
      {map_of({{"a", 1}, {"b", map_of({{"c", PropertyList{}}})}}), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(property_value_depth(c.v), c.depth) << c.v.debug_string();
}

}  // namespace
}  // namespace korvel
