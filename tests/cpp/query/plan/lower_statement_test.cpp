// Statement and clause lowering: UNION chains, DiscardResult for write-only
// statements, the clause loop's order rules, UNWIND, CALL procedures, CALL
// subqueries and the refusal of schema commands.
#include <gtest/gtest.h>

#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

using testing::LowerCase;

// Checks how whole statements become plans, first through a table of queries and expected texts,
// then by calling the lowering functions directly. The direct tests cover what a plan text does
// not show: which names lowering leaves in the scope, whether a clause list yields rows, which
// unbound name is reported, and how hidden names are numbered. They share two helpers that turn
// text into a syntax tree or into one expression. A BindingScope is passed in by the caller and
// changed by lower_query, so each test case starts with its own.
const LowerCase kStatements[] = {
    {"MATCH (n) RETURN n UNION MATCH (m) CREATE (:X)",
     "InvalidUnion: UNION branches must either all expose result rows or all be write-only at [0..46)"},
    {"CREATE (:X) UNION MATCH (n) RETURN n",
     "InvalidUnion: UNION branches must either all expose result rows or all be write-only at [0..36)"},
    // UNION and UNION ALL do not mix, in either order or in a subquery.
    {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x",
     "InvalidUnion: InvalidClauseComposition: a statement may not mix UNION and UNION ALL at "
     "[44..57)"},
    {"RETURN 1 AS x UNION RETURN 1 AS x UNION ALL RETURN 1 AS x",
     "InvalidUnion: InvalidClauseComposition: a statement may not mix UNION and UNION ALL at "
     "[44..57)"},
    {"CALL { RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a } RETURN a",
     "InvalidUnion: InvalidClauseComposition: a statement may not mix UNION and UNION ALL at "
     "[51..64)"},
    {"RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 3 AS x", R"P(
Distinct
  Union
    Union
      Project [1 AS x]
        Empty
      Project [2 AS x]
        Empty
    Project [3 AS x]
      Empty
)P"},
    // Branches must name the same columns; their order may differ.
    {"RETURN 1 AS a UNION RETURN 2 AS b",
     "InvalidUnion: all UNION branches must return the same column names at [20..33)"},
    {"RETURN 1 AS a UNION ALL RETURN 1 AS a, 2 AS b",
     "InvalidUnion: all UNION branches must return the same column names at [24..45)"},
    {"MATCH (n) RETURN n UNION ALL MATCH (m) RETURN DISTINCT m LIMIT 1",
     "InvalidUnion: all UNION branches must return the same column names at [29..64)"},
    {"RETURN 1 AS x UNION RETURN 2 AS x UNION CALL p() YIELD y RETURN y",
     "InvalidUnion: all UNION branches must return the same column names at [40..65)"},
    {"CALL { RETURN 1 AS a UNION RETURN 2 AS b } RETURN a",
     "InvalidUnion: all UNION branches must return the same column names at [27..40)"},
    {"RETURN 1 AS a, 2 AS b UNION ALL RETURN 3 AS b, 4 AS a", R"P(
UnionAll
  Project [1 AS a, 2 AS b]
    Empty
  Project [3 AS b, 4 AS a]
    Empty
)P"},
    {"RETURN 1 AS x UNION ALL RETURN 2 AS x", R"P(
UnionAll
  Project [1 AS x]
    Empty
  Project [2 AS x]
    Empty
)P"},
    {"CREATE (:A) UNION CREATE (:B)", R"P(
DiscardResult
  Distinct
    Union
      Create [(__anon0:A)]
        Empty
      Create [(__anon0:B)]
        Empty
)P"},
    {"CREATE (:A)", R"P(
DiscardResult
  Create [(__anon0:A)]
    Empty
)P"},
    {"CREATE (:A) RETURN 1 AS one", R"P(
Project [1 AS one]
  Create [(__anon0:A)]
    Empty
)P"},
    {"MATCH (n)", R"P(
NodeScan n
)P"},
    {"MATCH (n) SET n.x = 1", R"P(
DiscardResult
  Set [n.x = 1]
    NodeScan n
)P"},
    {"SET n.x = 1",
     "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..11)"},
    {"REMOVE n.x",
     "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..10)"},
    {"DETACH DELETE n",
     "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..15)"},
    {"CREATE (n:L) SET n.x = 1", R"P(
DiscardResult
  Set [n.x = 1]
    Create [(n:L)]
      Empty
)P"},
    {"WITH 1 AS x CALL db.index.vector.queryNodes('idx', 5, $v)",
     "InvalidPattern: CALL must be the first clause in a query at [12..57)"},
    {"CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s RETURN node, s", R"P(
Project [node AS node, s AS s]
  CallProcedure db.index.vector.queryNodes['idx', 5, $v] YIELD [node AS node, score AS s]
)P"},
    {"CALL algo.pagerank() YIELD node, score AS node",
     "DoubleBinding: binding `node` is already in scope at [0..46)"},
    {"CALL db.labels()", R"P(
CallProcedure db.labels[] YIELD []
)P"},
    {"MATCH (n) WITH n CALL db.labels() YIELD label RETURN label",
     "InvalidPattern: CALL must be the first clause in a query at [17..45)"},
    {"UNWIND [1,2] AS x UNWIND [3] AS x RETURN x",
     "DoubleBinding: binding `x` is already in scope at [32..33)"},
    {"UNWIND y AS x RETURN x",
     "BindingNotFound: binding `y` is not in scope at [7..8)"},
    {"UNWIND [x IN list WHERE x > 0 | x * 2] AS y RETURN y",
     "BindingNotFound: binding `list` is not in scope at [13..17)"},
    {"WITH [1] AS list UNWIND [x IN list WHERE x > 0 | x * 2] AS y RETURN y", R"P(
Project [y AS y]
  Unwind [x IN list WHERE (x > 0) | (x * 2)] AS y
    Project [[1] AS list]
      Empty
)P"},
    {"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b", R"P(
Project [a AS a, b AS b]
  Apply
    NodeScan a
    Project [b AS b]
      Expand (a)-[]->(b)
        Argument [a]
)P"},
    {"MATCH (a) CALL { MATCH (c) RETURN c } RETURN a, c", R"P(
Project [a AS a, c AS c]
  CrossProduct
    NodeScan a
    Project [c AS c]
      NodeScan c
)P"},
    {"CALL { MATCH (c) RETURN c } RETURN c", R"P(
Project [c AS c]
  Project [c AS c]
    NodeScan c
)P"},
    {"MATCH (a) CALL { WITH a AS b RETURN b } RETURN b",
     "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at [17..28)"},
    {"MATCH (a) CALL { WITH DISTINCT a RETURN a AS b } RETURN b",
     "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at [17..32)"},
    {"MATCH (a) CALL { WITH a ORDER BY a.x RETURN a AS b } RETURN b",
     "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at [17..36)"},
    {"CALL { WITH x RETURN x } RETURN 1",
     "BindingNotFound: binding `x` is not in scope at [12..13)"},
    {"MATCH (a) CALL { WITH a RETURN a UNION WITH a RETURN a } RETURN a",
     "UnsupportedFeature: a correlated CALL subquery (importing WITH) cannot use UNION yet at [10..56)"},
    {"MATCH (a) CALL { WITH a, z RETURN a } RETURN a",
     "InvalidPattern: CALL subquery imports a variable that is not bound in the outer query at [17..26)"},
    {"MATCH (a) CALL { WITH a CREATE (:L {v: a.x}) } RETURN a", R"P(
Project [a AS a]
  Apply
    NodeScan a
    Create [(__anon0:L {v: a.x})]
      Argument [a]
)P"},
    {"MATCH (a) CALL { WITH a } RETURN a", R"P(
Project [a AS a]
  Apply
    NodeScan a
    Argument [a]
)P"},
    {"MATCH (a) CALL { WITH a CALL db.labels() YIELD label RETURN label } RETURN label",
     "InvalidPattern: CALL must be the first clause in a query at [24..52)"},
    {"MATCH (a) CALL { MATCH (a) RETURN a } RETURN a", R"P(
Project [a AS a]
  CrossProduct
    NodeScan a
    Project [a AS a]
      NodeScan a
)P"},
    {"CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m AS n } RETURN count(*)", R"P(
Project [__agg0 AS count(*)]
  Aggregate keys=[] aggregates=[count(*) AS __agg0]
    UnionAll
      Project [n AS n]
        NodeScan n
      Project [m AS n]
        NodeScan m
)P"},
    {"CALL { MATCH (n) RETURN n UNION MATCH (m) CREATE (:X) } RETURN 1 AS one",
     "InvalidUnion: UNION branches must either all expose result rows or all be write-only at [7..54)"},
    {"CALL { CREATE (:X) }", R"P(
DiscardResult
  Create [(__anon0:X)]
    Empty
)P"},
    {"MATCH (n) CREATE INDEX FOR (p:Person) ON (p.name)",
     "UnsupportedFeature: CREATE INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..49)"},
    {"MATCH (n) CREATE VECTOR INDEX emb ON :Doc(vec) METRIC cosine DIMENSION 3",
     "UnsupportedFeature: CREATE VECTOR INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..72)"},
    {"MATCH (n) CREATE FULLTEXT INDEX ft ON :Doc(title, body)",
     "UnsupportedFeature: CREATE FULLTEXT INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..55)"},
    {"MATCH (n) DROP VECTOR INDEX v",
     "UnsupportedFeature: DROP VECTOR INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..29)"},
    {"MATCH (n) DROP INDEX i",
     "UnsupportedFeature: DROP INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..22)"},
    {"MATCH (n) CREATE CONSTRAINT c FOR (b:Book) REQUIRE b.isbn IS UNIQUE",
     "UnsupportedFeature: CREATE CONSTRAINT is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..67)"},
    {"MATCH (n) SHOW INDEXES",
     "UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..22)"},

};

