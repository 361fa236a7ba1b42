// Property predicates: stored values against literals, the predicate
// outcomes, and the row-group statistics test.
#include "korvel/storage/sst/predicates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

using C = Comparison;
using PK = PropertyPredicate::Kind;
using P = PropertyPredicate;
// Used both as a stored value and as a literal. The cases below fix the rule that NaN on either
// side compares as Equal, unlike IEEE comparison, where NaN equals nothing, itself included.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PropertyPredicates, CompareValuesTable) {
  const struct {
    PropertyValue stored;
    StatScalar literal;
    Comparison expected;
  } cases[] = {
      {true, StatScalar::boolean(false), C::Greater},
      {false, StatScalar::boolean(true), C::Less},
      {true, StatScalar::int64(1), C::Incomparable},
      {int64_t{5}, StatScalar::int32(5), C::Equal},
      {int64_t{-3}, StatScalar::int32(-2), C::Less},
      {int64_t{5}, StatScalar::int64(4), C::Greater},
      {int64_t{5}, StatScalar::date32(5), C::Equal},
      {int64_t{5}, StatScalar::timestamp_micros_utc(6), C::Less},
      {int64_t{5}, StatScalar::float64(5.0), C::Incomparable},
      {int64_t{5}, StatScalar::utf8("5"), C::Incomparable},
      {2.5, StatScalar::float64(2.5), C::Equal},
      {0.1, StatScalar::float32(0.1f), C::Less},
      {double{0.1f}, StatScalar::float32(0.1f), C::Equal},
      {-0.0, StatScalar::float64(0.0), C::Equal},
      {kNaN, StatScalar::float64(1.0), C::Equal},
      {kNaN, StatScalar::float32(-7.0f), C::Equal},
      {1.0, StatScalar::int64(1), C::Incomparable},
      {"ab", StatScalar::utf8("abc"), C::Less},
      {"ab", StatScalar::utf8("aa"), C::Greater},
      {"ab", StatScalar::large_utf8("ab"), C::Equal},
      {"\xC3\xA9", StatScalar::utf8("z"), C::Greater},
      {"ab", StatScalar::binary({'a', 'b'}), C::Incomparable},
      {ByteString{1, 2}, StatScalar::binary({1, 2, 0}), C::Less},
      {ByteString{0xFF}, StatScalar::binary({0x01}), C::Greater},
      {ByteString{1}, StatScalar::utf8("\x01"), C::Incomparable},
      {Date{5}, StatScalar::date32(5), C::Incomparable},
      {DateTime{5}, StatScalar::timestamp_micros_utc(5), C::Incomparable},
      {PropertyValue(), StatScalar::int64(0), C::Incomparable},
      {std::vector<float>{1}, StatScalar::float32(1), C::Incomparable},
      {VecI8{{1}, 1.0f}, StatScalar::int32(1), C::Incomparable},
      {PropertyList{int64_t{1}}, StatScalar::int64(1), C::Incomparable},
      {PropertyMap{}, StatScalar::int64(1), C::Incomparable},
  };
  // The rows have no names, so the index and the stored value's debug string identify a failing
  // one. Inserting a row shifts the numbers of those after it.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(predicates::compare_values(cases[i].stored, cases[i].literal), cases[i].expected)
        << "case " << i << ": " << cases[i].stored.debug_string();
  }
}

