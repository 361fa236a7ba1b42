// Expressions: precedence and associativity, every primary and postfix
// form, their spans and their failures. Trees are compared through their
// canonical text, which parenthesises every operator.
#include <gtest/gtest.h>

#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::diagnostic_text;

// The canonical text of `RETURN <expr>`'s one item, or the diagnostic.
std::string expr_text(std::string_view expr) {
  // The prefix is seven characters long, so any span in a diagnostic from this helper is shifted
  // by 7 against the bare expression.
  auto q = parse_query("RETURN " + std::string(expr));
  // A failed parse returns a list of diagnostics, and the comparison uses just the first.
  if (!q) return diagnostic_text(q.error().front());
  const auto& ret = std::get<ReturnClause>(q->statement.clauses.at(0).value);
  // Reports a wrong item count instead of comparing the first item. Otherwise an expression split
  // at a top-level comma could pass unnoticed.
  if (ret.items.size() != 1) return "<" + std::to_string(ret.items.size()) + " items>";
  return expr_to_cypher_text(ret.items[0].expr);
}

// Reaches the expression of one RETURN item, with both positions counted from zero. It throws if
// the clause is not a RETURN or an index is out of range, and the reference it returns lives
// inside q.
const Expr& item_expr(const Query& q, size_t clause = 0, size_t item = 0) {
  return std::get<ReturnClause>(q.statement.clauses.at(clause).value).items.at(item).expr;
}

// Depending on the test, the input is a bare expression or a whole query. The expected string is
// canonical text, a tree dump, a diagnostic or a span.
struct Case {
  const char* input;
  const char* expected;
};

// From loosest to tightest the levels are OR, XOR, AND, NOT, the comparisons, plus and minus, then
// times, divide and modulo, unary minus, power, and the postfix forms. Power groups to the right,
// the other arithmetic to the left. Since power binds tighter than unary minus, `-2 ^ 2` negates
// the square, yet an exponent may carry its own minus, as in `2 ^ -3`.
TEST(CypherExpressions, PrecedenceAndAssociativity) {
  // IN, IS NULL, =~ and the string operators share the comparison level but do not chain: they
  // take everything to their left as one operand. So in `a < b IS NULL < c` the last < compares
  // the result of IS NULL with c. In a true chain the middle operand appears twice in the tree, as
  // `n.x + 1` does in `1 < n.x + 1 <= 3`.
  const Case cases[] = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"2 ^ 3 ^ 2", "(2 ^ (3 ^ 2))"},
      {"-2 ^ 2", "-((2 ^ 2))"},
      {"-x * y", "(-(x) * y)"},
      {"-a.b", "-(a.b)"},
      {"10 - 2 - 3", "((10 - 2) - 3)"},
      {"8 / 4 / 2 % 3", "(((8 / 4) / 2) % 3)"},
      {"a OR b XOR c AND d", "(a OR (b XOR (c AND d)))"},
      {"a AND b OR c", "((a AND b) OR c)"},
      {"a XOR b XOR c", "((a XOR b) XOR c)"},
      {"NOT a = b", "NOT ((a = b))"},
      {"NOT a AND b", "(NOT (a) AND b)"},
      {"NOT NOT a", "NOT (NOT (a))"},
      // Comparisons chain: each compares its neighbours, joined by AND.
      {"a < b < c", "((a < b) AND (b < c))"},
      {"a = b <> c <= d >= e > f =~ g",
       "((((((a = b) AND (b <> c)) AND (c <= d)) AND (d >= e)) AND (e > f)) =~ g)"},
      {"1 < n.x + 1 <= 3", "((1 < (n.x + 1)) AND ((n.x + 1) <= 3))"},
      {"a < b AND c < d < e", "((a < b) AND ((c < d) AND (d < e)))"},
      {"a =~ b < c", "((a =~ b) < c)"},
      {"a < b IS NULL < c", "(((a < b) IS NULL) < c)"},
      {"a + b < c < d", "(((a + b) < c) AND (c < d))"},
      {"NOT a < b < c", "NOT (((a < b) AND (b < c)))"},
      {"a + b IN c", "((a + b) IN c)"},
      {"a IN b IN c", "((a IN b) IN c)"},
      {"a IN [1, 2] AND b", "((a IN [1, 2]) AND b)"},
      {"x IS NOT NULL AND y", "((x IS NOT NULL) AND y)"},
      {"a IS NULL IS NULL", "((a IS NULL) IS NULL)"},
      {"a + 1 IS NULL", "((a + 1) IS NULL)"},
      {"NOT a IS NULL", "NOT ((a IS NULL))"},
      {"a STARTS WITH 'x' OR a ENDS WITH b CONTAINS c", "((a STARTS WITH 'x') OR ((a ENDS WITH b) CONTAINS c))"},
      {"a + b STARTS WITH c", "((a + b) STARTS WITH c)"},
      {"a * -b", "(a * -(b))"},
      {"- - 1", "-(-(1))"},
      {"a - -1", "(a - -(1))"},
      {"a * b + c * d", "((a * b) + (c * d))"},
      {"a ^ b * c", "((a ^ b) * c)"},
      {"a = NOT b", "(a = NOT (b))"},
      {"1 - 2 ^ -3", "(1 - (2 ^ -(3)))"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_text(c.input), c.expected) << c.input;
}

