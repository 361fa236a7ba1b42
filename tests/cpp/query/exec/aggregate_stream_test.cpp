// The Aggregate folds its input as it streams: which error a failing query
// reports is still the one of grouping every row first, and UNWIND counts a
// range() out without building its list.
#include <gtest/gtest.h>

#include "korvel/query/exec/walker/row_operators.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

TEST(AggregateErrors, ReportedInTheOrderOfGroupingEveryRowFirst) {
  QueryGraph graph;
  const QueryCase cases[] = {
      // A grouping key's error, even on a later row than an aggregate's.
      {"UNWIND ['a', 0] AS x RETURN CASE WHEN x = 0 THEN 1 / 0 ELSE 1 END AS k, sum(x) AS s",
       "error: EvalError: integer division by zero at [49..54)"},
      // Within an item, an argument's error before a value sum cannot add.
      {"UNWIND ['a', 0] AS x RETURN sum(CASE WHEN x = 0 THEN 1 / 0 ELSE x END) AS s",
       "error: EvalError: integer division by zero at [53..58)"},
      // The first group in key order, not the first to fail.
      {"UNWIND [['b', 'x'], ['a', [1]]] AS p RETURN p[0] AS k, sum(p[1]) AS s",
       "error: runtime: sum/avg requires numeric values, got LIST"},
      // Within a group, the first item.
      {"UNWIND [1, 'x'] AS v RETURN sum(CASE WHEN v = 'x' THEN [v] ELSE 1 END) AS a, "
       "sum(CASE WHEN v = 1 THEN 'y' ELSE 1 END) AS b",
       "error: runtime: sum/avg requires numeric values, got LIST"},
      // A total out of range, known only at the end, before a later group's error.
      {"UNWIND [['a', 9223372036854775807], ['a', 1], ['b', 'x']] AS p RETURN p[0] AS k, sum(p[1]) AS s",
       "error: runtime: integer overflow in sum"},
      {"UNWIND [['b', 9223372036854775807], ['b', 1], ['a', 'x']] AS p RETURN p[0] AS k, sum(p[1]) AS s",
       "error: runtime: sum/avg requires numeric values, got STRING"},
  };
  run_cases(graph, cases);
}

struct StreamCase {
  const char* query;
  std::optional<uint64_t> cap;
  const char* expected;
};

// Past the first batch the Aggregate has failed already; the operators
// below it still report their own errors, and the row cap, first.
TEST(AggregateErrors, OperatorsBelowReportTheirsFirst) {
  QueryGraph graph;
  const StreamCase cases[] = {
      {"UNWIND range(1, 5000) AS x RETURN 10 / (x - 1) AS k, count(*) AS c", std::nullopt,
       "error: EvalError: integer division by zero at [34..45)"},
      {"UNWIND range(1, 5000) AS x RETURN 10 / (x - 1) AS k, count(*) AS c", 4096,
       "error: query exceeded the configured row cap of 4096"},
      {"UNWIND range(1, 5000) AS x RETURN 10 / (x - 1) AS k, count(*) AS c", 5000,
       "error: EvalError: integer division by zero at [34..45)"},
      {"UNWIND range(1, 5000) AS x WITH x WHERE 10 / (x - 4500) > 0 RETURN 10 / (x - 1) AS k, count(*) AS c",
       std::nullopt, "error: EvalError: integer division by zero at [40..54)"},
      {"UNWIND range(1, 5000) AS i WITH CASE WHEN i = 5000 THEN 5 ELSE [i] END AS l UNWIND l AS x "
       "RETURN 10 / (x - 1) AS k, count(*) AS c",
       std::nullopt, "error: runtime: UNWIND requires a list; got INTEGER"},
      {"UNWIND range(1, 5000) AS x RETURN x % 3 AS k, count(*) AS c, sum(x) AS s", 4999,
       "error: query exceeded the configured row cap of 4999"},
      {"UNWIND range(1, 5000) AS x RETURN x % 3 AS k, count(*) AS c, sum(x) AS s", 5000,
       "{__agg0=1666, __agg1=4165833, k=0} {__agg0=1667, __agg1=4167500, k=1} {__agg0=1667, __agg1=4169167, k=2}"},
  };
  Snapshot snapshot = graph.snapshot();
  for (const StreamCase& c : cases) {
    auto lowered = plan_of(c.query);
    ASSERT_TRUE(lowered) << lowered.error();
    // The Aggregate itself: the projection above it would rename the columns.
    const plan::LogicalPlan& aggregate = *plan::children(*lowered)[0];
    ASSERT_TRUE(aggregate.is<plan::Aggregate>());
    QueryLimits limits;
    limits.row_cap = c.cap;
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (factorize ? " [factorised]" : " [walker]"));
      EXPECT_EQ(run_plan(aggregate, snapshot, {}, factorize, true, limits), c.expected);
    }
  }
}