// Uses the default for the second argument, under which a statement that ends in a write gets a
// DiscardResult as its root. A bare `MATCH (n)` writes nothing and stays unwrapped.
TEST(LowerStatements, Table) { testing::run_cases(kStatements); }

// The request driver passes true; CALL-subquery lowering passes false, and
// then nothing is wrapped.
TEST(LowerStatements, WithoutDiscardingWriteResults) {
  // `CREATE (:A)` also stands in the table above, where its root is DiscardResult. Here the same
  // query must have Create as its root, so the pair shows that the flag alone makes the
  // difference.
  const LowerCase cases[] = {
      {"CREATE (:A)", R"P(
Create [(__anon0:A)]
  Empty
)P"},
      {"MATCH (n) DELETE n", R"P(
Delete [n]
  NodeScan n
)P"},
  };
  testing::run_cases(cases, false);
}

// Gives the caller a syntax tree of its own. Tests that lower it keep it in a local variable, so
// the clauses stay alive while lower_query reads them.
cypher::Query parse(const std::string& text) {
  auto q = cypher::parse_query(text);
  EXPECT_TRUE(q.has_value()) << text;
  // `*q` is an lvalue, so without std::move the return would ask for a copy of the whole tree.
  return std::move(*q);
}

// Calls lower_query with a clause list built by hand, which lets the test pick both the empty list
// and the span.
TEST(LowerStatements, EmptyClauseListProducesNoOperators) {
  lower::BindingScope scope;
  // The span 3 to 9 matches no text. Finding [3..9) in the message proves that the error carries
  // the span handed in, since there is no clause to take one from.
  auto plan = lower::lower_query({}, scope, nullptr, Span{3, 9});
  // This has to be an ASSERT, because the lines below read the error, which exists only when
  // lowering failed.
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), "InvalidPattern: query produced no operators at [3..9)");
  EXPECT_EQ(plan.error().kind, lower::LowerErrorKind::InvalidPattern);
}