// Incomparable fails every ordering kind, so Ge of int64 5 against float64 5.0 is false although
// the numbers are equal. NaN compares as Equal, which makes Eq, Le and Ge hold while Lt and Gt do
// not. In an IN list one literal of another type does not spoil the rest: {"5", 5} still matches a
// stored 5, and an empty list matches nothing.
TEST(PropertyPredicates, OutcomesPerKind) {
  // Named locals rather than temporaries, because the table below keeps their addresses until the
  // loop has read them.
  const PropertyValue five = int64_t{5};
  const PropertyValue nan = kNaN;
  const struct {
    PropertyPredicate predicate;
    // A null pointer stands for a property the row does not have, as opposed to a pointer to a
    // stored null value.
    const PropertyValue* stored;
    bool expected;
  } cases[] = {
      {P::compare(PK::Eq, "p", StatScalar::int32(5)), &five, true},
      {P::compare(PK::Eq, "p", StatScalar::float64(5.0)), &five, false},
      {P::compare(PK::Ge, "p", StatScalar::float64(5.0)), &five, false},
      {P::compare(PK::Lt, "p", StatScalar::int64(6)), &five, true},
      {P::compare(PK::Le, "p", StatScalar::int64(5)), &five, true},
      {P::compare(PK::Gt, "p", StatScalar::int64(5)), &five, false},
      {P::compare(PK::Ge, "p", StatScalar::int64(5)), &five, true},
      {P::compare(PK::Eq, "p", StatScalar::float64(1.0)), &nan, true},
      {P::compare(PK::Le, "p", StatScalar::float64(1.0)), &nan, true},
      {P::compare(PK::Ge, "p", StatScalar::float64(1.0)), &nan, true},
      {P::compare(PK::Lt, "p", StatScalar::float64(1.0)), &nan, false},
      {P::compare(PK::Gt, "p", StatScalar::float64(1.0)), &nan, false},
      {P::compare(PK::Eq, "p", StatScalar::int64(5)), nullptr, false},
      {P::in("p", {}), &five, false},
      {P::in("p", {StatScalar::utf8("5"), StatScalar::int64(5)}), &five, true},
      {P::in("p", {StatScalar::float64(5)}), &five, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(predicates::matches_value(cases[i].predicate, cases[i].stored), cases[i].expected) << "case " << i;
  }
  // An absent property and a stored null both count as null, but an empty string is a real value.
  const PropertyValue null;
  const PropertyValue empty = "";
  EXPECT_TRUE(predicates::matches_value(P::is_null("p"), nullptr));
  EXPECT_TRUE(predicates::matches_value(P::is_null("p"), &null));
  EXPECT_FALSE(predicates::matches_value(P::is_null("p"), &empty));
  EXPECT_TRUE(predicates::matches_value(P::is_not_null("p"), &empty));
  EXPECT_FALSE(predicates::matches_value(P::is_not_null("p"), &null));
  // A stored null is not treated as zero: it is Incomparable with the literal, so Eq fails.
  EXPECT_FALSE(predicates::matches_value(P::compare(PK::Eq, "p", StatScalar::int64(0)), &null));
}

TEST(PropertyPredicates, MatchesAllIsAConjunction) {
  // "n" is present but holds null, while "missing", used further down, has no entry at all. Both
  // must satisfy is_null.
  const PropertyMap node{{"a", int64_t{3}}, {"s", "x"}, {"n", PropertyValue()}};
  // With no predicates there is nothing to fail, so any node matches, even an empty one.
  EXPECT_TRUE(predicates::matches_all(node, {}));
  EXPECT_TRUE(predicates::matches_all({}, {}));
  const std::vector<PropertyPredicate> both{P::compare(PK::Ge, "a", StatScalar::int64(3)),
                                            P::compare(PK::Eq, "s", StatScalar::utf8("x"))};
  EXPECT_TRUE(predicates::matches_all(node, both));
  // The first predicate holds (3 >= 3) and the second does not, so a version that accepted the
  // first match would be caught here.
  const std::vector<PropertyPredicate> one_fails{P::compare(PK::Ge, "a", StatScalar::int64(3)),
                                                 P::compare(PK::Eq, "s", StatScalar::utf8("y"))};
  EXPECT_FALSE(predicates::matches_all(node, one_fails));
  const std::vector<PropertyPredicate> nulls{P::is_null("n"), P::is_null("missing")};
  EXPECT_TRUE(predicates::matches_all(node, nulls));
  EXPECT_TRUE(predicates::matches_all({}, nulls));
  const std::vector<PropertyPredicate> not_null{P::is_not_null("a")};
  EXPECT_FALSE(predicates::matches_all({}, not_null));
}

// Stricter than compare_values: both sides need the same scalar type. A stored int64 5 equals a
// date32 5 there, but int32 1 and date32 1 are Incomparable here, as are utf8 and large_utf8
// holding the same text.
TEST(PropertyPredicates, CompareStatScalars) {
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::int32(1), StatScalar::date32(1)), C::Incomparable);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::int64(1), StatScalar::timestamp_micros_utc(1)),
            C::Incomparable);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::utf8("a"), StatScalar::large_utf8("a")), C::Incomparable);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::float32(NAN), StatScalar::float32(1)), C::Equal);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::float64(1), StatScalar::float64(kNaN)), C::Equal);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::boolean(false), StatScalar::boolean(true)), C::Less);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::date32(-1), StatScalar::date32(-2)), C::Greater);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::binary({1}), StatScalar::binary({1, 0})), C::Less);
  EXPECT_EQ(predicates::compare_stat_scalars(StatScalar::large_utf8("b"), StatScalar::large_utf8("a")), C::Greater);
}