std::vector<int64_t> first_values(const char* list, size_t n, uint64_t* remaining) {
  auto parsed = cypher::parse_query(std::string("UNWIND ") + list + " AS x RETURN x");
  EXPECT_TRUE(parsed);
  auto lowered = lower::lower_statement(*parsed, true);
  EXPECT_TRUE(lowered);
  const plan::LogicalPlan* p = &*lowered;
  while (!p->is<plan::Unwind>()) p = plan::children(*p)[0];
  auto items = walker::UnwindItems::of(p->get_if<plan::Unwind>()->list, Row{}, {});
  EXPECT_TRUE(items) << items.error().to_string();
  std::vector<int64_t> out;
  RuntimeValue v;
  while (out.size() < n && items->next(v)) out.push_back(*v.get_if<int64_t>());
  *remaining = items->remaining();
  return out;
}

TEST(UnwindItems, CountsARangeOutWithoutItsList) {
  uint64_t left = 0;
  EXPECT_EQ(first_values("range(1, 5)", 10, &left), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(first_values("range(5, 1, -2)", 10, &left), (std::vector<int64_t>{5, 3, 1}));
  EXPECT_EQ(first_values("range(5, 1)", 10, &left), (std::vector<int64_t>{}));
  EXPECT_EQ(first_values("range(1, null)", 10, &left), (std::vector<int64_t>{}));
  // Far past the longest list range() builds; 2^64 values left saturate.
  EXPECT_EQ(first_values("range(-9223372036854775807 - 1, 9223372036854775807)", 2, &left),
            (std::vector<int64_t>{INT64_MIN, INT64_MIN + 1}));
  EXPECT_EQ(left, UINT64_MAX - 1);
  EXPECT_EQ(first_values("range(1, 20000000, 2)", 2, &left), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(left, 9999998u);
  // The last value that fits ends it; stepping never overflows.
  EXPECT_EQ(first_values("range(9223372036854775806, 9223372036854775807, 5)", 10, &left),
            (std::vector<int64_t>{INT64_MAX - 1}));
  EXPECT_EQ(first_values("[1, 2]", 10, &left), (std::vector<int64_t>{1, 2}));

  QueryGraph graph;
  const QueryCase cases[] = {
      {"UNWIND range(1, 5, 0) AS x RETURN count(*) AS c",
       "error: EvalError: range(): step must be non-zero at [7..21)"},
      {"UNWIND range(1.0, 3) AS x RETURN count(*) AS c",
       "error: EvalError: range() expects an integer, got FLOAT at [7..20)"},
      {"UNWIND range(1, 2, 3, 4) AS x RETURN count(*) AS c",
       "error: EvalError: range(start, end[, step]) expects two or three integers at [7..24)"},
      {"UNWIND range($a, 3) AS x RETURN count(*) AS c",
       "error: EvalError: parameter `$a` not provided at [13..15)"},
      {"UNWIND range(9223372036854775800, 9223372036854775807, 3) AS x RETURN collect(x) AS c",
       "{c=[9223372036854775800, 9223372036854775803, 9223372036854775806]}"},
      // The list itself keeps its bound.
      {"RETURN size(range(1, 10000001)) AS c",
       "error: EvalError: range(): the list would hold more than 10000000 elements at [12..30)"},
  };
  run_cases(graph, cases);
}

}  // namespace
}  // namespace korvel::exec_testing
