// Reading, updating and CALL clauses: every form, its spans and failures.
#include <gtest/gtest.h>

#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::parse_text;

// One table row. The second string holds the canonical dump of the tree, the diagnostic text when
// parsing fails, or a printed span in the span table.
struct Case {
  const char* query;
  const char* expected;
};

// Returns the clause at a zero-based position as type T. A wrong index or a clause of another kind
// throws, which gtest reports as a failure of the running test. The reference points into q, so q
// must outlive it.
template <class T>
const T& clause_at(const Query& q, size_t i) {
  return std::get<T>(q.statement.clauses.at(i).value);
}

// The dump is normalised: keywords come out in upper case, an explicit ascending order disappears,
// and operators gain parentheses. SKIP and LIMIT take expressions, so LIMIT -1 parses as a minus
// applied to 1. In WITH, the WHERE comes after ORDER BY and LIMIT. A bare pattern used as a
// condition prints inside exists(...).
TEST(CypherClauses, ReadingAndProjection) {
  const Case cases[] = {
      {"MATCH (a), (b) WHERE a.x = b.x RETURN a", "MATCH{(a), (b) WHERE (a.x = b.x)} RETURN{a}"},
      {"OPTIONAL MATCH (a) RETURN a", "OPTIONAL MATCH{(a)} RETURN{a}"},
      {"optional match (a) return a", "OPTIONAL MATCH{(a)} RETURN{a}"},
      {"RETURN DISTINCT a, b AS c ORDER BY a DESC, c SKIP 1 LIMIT 2", "RETURN{DISTINCT a, b AS c ORDER BY a DESC, c SKIP 1 LIMIT 2}"},
      {"RETURN a ORDER BY a ASCENDING, b DESCENDING", "RETURN{a ORDER BY a, b DESC}"},
      {"RETURN a SKIP $s", "RETURN{a SKIP $s}"},
      {"RETURN a LIMIT 10", "RETURN{a LIMIT 10}"},
      {"RETURN 1 LIMIT -1", "RETURN{1 LIMIT -(1)}"},
      {"RETURN *", "RETURN{*}"},
      {"RETURN *, n", "RETURN{*, n}"},
      {"WITH a ORDER BY a LIMIT 3 WHERE a > 1 RETURN a", "WITH{a ORDER BY a LIMIT 3 WHERE (a > 1)} RETURN{a}"},
      {"WITH DISTINCT a AS b WHERE b RETURN b", "WITH{DISTINCT a AS b WHERE b} RETURN{b}"},
      {"WITH * RETURN x", "WITH{*} RETURN{x}"},
      {"UNWIND [1, 2] AS x RETURN x", "UNWIND{[1, 2] AS x} RETURN{x}"},
      {"UNWIND $xs AS `the x` RETURN `the x`", "UNWIND{$xs AS `the x`} RETURN{`the x`}"},
      {"MATCH (a) MATCH (b) WHERE NOT (a)-->(b) RETURN a, b", "MATCH{(a)} MATCH{(b) WHERE NOT (exists((a)-->(b)))} RETURN{a, b}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// The plus and the equals sign are separate tokens, which is why `n + = 1` reads the same as `n +=
// 1`. The right side of += may be any expression, even a number, and a FOREACH body may hold a
// RETURN as far as the parser is concerned. In the last entry the word `index` after CREATE
// selects the index statement, so the parser wants FOR and stops at the `=` at offset 13.
TEST(CypherClauses, Updating) {
  const Case cases[] = {
      {"CREATE (a:A)-[:R]->(b:B), (c)", "CREATE{(a:A)-[:R]->(b:B), (c)}"},
      {"CREATE p = (a)-[:R {w: 1}]->(b)", "CREATE{p = (a)-[:R {w: 1}]->(b)}"},
      {"MERGE (n:A {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3", "MERGE{(n:A {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3}"},
      {"MERGE (n) ON MATCH SET n.a = 1 ON MATCH SET n.b = 2", "MERGE{(n) ON MATCH SET n.a = 1 ON MATCH SET n.b = 2}"},
      {"MERGE (a)-[r:R]->(b)", "MERGE{(a)-[r:R]->(b)}"},
      {"SET n.x = 1, n += $props, n = {a: 1}, n:A:B", "SET{n.x = 1, n += $props, n = {a: 1}, n:A:B}"},
      {"SET n += 1", "SET{n += 1}"},
      {"SET n + = 1", "SET{n += 1}"},
      {"SET n.`a b` = n.x + 1", "SET{n.`a b` = (n.x + 1)}"},
      {"REMOVE n.x, n:A:B", "REMOVE{n.x, n:A:B}"},
      {"DELETE a", "DELETE{a}"},
      {"DETACH DELETE a, b", "DETACH DELETE{a, b}"},
      {"DELETE r, n.x[0]", "DELETE{r, n.x[0]}"},
      {"FOREACH (x IN [1, 2] | CREATE (:N {v: x}))", "FOREACH{x IN [1, 2] | CREATE{(:N {v: x})}}"},
      {"foreach (x IN l | SET x.a = 1 REMOVE x.b)", "FOREACH{x IN l | SET{x.a = 1} REMOVE{x.b}}"},
      {"FOREACH (x IN l | FOREACH (y IN x | CREATE (n)))", "FOREACH{x IN l | FOREACH{y IN x | CREATE{(n)}}}"},
      {"FOREACH (x IN l | RETURN x)", "FOREACH{x IN l | RETURN{x}}"},
      {"CREATE index = (a)-->(b)", "[UnexpectedToken] expected `FOR`, found `=` at [13..14)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// At the end of the text the span is empty and sits at the text's length, as in [6..6) for `SET
// n:`. Messages that list several choices, such as the one after ON, keep the kind UnexpectedToken
// even there. A property accepts just `=`, because += works on a whole variable. An empty FOREACH
// body is reported over the whole clause, [0..19), and not at the closing parenthesis. Backticks
// turn FOREACH into an ordinary identifier, which cannot start a clause.
TEST(CypherClauses, UpdatingFailures) {
  const Case cases[] = {
      {"MERGE (n) ON SET n.x = 1", "[UnexpectedToken] expected `MATCH` or `CREATE` after `ON` at [13..16)"},
      {"MERGE (n) ON", "[UnexpectedToken] expected `MATCH` or `CREATE` after `ON` at [12..12)"},
      {"MERGE (n) ON MATCH n.x = 1", "[UnexpectedToken] expected `SET`, found `identifier` at [19..20)"},
      {"SET n + 1", "[UnexpectedToken] expected `.`, `=`, `+=`, or `:` in SET item at [6..7)"},
      {"SET n", "[UnexpectedToken] expected `.`, `=`, `+=`, or `:` in SET item at [5..5)"},
      {"SET n.x += 1", "[UnexpectedToken] expected `=`, found `+` at [8..9)"},
      {"SET n.x", "[UnexpectedEof] expected `=`, found `<eof>` at [7..7)"},
      {"SET n:", "[UnexpectedEof] expected identifier, found end of input at [6..6)"},
      {"SET match = 1", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [4..9)"},
      {"SET n.x = 1,", "[UnexpectedEof] expected identifier, found end of input at [12..12)"},
      {"REMOVE n", "[UnexpectedToken] expected `.` or `:` in REMOVE item at [8..8)"},
      {"REMOVE n = 1", "[UnexpectedToken] expected `.` or `:` in REMOVE item at [9..10)"},
      {"DETACH a", "[UnexpectedToken] expected `DELETE`, found `identifier` at [7..8)"},
      {"DELETE", "[UnexpectedEof] expected expression at [6..6)"},
      {"CREATE", "[UnexpectedEof] expected `(`, found `<eof>` at [6..6)"},
      {"FOREACH (x IN l | )", "[UnexpectedToken] FOREACH body must contain at least one update clause at [0..19)"},
      {"FOREACH (x IN l | CREATE (n)", "[UnexpectedEof] unterminated FOREACH: expected `)` at [28..28)"},
      {"FOREACH (x IN l CREATE (n))", "[UnexpectedToken] expected `|`, found `CREATE` at [16..22)"},
      {"FOREACH x IN l | CREATE (n))", "[UnexpectedToken] expected `(`, found `identifier` at [8..9)"},
      {"FOREACH (x l | CREATE (n))", "[UnexpectedToken] expected `IN`, found `identifier` at [11..12)"},
      {"FOREACH (x IN l | CREATE (n); )", "[UnexpectedToken] expected a clause keyword, found `;` at [28..29)"},
      {"`FOREACH` (x IN l | CREATE (n))", "[UnexpectedToken] expected a clause keyword, found `identifier` at [0..9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// A trailing comma demands another item, so the error falls on whatever follows it. WHERE closes a
// WITH, so an ORDER BY after it is taken for the start of a new clause and rejected at offset 19.
// Reserved words are named in upper case in the message, while the span covers the word as typed.
TEST(CypherClauses, ReadingFailures) {
  const Case cases[] = {
      {"RETURN a,", "[UnexpectedEof] expected expression at [9..9)"},
      {"RETURN a ORDER a", "[UnexpectedToken] expected `BY`, found `identifier` at [15..16)"},
      {"RETURN a ORDER BY", "[UnexpectedEof] expected expression at [17..17)"},
      {"UNWIND [1] x", "[UnexpectedToken] expected `AS`, found `identifier` at [11..12)"},
      {"UNWIND [1] AS match", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [14..19)"},
      {"UNWIND [1] AS", "[UnexpectedEof] expected identifier, found end of input at [13..13)"},
      {"WITH a WHERE a > 1 ORDER BY a", "[UnexpectedToken] expected a clause keyword, found `ORDER` at [19..24)"},
      {"MATCH (n) WHERE", "[UnexpectedEof] expected expression at [15..15)"},
      {"MATCH (n), RETURN n", "[UnexpectedToken] expected `(`, found `RETURN` at [11..17)"},
      {"RETURN x AS true", "[ReservedKeyword] `TRUE` is a reserved Cypher keyword and cannot be used as an identifier here at [12..16)"},
      {"RETURN x AS 5", "[UnexpectedToken] expected identifier, found `integer literal` at [12..13)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// The last dot splits a procedure name: what precedes it is the namespace, and the dump joins the
// two with `::`. A call without parentheses prints like one with an empty argument list. A UNION
// inside the braces belongs to the subquery, whereas one after the closing brace joins two whole
// queries.
TEST(CypherClauses, Calls) {
  const Case cases[] = {
      {"CALL algo.pagerank() YIELD node, score AS s", "CALL{algo::pagerank() YIELD node, score AS s}"},
      {"CALL db.index.vector.queryNodes('idx', 5, $v)", "CALL{db.index.vector::queryNodes('idx', 5, $v)}"},
      {"CALL myproc", "CALL{myproc()}"},
      {"call myproc yield x", "CALL{myproc() YIELD x}"},
      {"CALL `my proc`.`x`() YIELD `a b`", "CALL{my proc::x() YIELD `a b`}"},
      {"CALL p(1 + 2, [x]) YIELD a RETURN a", "CALL{p((1 + 2), [x]) YIELD a} RETURN{a}"},
      {"CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m }", "CALL SUBQUERY{MATCH{(n)} RETURN{n} UNION ALL MATCH{(m)} RETURN{m}}"},
      {"CALL { RETURN 1 UNION RETURN 2 UNION ALL RETURN 3 }", "CALL SUBQUERY{RETURN{1} UNION RETURN{2} UNION ALL RETURN{3}}"},
      {"CALL { CALL { RETURN 1 } RETURN 2 } RETURN 3", "CALL SUBQUERY{CALL SUBQUERY{RETURN{1}} RETURN{2}} RETURN{3}"},
      {"CALL { RETURN 1 } UNION CALL { RETURN 2 }", "CALL SUBQUERY{RETURN{1}} UNION CALL SUBQUERY{RETURN{2}}"},
      {"CALL { FOREACH (x IN l | CREATE (n)) }", "CALL SUBQUERY{FOREACH{x IN l | CREATE{(n)}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// An empty subquery arm is reported as an empty span at the token found in place of a clause. In
// `CALL { }` that is the brace at 7, and after a dangling UNION it is the brace at 32. If the text
// ends first, the unterminated message wins, even when the body is still empty as in `CALL {`. A
// backticked `yield` does not count as the keyword, so it is read as the start of another clause.
TEST(CypherClauses, CallFailures) {
  const Case cases[] = {
      {"CALL algo.wcc() WHERE x", "[UnexpectedToken] expected a clause keyword, found `WHERE` at [16..21)"},
      {"CALL algo.wcc() `yield` x", "[UnexpectedToken] expected a clause keyword, found `identifier` at [16..23)"},
      {"CALL algo.(", "[UnexpectedToken] expected identifier, found `(` at [10..11)"},
      {"CALL a.b(1,)", "[UnexpectedToken] expected expression, found `)` at [11..12)"},
      {"CALL a.b(1", "[UnexpectedEof] expected `)`, found `<eof>` at [10..10)"},
      {"CALL match.x()", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [5..10)"},
      {"CALL p() YIELD end", "[ReservedKeyword] `END` is a reserved Cypher keyword and cannot be used as an identifier here at [15..18)"},
      {"CALL p() YIELD", "[UnexpectedEof] expected identifier, found end of input at [14..14)"},
      {"CALL", "[UnexpectedEof] expected identifier, found end of input at [4..4)"},
      {"CALL { }", "[UnexpectedToken] CALL subquery body must contain at least one clause at [7..7)"},
      {"CALL { MATCH (n) RETURN n UNION }", "[UnexpectedToken] CALL subquery body must contain at least one clause at [32..32)"},
      {"CALL { UNION RETURN 1 }", "[UnexpectedToken] CALL subquery body must contain at least one clause at [7..7)"},
      {"CALL { MATCH (n)", "[UnexpectedEof] unterminated CALL subquery: expected `}` at [16..16)"},
      {"CALL {", "[UnexpectedEof] unterminated CALL subquery: expected `}` at [6..6)"},
      {"CALL { RETURN 1; }", "[UnexpectedToken] expected a clause keyword, found `;` at [15..16)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// Spans are half-open offsets into the query text. A clause runs from its first keyword to the end
// of its last token, so the space between two clauses belongs to neither: MATCH ends at 28 and
// RETURN starts at 29.
TEST(CypherClauses, ReadingSpans) {
  auto q = parse_query(
      "OPTIONAL MATCH (a) WHERE a.x RETURN DISTINCT a, b AS c ORDER BY a DESC SKIP 1 LIMIT 2");
  ASSERT_TRUE(q.has_value());
  const auto& m = clause_at<MatchClause>(*q, 0);
  EXPECT_TRUE(m.optional);
  EXPECT_EQ(m.span, (Span{0, 28}));
  const auto& r = clause_at<ReturnClause>(*q, 1);
  EXPECT_TRUE(r.distinct);
  EXPECT_EQ(r.span, (Span{29, 85}));
  // A projection item's span includes its alias: `b AS c` fills [48..54).
  EXPECT_EQ(r.items[1].span, (Span{48, 54}));

  // Here the expected string is the span of the second clause. Each query opens with `MATCH (a) `,
  // ten characters long, so the clause under test starts at 10. Optional tails must extend the
  // span: `CALL p` ends at 16 and `CALL p()` at 18, and the WHERE of a WITH counts as part of it.
  const Case spans[] = {
      {"MATCH (a) RETURN a", "[10..18)"},
      {"MATCH (a) RETURN a ORDER BY a DESC", "[10..34)"},
      {"MATCH (a) RETURN a SKIP 3", "[10..25)"},
      {"MATCH (a) WITH a LIMIT 1 WHERE a.x", "[10..34)"},
      {"MATCH (a) WITH a ORDER BY a", "[10..27)"},
      {"MATCH (a) UNWIND a AS b", "[10..23)"},
      {"MATCH (a) CREATE (b), (c)-->(d)", "[10..31)"},
      {"MATCH (a) MERGE (b)", "[10..19)"},
      {"MATCH (a) MERGE (b) ON CREATE SET b.x = 1", "[10..41)"},
      {"MATCH (a) SET a.x = 1, a:L", "[10..26)"},
      {"MATCH (a) REMOVE a.x", "[10..20)"},
      {"MATCH (a) DETACH DELETE a", "[10..25)"},
      {"MATCH (a) FOREACH (x IN a | SET x.y = 1)", "[10..40)"},
      {"MATCH (a) CALL p.q(1) YIELD z AS w", "[10..34)"},
      {"MATCH (a) CALL p", "[10..16)"},
      {"MATCH (a) CALL p()", "[10..18)"},
      {"MATCH (a) CALL { RETURN 1 }", "[10..27)"},
      {"MATCH (a) MATCH (b) WHERE b.k = 1", "[10..33)"},
  };
  for (const Case& c : spans) {
    auto parsed = parse_query(c.query);
    // An assertion is needed here because the next line dereferences the result. It leaves the
    // test at the first query that fails to parse, so later rows are not checked.
    ASSERT_TRUE(parsed.has_value()) << c.query;
    EXPECT_EQ(parsed->statement.clauses.at(1).span().to_string(), c.expected) << c.query;
  }
}

// One query holds MERGE, SET and REMOVE, so the offsets below count from the start of the whole
// text, not from each clause.
TEST(CypherClauses, UpdatingParts) {
  auto q = parse_query("MERGE (n) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n += $p SET n:A:B REMOVE n.x, n:C");
  ASSERT_TRUE(q.has_value());
  const auto& merge = clause_at<MergeClause>(*q, 0);
  ASSERT_EQ(merge.actions.size(), 2u);
  EXPECT_TRUE(merge.actions[0].on_create);
  // An action's span starts at CREATE or MATCH, after the ON. Here ON stands at 10 and the span
  // opens at 13.
  EXPECT_EQ(merge.actions[0].span, (Span{13, 31}));
  EXPECT_FALSE(merge.actions[1].on_create);
  EXPECT_EQ(merge.actions[1].span, (Span{35, 61}));
  const auto& prop = std::get<SetItem::Property>(merge.actions[0].items[0].value);
  EXPECT_EQ(prop.span, (Span{24, 31}));
  EXPECT_EQ(prop.target.span, (Span{24, 27}));
  // The base variable carries the span of the whole target `n.c`, [24..27), not just the one
  // character of `n`.
  EXPECT_EQ(prop.target.base->span, (Span{24, 27}));
  EXPECT_EQ(std::get<Variable>(prop.target.base->kind).name.name, "n");
  EXPECT_EQ(prop.target.key.name, "c");
  // SetItem is a variant over the forms an item can take. `n += $p` is the second item of the ON
  // MATCH action and has its own alternative, distinct from the property assignment before it.
  const auto& merge_props = std::get<SetItem::MergeProperties>(merge.actions[1].items[1].value);
  EXPECT_EQ(merge_props.span, (Span{54, 61}));
  const auto& labels = std::get<SetItem::Labels>(clause_at<SetClause>(*q, 1).items[0].value);
  EXPECT_EQ(labels.labels.size(), 2u);
  EXPECT_EQ(labels.span, (Span{66, 71}));
  const auto& remove = clause_at<RemoveClause>(*q, 2);
  EXPECT_EQ(remove.items[0].span(), (Span{79, 82}));
  EXPECT_EQ(remove.items[1].span(), (Span{84, 87}));

  auto d = parse_query("DETACH DELETE a, b");
  const auto& del = clause_at<DeleteClause>(*d, 0);
  EXPECT_TRUE(del.detach);
  EXPECT_EQ(del.exprs.size(), 2u);
  // The span opens at DETACH, so it covers both keywords and the two expressions.
  EXPECT_EQ(del.span, (Span{0, 18}));
}

TEST(CypherClauses, CallParts) {
  auto q = parse_query("CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s");
  ASSERT_TRUE(q.has_value());
  const auto& call = clause_at<CallClause>(*q, 0);
  // The namespace is kept as one string with its inner dots, and the final part alone is the name.
  EXPECT_EQ(call.namespace_, "db.index.vector");
  EXPECT_EQ(call.name, "queryNodes");
  EXPECT_EQ(call.args.size(), 3u);
  ASSERT_EQ(call.yield_items.size(), 2u);
  EXPECT_EQ(call.yield_items[1].alias->name, "s");
  EXPECT_EQ(call.yield_items[1].span, (Span{58, 68}));
  EXPECT_EQ(call.span, (Span{0, 68}));
  auto one = parse_query("CALL myproc");
  // A name without a dot has no namespace at all, which differs from an empty string.
  EXPECT_FALSE(clause_at<CallClause>(*one, 0).namespace_.has_value());

  // The two spaces after the brace make the offsets tell apart the body, its first arm and the
  // clause around them.
  auto sub = parse_query("CALL {  MATCH (n) RETURN n UNION ALL RETURN 1 } RETURN 2");
  ASSERT_TRUE(sub.has_value());
  const auto& s = clause_at<CallSubqueryClause>(*sub, 0);
  // The body starts at its first token and ends where the closing brace begins, so the leading
  // spaces are left out but the one before the brace is included: [8..46), with the brace at 46.
  EXPECT_EQ(s.inner_span, (Span{8, 46}));
  EXPECT_EQ(s.span, (Span{0, 47}));
  EXPECT_EQ(s.subquery.span, (Span{8, 26}));
  // The first arm is stored in subquery and each later arm in unions, so two arms give a single
  // union entry.
  ASSERT_EQ(s.unions.size(), 1u);
  EXPECT_TRUE(s.unions[0].all);
  // The entry's span starts at the word UNION, not at the arm's first clause, and ends at 45 with
  // the last token.
  EXPECT_EQ(s.unions[0].span, (Span{27, 45}));
}

}  // namespace
}  // namespace korvel::cypher