TEST(PropertyPredicates, LiteralBounds) {
  // Deliberately unsorted, with the smallest in the middle, so taking the first and last elements
  // would give the wrong bounds.
  const std::vector<StatScalar> ints{StatScalar::int64(4), StatScalar::int64(-1), StatScalar::int64(9)};
  auto bounds = predicates::literal_bounds(ints);
  // Asserted rather than expected, because the next lines dereference the optional.
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(*bounds->first, StatScalar::int64(-1));
  EXPECT_EQ(*bounds->second, StatScalar::int64(9));
  // Literals that cannot be ordered against each other have no bounds, and neither does an empty
  // list.
  EXPECT_FALSE(predicates::literal_bounds(std::vector<StatScalar>{StatScalar::int64(1), StatScalar::utf8("a")}));
  EXPECT_FALSE(predicates::literal_bounds({}));
  const std::vector<StatScalar> one{StatScalar::utf8("a")};
  // Compares addresses, not values: the bounds point into the caller's literals, so those must
  // outlive the result.
  EXPECT_EQ(predicates::literal_bounds(one)->first, &one[0]);
}

// A row group may be dropped only if its statistics rule out a match; a missing bound or a literal
// of another type keeps it. Thus int32 5 is kept against the int64 range 10 to 20, though int64 5
// is dropped. Eq needs both bounds: with min 6 and no max, 5 is still kept. An IN list is judged
// by its span: {1, 30} is kept because it straddles 10 to 20, though neither literal lies inside.
TEST(PropertyPredicates, MayMatchStatsTable) {
  // An absent bound is left unset rather than given a default, since the cases depend on telling
  // "unknown" from a number.
  const auto stats = [](std::optional<int64_t> min, std::optional<int64_t> max, uint64_t nulls) {
    ColumnChunkStats s;
    if (min) s.min = StatScalar::int64(*min);
    if (max) s.max = StatScalar::int64(*max);
    s.null_count = nulls;
    return s;
  };
  const auto lit = [](int64_t v) { return StatScalar::int64(v); };
  const ColumnChunkStats range = stats(10, 20, 0);
  // No bounds, yet a null count of 0. The is_null cases show that this zero is not believed on its
  // own: the group is kept here, but dropped once at least a min is known.
  const ColumnChunkStats none = stats(std::nullopt, std::nullopt, 0);
  const struct {
    PropertyPredicate predicate;
    ColumnChunkStats stats;
    // True means the group still has to be read, not that a row in it matches.
    bool keep;
  } cases[] = {
      {P::compare(PK::Eq, "p", lit(5)), range, false},
      {P::compare(PK::Eq, "p", lit(10)), range, true},
      {P::compare(PK::Eq, "p", lit(20)), range, true},
      {P::compare(PK::Eq, "p", lit(21)), range, false},
      {P::compare(PK::Eq, "p", lit(5)), stats(6, std::nullopt, 0), true},
      {P::compare(PK::Eq, "p", lit(5)), none, true},
      {P::compare(PK::Eq, "p", StatScalar::int32(5)), range, true},
      {P::compare(PK::Lt, "p", lit(10)), range, false},
      {P::compare(PK::Lt, "p", lit(11)), range, true},
      {P::compare(PK::Lt, "p", lit(0)), stats(std::nullopt, 20, 0), true},
      {P::compare(PK::Le, "p", lit(9)), range, false},
      {P::compare(PK::Le, "p", lit(10)), range, true},
      {P::compare(PK::Gt, "p", lit(20)), range, false},
      {P::compare(PK::Gt, "p", lit(19)), range, true},
      {P::compare(PK::Ge, "p", lit(21)), range, false},
      {P::compare(PK::Ge, "p", lit(20)), range, true},
      {P::compare(PK::Ge, "p", lit(99)), stats(10, std::nullopt, 0), true},
      {P::is_null("p"), stats(10, 20, 2), true},
      {P::is_null("p"), stats(10, 20, 0), false},
      {P::is_null("p"), stats(10, std::nullopt, 0), false},
      {P::is_null("p"), none, true},
      {P::is_not_null("p"), stats(10, 20, 0), true},
      {P::in("p", {}), none, false},
      {P::in("p", {lit(1), lit(5)}), range, false},
      {P::in("p", {lit(25), lit(30)}), range, false},
      {P::in("p", {lit(1), lit(30)}), range, true},
      {P::in("p", {lit(15)}), range, true},
      {P::in("p", {lit(1), StatScalar::utf8("x")}), range, true},
      {P::in("p", {lit(1)}), none, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(predicates::may_match_stats(cases[i].predicate, cases[i].stats), cases[i].keep) << "case " << i;
  }
}

}  // namespace
}  // namespace korvel
