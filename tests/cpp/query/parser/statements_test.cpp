// Requests and statements: the EXPLAIN prefix, UNION arms, semicolons, the
// clause dispatcher, and the diagnostics of each.
#include <gtest/gtest.h>

#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::parse_text;

// Feeds whole query texts to the parser and checks the tree or the single error that comes back.
// The two table tests send each row through `parse_text`, which gives tree text on success and
// diagnostic text on failure, so one pair of strings serves both outcomes. The remaining tests
// call `parse_query` directly, because error counts, hints, spans and the clause variant's index
// do not appear in the dumped text of a good query. The tests share no state and can run in any
// order.
struct Case {
  const char* query;
  const char* expected;
};

TEST(CypherStatements, Framing) {
  // A semicolon does not close the request while a `UNION` follows: `RETURN 1; UNION RETURN 2` is
  // still one query with two arms. Each arm keeps its own `ALL` flag, so `UNION ALL` and `UNION`
  // may be mixed in one chain.
  const Case cases[] = {
      {"RETURN 1", "RETURN{1}"},
      {"RETURN 1;;;", "RETURN{1}"},
      {"RETURN 1; UNION RETURN 2", "RETURN{1} UNION RETURN{2}"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x", "RETURN{1 AS x} UNION ALL RETURN{2 AS x}"},
      {"RETURN 1 UNION ALL RETURN 2 UNION RETURN 3", "RETURN{1} UNION ALL RETURN{2} UNION RETURN{3}"},
      {"explain match (n) return n", "EXPLAIN MATCH{(n)} RETURN{n}"},
      {"EXPLAIN RAW VERBOSE MATCH (n) RETURN n", "EXPLAIN RAW VERBOSE MATCH{(n)} RETURN{n}"},
      {"EXPLAIN raw RETURN 1", "EXPLAIN RAW RETURN{1}"},
      {"EXPLAIN verbose RETURN 1", "EXPLAIN VERBOSE RETURN{1}"},
      {"MATCH (n) RETURN n", "MATCH{(n)} RETURN{n}"},
      {"CALL algo.wcc()", "CALL{algo::wcc()}"},
      {"CALL { MATCH (n) RETURN n } RETURN 1", "CALL SUBQUERY{MATCH{(n)} RETURN{n}} RETURN{1}"},
      {"create index FOR (n:L) ON (n.p)", "CREATE INDEX{:L(p)}"},
      {"// leading comment\nRETURN /* inline */ 1 // trailing", "RETURN{1}"},
  };
  // `EXPECT_EQ` lets the later rows run after a mismatch, and the streamed query text tells which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

TEST(CypherStatements, Failures) {
  // Spans are half-open byte ranges. Text without a single token is "empty" at [0..0) even when it
  // holds blanks or comments, while a lone `;` counts as input without clauses. A missing arm is
  // reported with zero width where its clause should start: in `RETURN 1 UNION ;` that is the
  // semicolon at 15, and in `RETURN 1 UNION` the end of the text at 14. A backquoted word is an
  // identifier and does not act as a keyword.
  const Case cases[] = {
      {"", "[UnexpectedEof] query is empty at [0..0)"},
      {"  /* only */ // comments\n", "[UnexpectedEof] query is empty at [0..0)"},
      {";", "[UnexpectedEof] query has no clauses at [0..0)"},
      {"UNION RETURN 1", "[UnexpectedEof] query has no clauses at [0..0)"},
      {"RETURN 1 UNION", "[UnexpectedEof] query has no clauses at [14..14)"},
      {"RETURN 1 UNION ALL ", "[UnexpectedEof] query has no clauses at [19..19)"},
      {"RETURN 1 UNION ;", "[UnexpectedEof] query has no clauses at [15..15)"},
      {"RETURN 1; RETURN 2", "[UnexpectedToken] expected end of input, found `RETURN` at [10..16)"},
      {"RETURN 1 )", "[UnexpectedToken] expected a clause keyword, found `)` at [9..10)"},
      {"RETURN 1; )", "[UnexpectedToken] expected end of input, found `)` at [10..11)"},
      {"EXPLAIN", "[UnexpectedEof] query has no clauses at [7..7)"},
      {"EXPLAIN VERBOSE RAW MATCH (n) RETURN n", "[UnexpectedToken] expected a clause keyword, found `identifier` at [16..19)"},
      {"explain(1)", "[UnexpectedToken] expected a clause keyword, found `identifier` at [0..7)"},
      {"`EXPLAIN` RETURN 1", "[UnexpectedToken] expected a clause keyword, found `identifier` at [0..9)"},
      {"OPTIONAL RETURN 1", "[UnexpectedToken] expected `MATCH` after `OPTIONAL` at [9..15)"},
      {"OPTIONAL", "[UnexpectedToken] expected `MATCH` after `OPTIONAL` at [8..8)"},
      {"OPTIONAL WITH x", "[UnexpectedToken] expected `MATCH` after `OPTIONAL` at [9..13)"},
      {"WHERE x = 1", "[UnexpectedToken] expected a clause keyword, found `WHERE` at [0..5)"},
      {"`MATCH` (n)", "[UnexpectedToken] expected a clause keyword, found `identifier` at [0..7)"},
      {"ORDER BY x", "[UnexpectedToken] expected a clause keyword, found `ORDER` at [0..5)"},
      {"1", "[UnexpectedToken] expected a clause keyword, found `integer literal` at [0..1)"},
      {"$p", "[UnexpectedToken] expected a clause keyword, found `parameter` at [0..2)"},
      {"'s'", "[UnexpectedToken] expected a clause keyword, found `string literal` at [0..3)"},
      {"ON x", "[UnexpectedToken] expected a clause keyword, found `ON` at [0..2)"},
      {"hello", "[UnexpectedToken] expected a clause keyword, found `identifier` at [0..5)"},
      {"RETURN (1, 2)", "[UnexpectedToken] expected `)`, found `,` at [9..10)"},
      {"RETURN a LIMIT 2 SKIP 1", "[UnexpectedToken] expected a clause keyword, found `SKIP` at [17..21)"},
      {"MATCH (n) RETURN n 'x' RETURN", "[UnexpectedToken] expected a clause keyword, found `string literal` at [19..22)"},
  };
  // Once a clause is complete, a leftover token is judged as the start of the next clause, which
  // is why `SKIP` after `LIMIT` yields "expected a clause keyword". After a semicolon the same
  // kind of leftover yields "expected end of input".
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

TEST(CypherStatements, ExactlyOneDiagnostic) {
  // The mixed label separators stand earlier in the text than the open quote, yet only the quote
  // is reported.
  auto q = parse_query("MATCH (n:A|B:C) RETURN n.end, 'unterminated");
  ASSERT_FALSE(q.has_value());
  // Must be an `ASSERT`, since the next check indexes element 0 and that needs a non-empty list.
  ASSERT_EQ(q.error().size(), 1u);
  // The lexer runs over the whole text first.
  EXPECT_EQ(q.error()[0].kind, ParseErrorKind::UnterminatedString);
  // With the open string removed the text gets past the lexer, so the label error now surfaces.
  auto two = parse_query("MATCH (n:A|B:C) RETURN n.end");
  ASSERT_EQ(two.error().size(), 1u);
  EXPECT_EQ(two.error()[0].message, "cannot mix '|' (any-of) and ':' (all-of) label separators");
  EXPECT_FALSE(two.error()[0].hint.has_value());
}

TEST(CypherStatements, Spans) {
  auto q = parse_query("EXPLAIN MATCH (n) RETURN n; ; UNION ALL RETURN 2 AS n");
  ASSERT_TRUE(q.has_value());
  // The request runs from `EXPLAIN` at 0 to the end of the last arm at 53. The first statement
  // leaves out both the prefix and the semicolons, giving [8..26). A union branch starts at its
  // `UNION` keyword at 30, but the statement inside it starts at `RETURN`, at 40.
  EXPECT_EQ(q->span, (Span{0, 53}));
  EXPECT_EQ(q->statement.span, (Span{8, 26}));
  ASSERT_EQ(q->unions.size(), 1u);
  EXPECT_TRUE(q->unions[0].all);
  EXPECT_EQ(q->unions[0].span, (Span{30, 53}));
  EXPECT_EQ(q->unions[0].statement.span, (Span{40, 53}));
  auto plain = parse_query("  RETURN 1 ;");
  // Leading blanks and the trailing ` ;` lie outside the span: `RETURN` starts at 2 and `1` ends
  // at 10.
  EXPECT_EQ(plain->span, (Span{2, 10}));
  EXPECT_FALSE(plain->explain);
  EXPECT_TRUE(plain->unions.empty());
}

TEST(CypherStatements, SchemaCommandClauses) {
  // The first word does not decide the answer: `CREATE INDEX` is a schema command and `CREATE (n)`
  // is not, and a procedure call such as `db.labels()` is not one either.
  const std::pair<const char*, bool> cases[] = {
      {"SHOW INDEXES", true},
      {"DROP INDEX x", true},
      {"DROP VECTOR INDEX x", true},
      {"CREATE INDEX ON :L(p)", true},
      {"CREATE VECTOR INDEX v ON :L(p) METRIC cosine DIMENSION 3", true},
      {"CREATE FULLTEXT INDEX f ON :L(p)", true},
      {"CREATE CONSTRAINT ON (n:L) ASSERT n.p IS UNIQUE", true},
      {"CREATE (n)", false},
      {"MATCH (n) RETURN n", false},
      {"CALL db.labels()", false},
  };
  for (const auto& [text, schema] : cases) {
    auto q = parse_query(text);
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_EQ(q->statement.clauses[0].is_schema_command(), schema) << text;
  }
  auto drop = parse_query("DROP VECTOR INDEX v");
  // These are bare positions in the clause variant, so adding or moving an alternative before them
  // changes the numbers. They also show that the vector and fulltext drops land in different
  // alternatives.
  EXPECT_EQ(drop->statement.clauses[0].value.index(), 12u);
  auto drop_ft = parse_query("DROP FULLTEXT INDEX v");
  EXPECT_EQ(drop_ft->statement.clauses[0].value.index(), 13u);
}

}  // namespace
}  // namespace korvel::cypher
