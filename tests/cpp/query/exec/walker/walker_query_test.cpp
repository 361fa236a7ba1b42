/*
 * Runs Cypher queries against a small fixed graph and compares each result, rows or error, with an
 * expected string. SetUp fills the fixture's graph before the test body runs, and the body hands
 * that graph with a table of cases to run_cases. A case gives the query and its expected text,
 * then optionally parameters and a flag. The table goes from sorting and paging through DISTINCT,
 * UNWIND, UNION, aggregates and OPTIONAL MATCH to a write and an unknown procedure, which must
 * both fail.
 */
#include <gtest/gtest.h>

#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

// The element type has a const key, as in the initializer_list constructors of the standard maps,
// so a braced list of name and value pairs at the call passes straight through.
PropertyMap props(std::initializer_list<std::pair<const std::string, PropertyValue>> list) {
  return PropertyMap(list);
}

// GoogleTest builds a new fixture object for each TEST_F and calls SetUp on it first, so a test
// works on its own graph_ and cannot see what another one did to it.
class ReadQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected strings depend on this data. Node 5 has no age, which supplies the null in the
    // sorting and aggregate cases, and it carries two labels, so both Person and Admin match it.
    // The ages 30, 25 and 35 sum to 90 over three values, hence avg 30.0 and count(n.age) 3 beside
    // count(*) 4. Adding a Person or an age changes many rows of the table.
    graph_.add({
        {1, {"Person"}, props({{"name", PropertyValue(std::string("ann"))}, {"age", PropertyValue(int64_t{30})}})},
        {2, {"Person"}, props({{"name", PropertyValue(std::string("bob"))}, {"age", PropertyValue(int64_t{25})}})},
        {3, {"Person"}, props({{"name", PropertyValue(std::string("cid"))}, {"age", PropertyValue(int64_t{35})}})},
        {4, {"City"}, props({{"name", PropertyValue(std::string("oslo"))}})},
        {5, {"Person", "Admin"}, props({{"name", PropertyValue(std::string("dan"))}})},
    });
  }
  QueryGraph graph_;
};