TEST(LowerStatements, ErrorKindsAndTextForm) {
  using lower::LowerErrorKind;
  // The order of the rows is part of the test: the position of each kind must equal its numeric
  // value, from BindingNotFound at 0 to InvalidUnion at 4.
  const std::pair<LowerErrorKind, const char*> kinds[] = {
      {LowerErrorKind::BindingNotFound, "BindingNotFound"},
      {LowerErrorKind::DoubleBinding, "DoubleBinding"},
      {LowerErrorKind::UnsupportedFeature, "UnsupportedFeature"},
      {LowerErrorKind::InvalidPattern, "InvalidPattern"},
      {LowerErrorKind::InvalidUnion, "InvalidUnion"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    // Moving an enumerator, or adding one before the last, shifts the values and fails here. A
    // kind added at the end goes unnoticed until it gets a row in the array.
    EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
    EXPECT_EQ(lower::kind_name(kinds[i].first), kinds[i].second);
  }
  // Builds an error without any lowering, so the text form is tested alone: kind, colon, message,
  // then the half-open span, where 7 and 8 cover one character.
  lower::LowerError e{"binding `x` is not in scope", Span{7, 8}, LowerErrorKind::BindingNotFound};
  EXPECT_EQ(e.to_string(), "BindingNotFound: binding `x` is not in scope at [7..8)");
}

// Looks at the side effect of lower_query on the scope it is given, which decides what later
// clauses may refer to.
TEST(LowerStatements, ReturnedNamesOfASubqueryEnterTheScope) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  // The names are compared as a sequence, so each list must follow the iteration order of
  // scope.names. Names bound only inside a body must not appear: in the first case `b` is there
  // because it is returned, while in the write case `b` is created but stays inside.
  const Case cases[] = {
      {"MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b }", {"a", "b"}},
      {"MATCH (a) CALL { MATCH (c) RETURN c, c.x AS x }", {"a", "c", "x"}},
      // A name already bound is not an error and is not added twice.
      {"MATCH (a) CALL { MATCH (a) RETURN a }", {"a"}},
      // A body that ends in a write exposes nothing.
      {"MATCH (a) CALL { WITH a CREATE (b:L) }", {"a"}},
      {"CALL { MATCH (n) RETURN n UNION MATCH (m) RETURN m AS n }", {"n"}},
      {"CALL db.x() YIELD a, b AS c", {"a", "c"}},
      {"UNWIND [1] AS x", {"x"}},
  };
  for (const Case& c : cases) {
    cypher::Query q = parse(c.query);
    // A new scope for each case; a shared one would carry names from one query into the next and
    // could also cause double-binding errors.
    lower::BindingScope scope;
    auto plan = lower::lower_query(q.statement.clauses, scope, nullptr, q.statement.span);
    // A failed ASSERT leaves the whole test function, so the cases after the first failure are not
    // run.
    ASSERT_TRUE(plan.has_value()) << c.query << ": " << plan.error().to_string();
    EXPECT_EQ(std::vector<std::string>(scope.names.begin(), scope.names.end()), c.names)
        << c.query;
  }
}

