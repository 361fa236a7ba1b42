/*
 * Checks the results, error messages and error spans of the binary operators, IN and the string
 * predicates. The table writes operands as short texts, testing::value turns them into runtime
 * values, and apply picks the evaluator function from the operator's spelling. outcome then
 * renders a value or an error as one text, so a row can expect either. The later tests build their
 * values directly, for input that is long, hard on the matcher or not valid UTF-8.
 */
#include "korvel/query/eval/operators.h"

#include <gtest/gtest.h>

#include <map>

#include "query/eval/call_table.h"
#include "query/eval/fixtures.h"

namespace korvel {
namespace {

using testing::graph_fixtures;
using testing::outcome;

// Handed to apply_binary_operator and compared with the span in its errors, so an error that
// points elsewhere fails the test.
const Span kSpan{3, 9};

// Every binary operator, IN and the string predicates by their query
// spelling.
Result<RuntimeValue, EvalError> apply(std::string_view op, const RuntimeValue& l,
                                      const RuntimeValue& r) {
  static const std::map<std::string_view, BinaryOp> kOps = {
      {"+", BinaryOp::Add},    {"-", BinaryOp::Sub},   {"*", BinaryOp::Mul},
      {"/", BinaryOp::Div},    {"%", BinaryOp::Mod},   {"^", BinaryOp::Pow},
      {"AND", BinaryOp::And},  {"OR", BinaryOp::Or},   {"XOR", BinaryOp::Xor},
      {"=", BinaryOp::Eq},     {"<>", BinaryOp::NotEq}, {"<", BinaryOp::Lt},
      {">", BinaryOp::Gt},     {"<=", BinaryOp::LtEq}, {">=", BinaryOp::GtEq},
      {"=~", BinaryOp::RegexMatch},
  };
  // IN and the three string predicates are not in kOps, so they have to be handled before the
  // lookup below. They are called without a span, and the table expects a value or Null from them.
  if (op == "IN") return in_list(l, r);
  if (op == "STARTS WITH") return string_predicate(StringOp::StartsWith, l, r);
  if (op == "ENDS WITH") return string_predicate(StringOp::EndsWith, l, r);
  if (op == "CONTAINS") return string_predicate(StringOp::Contains, l, r);
  // at() throws std::out_of_range for a spelling missing from kOps, so a typo in a table row fails
  // the test instead of running another operator.
  return apply_binary_operator(kOps.at(op), l, r, kSpan);
}

// The rows also fix which check comes first inside an operator. Null wins over errors: `null / 0`
// and `null ^ 'a'` are Null, and `null =~ '('` does not report the bad pattern. A type mismatch
// wins over a zero divisor: `'a' / 0` complains about STRING and INTEGER.
TEST(BinaryOperators, Table) {
  // left and right are read by testing::value, with names such as $knows taken from the graph
  // fixtures.
  struct Case {
    const char* left;
    const char* op;
    const char* right;
    // Text as outcome prints it. The kind is part of it, so Integer(3) and Float(3.0) are
    // different results, and a failure reads as `error: ` followed by the message.
    const char* expected;
  };
  // Integer rows sit on both sides of the 64-bit limits. 4611686018427387904 is 2^62, so doubling
  // it gives 2^63, one too many, while doubling its negative gives exactly the smallest integer
  // and must succeed. Remainder follows the truncated quotient: -7 / 2 is -3, which leaves -7 + 6
  // = -1. The smallest integer % -1 must be 0, although the plain C++ expression is undefined
  // because its quotient overflows.
  const Case cases[] = {
      // Three-valued logic: non-booleans are the unknown value, never errors.
      {"true", "AND", "true", "Bool(true)"},
      {"true", "AND", "false", "Bool(false)"},
      {"false", "AND", "null", "Bool(false)"},
      {"null", "AND", "false", "Bool(false)"},
      {"true", "AND", "null", "Null"},
      {"true", "AND", "1", "Null"},
      {"false", "AND", "1", "Bool(false)"},
      {"false", "OR", "false", "Bool(false)"},
      {"null", "OR", "true", "Bool(true)"},
      {"true", "OR", "'x'", "Bool(true)"},
      {"false", "OR", "null", "Null"},
      {"true", "XOR", "false", "Bool(true)"},
      {"true", "XOR", "true", "Bool(false)"},
      {"1", "XOR", "true", "Null"},
      {"null", "XOR", "false", "Null"},
      // Addition.
      {"1", "+", "2", "Integer(3)"},
      {"9223372036854775807", "+", "1", "error: integer overflow"},
      {"-9223372036854775808", "+", "-1", "error: integer overflow"},
      {"9223372036854775807", "+", "-1", "Integer(9223372036854775806)"},
      {"1", "+", "0.5", "Float(1.5)"},
      {"0.5", "+", "1", "Float(1.5)"},
      {"'a'", "+", "'b'", R"(String("ab"))"},
      {"'a'", "+", "1", R"(String("a1"))"},
      {"'a'", "+", "1.0", R"(String("a1"))"},
      {"'a'", "+", "1.5", R"(String("a1.5"))"},
      {"'a'", "+", "true", R"(String("atrue"))"},
      {"1", "+", "'a'", R"(String("1a"))"},
      {"'a'", "+", "[1]", R"x(String("aList([Integer(1)])"))x"},
      {"'d'", "+", "date(0)", R"x(String("dDate(0)"))x"},
      {"'a'", "+", "null", "Null"},
      {"null", "+", "1", "Null"},
      {"[1]", "+", "[2, 'x']", R"(List([Integer(1), Integer(2), String("x")]))"},
      {"[1]", "+", "2", "error: cannot apply `+` between LIST and INTEGER"},
      {"true", "+", "1", "error: cannot apply `+` between BOOLEAN and INTEGER"},
      {"date(1)", "+", "1", "error: cannot apply `+` between DATE and INTEGER"},
      {"{a: 1}", "+", "{b: 2}", "error: cannot apply `+` between MAP and MAP"},
      {"vec8(1; 1)", "+", "$knows", "error: cannot apply `+` between VECTOR and RELATIONSHIP"},
      // Subtraction and multiplication.
      {"1", "-", "3", "Integer(-2)"},
      {"-9223372036854775808", "-", "1", "error: integer overflow"},
      {"0", "-", "-9223372036854775808", "error: integer overflow"},
      {"-1", "-", "9223372036854775807", "Integer(-9223372036854775808)"},
      {"1.5", "-", "1", "Float(0.5)"},
      {"'a'", "-", "'b'", "error: cannot apply `-` between STRING and STRING"},
      {"[1]", "-", "[1]", "error: cannot apply `-` between LIST and LIST"},
      {"6", "*", "7", "Integer(42)"},
      {"-9223372036854775808", "*", "-1", "error: integer overflow"},
      {"4611686018427387904", "*", "2", "error: integer overflow"},
      {"-4611686018427387904", "*", "2", "Integer(-9223372036854775808)"},
      {"2", "*", "0.25", "Float(0.5)"},
      {"'a'", "*", "2", "error: cannot apply `*` between STRING and INTEGER"},
      // Division.
      {"7", "/", "2", "Integer(3)"},
      {"-7", "/", "2", "Integer(-3)"},
      {"7", "/", "2.0", "Float(3.5)"},
      {"7", "/", "0", "error: integer division by zero"},
      // A float on either side divides as floats do.
      {"1.5", "/", "0", "Float(inf)"},
      {"-1.5", "/", "0", "Float(-inf)"},
      {"0.0", "/", "0", "Float(NaN)"},
      {"7", "/", "-0.0", "Float(-inf)"},
      {"'a'", "/", "0", "error: cannot apply `/` between STRING and INTEGER"},
      {"[1]", "/", "0", "error: cannot apply `/` between LIST and INTEGER"},
      {"null", "/", "0", "Null"},
      {"1.5", "/", "0.0", "Float(inf)"},
      {"-1", "/", "0.0", "Float(-inf)"},
      {"0.0", "/", "0.0", "Float(NaN)"},
      {"-9223372036854775808", "/", "-1", "error: integer overflow"},
      {"-9223372036854775808", "/", "1", "Integer(-9223372036854775808)"},
      {"'a'", "/", "2", "error: cannot apply `/` between STRING and INTEGER"},
      // Remainder: truncated, taking the dividend's sign, for integers and floats.
      {"7", "%", "2", "Integer(1)"},
      {"-7", "%", "2", "Integer(-1)"},
      {"7", "%", "-2", "Integer(1)"},
      {"-7", "%", "-2", "Integer(-1)"},
      {"-7", "%", "3", "Integer(-1)"},
      {"7", "%", "-3", "Integer(1)"},
      {"-6", "%", "3", "Integer(0)"},
      {"-1", "%", "-9223372036854775808", "Integer(-1)"},
      {"-9223372036854775808", "%", "-1", "Integer(0)"},
      {"-9223372036854775808", "%", "3", "Integer(-2)"},
      {"9223372036854775807", "%", "-9223372036854775808", "Integer(9223372036854775807)"},
      {"7", "%", "0", "error: integer division by zero"},
      {"7.0", "%", "0", "Float(NaN)"},
      {"7", "%", "0.0", "Float(NaN)"},
      {"-7.5", "%", "2", "Float(-1.5)"},
      {"7.5", "%", "-2", "Float(1.5)"},
      {"inf", "%", "2", "Float(NaN)"},
      {"5.5", "%", "inf", "Float(5.5)"},
      {"'a'", "%", "2", "error: cannot apply `%` between STRING and INTEGER"},
      // Power: always a Float.
      {"2", "^", "3", "Float(8.0)"},
      {"2", "^", "0.5", "Float(1.4142135623730951)"},
      {"0", "^", "-1", "Float(inf)"},
      {"-8", "^", "0.5", "Float(NaN)"},
      {"nan", "^", "0", "Float(1.0)"},
      {"1", "^", "nan", "Float(1.0)"},
      {"'a'", "^", "2", "error: cannot apply `^` between STRING and INTEGER"},
      {"null", "^", "'a'", "Null"},
      // Equality: never Null between two non-null values.
      {"1", "=", "1.0", "Bool(true)"},
      {"1", "=", "'a'", "Bool(false)"},
      {"1", "<>", "'a'", "Bool(true)"},
      {"null", "=", "null", "Null"},
      {"null", "<>", "1", "Null"},
      {"[1, 2]", "=", "[1, 2]", "Bool(true)"},
      {"vec(1)", "=", "vec(1)", "Bool(false)"},
      {"nan", "=", "nan", "Bool(false)"},
      {"nan", "<>", "nan", "Bool(true)"},
      // Ordering: Incomparable pairs give Null.
      {"1", "<", "'a'", "Null"},
      {"'a'", "<", "'b'", "Bool(true)"},
      {"false", "<", "true", "Bool(true)"},
      {"[1]", "<", "[2]", "Null"},
      {"date(0)", "<", "datetime(1)", "Null"},
      {"nan", "<", "1", "Null"},
      {"nan", ">=", "nan", "Null"},
      {"1", "<=", "1.0", "Bool(true)"},
      {"1", ">=", "1.0", "Bool(true)"},
      {"2", ">", "1.5", "Bool(true)"},
      {"2", "<=", "1.5", "Bool(false)"},
      {"datetime(5)", ">", "datetime(4)", "Bool(true)"},
      {"null", "<", "1", "Null"},
      // Whole-text regular expressions.
      {"'abc'", "=~", "'b'", "Bool(false)"},
      {"'abc'", "=~", "'.b.'", "Bool(true)"},
      {"'abc'", "=~", "'a|abc'", "Bool(true)"},
      {"'ABC'", "=~", "'abc'", "Bool(false)"},
      {"'ABC'", "=~", "'(?i)abc'", "Bool(true)"},
      {"'abc\\n'", "=~", "'abc'", "Bool(false)"},
      {"'abc\\n'", "=~", "'abc$'", "Bool(false)"},
      {"'\\u{e9}t\\u{e9}'", "=~", "'\\\\w{3}'", "Bool(true)"},
      {"'\\u{e9}'", "=~", "'.'", "Bool(true)"},
      {"''", "=~", "''", "Bool(true)"},
      {"'abc'", "=~", "'('", "error: invalid regular expression `(`: missing closing parenthesis"},
      {"'abc'", "=~", "'a{2,1}'",
       "error: invalid regular expression `a{2,1}`: numbers out of order in {} quantifier"},
      {"1", "=~", "'1'", "Null"},
      {"'1'", "=~", "1", "Null"},
      {"null", "=~", "'('", "Null"},
      // IN.
      {"2", "IN", "[1, 2]", "Bool(true)"},
      {"3", "IN", "[1, null]", "Null"},
      {"1", "IN", "[null, 1]", "Bool(true)"},
      {"1", "IN", "[1.0]", "Bool(true)"},
      {"[1]", "IN", "[[1.0], [1]]", "Bool(true)"},
      {"[1]", "IN", "[[1.0]]", "Bool(false)"},
      {"1", "IN", "'abc'", "Null"},
      {"null", "IN", "[]", "Null"},
      {"null", "IN", "[null]", "Null"},
      {"3", "IN", "[]", "Bool(false)"},
      {"3", "IN", "null", "Null"},
      {"vec(1)", "IN", "[vec(1)]", "Bool(false)"},
      // String predicates: bytes, case-sensitive.
      {"'abc'", "STARTS WITH", "''", "Bool(true)"},
      {"'abc'", "STARTS WITH", "'ab'", "Bool(true)"},
      {"'ab'", "STARTS WITH", "'abc'", "Bool(false)"},
      {"'abc'", "ENDS WITH", "'bc'", "Bool(true)"},
      {"'abc'", "ENDS WITH", "'ab'", "Bool(false)"},
      {"'abc'", "CONTAINS", "'bc'", "Bool(true)"},
      {"'ABC'", "CONTAINS", "'b'", "Bool(false)"},
      {"''", "CONTAINS", "''", "Bool(true)"},
      {"1", "STARTS WITH", "'1'", "Null"},
      {"'1'", "ENDS WITH", "null", "Null"},
  };
  for (const auto& c : cases) {
    RuntimeValue l = testing::value(c.left, graph_fixtures());
    RuntimeValue r = testing::value(c.right, graph_fixtures());
    auto got = apply(c.op, l, r);
    EXPECT_EQ(outcome(got), c.expected) << c.left << " " << c.op << " " << c.right;
    // The rows that expect an error all go through apply_binary_operator, so the one span given
    // there must come back in each of them.
    if (!got) {
      EXPECT_EQ(got.error().span, kSpan);
      // Overflow, division by zero, mismatched kinds and a malformed pattern are ordinary
      // evaluation errors and must not be flagged as unsupported.
      EXPECT_FALSE(got.error().unsupported);
    }
  }
}

// The sizes make a search that starts afresh at each position expensive: about 199,000 starts
// times 1,000 equal bytes is near 200 million comparisons for one call. The assertions compare
// results, not time.
TEST(BinaryOperators, ContainsFindsLongPartsInLinearTime) {
  const std::string text = std::string(200000, 'a') + "b";
  const RuntimeValue haystack(text);
  // The part fits only at offset 199,000; each earlier start agrees on 1,000 bytes and then meets
  // an `a` where `b` is wanted.
  EXPECT_EQ(outcome(apply("CONTAINS", haystack, RuntimeValue(std::string(1000, 'a') + "b"))),
            "Bool(true)");
  EXPECT_EQ(outcome(apply("CONTAINS", haystack, RuntimeValue(std::string(1000, 'a') + "c"))),
            "Bool(false)");
  // At offset 0 five bytes agree and the sixth is `b` instead of `c`. The match starts at offset
  // 2, inside the bytes already compared, so a search that skips all of them would miss it.
  EXPECT_EQ(outcome(apply("CONTAINS", RuntimeValue("abababac"), RuntimeValue("ababac"))),
            "Bool(true)");
  EXPECT_EQ(outcome(apply("CONTAINS", RuntimeValue("xyzabcabcabcabcabcabcd"),
                          RuntimeValue("abcabcabcabcabcabcd"))),
            "Bool(true)");
}

// A pattern that backtracks exponentially ends with an error, not a hang.
TEST(BinaryOperators, CatastrophicPatternFailsInsteadOfHanging) {
  // The closing `!` makes a whole-text match impossible, so a backtracking matcher tries the ways
  // to split the run of `a` before it gives up. For (a+)+ that is 2^39 splits of 40 letters.
  const RuntimeValue text(std::string(40, 'a') + "!");
  // Each pattern can cover the same letters in many ways, by nested repeats or by overlapping
  // alternatives.
  for (const char* pattern : {"(a+)+", "(a|a)*", "(a|aa)+", "(\\w+\\s?)+"}) {
    auto r = apply("=~", text, RuntimeValue(pattern));
    ASSERT_FALSE(r) << pattern;
    // These patterns compile, so the message must name the match limit and not use the `invalid
    // regular expression` wording.
    EXPECT_EQ(r.error().message,
              std::string("regular expression `") + pattern + "`: match limit exceeded");
    EXPECT_EQ(r.error().span, kSpan);
  }
  // The same patterns still match ordinary texts.
  EXPECT_EQ(outcome(apply("=~", RuntimeValue("aaaa"), RuntimeValue("(a+)+"))), "Bool(true)");
  // A long subject with a linear pattern stays within the limits.
  EXPECT_EQ(outcome(apply("=~", RuntimeValue(std::string(100000, 'x') + "y"),
                          RuntimeValue(".*y"))),
            "Bool(true)");
}

// The byte ff occurs nowhere in valid UTF-8. In the text it is no character that `.` could match,
// so the result is plain false; in the pattern it is an error.
TEST(BinaryOperators, IllFormedTextNeitherMatchesNorCrashes) {
  EXPECT_EQ(outcome(apply("=~", RuntimeValue("a\xff"), RuntimeValue("a."))), "Bool(false)");
  auto bad_pattern = apply("=~", RuntimeValue("a"), RuntimeValue("\xff"));
  ASSERT_FALSE(bad_pattern);
  // Only the start is compared: the raw byte is quoted as it came, and the reason after the colon
  // is left open.
  EXPECT_TRUE(bad_pattern.error().message.starts_with("invalid regular expression `\xff`: "));
}

}  // namespace
}  // namespace korvel
