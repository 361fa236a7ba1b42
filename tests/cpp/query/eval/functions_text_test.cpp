/*
 * Checks the text and list functions: case mapping, trimming, reversing, size and element access,
 * replacing, splitting, slicing and range. Each test is a table run by expect_calls, with
 * arguments in value notation and results as debug text or an error message. The rows fix three
 * things across the functions: positions and lengths count code points rather than bytes, null and
 * wrong types are checked in a set order that differs between functions, and limits are met
 * without integer overflow.
 */
#include <gtest/gtest.h>

#include "query/eval/call_table.h"

namespace korvel {
namespace {

using testing::CallCase;
using testing::expect_calls;

TEST(TextFunctions, CaseMappingTrimAndReverse) {
  // Case mapping can change the number of characters: U+00DF becomes SS, and U+0130 becomes i plus
  // U+0307. A capital sigma turns into the final form only at the end of a word with a letter
  // before it, so a sigma standing alone stays the ordinary one. Trimming removes Unicode white
  // space such as U+00A0 and U+3000, but U+200B is not white space and stays. Reversing goes by
  // code point, so in e, U+0301, x the accent ends up after the x.
  const CallCase cases[] = {
      {"toupper", "'abc'", R"(String("ABC"))"},
      {"toupper", "'stra\\u{df}e'", R"(String("STRASSE"))"},
      {"toupper", "'\\u{e9}t\\u{e9}'", "String(\"\u00c9T\u00c9\")"},
      {"toupper", "'\\u{149}'", "String(\"\u02bcN\")"},
      {"toupper", "1", "Null"},
      {"toupper", "[1]", "Null"},
      {"tolower", "'ABC'", R"(String("abc"))"},
      {"tolower", "'\\u{391}\\u{3a3}\\u{391}\\u{3a3}'", "String(\"\u03b1\u03c3\u03b1\u03c2\")"},
      {"tolower", "'\\u{3a3}\\u{391} \\u{3a3}'", "String(\"\u03c3\u03b1 \u03c3\")"},
      {"tolower", "'\\u{130}'", R"(String("i\u{307}"))"},
      {"tolower", "''", R"(String(""))"},
      {"tolower", "true", "Null"},
      {"trim", "'  a b  '", R"(String("a b"))"},
      {"trim", "'\\u{a0}x\\u{3000}'", R"(String("x"))"},
      {"trim", "'\\t\\n\\u{85}x\\u{2028}\\u{205f}'", R"(String("x"))"},
      {"trim", "'\\u{200b}x'", R"(String("\u{200b}x"))"},
      {"trim", "'   '", R"(String(""))"},
      {"trim", "1", "Null"},
      {"ltrim", "'  a  '", R"(String("a  "))"},
      {"ltrim", "'  '", R"(String(""))"},
      {"rtrim", "'  a  '", R"(String("  a"))"},
      {"rtrim", "'\\u{1680}'", R"(String(""))"},
      {"ltrim", "null", "Null"},
      {"reverse", "'abc'", R"(String("cba"))"},
      {"reverse", "'a\\u{e9}\\u{1f600}'", "String(\"\U0001F600\u00e9a\")"},
      {"reverse", "'e\\u{301}x'", R"(String("x\u{301}e"))"},
      {"reverse", "''", R"(String(""))"},
      {"reverse", "[1, 'a', null]", R"(List([Null, String("a"), Integer(1)]))"},
      {"reverse", "[]", "List([])"},
      {"reverse", "{a: 1}", "Null"},
  };
  expect_calls(cases);
}

TEST(TextFunctions, SizeHeadLastTailCoalesce) {
  // For a path, size and length count relationships: $path has 1, $long_path 2 and a single node
  // 0, while a path without items gives Null. A string counts code points, so U+1F600 is 1. On an
  // empty list head and last give Null, but tail gives an empty list. For coalesce an empty list
  // is a value, so it is returned ahead of the 1.
  const CallCase cases[] = {
      {"size", "'abc'", "Integer(3)"},
      {"size", "'\\u{1f600}'", "Integer(1)"},
      {"size", "'\\u{e9}'", "Integer(1)"},
      {"length", "''", "Integer(0)"},
      {"size", "[1, 2]", "Integer(2)"},
      {"size", "{a: 1, b: 2}", "Integer(2)"},
      {"size", "vec(1, 2, 3)", "Integer(3)"},
      {"size", "vec8(0.5; 1, 2)", "Integer(2)"},
      {"size", "$path", "Integer(1)"},
      {"length", "$long_path", "Integer(2)"},
      {"length", "$single", "Integer(0)"},
      {"size", "$rel_first", "Integer(0)"},
      {"size", "$no_items", "Null"},
      {"size", "1", "Null"},
      {"size", "bytes(1, 2)", "Null"},
      {"head", "[1, 2]", "Integer(1)"},
      {"head", "[]", "Null"},
      {"head", "'ab'", "Null"},
      {"last", "[1, 2]", "Integer(2)"},
      {"last", "[]", "Null"},
      {"tail", "[1, 2, 3]", "List([Integer(2), Integer(3)])"},
      {"tail", "[1]", "List([])"},
      {"tail", "[]", "List([])"},
      {"tail", "'abc'", "Null"},
      {"coalesce", "", "Null"},
      {"coalesce", "null, null", "Null"},
      {"coalesce", "null, 1, 2", "Integer(1)"},
      {"coalesce", "[], 1", "List([])"},
  };
  expect_calls(cases);
}

// In both functions the number of arguments is checked first, then null, then types. So replace
// with one null is a usage error, while 1, null, 'x' gives Null despite the integer.
TEST(TextFunctions, ReplaceAndSplit) {
  const std::string replace_usage = "error: replace(string, search, replacement) expects three strings";
  const std::string split_usage = "error: split(string, delimiter) expects two strings";
  // Matches are taken from the left without overlap: in aaa the first two letters match and the
  // last a remains, giving ba. An empty search text matches before each code point and at the end,
  // so ab becomes -a-b- and an empty string becomes a single dash. Splitting keeps empty pieces at
  // the ends and between delimiters, so an empty string split at a comma gives one empty piece. An
  // empty delimiter splits into code points without such end pieces, and an empty string then
  // gives an empty list.
  const CallCase cases[] = {
      {"replace", "'aaa', 'aa', 'b'", R"(String("ba"))"},
      {"replace", "'abcabc', 'b', 'XY'", R"(String("aXYcaXYc"))"},
      {"replace", "'abc', 'x', 'y'", R"(String("abc"))"},
      {"replace", "'ab', '', '-'", R"(String("-a-b-"))"},
      {"replace", "'', '', '-'", R"(String("-"))"},
      {"replace", "'\\u{e9}', '', '-'", "String(\"-\u00e9-\")"},
      {"replace", "'abc', 'b', ''", R"(String("ac"))"},
      {"replace", "null, 1, 2", "Null"},
      {"replace", "null", replace_usage},
      {"replace", "'a', 'a', null", "Null"},
      {"replace", "'a', 'a', 1", replace_usage},
      {"replace", "1, null, 'x'", "Null"},
      {"replace", "1, 'a', null", "Null"},
      {"replace", "1, 'a', 'b'", replace_usage},
      {"replace", "'a', 1, 'b'", replace_usage},
      {"replace", "'a', 'b'", replace_usage},
      {"replace", "", replace_usage},
      {"split", "'a,b,', ','", R"(List([String("a"), String("b"), String("")]))"},
      {"split", "',a', ','", R"(List([String(""), String("a")]))"},
      {"split", "'a,,b', ','", R"(List([String("a"), String(""), String("b")]))"},
      {"split", "'a::b', '::'", R"(List([String("a"), String("b")]))"},
      {"split", "'', ','", R"(List([String("")]))"},
      {"split", "'abc', ','", R"(List([String("abc")]))"},
      {"split", "'ab', ''", R"(List([String("a"), String("b")]))"},
      {"split", "'\\u{e9}x', ''", "List([String(\"\u00e9\"), String(\"x\")])"},
      {"split", "'', ''", "List([])"},
      {"split", "null, 1", "Null"},
      {"split", "1, null", "Null"},
      {"split", "'a', null", "Null"},
      {"split", "'a', 1", split_usage},
      {"split", "1, 'a'", split_usage},
      {"split", "'a'", split_usage},
  };
  expect_calls(cases);
}

TEST(TextFunctions, SubstringLeftRight) {
  // This signature opens every error message of substring; the rest of the message tells a wrong
  // call from a wrong offset type or a negative number.
  const std::string sub = "substring(string, start[, length])";
  // For substring a null string wins even over the number of arguments, so null with three more
  // arguments is Null. The start is then settled before the length is looked at: a null start
  // gives Null although the length is a string. Offsets count from 0, and those past the end are
  // cut to fit: start 10 in hello gives an empty string, and length 100 from 2 gives llo. Negative
  // numbers are errors, not positions from the end.
  const CallCase cases[] = {
      {"substring", "'hello', 1, 3", R"(String("ell"))"},
      {"substring", "'hello', 1", R"(String("ello"))"},
      {"substring", "'hello', 0", R"(String("hello"))"},
      {"substring", "'hello', 10", R"(String(""))"},
      {"substring", "'hello', 10, 2", R"(String(""))"},
      {"substring", "'hello', 2, 100", R"(String("llo"))"},
      {"substring", "'hello', 2, 0", R"(String(""))"},
      {"substring", "'h\\u{e9}llo', 1, 1", "String(\"\u00e9\")"},
      {"substring", "'\\u{1f600}ab', 1", R"(String("ab"))"},
      {"substring", "null", "Null"},
      {"substring", "null, 'x', 'y', 'z'", "Null"},
      {"substring", "", "error: " + sub + " expects a string and integer offsets"},
      {"substring", "'abc'", "error: " + sub + " expects a string and integer offsets"},
      {"substring", "'abc', 1, 1, 1", "error: " + sub + " expects a string and integer offsets"},
      {"substring", "1, 1", "error: " + sub + " expects a string and integer offsets"},
      {"substring", "'abc', -1", "error: " + sub + ": start must be non-negative"},
      {"substring", "'abc', null, 'x'", "Null"},
      {"substring", "'abc', 1.0", "error: " + sub + " expects an integer, got FLOAT"},
      {"substring", "'abc', 1, null", "Null"},
      {"substring", "'abc', 1, 'x'", "error: " + sub + " expects an integer, got STRING"},
      {"substring", "'abc', 1, -1", "error: " + sub + ": length must be non-negative"},
      {"left", "'abc', 5", R"(String("abc"))"},
      {"left", "'abc', 2", R"(String("ab"))"},
      {"left", "'abc', 0", R"(String(""))"},
      {"left", "'\\u{e9}\\u{e9}x', 2", "String(\"\u00e9\u00e9\")"},
      {"right", "'abc', 2", R"(String("bc"))"},
      {"right", "'abc', 5", R"(String("abc"))"},
      {"right", "'abc', 0", R"(String(""))"},
      {"right", "'x\\u{e9}\\u{e9}', 2", "String(\"\u00e9\u00e9\")"},
      {"left", "null, 'x'", "Null"},
      {"left", "'abc', null", "Null"},
      {"left", "1, 2", "error: left(string, length) expects a string and an integer"},
      {"left", "'abc'", "error: left(string, length) expects a string and an integer"},
      {"right", "'abc', 1, 2", "error: right(string, length) expects a string and an integer"},
      {"left", "'abc', 'x'", "error: left(string, length) expects an integer, got STRING"},
      {"right", "'abc', 1.5", "error: right(string, length) expects an integer, got FLOAT"},
      {"left", "'abc', -1", "error: left(string, length): length must be non-negative"},
      {"right", "'abc', -1", "error: right(string, length): length must be non-negative"},
  };
  // left and right check the number of arguments and clamp like substring, so 5 characters of abc
  // is the whole text. A float is refused even as a length, with no rounding.
  expect_calls(cases);
}

// The end is included when a step lands on it, and the step is 1 when left out. A step pointing
// away from the end gives an empty list, not an error.
TEST(TextFunctions, Range) {
  // The rows near the 64-bit limits check that the walk stops before the next value would
  // overflow: from 0 in steps of 2^62, the third value would be 2^63, so the list has two
  // elements. The smallest integer is also a legal step, although its magnitude does not fit a
  // signed 64-bit value.
  const CallCase cases[] = {
      {"range", "1, 5", "List([Integer(1), Integer(2), Integer(3), Integer(4), Integer(5)])"},
      {"range", "1, 6, 2", "List([Integer(1), Integer(3), Integer(5)])"},
      {"range", "5, 1, -2", "List([Integer(5), Integer(3), Integer(1)])"},
      {"range", "5, 1", "List([])"},
      {"range", "1, 5, -1", "List([])"},
      {"range", "1, 1", "List([Integer(1)])"},
      {"range", "-2, 0", "List([Integer(-2), Integer(-1), Integer(0)])"},
      {"range", "9223372036854775806, 9223372036854775807",
       "List([Integer(9223372036854775806), Integer(9223372036854775807)])"},
      {"range", "9223372036854775805, 9223372036854775807, 2",
       "List([Integer(9223372036854775805), Integer(9223372036854775807)])"},
      {"range", "9223372036854775806, 9223372036854775807, 5",
       "List([Integer(9223372036854775806)])"},
      {"range", "-9223372036854775807, -9223372036854775808, -1",
       "List([Integer(-9223372036854775807), Integer(-9223372036854775808)])"},
      {"range", "0, 9223372036854775807, 4611686018427387904",
       "List([Integer(0), Integer(4611686018427387904)])"},
      {"range", "-9223372036854775808, 9223372036854775807, 9223372036854775807",
       "List([Integer(-9223372036854775808), Integer(-1), Integer(9223372036854775806)])"},
      {"range", "0, 0, -9223372036854775808", "List([Integer(0)])"},
      {"range", "1, 5, 0", "error: range(): step must be non-zero"},
      {"range", "1, null, 0", "Null"},
      {"range", "null, 1", "Null"},
      {"range", "1, 2, null", "Null"},
      {"range", "null, 'x'", "error: range() expects an integer, got STRING"},
      {"range", "1.0, 3", "error: range() expects an integer, got FLOAT"},
      {"range", "1, 3, 'x'", "error: range() expects an integer, got STRING"},
      {"range", "1", "error: range(start, end[, step]) expects two or three integers"},
      {"range", "1, 2, 3, 4", "error: range(start, end[, step]) expects two or three integers"},
      {"range", "0, 9223372036854775807",
       "error: range(): the list would hold more than 10000000 elements"},
      {"range", "-9223372036854775808, 9223372036854775807",
       "error: range(): the list would hold more than 10000000 elements"},
      {"range", "9223372036854775807, -9223372036854775808, -1",
       "error: range(): the list would hold more than 10000000 elements"},
      {"range", "1, 10000001", "error: range(): the list would hold more than 10000000 elements"},
  };
  // Types are checked before null, so null with 'x' is an error, and null before the zero step, so
  // 1, null, 0 is Null. From 1 to 10000001 is one element over the limit. The full 64-bit span
  // would hold 2^64 elements, a count that wraps to 0 in 64 bits, yet it must still be refused as
  // too long.
  expect_calls(cases);
}

}  // namespace
}  // namespace korvel