// RETURN and a procedure CALL count as exposing rows, the latter even without YIELD. A CALL
// subquery takes the answer from its own body, so `CALL { CREATE (:A) }` gives false. WITH gives
// false although it projects, since nothing is returned after it.
TEST(LowerStatements, ExposesRowsIsDecidedByTheLastClause) {
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (n) RETURN n", true},
      {"CALL db.labels()", true},
      {"MATCH (n)", false},
      {"MATCH (n) WITH n", false},
      {"CREATE (:A) RETURN 1", true},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 1", true},
      {"MATCH (n) SET n.x = 1", false},
      {"CALL { MATCH (n) RETURN n }", true},
      {"CALL { MATCH (n) RETURN n UNION ALL MATCH (n) RETURN n }", true},
      {"CALL { CREATE (:A) }", false},
      {"CALL { CREATE (:A) UNION ALL CREATE (:B) }", false},
  };
  // The parsed query is a temporary, but it lives until the end of the full expression, so its
  // clauses remain valid throughout the call.
  for (const auto& [text, rows] : cases)
    EXPECT_EQ(lower::exposes_rows(parse(text).statement.clauses), rows) << text;
  // An empty list has no last clause to ask, and the answer must be false.
  EXPECT_FALSE(lower::exposes_rows({}));
}

