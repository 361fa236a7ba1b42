/*
 * Feeds randomly built expression texts through the parser and the evaluator and accepts either a
 * value or an error with a message. The generator recurses with a falling depth and draws its
 * choices from one seeded engine. Texts that the parser rejects are skipped, so a lower bound on
 * the evaluated ones keeps the test from passing on nothing.
 */
#include <gtest/gtest.h>

#include <random>

#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/functions.h"
#include "korvel/query/parser/grammar.h"
#include "query/eval/fixtures.h"

namespace korvel {
namespace {

// Random expressions over edge values (extreme integers, NaN, empty and
// ill-formed texts, graph values) and every function of the catalogue with
// random arguments. Whatever they compute, evaluation must return a value or
// an error; the sanitizer build checks that nothing reads out of bounds or
// overflows along the way.
class ExprGen {
 public:
  explicit ExprGen(uint64_t seed) : rng_(seed) {}

  // Each level hands depth - 1 to its parts, so recursion ends in atoms. CASE has the most parts,
  // four, which limits a text of depth 4 to 4^4 = 256 atoms.
  std::string expr(int depth) {
    if (depth <= 0) return atom();
    switch (pick(12)) {
      case 0: return "(" + expr(depth - 1) + " " + binary_op() + " " + expr(depth - 1) + ")";
      case 1: return "(" + std::string(pick(2) ? "-" : "NOT ") + expr(depth - 1) + ")";
      case 2: return function(depth);
      case 3: return "[" + expr(depth - 1) + ", " + expr(depth - 1) + "]";
      case 4: return "{k: " + expr(depth - 1) + ", j: " + expr(depth - 1) + "}";
      case 5: return expr(depth - 1) + "[" + expr(depth - 1) + "]";
      case 6: return expr(depth - 1) + "[" + expr(depth - 1) + ".." + expr(depth - 1) + "]";
      case 7:
        return "[v IN " + expr(depth - 1) + " WHERE " + expr(depth - 1) + " | " +
               expr(depth - 1) + "]";
      case 8: {
        static const char* kQuantifiers[] = {"all", "any", "none", "single"};
        return std::string(kQuantifiers[pick(4)]) + "(v IN " + expr(depth - 1) + " WHERE " +
               expr(depth - 1) + ")";
      }
      case 9:
        return "CASE " + expr(depth - 1) + " WHEN " + expr(depth - 1) + " THEN " +
               expr(depth - 1) + " ELSE " + expr(depth - 1) + " END";
      case 10: return expr(depth - 1) + "." + std::string(pick(2) ? "_id" : "name");
      default: return "(" + expr(depth - 1) + " IN " + expr(depth - 1) + ")";
    }
  }

 private:
  std::string atom() {
    // The smallest integer is spelled as a subtraction because its digits without the sign do not
    // fit in 64 bits. The name v is bound only inside a comprehension or quantifier; elsewhere it
    // yields an unbound-variable error, which is an accepted outcome.
    static const char* kAtoms[] = {
        "0", "1", "-1", "9223372036854775807", "(-9223372036854775807 - 1)", "2.5", "-0.0",
        "1e308", "(0.0 / 0.0)", "''", "'a\\u00e9'", "' x '", "'2024-02-29'", "'1e400'",
        "'9223372036854775808'", "'(a+)+'", "null", "true", "false", "[]", "{}", "n", "r",
        "p", "v", "x", "$list", "$text", "[1, 2.5]", "[[null]]", "'2024-01-02T03:04:05Z'"};
    return kAtoms[pick(std::size(kAtoms))];
  }

  std::string binary_op() {
    static const char* kOps[] = {"+", "-", "*", "/", "%", "^", "AND", "OR", "XOR", "=", "<>",
                                 "<", ">", "<=", ">=", "=~", "STARTS WITH", "ENDS WITH",
                                 "CONTAINS"};
    return kOps[pick(std::size(kOps))];
  }

  std::string function(int depth) {
    const auto names = builtin_function_names();
    std::string out(names[pick(names.size())]);
    out += "(";
    // Draws 0 to 3 arguments without regard to what the function takes, so wrong argument counts
    // are exercised too. The countdown writes a comma after every argument but the last.
    for (uint64_t n = pick(4); n > 0; --n) {
      out += expr(depth - 1);
      if (n > 1) out += ", ";
    }
    return out + ")";
  }

  // The bounds are inclusive, hence n - 1. n must be at least 1, as 0 would wrap to the full
  // 64-bit range.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

TEST(EvaluateRandom, ValueOrErrorNeverACrash) {
  const auto& f = testing::graph_fixtures();
  Row row{{"n", f.at("a")}, {"r", f.at("knows")}, {"p", f.at("long_path")},
          {"x", RuntimeValue(int64_t{-9223372036854775807 - 1})}};
  // The text is ill-formed UTF-8: 0xff never occurs in it, and 0xc3 opens a sequence that then
  // breaks off.
  QueryParams params{{"list", testing::value("[1, null, 'a', [2]]")},
                     {"text", RuntimeValue(std::string("a\xff\xc3"))}};
  // The fixed seed repeats the same texts with one toolchain. Another standard library may draw
  // differently, since the distribution's algorithm is not specified. Adding an atom or operator
  // also changes the texts.
  ExprGen gen(7);
  size_t evaluated = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = gen.expr(1 + i % 4);
    auto query = cypher::parse_query("RETURN " + text);
    if (!query) continue;
    // This refers into the parsed query, which therefore has to outlive the evaluation.
    const auto& expr =
        std::get<cypher::ReturnClause>(query->statement.clauses.at(0).value).items.at(0).expr;
    auto r = evaluate(expr, row, params);
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
    ++evaluated;
  }
  EXPECT_GT(evaluated, 1000u);
}

}  // namespace
}  // namespace korvel
