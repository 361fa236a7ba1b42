// Lowering bounds what it builds: plans deeper than kMaxPlanDepth and
// expressions that would outgrow the parser's height limit are refused with
// an error value, and the deepest admitted plan can be copied, compared and
// walked on a small stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include "korvel/query/plan/collect.h"
#include "korvel/query/plan/output_variables.h"
#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string outcome(const std::string& query) {
  auto q = cypher::parse_query(query);
  if (!q) return "parse error: " + q.error().front().message;
  auto plan = lower::lower_statement(*q, true);
  return plan ? "ok" : plan.error().to_string();
}

std::string too_deep(size_t end) {
  return "UnsupportedFeature: query plan depth exceeds the limit of 1000 at [0.." +
         std::to_string(end) + ")";
}

TEST(LowerLimits, DeepPlansAreRefused) {
  // 1 + 997 Expands + the uniqueness Filter + Project = 1000 operators.
  std::string ok = "MATCH (a)" + repeat("-->()", 997) + " RETURN a";
  EXPECT_EQ(outcome(ok), "ok");
  std::string deep = "MATCH (a)" + repeat("-->()", 1000) + " RETURN a";
  EXPECT_EQ(outcome(deep), too_deep(deep.size()));
  std::string huge = "MATCH (a)" + repeat("-->()", 20000);
  EXPECT_EQ(outcome(huge), too_deep(huge.size()));
  std::string filters = "MATCH (n" + repeat(":A", 5000) + ")";
  EXPECT_EQ(outcome(filters), too_deep(filters.size()));
  std::string clauses = repeat("UNWIND [1] AS x WITH 1 AS y ", 600);
  EXPECT_EQ(outcome(clauses), too_deep(clauses.size() - 1));
}

TEST(LowerLimits, LongUnionChainsAreRefused) {
  std::string ok = "RETURN 1 AS x" + repeat(" UNION ALL RETURN 1 AS x", 990);
  EXPECT_EQ(outcome(ok), "ok");
  std::string deep = "RETURN 1 AS x" + repeat(" UNION RETURN 1 AS x", 1200);
  EXPECT_EQ(outcome(deep), too_deep(deep.size()));
}

TEST(LowerLimits, SubqueriesCountTowardsTheDepth) {
  std::string inner = "MATCH (a)" + repeat("-->()", 600) + " RETURN a AS z";
  std::string q = "MATCH (b)" + repeat("-->()", 600) + " CALL { " + inner + " } RETURN z";
  EXPECT_EQ(outcome(q), "ok");  // the two chains sit side by side
  // Without an outer plan the subquery's plan is the current plan, and the
  // clauses after it stack on it.
  std::string stacked = "CALL { " + inner + " } MATCH (z)" + repeat("-->()", 600) + " RETURN z";
  EXPECT_EQ(outcome(stacked), too_deep(stacked.size()));
}

TEST(LowerLimits, BuiltExpressionsStayWithinTheParserHeight) {
  const size_t n = cypher::kMaxExpressionHeight + 200;
  std::string labels = "MATCH (n:A" + repeat("|B", n) + ") RETURN n";
  EXPECT_EQ(outcome(labels), "UnsupportedFeature: expression tree depth exceeds the limit of " +
                                 std::to_string(cypher::kMaxExpressionHeight) + " at [6.." +
                                 std::to_string(11 + 2 * n) + ")");
  // A balanced AND tree is shallow, but its conjuncts refolded into one
  // left-deep chain would not be.
  std::string tree = "n.k = 0";
  for (int i = 0; i < 15; ++i) tree = "(" + tree + ") AND (" + tree + ")";
  std::string q = "MATCH (n) WHERE " + tree + " RETURN n";
  // The predicate's span runs inside the outermost parentheses.
  EXPECT_EQ(outcome(q), "UnsupportedFeature: expression tree depth exceeds the limit of " +
                            std::to_string(cypher::kMaxExpressionHeight) + " at [31.." +
                            std::to_string(16 + tree.size() - 15) + ")");
  std::string fine = "n.k = 0";
  for (int i = 0; i < 13; ++i) fine = "(" + fine + ") AND (" + fine + ")";
  EXPECT_EQ(outcome("MATCH (n) WHERE " + fine + " RETURN n"), "ok");
}

// Many names copied many times: each case would build or copy millions of
// names or expression nodes from a few tens of kilobytes of text.
TEST(LowerLimits, CopiesAreBoundedByTheStatementLength) {
  std::string bind = "WITH 1 AS v0";
  for (int i = 1; i < 3000; ++i) bind += ", 1 AS v" + std::to_string(i);
  const std::string kTooLarge =
      "UnsupportedFeature: query is too large to lower: it copies more names and expressions "
      "than its length allows at ";
  std::string stars = bind + " RETURN *" + repeat(", *", 700);
  EXPECT_TRUE(outcome(stars).starts_with(kTooLarge)) << outcome(stars).substr(0, 200);
  std::string loops = bind + repeat(" FOREACH (x IN [1] | CREATE (:L))", 700);
  EXPECT_TRUE(outcome(loops).starts_with(kTooLarge)) << outcome(loops).substr(0, 200);
  std::string exists = bind + " UNWIND [1] AS u MATCH (u) WHERE EXISTS { (u) }" +
                       repeat(" AND EXISTS { (u) }", 700) + " RETURN 1";
  EXPECT_TRUE(outcome(exists).starts_with(kTooLarge)) << outcome(exists).substr(0, 200);
  std::string comprehensions = bind + " RETURN [(v0)-->() | 1] AS c0";
  for (int i = 1; i <= 700; ++i) comprehensions += ", [(v0)-->() | 1] AS c" + std::to_string(i);
  EXPECT_TRUE(outcome(comprehensions).starts_with(kTooLarge)) << outcome(comprehensions).substr(0, 200);
  std::string big = "[1" + repeat(", 1", 3000) + "]";
  std::string sorts = "WITH " + big + " AS x ORDER BY f(x" + repeat(", x", 700) + ") RETURN x";
  EXPECT_TRUE(outcome(sorts).starts_with(kTooLarge)) << outcome(sorts).substr(0, 200);
  // The same shapes at a small fraction of the size are fine.
  EXPECT_EQ(outcome(bind + repeat(" WITH *", 20) + " RETURN *"), "ok");
  EXPECT_EQ(outcome("WITH " + big + " AS x ORDER BY f(x" + repeat(", x", 70) + ") RETURN x"), "ok");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = size_t{32} << 20;
#else
constexpr size_t kSmallStack = size_t{2} << 20;
#endif

// The deepest admitted plan, holding expressions near the parser's height
// limit, goes through every recursive walker on a 2 MiB stack.
TEST(LowerLimits, DeepestPlanFitsInASmallStack) {
  static std::string query;
  static bool ok = false;
  std::string value = repeat("[", 120) + "a" + repeat("]", 120);
  // 990 Expands over a scan, the uniqueness Filter, WHERE and RETURN.
  query = "MATCH (a)" + repeat("-->()", 990) + " WHERE " + value + " = 1 RETURN " + value + " AS v";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  auto run = [](void*) -> void* {
    auto q = cypher::parse_query(query);
    if (!q) return nullptr;
    auto plan = lower::lower_statement(*q, true);
    if (!plan) return nullptr;
    LogicalPlan copy = clone_plan(*plan);
    NameSet names;
    collect_expression_variables(copy, names, true);
    lower::output_variables(copy, names);
    ok = plan_eq(*plan, copy) && !writes_nodes(copy) && !is_write_plan(copy) &&
         depth(copy) == 994 && names.contains("a");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace korvel::plan
