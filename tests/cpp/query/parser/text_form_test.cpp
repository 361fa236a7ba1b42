// The canonical text of expressions: what names unaliased result columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

// Checks how a parsed expression is written back as text. `column` puts the expression into a
// `RETURN`, parses it and renders the first item of the first clause. If parsing fails it returns
// the first diagnostic as text, so a broken row shows its parse error in the mismatch. The table
// and the round-trip test go through it, while the float test builds literal nodes by hand and
// skips parsing.
std::string column(std::string_view expr) {
  auto q = parse_query("RETURN " + std::string(expr));
  if (!q) return testing::diagnostic_text(q.error().front());
  return expr_to_cypher_text(std::get<ReturnClause>(q->statement.clauses[0].value).items[0].expr);
}

// `text` is the expected rendering, except for the marker `<lex>`, which stands for a row whose
// input must be rejected.
struct Case {
  const char* expr;
  std::string text;
};

TEST(CypherTextForm, ColumnNames) {
  // Binary operators gain parentheses that make grouping explicit, so `a + b * c` becomes `(a + (b
  // * c))`. Floats keep a decimal point and drop exponents: `1e3` gives `1000.0`. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it shows as ...992. Hop ranges are normalised:
  // `*..5` gains its lower bound and becomes `*1..5`, while `*1..1` shrinks to `*1`. Two equal
  // parameters stay written out, as `*$p..$p`.
  const Case cases[] = {
      {"n.name", "n.name"},
      {"count(*)", "count(*)"},
      {"a + b * c", "(a + (b * c))"},
      {"-x", "-(x)"},
      {"NOT x", "NOT (x)"},
      {"'a\\'b'", "'a\\'b'"},
      {"\"say \\\"hi\\\"\"", "'say \"hi\"'"},
      {"'back\\\\slash'", "'back\\\\slash'"},
      {"'l1\\nl2\\r\\t'", "'l1\\nl2\\r\\t'"},
      {"'raw\nline'", "'raw\\nline'"},
      {"'tick\\`'", "'tick`'"},
      {"2.0", "2.0"},
      {"0.5", "0.5"},
      {"1e3", "1000.0"},
      {"0.1", "0.1"},
      {".000001", "0.000001"},
      {"1e-7", "0.0000001"},
      {"123.456", "123.456"},
      // Whole values beyond the 64-bit range show their exact integer.
      {"1180591620717411303424.0", "1180591620717411303424.0"},
      {"1e19", "10000000000000000000.0"},
      {"9223372036854775808.0", "9223372036854775808.0"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1e400", "inf"},
      {"0.0", "0.0"},
      {"42", "42"},
      {"9223372036854775807", "9223372036854775807"},
      {"TRUE", "TRUE"},
      {"null", "NULL"},
      {"$param", "$param"},
      {"$`weird`", "<lex>"},
      {"count(DISTINCT n.x)", "count(DISTINCT n.x)"},
      {"{a: 1, b: [1, 2]}", "{a: 1, b: [1, 2]}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"n.`a key`", "n.`a key`"},
      {"n.`a``b`", "n.`a``b`"},
      {"`my var`", "`my var`"},
      {"exists((a)-[:KNOWS*]->(b))", "exists((a)-[:KNOWS*..]->(b))"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"x IS NULL", "(x IS NULL)"},
      {"any(v IN xs WHERE v > 1)", "any(v IN xs WHERE (v > 1))"},
      {"x IN [1]", "(x IN [1])"},
      {"a =~ 'x.*'", "(a =~ 'x.*')"},
      {"a STARTS WITH b", "(a STARTS WITH b)"},
      {"a ENDS WITH b", "(a ENDS WITH b)"},
      {"a CONTAINS b", "(a CONTAINS b)"},
      {"a XOR b", "(a XOR b)"},
      {"a % b ^ c", "(a % (b ^ c))"},
      {"xs[1..2]", "xs[1..2]"},
      {"CASE x WHEN 1 THEN 'a' END", "CASE x WHEN 1 THEN 'a' END"},
      {"`ns`.`fn`(1)", "ns.fn(1)"},
      {"EXISTS { MATCH (a) }", "EXISTS { MATCH (a) }"},
      {"[(a:A|B)<-[r:R|S*2..5 {w: 1}]-(b $p) | r]", "[(a:A|B)<-[r:R|S*2..5 {w: 1}]-(b $p) | r]"},
      {"exists((a)-[*]-(b))", "exists((a)-[*..]-(b))"},
      {"exists((a)-[*..]-(b))", "exists((a)-[*..]-(b))"},
      {"exists((a)-[*3]-(b))", "exists((a)-[*3]-(b))"},
      {"exists((a)-[*2..]-(b))", "exists((a)-[*2..]-(b))"},
      {"exists((a)-[*..5]-(b))", "exists((a)-[*1..5]-(b))"},
      {"exists((a)-[*1..1]-(b))", "exists((a)-[*1]-(b))"},
      {"exists((a)-[*0..0]-(b))", "exists((a)-[*0]-(b))"},
      {"exists((a)-[*$p]-(b))", "exists((a)-[*$p..$p]-(b))"},
      {"exists((a)-[*$lo..]-(b))", "exists((a)-[*$lo..]-(b))"},
      {"exists((a)-[*..$hi]-(b))", "exists((a)-[*1..$hi]-(b))"},
      {"exists((a)-[*2..$hi]-(b))", "exists((a)-[*2..$hi]-(b))"},
      {"exists((a)-[r]->(b))", "exists((a)-[r]->(b))"},
      {"exists((a)-[ {k: 1}]->(b))", "exists((a)-[ {k: 1}]->(b))"},
      {"exists((a)-[]->(b))", "exists((a)-->(b))"},
      {"exists(( {k: 1}))", "exists(( {k: 1}))"},
      {"exists((`n m`:`L`))", "exists((`n m`:`L`))"},
      {"exists((a)<-[]-(b)--(c))", "exists((a)<--(b)--(c))"},
      {"EXISTS { p = shortestPath((a)-[*]-(b)) }", "EXISTS { MATCH p = (a)-[*..]-(b) }"},
      {"[x IN xs WHERE x | x]", "[x IN xs WHERE x | x]"},
      {"n:A", "__label_eq(n, 'A')"},
  };
  for (const Case& c : cases) {
    std::string got = column(c.expr);
    if (std::string_view(c.text) == "<lex>") {
      // `rfind` with start position 0 can match only at the front, so this is a prefix test that
      // leaves the rest of the diagnostic unchecked.
      EXPECT_EQ(got.rfind("[UnexpectedToken] empty parameter name", 0), 0u) << c.expr;
    } else {
      EXPECT_EQ(got, c.text) << c.expr;
    }
  }
}

TEST(CypherTextForm, FloatsOutsideTheLexer) {
  // The empty braces are a default span; the rendering is checked from the value alone.
  auto text = [](double v) { return expr_to_cypher_text(Expr{Literal{v}, {}}); };
  EXPECT_EQ(text(-2.5), "-2.5");
  EXPECT_EQ(text(-3.0), "-3.0");
  EXPECT_EQ(text(-0x1p70), "-1180591620717411303424.0");
  // Both values lie far beyond 64 bits. A conversion that clamped them would give two different
  // literals the same column name.
  EXPECT_NE(text(1e300), text(2e300));
  EXPECT_EQ(text(-9223372036854775808.0), "-9223372036854775808.0");
  // The sign of negative zero is dropped, so both zeros share one text.
  EXPECT_EQ(text(-0.0), "0.0");
  EXPECT_EQ(text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "-inf");
  // The smallest positive double is written with the fewest digits that identify it, a single 5
  // after 323 zeros, and not with its full decimal expansion.
  EXPECT_EQ(text(5e-324), "0." + std::string(323, '0') + "5");
  // All 17 digits are needed here, since a shorter form would read back as 0.3.
  EXPECT_EQ(text(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(expr_to_cypher_text(Expr{Literal{int64_t{-7}}, {}}), "-7");
  // The explicit lengths keep the embedded NUL, where a plain C string would end. Five bytes plus
  // two quotes make seven, and the NUL is copied without an escape.
  EXPECT_EQ(expr_to_cypher_text(Expr{Literal{std::string("nul\0x", 5)}, {}}),
            std::string("'nul\0x'", 7));
}

TEST(CypherTextForm, QuotedAndPlainNamesGiveDifferentColumns) {
  // Quoting is part of the name's text even where the backquotes are not needed, so the two
  // spellings name different columns.
  EXPECT_NE(column("n.`key`"), column("n.key"));
  EXPECT_EQ(column("n.`key`"), "n.`key`");
  EXPECT_EQ(column("n.key"), "n.key");
}

TEST(CypherTextForm, JoinNameParts) {
  EXPECT_EQ(join_name_parts({}), "");
  EXPECT_EQ(join_name_parts({Ident{"a", {}, false}}), "a");
  // The quoted flag has no effect here: `my fn` is joined without backquotes, unlike a property
  // key.
  EXPECT_EQ(join_name_parts({Ident{"db", {}, false}, Ident{"my fn", {}, true}}), "db.my fn");
}

// The text of a text parses back to the same text.
TEST(CypherTextForm, TextsParseBackToThemselves) {
  const char* exprs[] = {
      "a + b * c - -d ^ e",
      "NOT a AND b OR c XOR d",
      "[x IN range(1, 10) WHERE x % 2 = 0 | x * x]",
      "CASE WHEN a:L THEN {k: [1, 2.5, 'q\\'s']} ELSE n.`odd key`[1..] END",
      "exists((a)-[:R*2..]->(:B {k: $v})) AND EXISTS { (a)<--(c) WHERE c.x IS NULL }",
      "all(v IN vs WHERE v STARTS WITH 'x') OR none(w IN ws WHERE w CONTAINS 'y')",
      "[(a)--(b) WHERE b.k IN [1] | b.name]",
      "count(DISTINCT n.x) + size(xs[..2])",
      "1e300 + 0.1 + 3.0",
  };
  for (const char* e : exprs) {
    std::string once = column(e);
    // The second rendering is compared with the first, not with the source, so inputs need not be
    // canonical. It also requires that the added parentheses parse away: a second pass must not
    // wrap `(a + b)` again.
    EXPECT_EQ(column(once), once) << e;
  }
}

}  // namespace
}  // namespace korvel::cypher