TEST_F(ReadQueryTest, RowOperatorsAndOrdering) {
  // Null sorts last ascending and first descending. A WHERE that yields null drops the row: n.age
  // > 26 keeps ann (30) and cid (35), loses bob (25) and also dan, who has no age. Columns are
  // written in name order, not RETURN order, so c, s, a, lo, hi reads a, c, hi, lo, s. LIMIT 0
  // gives no rows and no error even with 1 / 0 as sort key. Grouping 9, 10, -1, 1, -2 yields the
  // groups as -1, -2, 10, 1, 9, neither input nor numeric order.
  const QueryCase cases[] = {
      {"RETURN 1 AS x", "{x=1}"},
      {"MATCH (n:Person) RETURN n.name AS name",
       "{name='ann'} {name='bob'} {name='cid'} {name='dan'}"},
      {"MATCH (n) RETURN n", "{n=(ann)} {n=(bob)} {n=(cid)} {n=(dan)} {n=(oslo)}"},
      {"MATCH (n:Person) WHERE n.age > 26 RETURN n.name AS name ORDER BY name",
       "{name='ann'} {name='cid'}", {}, true},
      {"MATCH (n:Person) RETURN n.age AS a ORDER BY a", "{a=25} {a=30} {a=35} {a=null}", {}, true},
      {"MATCH (n:Person) RETURN n.age AS a ORDER BY a DESC", "{a=null} {a=35} {a=30} {a=25}", {},
       true},
      {"MATCH (n:Person) RETURN n.name AS m ORDER BY m SKIP 1 LIMIT 2", "{m='bob'} {m='cid'}", {},
       true},
      {"MATCH (n:Person) RETURN n.name AS m ORDER BY m LIMIT 0", ""},
      {"MATCH (n:Person) RETURN n.name AS m ORDER BY 1 / 0 LIMIT 0", ""},
      {"MATCH (n:Person) RETURN n.name AS m SKIP 3", "{m='dan'}", {}, false},
      {"MATCH (n:Person) RETURN n.name AS m ORDER BY m SKIP $s LIMIT $l", "{m='cid'}",
       {{"s", RuntimeValue(int64_t{2})}, {"l", RuntimeValue(int64_t{1})}}, true},
      {"MATCH (n) RETURN n SKIP $s", "error: runtime: SKIP parameter `$s` not provided"},
      {"MATCH (n) RETURN n SKIP $s", "error: runtime: SKIP parameter `$s` must be non-negative",
       {{"s", RuntimeValue(int64_t{-1})}}},
      {"MATCH (n) RETURN n LIMIT $l",
       "error: runtime: LIMIT parameter `$l` must be an integer, got FLOAT",
       {{"l", RuntimeValue(1.0)}}},
      // The first of equal rows stays, in input order.
      {"UNWIND [3, 10, 2, 3] AS x RETURN DISTINCT x", "{x=3} {x=10} {x=2}", {}, true},
      {"UNWIND [1, 1.0] AS x RETURN DISTINCT x", "{x=1} {x=1.0}", {}, true},
      {"UNWIND [2, 1, 3, 2] AS x RETURN DISTINCT x ORDER BY x DESC", "{x=3} {x=2} {x=1}", {}, true},
      {"UNWIND [] AS x RETURN x", ""},
      {"UNWIND null AS x RETURN x", ""},
      {"UNWIND 5 AS x RETURN x", "error: runtime: UNWIND requires a list; got INTEGER"},
      {"RETURN 2 AS x UNION RETURN 1 AS x UNION RETURN 1 AS x", "{x=2} {x=1}", {}, true},
      {"RETURN 2 AS x UNION ALL RETURN 1 AS x UNION ALL RETURN 1 AS x", "{x=2} {x=1} {x=1}", {},
       true},
      {"MATCH (n:Person) RETURN count(*) AS c", "{c=4}"},
      {"MATCH (n:Person) RETURN count(n) AS c", "{c=4}"},
      {"MATCH (n:Nope) RETURN count(*) AS c", "{c=0}"},
      {"MATCH (n:Person) RETURN count(n.age) AS c, sum(n.age) AS s, avg(n.age) AS a, min(n.age) "
       "AS lo, max(n.age) AS hi",
       "{a=30.0, c=3, hi=35, lo=25, s=90}"},
      {"MATCH (n:Person) WHERE n.age IS NULL RETURN sum(n.age) AS s, collect(n.age) AS c",
       "{c=[], s=0}"},
      {"MATCH (n:Nope) RETURN n.x AS k, count(*) AS c", ""},
      {"UNWIND [9, 10, -1, 1, -2] AS x RETURN x, count(*) AS c",
       "{c=1, x=-1} {c=1, x=-2} {c=1, x=10} {c=1, x=1} {c=1, x=9}", {}, true},
      {"UNWIND [1, 'a'] AS x RETURN sum(x) AS s",
       "error: runtime: sum/avg requires numeric values, got STRING"},
      // An Integer sum out of range fails; one back in range is exact
      // whatever the order of the rows, and avg never overflows.
      {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s", "error: runtime: integer overflow in sum"},
      {"UNWIND [-9223372036854775807, -2] AS x RETURN sum(x) AS s", "error: runtime: integer overflow in sum"},
      {"UNWIND [9223372036854775807, 1, -2] AS x RETURN sum(x) AS s", "{s=9223372036854775806}"},
      {"UNWIND [9223372036854775807, 9223372036854775807] AS x RETURN avg(x) AS a", "{a=9.223372036854776e18}"},
      // Across kinds strings come before booleans and numbers, whatever the
      // row order.
      {"UNWIND [3, 'a', 1] AS x RETURN min(x) AS lo, max(x) AS hi", "{hi=3, lo='a'}"},
      {"UNWIND [1, true, 'a'] AS x RETURN min(x) AS lo, max(x) AS hi", "{hi=1, lo='a'}"},
      {"UNWIND ['a', 'b', 'a'] AS x RETURN collect(DISTINCT x) AS c", "{c=['a', 'b']}"},
      {"MATCH (a:Person), (c:City) RETURN a.name AS a, c.name AS c",
       "{a='ann', c='oslo'} {a='bob', c='oslo'} {a='cid', c='oslo'} {a='dan', c='oslo'}"},
      {"MATCH (a:Admin) WITH a MATCH (b:Person) WHERE b.name = a.name RETURN b.name AS n",
       "{n='dan'}"},
      // OPTIONAL MATCH keeps each input row once when its pattern and WHERE
      // find nothing.
      {"OPTIONAL MATCH (n:Nope) RETURN n", "{n=null}"},
      {"MATCH (a:Admin) OPTIONAL MATCH (b:City) WHERE b.name = 'x' RETURN a.name AS a, b",
       "{a='dan', b=null}"},
      {"MATCH (a:Person) OPTIONAL MATCH (b:City) WHERE a.age > 28 RETURN a.name AS a, b.name AS b",
       "{a='ann', b='oslo'} {a='bob', b=null} {a='cid', b='oslo'} {a='dan', b=null}"},
      {"MATCH (a:Person) OPTIONAL MATCH (b:City {name: 'rome'}) RETURN count(b) AS c", "{c=0}"},
      {"CREATE (n:X)", "error: runtime: write operators require execute_write(plan, &mut "
                       "WriterSession, params)"},
      {"CALL db.nothing()",
       "error: EvalError: unknown procedure namespace `db` (supported: `algo`, `search`, "
       "`db.index.vector`) at [0..0)"},
  };
  // The cases share one graph, so a query that changed it would shift the rows later cases expect;
  // the one write in the table, CREATE, must fail.
  run_cases(graph_, cases);
}

}  // namespace
}  // namespace korvel::exec_testing
