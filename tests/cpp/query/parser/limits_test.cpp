// Every construct that nests is bounded: expression nesting (128), the
// height of the tree operator and postfix chains build, clause nesting
// through FOREACH and CALL subqueries, and label-predicate copies.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::diagnostic_text;

// The exact size is reserved up front, as some callers ask for tens of thousands of copies. A
// count of zero gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A failed parse returns a list of diagnostics, and just the first is compared. On success the
// tree is discarded, so these tests check acceptance and not shape.
std::string outcome(const std::string& query) {
  auto q = parse_query(query);
  return q ? "ok" : diagnostic_text(q.error().front());
}

// Neither prefix includes the span. Tests append " at [..)" for an exact match, or use starts_with
// where the position does not matter.
const std::string kNesting = "[RecursionLimit] expression nesting exceeds the limit of 128";
// The height is taken from the constant, so these tests follow a change to it, while the 128 above
// and the 64 for clauses are written out and must be edited by hand.
const std::string kHeight = "[RecursionLimit] expression tree depth exceeds the limit of " +
                            std::to_string(kMaxExpressionHeight);

// Searching backwards from position 0 can match just at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(CypherLimits, ParenthesesNestUpTo127InsideAnItem) {
  // The returned item takes one level itself, which leaves 127 for parentheses. With 128 the error
  // falls on the token after the last admitted one: 7 bytes of "RETURN " plus 128 give offset 135,
  // whether a digit or another parenthesis stands there.
  auto parens = [](size_t k) { return "RETURN " + repeat("(", k) + "1" + repeat(")", k); };
  EXPECT_EQ(outcome(parens(100)), "ok");
  EXPECT_EQ(outcome(parens(127)), "ok");
  EXPECT_EQ(outcome(parens(128)), kNesting + " at [135..136)");
  EXPECT_EQ(outcome(parens(200)), kNesting + " at [135..136)");
  // At the end of the input the span is the end span.
  EXPECT_EQ(outcome("RETURN " + repeat("(", 128)), kNesting + " at [135..135)");
}

TEST(CypherLimits, EveryNestingFormCounts) {
  // Each pair wraps the text once per repetition, so the openers and closers stay balanced at any
  // depth.
  const std::pair<std::string, std::string> forms[] = {
      {"-", ""},
      {"NOT ", ""},
      {"[", "]"},
      {"{a: ", "}"},
      {"f(", ")"},
      {"CASE WHEN ", " THEN 1 END"},
      {"[x IN ", "]"},
      {"any(x IN xs WHERE ", ")"},
      {"xs[", "]"},
      {"exists { (a {k: ", "}) }"},
      {"[(a {k: ", "}) | 1]"},
      {"1 + (", ")"},
  };
  for (const auto& [open, close] : forms) {
    std::string deep = "RETURN " + repeat(open, 200) + "1" + repeat(close, 200);
    EXPECT_TRUE(starts_with(outcome(deep), kNesting)) << open;
    // Forty repetitions leave room for a form that uses more than one level per wrap: even at
    // three each, 120 stays under 128.
    std::string fine = "RETURN " + repeat(open, 40) + "1" + repeat(close, 40);
    EXPECT_EQ(outcome(fine), "ok") << open;
  }
}

TEST(CypherLimits, PrefixAndPowerChains) {
  EXPECT_EQ(outcome("RETURN " + repeat("-", 127) + "1"), "ok");
  EXPECT_TRUE(starts_with(outcome("RETURN " + repeat("-", 200) + "1"), kNesting));
  // A chain of powers nests to the right, so it uses up nesting levels as prefix operators do. The
  // left-growing chains in the next test are bounded by tree height instead.
  EXPECT_EQ(outcome("RETURN 2" + repeat(" ^ 2", 127)), "ok");
  EXPECT_TRUE(starts_with(outcome("RETURN 2" + repeat(" ^ 2", 200)), kNesting));
}

