/*
 * Pins down how runtime values relate to each other: equality as `=` sees it, structural equality,
 * two comparisons, and the byte keys built from values and rows. The tables read their operands
 * with testing::value and check pairs in both directions. The relations do not coincide: 1 and 1.0
 * are `=` but not structurally equal, and their keys differ. Structurally equal values, such as
 * 0.0 and -0.0, must share a key.
 */
#include "korvel/query/eval/ordering.h"

#include <gtest/gtest.h>

#include <random>

#include "query/eval/fixtures.h"

namespace korvel {
namespace {

using testing::graph_fixtures;

const char* cmp_name(ValueCmp c) {
  switch (c) {
    case ValueCmp::Less: return "<";
    case ValueCmp::Equal: return "=";
    case ValueCmp::Greater: return ">";
    case ValueCmp::Incomparable: return "?";
  }
  // Reached only by a value outside the four enumerators; without a default case a compiler can
  // warn when a new one is added.
  return "";
}

// The answer expected when the two sides change places. Equal and Incomparable do not depend on
// the sides and stay as they are.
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

// One line per pair: `=` (runtime_value_eq), structural equality, and the
// total comparison as <, =, > or ? (Incomparable). Each pair is also checked
// with its sides swapped.
TEST(ValueRelations, PairTable) {
  // eq is a plain bool, so a null on either side gives false, where the `=` operator itself gives
  // Null. structural also compares kinds: null equals null there, 1 and 1.0 differ, and NaN still
  // differs from itself.
  struct Case {
    const char* a;
    const char* b;
    bool eq;
    bool structural;
    const char* cmp;
  };
  // 9007199254740993 is 2^53 + 1 and has no binary64 form, so beside a Float it rounds to
  // 9007199254740992.0 and counts as equal, while two Integers compare exactly. Texts follow their
  // UTF-8 bytes: U+FFFF begins with ef and U+10000 with f0, an order that UTF-16 units would
  // reverse. Lists and maps can be equal and still compare as `?`.
  const Case cases[] = {
      {"null", "null", false, true, "?"},
      {"null", "1", false, false, "?"},
      {"null", "'a'", false, false, "?"},
      {"false", "true", false, false, "<"},
      {"true", "true", true, true, "="},
      {"true", "1", false, false, "?"},
      {"1", "1", true, true, "="},
      {"-5", "3", false, false, "<"},
      {"1", "1.0", true, false, "="},
      {"1", "1.5", false, false, "<"},
      {"9007199254740993", "9007199254740992.0", true, false, "="},
      {"9007199254740993", "9007199254740992", false, false, ">"},
      {"9223372036854775807", "9223372036854775807.0", true, false, "="},
      {"0.0", "-0.0", true, true, "="},
      {"0", "-0.0", true, false, "="},
      {"nan", "nan", false, false, "?"},
      {"nan", "1", false, false, "?"},
      {"nan", "inf", false, false, "?"},
      {"-inf", "inf", false, false, "<"},
      {"1", "inf", false, false, "<"},
      {"'a'", "'b'", false, false, "<"},
      {"'a'", "'ab'", false, false, "<"},
      {"'b'", "'ab'", false, false, ">"},
      {"'Z'", "'a'", false, false, "<"},
      {"'\\u{e9}'", "'z'", false, false, ">"},
      {"'\\u{ffff}'", "'\\u{10000}'", false, false, "<"},
      {"''", "''", true, true, "="},
      {"1", "'1'", false, false, "?"},
      {"date(1)", "date(2)", false, false, "<"},
      {"date(3)", "date(3)", true, true, "="},
      {"date(0)", "datetime(0)", false, false, "?"},
      {"datetime(-1)", "datetime(1)", false, false, "<"},
      {"date(0)", "0", false, false, "?"},
      {"[1]", "[1]", true, true, "?"},
      {"[1]", "[1.0]", false, false, "?"},
      {"[1]", "[2]", false, false, "?"},
      {"[null]", "[null]", true, true, "?"},
      {"[nan]", "[nan]", false, false, "?"},
      {"[1, [2]]", "[1, [2]]", true, true, "?"},
      {"[]", "[]", true, true, "?"},
      {"{a: 1}", "{a: 1}", true, true, "?"},
      {"{a: 1}", "{a: 1.0}", false, false, "?"},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", true, true, "?"},
      {"{a: 1}", "{a: 1, b: 2}", false, false, "?"},
      {"{a: null}", "{a: null}", true, true, "?"},
      {"{a: 1}", "{b: 1}", false, false, "?"},
      {"bytes(1, 2)", "bytes(1, 2)", true, true, "?"},
      {"bytes(1)", "bytes(2)", false, false, "?"},
      {"vec(1, 2)", "vec(1, 2)", false, true, "?"},
      {"vec(nan)", "vec(nan)", false, false, "?"},
      {"vec(0.0)", "vec(-0.0)", false, true, "?"},
      {"vec8(0.5; 1, 2)", "vec8(0.5; 1, 2)", false, true, "?"},
      {"vec8(0.5; 1, 2)", "vec8(0.25; 1, 2)", false, false, "?"},
      {"vec(1)", "vec8(1; 1)", false, false, "?"},
      {"$a", "$a", true, true, "?"},
      {"$a", "$a_renamed", true, true, "?"},
      {"$a", "$b", false, false, "?"},
      {"$knows", "$knows", true, true, "?"},
      {"$knows", "$knows_bare", true, true, "?"},
      {"$knows", "$likes", false, false, "?"},
      {"$a", "$knows", false, false, "?"},
      {"$path", "$path", true, true, "?"},
      {"$path", "$long_path", false, false, "?"},
  };
  for (const auto& c : cases) {
    RuntimeValue a = testing::value(c.a, graph_fixtures());
    RuntimeValue b = testing::value(c.b, graph_fixtures());
    const std::string what = std::string(c.a) + " vs " + c.b;
    EXPECT_EQ(runtime_value_eq(a, b), c.eq) << what;
    EXPECT_EQ(runtime_value_eq(b, a), c.eq) << what;
    EXPECT_EQ(value_structural_eq(a, b), c.structural) << what;
    EXPECT_EQ(value_structural_eq(b, a), c.structural) << what;
    EXPECT_STREQ(cmp_name(value_total_cmp(a, b)), c.cmp) << what;
    // Compared with the flipped result rather than the table's column, so this checks antisymmetry
    // apart from the expected symbol.
    EXPECT_STREQ(cmp_name(value_total_cmp(b, a)), cmp_name(flipped(
        value_total_cmp(a, b)))) << what;
  }
}

// The order of ORDER BY, min and max across Integer and Float: by exact
// value, where `=` and `<` go through binary64. Each pair is also checked
// with its sides swapped.
TEST(ValueOrder, IntegerBesideFloatByExactValue) {
  struct Case {
    const char* a;
    const char* b;
    const char* order;
  };
  // The 2^53 + 1 pair that is `=` in the table above is `>` here. 9223372036854775807.0 rounds to
  // 2^63, one above the largest Integer, so the Integer is smaller, and casting that Float to
  // int64_t would be out of range. NaN comes after the numbers, and a String still has a place
  // beside a Float.
  const Case cases[] = {
      {"9007199254740993", "9007199254740992.0", ">"},
      {"9007199254740991", "9007199254740992.0", "<"},
      {"9007199254740992", "9007199254740992.0", "="},
      {"-9007199254740993", "-9007199254740992.0", "<"},
      {"9223372036854775807", "9223372036854775807.0", "<"},
      {"-9223372036854775808", "-9223372036854775808.0", "="},
      {"-9223372036854775808", "-1e300", ">"},
      {"9223372036854775807", "1e300", "<"},
      {"1", "1.0", "="},
      {"1", "1.5", "<"},
      {"2", "1.5", ">"},
      {"-1", "-1.5", ">"},
      {"-2", "-1.5", "<"},
      {"0", "-0.0", "="},
      {"0", "0.25", "<"},
      {"0", "-0.25", ">"},
      {"1", "inf", "<"},
      {"-9223372036854775808", "-inf", ">"},
      {"1", "nan", "<"},
      {"9007199254740993", "9007199254740992", ">"},
      {"'a'", "1.5", "<"},
  };
  for (const auto& c : cases) {
    RuntimeValue a = testing::value(c.a, graph_fixtures());
    RuntimeValue b = testing::value(c.b, graph_fixtures());
    const std::string what = std::string(c.a) + " vs " + c.b;
    EXPECT_STREQ(cmp_name(value_order_cmp(a, b)), c.order) << what;
    EXPECT_STREQ(cmp_name(value_order_cmp(b, a)), cmp_name(flipped(value_order_cmp(a, b)))) << what;
  }
}

// Entry order does not count, kinds do, and a name bound to null is still an entry: the row
// without b differs from r1.
TEST(ValueRelations, MapEqualityServesRows) {
  Row r1{{"a", RuntimeValue(1)}, {"b", RuntimeValue()}};
  Row r2{{"b", RuntimeValue()}, {"a", RuntimeValue(1)}};
  Row r3{{"a", RuntimeValue(1.0)}, {"b", RuntimeValue()}};
  EXPECT_TRUE(runtime_map_eq(r1, r2));
  EXPECT_FALSE(runtime_map_eq(r1, r3));
  EXPECT_FALSE(runtime_map_eq(r1, Row{{"a", RuntimeValue(1)}}));
  EXPECT_TRUE(runtime_map_eq(Row{}, Row{}));
}

// A letter gives the kind, and the rest shows where the value ends, by a count or byte length
// before a colon or by a closing semicolon; a boolean is a single digit and needs neither. For {b:
// 2, a: 'x'} the key is M2: for two entries, then 1=aS1:x and 1=bI2; with the names sorted.
TEST(ValueSortKey, Table) {
  struct Case {
    const char* value;
    const char* key;
  };
  // A Float is keyed by the hex digits of its bits, so 1.0 cannot collide with the Integer key
  // I1;. Text lengths count bytes, so U+00E9 has length 2. $a and $a_renamed share a key, in line
  // with their structural equality.
  const Case cases[] = {
      {"null", "Z;"},
      {"false", "B0"},
      {"true", "B1"},
      {"1", "I1;"},
      {"-5", "I-5;"},
      {"-9223372036854775808", "I-9223372036854775808;"},
      {"1.0", "F3ff0000000000000;"},
      {"0.0", "F0000000000000000;"},
      {"-0.0", "F0000000000000000;"},
      {"-2.0", "Fc000000000000000;"},
      {"nan", "F7ff8000000000000;"},
      {"inf", "F7ff0000000000000;"},
      {"''", "S0:"},
      {"'ab'", "S2:ab"},
      {"'\\u{e9}'", "S2:\xc3\xa9"},
      {"[]", "L0:"},
      {"[1, 'a', null]", "L3:I1;S1:aZ;"},
      {"[[true]]", "L1:L1:B1"},
      {"{}", "M0:"},
      {"{b: 2, a: 'x'}", "M2:1=aS1:x1=bI2;"},
      {"date(-3)", "D-3;"},
      {"datetime(1000000)", "T1000000;"},
      {"bytes(0, 171, 255)", "Y3:00abff"},
      {"vec(1, -2)", "V2:3f800000c0000000"},
      // Structurally equal vectors share a key: -0.0 keys as 0.0.
      {"vec(0.0, -0.0)", "V2:0000000000000000"},
      {"vec(nan)", "V1:7fc00000"},
      {"vec()", "V0:"},
      {"vec8(0.5; 1, -2, 127)", "W3f000000:3:01fe7f"},
      {"vec8(-0.0; 1)", "W00000000:1:01"},
      {"$a", "Nab000000-0000-0000-0000-000000000001;"},
      {"$a_renamed", "Nab000000-0000-0000-0000-000000000001;"},
      {"$knows",
       "R5:KNOWSab000000-0000-0000-0000-000000000001>ab000000-0000-0000-0000-000000000002;"},
      {"$single", "P1:Nab000000-0000-0000-0000-000000000002;"},
      {"$no_items", "P0:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_of(testing::value(c.value, graph_fixtures())), c.key) << c.value;
  }
}

TEST(ValueSortKey, AppendsAndOrdersByBytes) {
  // Text already in the string has to survive, so that keys can be chained.
  std::string out = "prefix|";
  value_sort_key(RuntimeValue(7), out);
  EXPECT_EQ(out, "prefix|I7;");
  // Decimal text order, and kinds by their letters: Null after everything.
  EXPECT_LT(key_of(RuntimeValue(10)), key_of(RuntimeValue(2)));
  // The minus sign is byte 2d and `0` is 30, so I-5; sorts before I0;.
  EXPECT_LT(key_of(RuntimeValue(-5)), key_of(RuntimeValue(0)));
  EXPECT_LT(key_of(RuntimeValue(true)), key_of(RuntimeValue(1.0)));
  EXPECT_LT(key_of(RuntimeValue("z")), key_of(RuntimeValue()));
}

// Each entry is the name, `=`, the value's key and a semicolon, so an Integer shows two
// semicolons, its own and the entry's. B is byte 42 and a is 61, so upper case sorts first.
TEST(RowSortKey, NamesInByteOrder) {
  EXPECT_EQ(row_sort_key(Row{{"b", RuntimeValue(1)}, {"a", RuntimeValue(true)}}), "a=B1;b=I1;;");
  EXPECT_EQ(row_sort_key(Row{}), "");
  EXPECT_EQ(row_sort_key(Row{{"B", RuntimeValue()}, {"a", RuntimeValue("x")}}), "B=Z;;a=S1:x;");
}

}  // namespace
}  // namespace korvel