// Much of this table settles what an opening parenthesis or bracket means. A parenthesised name
// with labels is read as a label test, but a property map, a `|` between labels or a following
// relationship turns it into a pattern, printed inside exists(...). A bracket starts a
// comprehension after `x IN` or a relationship pattern, and a plain list otherwise, so `[(1), 2]`
// is a list of two numbers.
TEST(CypherExpressions, PrimaryAndPostfixForms) {
  // `any` and `none` act as quantifiers only when the call contains an IN clause, and otherwise
  // remain ordinary names: `any(x)` is a function call and `none.x` a property. Quantifier names
  // print in lower case, whatever the input used. A relationship star without bounds prints as
  // `*..`, and parentheses that merely group leave no node behind, so `((n))` comes out as `n`.
  const Case cases[] = {
      {"1", "1"},
      {"1.5", "1.5"},
      {"'s'", "'s'"},
      {"TRUE", "TRUE"},
      {"false", "FALSE"},
      {"null", "NULL"},
      {"$p", "$p"},
      {"*", "*"},
      {"n", "n"},
      {"`odd name`", "`odd name`"},
      {"n.name", "n.name"},
      {"n.a.b.c", "n.a.b.c"},
      {"n.`end`", "n.`end`"},
      {"n.name(1)", "n.name(1)"},
      {"db.labels()", "db.labels()"},
      {"toUpper(n.name)", "toUpper(n.name)"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT *)", "count(DISTINCT *)"},
      {"count()", "count()"},
      {"count(DISTINCT n.x)", "count(DISTINCT n.x)"},
      {"f(a, b, c)", "f(a, b, c)"},
      {"f(*, 1)", "f(*, 1)"},
      {"f(x)[0].y", "f(x)[0].y"},
      {"xs[1]", "xs[1]"},
      {"xs[1..]", "xs[1..]"},
      {"xs[..2]", "xs[..2]"},
      {"xs[..]", "xs[..]"},
      {"xs[1..2]", "xs[1..2]"},
      {"xs[0][1]", "xs[0][1]"},
      {"m['k']", "m['k']"},
      {"[]", "[]"},
      {"[1, [2, 3]]", "[1, [2, 3]]"},
      {"{}", "{}"},
      {"{a: 1, b: [1, 2]}", "{a: 1, b: [1, 2]}"},
      {"{a: 1, a: 2}", "{a: 1, a: 2}"},
      {"{`a key`: 1}", "{`a key`: 1}"},
      {"{a: 1}.a", "{a: 1}.a"},
      {"[x IN range(1, 3) | x * 2]", "[x IN range(1, 3) | (x * 2)]"},
      {"[x IN xs WHERE x > 1]", "[x IN xs WHERE (x > 1)]"},
      {"[x IN xs]", "[x IN xs]"},
      {"[x IN xs WHERE x > 1 | x]", "[x IN xs WHERE (x > 1) | x]"},
      {"[`x` IN xs]", "[`x` IN xs]"},
      {"[(a)-->(b) | b.name]", "[(a)-->(b) | b.name]"},
      {"[(a)-[:R]->(b) WHERE b.x > 1 | b]", "[(a)-[:R]->(b) WHERE (b.x > 1) | b]"},
      {"[(n) | n]", "[(n) | n]"},
      {"[(1), 2]", "[1, 2]"},
      {"[(1 + 2), 3]", "[(1 + 2), 3]"},
      {"[(n:L), (n)]", "[__label_eq(n, 'L'), n]"},
      {"[(n {k: 1})]", "[exists((n {k: 1}))]"},
      {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"ALL(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"ANY(x IN xs WHERE x)", "any(x IN xs WHERE x)"},
      {"none(x IN xs WHERE x)", "none(x IN xs WHERE x)"},
      {"single(x IN xs WHERE x)", "single(x IN xs WHERE x)"},
      {"`all`(x IN xs WHERE x)", "all(x IN xs WHERE x)"},
      {"any(x)", "any(x)"},
      {"any", "any"},
      {"none.x", "none.x"},
      {"CASE x WHEN 1 THEN 2 END", "CASE x WHEN 1 THEN 2 END"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END", "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END"},
      {"case x + 1 when 2 then 'a' else 'b' end", "CASE (x + 1) WHEN 2 THEN 'a' ELSE 'b' END"},
      {"exists((a)-->(b))", "exists((a)-->(b))"},
      {"EXISTS((a)-[:KNOWS*]->(b))", "exists((a)-[:KNOWS*..]->(b))"},
      {"`exists`((a))", "exists((a))"},
      {"EXISTS { MATCH (a)-->(b) WHERE a.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) }"},
      {"exists { (a)-->(b), (b)-->(c) WHERE a <> c }", "EXISTS { MATCH (a)-->(b), (b)-->(c) WHERE (a <> c) }"},
      {"exists { p = (a)-->(b) }", "EXISTS { MATCH p = (a)-->(b) }"},
      {"(a)-[:R]->(b)", "exists((a)-[:R]->(b))"},
      {"(:Person)", "exists((:Person))"},
      // A node alone is a pattern only where no expression reads it.
      {"(n:Person)", "__label_eq(n, 'Person')"},
      {"(n:A:B)", "(__label_eq(n, 'A') AND __label_eq(n, 'B'))"},
      {"((n:Person))", "__label_eq(n, 'Person')"},
      {"(n:P XOR true)", "(__label_eq(n, 'P') XOR TRUE)"},
      {"(EXISTS { MATCH (a)-->(b) })", "EXISTS { MATCH (a)-->(b) }"},
      {"(exists { (a)-->(b) })", "EXISTS { MATCH (a)-->(b) }"},
      {"(n {k: 1})", "exists((n {k: 1}))"},
      {"(n:Person {k: 1})", "exists((n:Person {k: 1}))"},
      {"(n:A|B)", "exists((n:A|B))"},
      {"(exists {k: 1})", "exists((exists {k: 1}))"},
      {"(n:Person)-->()", "exists((n:Person)-->())"},
      {"(n {k: 1})<--()", "exists((n {k: 1})<--())"},
      {"(n)-->()", "exists((n)-->())"},
      {"()--(n)", "exists(()--(n))"},
      {"(n)<--(m)", "exists((n)<--(m))"},
      {"(n)", "n"},
      {"((n))", "n"},
      {"(n + 1)", "(n + 1)"},
      {"(1)", "1"},
      {"({k: 1})", "{k: 1}"},
      {"($p)", "$p"},
      {"n:Person", "__label_eq(n, 'Person')"},
      {"n:Person:Admin", "(__label_eq(n, 'Person') AND __label_eq(n, 'Admin'))"},
      {"n:A:B:C", "((__label_eq(n, 'A') AND __label_eq(n, 'B')) AND __label_eq(n, 'C'))"},
      {"n.x:L", "__label_eq(n.x, 'L')"},
      {"n:`Odd Label`", "__label_eq(n, 'Odd Label')"},
      {"NOT n:A", "NOT (__label_eq(n, 'A'))"},
  };
  // The input is streamed on failure because many rows share one assertion, and the name of the
  // test alone would not identify the row.
  for (const Case& c : cases) EXPECT_EQ(expr_text(c.input), c.expected) << c.input;
}

// These inputs are whole queries, so the spans count from the R of RETURN. The table also fixes
// which token gets the blame: a CASE without branches points back at CASE itself, [7..11), not at
// the END where the lack shows.
TEST(CypherExpressions, Failures) {
  // Some errors come from how the lexer cuts the text. `n.1` yields `n` and the float `.1`, and
  // `a<-1` contains the arrow token `<-`, not a less-than and a minus. After `(n)` a minus is
  // taken as the start of a relationship, so `(n) - 1` fails at the 1. The number in the last row
  // is read without its sign, and 9223372036854775808 is one more than the largest signed 64-bit
  // value.
  const Case cases[] = {
      {"RETURN +5", "[UnexpectedToken] expected expression, found `+` at [7..8)"},
      {"RETURN", "[UnexpectedEof] expected expression at [6..6)"},
      {"RETURN 1 +", "[UnexpectedEof] expected expression at [10..10)"},
      {"RETURN )", "[UnexpectedToken] expected expression, found `)` at [7..8)"},
      {"RETURN n.1", "[UnexpectedToken] expected a clause keyword, found `float literal` at [8..10)"},
      {"RETURN n. ", "[UnexpectedEof] expected identifier, found end of input at [10..10)"},
      {"RETURN f(a,)", "[UnexpectedToken] expected expression, found `)` at [11..12)"},
      {"RETURN f(a", "[UnexpectedEof] expected `)`, found `<eof>` at [10..10)"},
      {"RETURN f(a b)", "[UnexpectedToken] expected `)`, found `identifier` at [11..12)"},
      {"RETURN CASE END", "[UnexpectedToken] CASE must have at least one WHEN branch at [7..11)"},
      {"RETURN CASE x END", "[UnexpectedToken] CASE must have at least one WHEN branch at [7..11)"},
      {"RETURN CASE WHEN a 1 END", "[UnexpectedToken] expected `THEN`, found `integer literal` at [19..20)"},
      {"RETURN CASE WHEN a THEN 1", "[UnexpectedEof] expected `END`, found `<eof>` at [25..25)"},
      {"RETURN CASE", "[UnexpectedEof] expected expression at [11..11)"},
      {"RETURN all(x IN xs)", "[UnexpectedToken] expected `WHERE`, found `)` at [18..19)"},
      {"RETURN all(1)", "[UnexpectedToken] ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)` at [7..10)"},
      {"RETURN all", "[UnexpectedToken] expected expression, found `ALL` at [7..10)"},
      {"RETURN all x", "[UnexpectedToken] expected expression, found `ALL` at [7..10)"},
      {"RETURN any(x IN xs WHERE x", "[UnexpectedEof] expected `)`, found `<eof>` at [26..26)"},
      {"RETURN exists(n.prop)", "[UnexpectedToken] expected `(`, found `identifier` at [14..15)"},
      {"RETURN exists(1)", "[UnexpectedToken] expected `(`, found `integer literal` at [14..15)"},
      {"RETURN EXISTS { MATCH (a) RETURN a }", "[UnexpectedToken] expected `}`, found `RETURN` at [26..32)"},
      {"RETURN EXISTS { }", "[UnexpectedToken] expected `(`, found `}` at [16..17)"},
      {"RETURN EXISTS { (a)", "[UnexpectedEof] expected `}`, found `<eof>` at [19..19)"},
      {"RETURN (n) - 1", "[UnexpectedToken] expected `-`, found `integer literal` at [13..14)"},
      {"RETURN ()", "[UnexpectedToken] expected expression, found `)` at [8..9)"},
      {"RETURN (1", "[UnexpectedEof] expected `)`, found `<eof>` at [9..9)"},
      {"RETURN [(a)-->(b)]", "[UnexpectedToken] expected `|`, found `]` at [17..18)"},
      {"RETURN [(a) 2]", "[UnexpectedToken] expected `]`, found `integer literal` at [12..13)"},
      {"RETURN (n:P", "[UnexpectedEof] expected `)`, found `<eof>` at [11..11)"},
      {"RETURN (n:P XOR", "[UnexpectedEof] expected expression at [15..15)"},
      {"RETURN (n:P {k: 1)", "[UnexpectedToken] expected `}`, found `)` at [17..18)"},
      {"RETURN (n:P)-[", "[UnexpectedEof] expected `]`, found `<eof>` at [14..14)"},
      {"RETURN [1, 2,]", "[UnexpectedToken] expected expression, found `]` at [13..14)"},
      {"RETURN [1 2]", "[UnexpectedToken] expected `]`, found `integer literal` at [10..11)"},
      {"RETURN [x IN]", "[UnexpectedToken] expected expression, found `]` at [12..13)"},
      {"RETURN {a: 1,}", "[UnexpectedToken] expected identifier, found `}` at [13..14)"},
      {"RETURN {'a': 1}", "[UnexpectedToken] expected identifier, found `string literal` at [8..11)"},
      {"RETURN {a 1}", "[UnexpectedToken] expected `:`, found `integer literal` at [10..11)"},
      {"RETURN {a: 1", "[UnexpectedEof] expected `}`, found `<eof>` at [12..12)"},
      {"RETURN xs[]", "[UnexpectedToken] expected expression, found `]` at [10..11)"},
      {"RETURN xs[1", "[UnexpectedEof] expected `]`, found `<eof>` at [11..11)"},
      {"RETURN xs[1..2", "[UnexpectedEof] expected `]`, found `<eof>` at [14..14)"},
      {"RETURN a STARTS 'x'", "[UnexpectedToken] expected `WITH`, found `string literal` at [16..19)"},
      {"RETURN a ENDS", "[UnexpectedEof] expected `WITH`, found `<eof>` at [13..13)"},
      {"RETURN a IS 1", "[UnexpectedToken] expected `NULL`, found `integer literal` at [12..13)"},
      {"RETURN a IS NOT", "[UnexpectedEof] expected `NULL`, found `<eof>` at [15..15)"},
      {"RETURN n:", "[UnexpectedEof] expected identifier, found end of input at [9..9)"},
      {"RETURN n:1", "[UnexpectedToken] expected identifier, found `integer literal` at [9..10)"},
      {"RETURN true.x", "<ok>"},
      {"RETURN a<-1", "[UnexpectedToken] expected a clause keyword, found `<-` at [8..10)"},
      {"RETURN n:A|B", "[UnexpectedToken] expected a clause keyword, found `|` at [10..11)"},
      {"RETURN match", "[UnexpectedToken] expected expression, found `MATCH` at [7..12)"},
      {"RETURN -9223372036854775808", "[InvalidNumber] `9223372036854775808` overflows i64 or is not an integer at [8..27)"},
  };
  for (const Case& c : cases) {
    auto q = parse_query(c.input);
    // Accepted input is shown as <ok>, which lets `true.x` sit among the failures: the parser
    // allows a property access on a literal.
    std::string got = q ? "<ok>" : diagnostic_text(q.error().front());
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// Where only a label, relationship type, property key or map key can stand,
// a reserved word is that name, as written; as a variable or alias it stays
// reserved.
TEST(CypherExpressions, ReservedWordsAsSchemaNames) {
  // The spelling survives, so `End` stays `End` even though it lexes as a keyword. Position
  // decides: after a dot, after a colon, or before the colon in a map, the word is a name. As a
  // node variable or after AS it is refused as reserved, and where an expression must start, as in
  // `RETURN end`, it is an unexpected token.
  const Case cases[] = {
      {"RETURN n.end, n.order, n.`end`", "RETURN{n.end, n.order, n.`end`}"},
      {"RETURN `match`.end.in", "RETURN{`match`.end.in}"},
      {"RETURN {in: 1, null: 2, End: 3, match: {Order: 4}}",
       "RETURN{{in: 1, null: 2, End: 3, match: {Order: 4}}}"},
      {"MATCH (n:End:in)-[r:IN|order]->(m {null: 1}) WHERE n:Match RETURN r.case",
       "MATCH{(n:End:in)-[r:IN|order]->(m {null: 1}) WHERE __label_eq(n, 'Match')} RETURN{r.case}"},
      {"MATCH (n) SET n.end = 1, n:End REMOVE n.order, n:In",
       "MATCH{(n)} SET{n.end = 1, n:End} REMOVE{n.order, n:In}"},
      {"CALL search.hybrid({tag: {in: ['a']}})", "CALL{search::hybrid({tag: {in: ['a']}})}"},
      {"CREATE INDEX FOR (n:End) ON (n.order)", "CREATE INDEX{:End(order)}"},
      {"CREATE CONSTRAINT FOR (n:Order) REQUIRE (n.in, n.end) IS UNIQUE",
       "CREATE CONSTRAINT{:Order(in, end)}"},
      {"CREATE FULLTEXT INDEX t ON :End(order, in)", "CREATE FULLTEXT INDEX{t :End(order, in)}"},
      {"CREATE VECTOR INDEX v ON :End(null) METRIC cosine DIMENSION 4",
       "CREATE VECTOR INDEX{v :End(null) cosine 4}"},
      {"RETURN end", "[UnexpectedToken] expected expression, found `END` at [7..10)"},
      {"MATCH (end) RETURN 1",
       "[ReservedKeyword] `END` is a reserved Cypher keyword and cannot be used as an identifier here at [7..10)"},
      {"RETURN 1 AS order",
       "[ReservedKeyword] `ORDER` is a reserved Cypher keyword and cannot be used as an identifier here at [12..17)"},
      {"RETURN n.", "[UnexpectedEof] expected identifier, found end of input at [9..9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::parse_text(c.input), c.expected) << c.input;
}

// Grouping parentheses are not part of an expression's span: `(n)` gives [8..9), and the inner
// spaces of `( n + 1 )` drop out too. The parentheses of a pattern or a call do count, so
// `(a)-->(b)` starts at 7. `(n:A)` is a label test, hence the group's parentheses are left out
// again.
TEST(CypherExpressions, Spans) {
  const Case cases[] = {
      {"RETURN 12", "[7..9)"},
      {"RETURN (n)", "[8..9)"},
      {"RETURN ( n + 1 )", "[9..14)"},
      {"RETURN -5", "[7..9)"},
      {"RETURN NOT  x", "[7..13)"},
      {"RETURN a + b * c", "[7..16)"},
      {"RETURN n.name", "[7..13)"},
      {"RETURN x IS NOT NULL", "[7..20)"},
      {"RETURN f( 1 )", "[7..13)"},
      {"RETURN ns.f(1)", "[7..14)"},
      {"RETURN [1, 2]", "[7..13)"},
      {"RETURN {a: 1}", "[7..13)"},
      {"RETURN xs[0]", "[7..12)"},
      {"RETURN xs[1..]", "[7..14)"},
      {"RETURN CASE WHEN a THEN b END", "[7..29)"},
      {"RETURN exists((a))", "[7..18)"},
      {"RETURN EXISTS { (a) }", "[7..21)"},
      {"RETURN (a)-->(b)", "[7..16)"},
      {"RETURN (n:A)", "[8..11)"},
      {"RETURN [x IN xs | x]", "[7..20)"},
      {"RETURN all(x IN xs WHERE x)", "[7..27)"},
      {"RETURN n:A:B", "[7..12)"},
      {"RETURN $param", "[7..13)"},
      {"RETURN count(*)", "[7..15)"},
  };
  for (const Case& c : cases) {
    auto q = parse_query(c.input);
    ASSERT_TRUE(q.has_value()) << c.input;
    EXPECT_EQ(item_expr(*q).span.to_string(), c.expected) << c.input;
  }
}

// The minus is a separate node, so the literal holds 5 and spans just the digit at [8..9), while
// the whole expression starts one character earlier. Code that looks for negative constants has to
// check for this node.
TEST(CypherExpressions, NegativeNumbersAreUnaryMinus) {
  auto q = parse_query("RETURN -5");
  ASSERT_TRUE(q.has_value());
  const auto& u = std::get<UnaryExpr>(item_expr(*q).kind);
  EXPECT_EQ(u.op, UnaryOp::Negate);
  EXPECT_EQ(std::get<int64_t>(std::get<Literal>(u.operand->kind).value), 5);
  EXPECT_EQ(u.operand->span, (Span{8, 9}));
}

// The dotted name of a call is kept as a list of parts: `n.name(1)` becomes one call with the
// parts n and name, not a property access that is then called.
TEST(CypherExpressions, FunctionCallParts) {
  auto q = parse_query("RETURN n.name(1), count(*), count(DISTINCT x), `my`.Fn()");
  ASSERT_TRUE(q.has_value());
  const auto& call = std::get<FunctionCall>(item_expr(*q, 0, 0).kind);
  ASSERT_EQ(call.name.size(), 2u);
  EXPECT_EQ(call.name[0].name, "n");
  EXPECT_EQ(call.name[1].name, "name");
  // The name's span stops before the opening parenthesis, so argument text is left out.
  EXPECT_EQ(call.name_span, (Span{7, 13}));
  EXPECT_FALSE(call.distinct);
  const auto& count = std::get<FunctionCall>(item_expr(*q, 0, 1).kind);
  ASSERT_EQ(count.args.size(), 1u);
  // The star in count(*) is an argument of its own kind, so args has one element rather than none.
  // It sits at offset 24, just after `count(` begins at 18.
  EXPECT_TRUE(std::holds_alternative<Star>(count.args[0].kind));
  EXPECT_EQ(count.args[0].span, (Span{24, 25}));
  EXPECT_TRUE(std::get<FunctionCall>(item_expr(*q, 0, 2).kind).distinct);
  const auto& quoted = std::get<FunctionCall>(item_expr(*q, 0, 3).kind);
  // Each part remembers whether it was quoted, and function names keep their case, as `Fn` shows.
  EXPECT_TRUE(quoted.name[0].quoted);
  EXPECT_EQ(quoted.name[1].name, "Fn");
}

// A label test is stored as a call to __label_eq with the tested expression and the label as a
// string. Two labels become two such calls under an AND, and each call has its own copy of the
// base `n`.
TEST(CypherExpressions, LabelPredicatesCopyTheirBase) {
  auto q = parse_query("MATCH (n) WHERE n:Person:Admin RETURN n");
  ASSERT_TRUE(q.has_value());
  const auto& where = *std::get<MatchClause>(q->statement.clauses[0].value).where_clause;
  EXPECT_EQ(where.span, (Span{16, 30}));
  const auto& both = std::get<BinaryExpr>(where.kind);
  EXPECT_EQ(both.op, BinaryOp::And);
  const auto& first = std::get<FunctionCall>(both.left->kind);
  EXPECT_EQ(first.name.at(0).name, "__label_eq");
  // The function name does not occur in the query, so it borrows the span of the label. An error
  // about the call then points at `Person`, [18..24).
  EXPECT_EQ(first.name.at(0).span, (Span{18, 24}));
  EXPECT_EQ(first.name_span, (Span{18, 24}));
  // Each call's span runs from the base to the end of its own label. The first covers [16..24),
  // and the second also starts at 16, so its [16..30) takes in the text of the first label as
  // well.
  EXPECT_EQ(both.left->span, (Span{16, 24}));
  ASSERT_EQ(first.args.size(), 2u);
  EXPECT_EQ(std::get<Variable>(first.args[0].kind).name.name, "n");
  EXPECT_EQ(first.args[0].span, (Span{16, 17}));
  EXPECT_EQ(std::get<std::string>(std::get<Literal>(first.args[1].kind).value), "Person");
  EXPECT_EQ(first.args[1].span, (Span{18, 24}));
  const auto& second = std::get<FunctionCall>(both.right->kind);
  EXPECT_EQ(std::get<std::string>(std::get<Literal>(second.args[1].kind).value), "Admin");
  EXPECT_EQ(both.right->span, (Span{16, 30}));
}

// Parts left out of the query must stay visibly absent in the tree: a missing filter or projection
// is a null pointer and a missing path variable an empty optional. Code that walks these nodes has
// to check before following them.
TEST(CypherExpressions, QuantifierAndComprehensionParts) {
  auto q = parse_query("RETURN any(v IN xs WHERE v > 1), [x IN xs], [(a)-->(b) | b]");
  ASSERT_TRUE(q.has_value());
  const auto& quant = std::get<Quantifier>(item_expr(*q, 0, 0).kind);
  EXPECT_EQ(quant.kind, QuantifierKind::Any);
  EXPECT_EQ(quant.variable.name, "v");
  EXPECT_EQ(quant.span, (Span{7, 31}));
  const auto& list = std::get<ListComprehension>(item_expr(*q, 0, 1).kind);
  EXPECT_EQ(list.filter, nullptr);
  EXPECT_EQ(list.projection, nullptr);
  const auto& pc = std::get<PatternComprehension>(item_expr(*q, 0, 2).kind);
  EXPECT_FALSE(pc.variable.has_value());
  // The chain counts the relationship steps after the starting node, so `(a)-->(b)` has one.
  EXPECT_EQ(pc.pattern->chain.size(), 1u);
  EXPECT_EQ(pc.filter, nullptr);
}

// Both spellings, with and without the MATCH keyword, are stored as the same clause type as a
// top-level MATCH.
TEST(CypherExpressions, ExistsSubqueryHoldsANonOptionalMatch) {
  auto q = parse_query("RETURN EXISTS { MATCH (a)-->(b) WHERE a.x = 1 }, exists { (a), (b) }");
  ASSERT_TRUE(q.has_value());
  const auto& first = *std::get<ExistsSubquery>(item_expr(*q, 0, 0).kind).match;
  EXPECT_FALSE(first.optional);
  // The clause's span runs from the MATCH keyword to the end of its WHERE and leaves out EXISTS
  // and the braces.
  EXPECT_EQ(first.span, (Span{16, 45}));
  EXPECT_TRUE(first.where_clause.has_value());
  const auto& second = *std::get<ExistsSubquery>(item_expr(*q, 0, 1).kind).match;
  EXPECT_EQ(second.patterns.size(), 2u);
  // Without the keyword the span opens at the first pattern instead: `(a), (b)` covers [58..66).
  EXPECT_EQ(second.span, (Span{58, 66}));
}

// A sort key takes at most one direction. After `x ASC` the key is complete, so the DESC at offset
// 30 is read as the start of a clause and rejected.
TEST(CypherExpressions, SortAndProjectionItems) {
  auto q = parse_query("WITH x AS y, z ORDER BY x ASC DESC");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(diagnostic_text(q.error().front()),
            "[UnexpectedToken] expected a clause keyword, found `DESC` at [30..34)");
  auto ok = parse_query("RETURN x AS y, z ORDER BY x ASC, y DESC, z");
  ASSERT_TRUE(ok.has_value());
  const auto& ret = std::get<ReturnClause>(ok->statement.clauses[0].value);
  EXPECT_EQ(ret.items[0].alias->name, "y");
  EXPECT_EQ(ret.items[0].span, (Span{7, 13}));
  EXPECT_EQ(ret.items[1].span, (Span{15, 16}));
  ASSERT_EQ(ret.order_by.size(), 3u);
  // A written ASC and no direction at all both give descending = false. The spans still differ,
  // because a written direction is included: `x ASC` is [26..31), while the bare `z` ends right
  // after its one character.
  EXPECT_FALSE(ret.order_by[0].descending);
  EXPECT_EQ(ret.order_by[0].span, (Span{26, 31}));
  EXPECT_TRUE(ret.order_by[1].descending);
  EXPECT_EQ(ret.order_by[1].span, (Span{33, 39}));
  EXPECT_EQ(ret.order_by[2].span, (Span{41, 42}));
  auto bad = parse_query("RETURN x AS match");
  EXPECT_EQ(bad.error().front().kind, ParseErrorKind::ReservedKeyword);
}

// The items are chosen to cover many node kinds, nested ones and ones with optional parts, since a
// clone that forgot a field would print differently. The loop checks text and span while the
// source is alive, and the last part checks that the copy outlives it.
TEST(CypherExpressions, CloneIsIndependent) {
  auto q = parse_query(
      "RETURN [x IN xs WHERE x.a > $p | {k: x, l: [1, 2.5, 'é', NULL, TRUE]}], "
      "CASE n WHEN 1 THEN exists((a)-[r:R*2..]->(b {k: 1})) ELSE n:A END, "
      "EXISTS { MATCH (a)<-[:T|U]-(c $props) WHERE a.x[1..2] IS NULL }, "
      "all(v IN vs WHERE v STARTS WITH 'x'), [(a)--(b) WHERE b.k IN [1] | b], -x, count(*)");
  ASSERT_TRUE(q.has_value());
  const auto& ret = std::get<ReturnClause>(q->statement.clauses[0].value);
  for (const ProjectionItem& item : ret.items) {
    std::string before = expr_to_cypher_text(item.expr);
    Expr copy = clone_expr(item.expr);
    EXPECT_EQ(expr_to_cypher_text(copy), before);
    // The canonical text carries no positions, so the root span needs its own comparison.
    EXPECT_EQ(copy.span, item.expr.span);
  }
  Expr copy = clone_expr(ret.items[0].expr);
  // Replacing the query destroys the original tree. From here on ret dangles and must not be used,
  // and a copy that still shared nodes with the source would be reading freed memory when printed.
  q.value() = Query{};
  EXPECT_EQ(expr_to_cypher_text(copy),
            "[x IN xs WHERE (x.a > $p) | {k: x, l: [1, 2.5, 'é', NULL, TRUE]}]");
}

}  // namespace
}  // namespace korvel::cypher