// Lets a test write a bare expression: it is parsed as the only item of a RETURN, then taken out
// of the tree. The added prefix moves spans by 7 characters, so callers should not compare spans
// with their own text.
Expr return_expr(const std::string& text) {
  cypher::Query q = parse("RETURN " + text);
  // The clone is needed because `q` is destroyed on return, and the expression must outlive it.
  // std::get throws if the first clause is not a RETURN.
  return clone_expr(std::get<cypher::ReturnClause>(q.statement.clauses[0].value).items[0].expr);
}

// Each row names the unbound variable expected in the error, or `ok`. Only the first one met is
// reported: `CASE WHEN n THEN q ELSE r END` gives `q`, though `r` is unbound too. A
// comprehension's variable is visible in its WHERE and its result, so in `[x IN list | [x IN x | x
// + z]]` the inner source `x` is the outer variable and only `z` is left over. Pattern expressions
// pass even with unbound names inside, such as `zz`, because this check does not descend into
// them.
TEST(LowerStatements, ScopeTestReadsWhatIsEvaluatedInPlace) {
  lower::BindingScope scope;
  // Only these two names are bound, so every other free name in the expressions below counts as
  // unbound.
  scope.names = {"list", "n"};
  const std::pair<const char*, const char*> cases[] = {
      {"[x IN list WHERE x > 0 | x * 2]", "ok"},
      {"[x IN other WHERE x > 0]", "other"},
      {"any(x IN list WHERE x > n)", "ok"},
      {"any(x IN list WHERE x > y)", "y"},
      {"[x IN list | [x IN x | x + z]]", "z"},
      {"all(x IN zs WHERE x)", "zs"},
      {"n.a + m.b", "m"},
      {"CASE WHEN n THEN q ELSE r END", "q"},
      {"CASE s WHEN 1 THEN 2 END", "s"},
      {"f(n, g(h))", "h"},
      {"{k: n, j: v}", "v"},
      {"[n, w]", "w"},
      {"n[i]", "i"},
      {"n[..j]", "j"},
      {"n IS NULL OR u IN list", "u"},
      {"n STARTS WITH t", "t"},
      {"exists((a)-->(b))", "ok"},
      {"EXISTS { (a) WHERE a.x = zz }", "ok"},
      {"[(a)-->(b) | b]", "ok"},
      {"$param + 1", "ok"},
  };
  for (const auto& [text, unbound] : cases) {
    auto r = lower::check_in_scope(return_expr(text), scope);
    // The conversion to std::string makes this compare characters; two `const char*` values would
    // be compared by address. Since `ok` marks success, no case can use it as the name of an
    // unbound variable.
    if (std::string(unbound) == "ok") {
      EXPECT_TRUE(r.has_value()) << text;
    } else {
      // Leaves the test before the error is read from a result that has none.
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().message, "binding `" + std::string(unbound) + "` is not in scope")
          << text;
      EXPECT_EQ(r.error().kind, lower::LowerErrorKind::BindingNotFound);
    }
  }
}

// Numbers are chosen by looking at the scope and not from a running counter, so the same scope
// gives the same name on each call.
TEST(LowerStatements, FreshAnonNameTakesTheSmallestFreeNumber) {
  lower::BindingScope scope;
  EXPECT_EQ(lower::fresh_anon_name(scope), "__anon0");
  // The assignment replaces the contents and leaves a gap: 0, 1 and 3 are taken, so the answer
  // must be 2, not the count of names (3) or the highest number plus one (4).
  scope.names = {"__anon0", "__anon1", "__anon3"};
  EXPECT_EQ(lower::fresh_anon_name(scope), "__anon2");
  // The caller has to add the name itself, otherwise the next call would hand out `__anon2` again.
  // With 0 to 3 now taken, the search moves past the old gap to 4.
  scope.names.insert("__anon2");
  EXPECT_EQ(lower::fresh_anon_name(scope), "__anon4");
  EXPECT_EQ(scope.names.size(), 4u);  // the generator does not bind
}

}  // namespace
}  // namespace korvel::plan