TEST(CypherLimits, LongLeftChainsParseWithinTheTreeHeight) {
  EXPECT_EQ(outcome("RETURN 1" + repeat(" + 1", 500)), "ok");
  EXPECT_EQ(outcome("MATCH (n) WHERE n.a = 1" + repeat(" AND n.a = 1", 500) + " RETURN n"), "ok");
  // A lone literal has height 1 and each addition puts one node on top, so one operator fewer than
  // the limit just fits and the next line goes over.
  EXPECT_EQ(outcome("RETURN 1" + repeat(" + 1", kMaxExpressionHeight - 1)), "ok");
  EXPECT_TRUE(starts_with(outcome("RETURN 1" + repeat(" + 1", kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN 1" + repeat(" + 1", 3 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN n" + repeat(".p", 2 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN f(x)" + repeat(".p", 2 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN xs" + repeat("[0]", 2 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN x" + repeat(" IS NULL", 2 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN x" + repeat(" IN y", 2 * kMaxExpressionHeight)), kHeight));
  EXPECT_TRUE(starts_with(outcome("RETURN n" + repeat(":A", 2 * kMaxExpressionHeight)), kHeight));
  // Chains at several nesting levels add up.
  const size_t half = kMaxExpressionHeight / 2 + 100;
  std::string chain = "1" + repeat(" + 1", half);
  EXPECT_TRUE(starts_with(outcome("RETURN (" + chain + ") * 2 + (" + chain + ")" + repeat(" + 1", half)), kHeight));
}

TEST(CypherLimits, WideInputsAreNotDeep) {
  // Siblings share one level, however many there are. These inputs would fail if the parser
  // counted elements, hops, clauses or UNION branches as depth.
  std::string list = "RETURN [0" + repeat(", 1", 20000) + "]";
  EXPECT_EQ(outcome(list), "ok");
  std::string map = "RETURN {k0: 0";
  for (int i = 1; i < 5000; ++i) map += ", k" + std::to_string(i) + ": " + std::to_string(i);
  EXPECT_EQ(outcome(map + "}"), "ok");
  EXPECT_EQ(outcome("MATCH (a)" + repeat("-->(a)", 5000) + " RETURN a"), "ok");
  EXPECT_EQ(outcome("RETURN 1" + repeat(" UNION RETURN 1", 5000)), "ok");
  EXPECT_EQ(outcome(repeat("MATCH (a) ", 5000) + "RETURN a"), "ok");
}

TEST(CypherLimits, ClauseNesting) {
  // The innermost CREATE is a clause level too, so 63 wrappers reach the limit of 64 and a 64th
  // exceeds it. The runs with 10000 check that the parser stops at the limit rather than recursing
  // on through the input.
  auto foreach_nest = [](size_t k) {
    return repeat("FOREACH (x IN l | ", k) + "CREATE (n)" + repeat(")", k);
  };
  EXPECT_EQ(outcome(foreach_nest(63)), "ok");
  EXPECT_TRUE(starts_with(outcome(foreach_nest(64)),
                          "[RecursionLimit] clause nesting exceeds the limit of 64"));
  EXPECT_TRUE(starts_with(outcome(foreach_nest(10000)),
                          "[RecursionLimit] clause nesting exceeds the limit of 64"));
  auto call_nest = [](size_t k) { return repeat("CALL { ", k) + "RETURN 1" + repeat(" }", k); };
  EXPECT_EQ(outcome(call_nest(63)), "ok");
  EXPECT_TRUE(starts_with(outcome(call_nest(64)),
                          "[RecursionLimit] clause nesting exceeds the limit of 64"));
  EXPECT_TRUE(starts_with(outcome(call_nest(10000)),
                          "[RecursionLimit] clause nesting exceeds the limit of 64"));
  // The span is the clause that would nest too deep.
  std::string q = foreach_nest(64);
  // One FOREACH opener is 18 bytes, so after 64 of them CREATE starts at 1152, and its six letters
  // end the span at 1158.
  EXPECT_EQ(outcome(q), "[RecursionLimit] clause nesting exceeds the limit of 64 at " +
                            (Span{64 * 18, 64 * 18 + 6}).to_string());
}

TEST(CypherLimits, LabelPredicateCopiesAreBounded) {
  // 1204 tokens: the limit is 65536 + 4 * 1204 copied nodes.
  std::string big = "[0" + repeat(", 1", 300) + "]";
  EXPECT_EQ(outcome("RETURN " + big + ":A:B"), "ok");
  // The list has 302 nodes, itself and 301 elements. At about that many per copied base, 300
  // labels pass 70352 after some 230 copies. The span is the first colon, right after the 7 + 903
  // bytes before it.
  EXPECT_EQ(outcome("RETURN " + big + repeat(":A", 300)),
            "[UnexpectedToken] label predicates copy more than 70352 expression nodes at [910..911)");
  // The budget is per request.
  std::string some = "RETURN " + big + repeat(":A", 100);
  EXPECT_EQ(outcome(some), "ok");
  // One such item copies roughly 30000 nodes and fits. Three together come to about 90000, more
  // than the allowance gains from the extra tokens, so the count has to run across all items.
  EXPECT_TRUE(starts_with(outcome(some + ", " + big + repeat(":A", 100) + ", " + big + repeat(":A", 100)),
                          "[UnexpectedToken] label predicates copy more than"));
  // Small bases never run out: the limit grows with the request.
  EXPECT_EQ(outcome("RETURN [n:A" + repeat(", n:A:B", 40000) + "]"), "ok");
}

TEST(CypherLimits, ChainedComparisonCopiesAreBounded) {
  // Each level copies the chain inside it once: without the budget the tree
  // would double per level.
  std::string nested = "x";
  for (int i = 0; i < 40; ++i) nested = "0 < (" + nested + ") < 1";
  EXPECT_TRUE(starts_with(outcome("RETURN " + nested),
                          "[UnexpectedToken] chained comparisons copy more than"));
  std::string shallow = "x";
  // Ten levels double x to 1024 occurrences, which the budget still admits; forty would need 2^40.
  for (int i = 0; i < 10; ++i) shallow = "0 < (" + shallow + ") < 1";
  EXPECT_EQ(outcome("RETURN " + shallow), "ok");
}

// The deepest nesting the limit admits, through the form with the largest
// frames (a map inside a pattern inside EXISTS), fits in a 2 MiB stack
// (optimised build; unoptimised sanitizer frames are several times larger).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = size_t{16} << 20;
#else
constexpr size_t kSmallStack = size_t{2} << 20;
#endif

TEST(CypherLimits, DeepestNestingFitsInASmallStack) {
  // The thread entry must convert to a plain function pointer, so the lambda cannot capture.
  // Static storage lets it reach the query and the result anyway.
  static std::string query;
  static std::string result;
  // 127 wraps plus the item itself make the full 128 levels. A frame that grew too large would
  // crash the test process here rather than produce a wrong result.
  query = "RETURN " + repeat("exists { (a {k: ", 127) + "1" + repeat("}) }", 127);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  auto run = [](void*) -> void* {
    result = outcome(query);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, nullptr), 0);
  // Joining comes before the result is read, as the other thread writes it without a lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, "ok");
}

TEST(CypherLimits, DepthIsRestoredAfterFailuresAndSuccesses) {
  // Two siblings at depth 127 each: the counter returns to its level.
  std::string inner = repeat("(", 126) + "1" + repeat(")", 126);
  EXPECT_EQ(outcome("RETURN [1, " + inner + ", " + inner + "]"), "ok");
  EXPECT_EQ(outcome("RETURN " + inner + ", " + inner + " ORDER BY " + inner), "ok");
}

}  // namespace
}  // namespace korvel::cypher
