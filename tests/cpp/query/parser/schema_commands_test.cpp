// Schema commands: every form of SHOW, DROP and CREATE of indexes and
// constraints, their options, spans and failures.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::parse_text;

// A request and the exact text expected for it: a tree dump in Forms, a diagnostic in Failures,
// and a clause span in NodesAndSpans.
struct Case {
  const char* query;
  const char* expected;
};

// Keywords are matched without regard to case, and different spellings share one dump: SHOW takes
// singular or plural, and the ON and FOR forms of CREATE INDEX both reduce to label and property.
// The variables of the FOR form are not compared, so `(p:Person) ON (q.name)` is accepted. DROP
// FULLTEXT INDEX gives the same tree text as DROP INDEX, while DROP VECTOR INDEX has its own.
TEST(CypherSchemaCommands, Forms) {
  // For vector options, a repeated key keeps its last value, so `{r: 8, r: 16}` prints r=16, and
  // `none` quantization prints nothing, like an omitted one. Option keys match in any case even
  // when backquoted, so `ALPHA` sets alpha, and an integer is accepted for alpha and printed as a
  // float, `1.`.
  const Case cases[] = {
      {"show indexes", "SHOW{INDEXES}"},
      {"SHOW Index", "SHOW{INDEXES}"},
      {"SHOW CONSTRAINTS", "SHOW{CONSTRAINTS}"},
      {"show constraint", "SHOW{CONSTRAINTS}"},
      {"DROP FULLTEXT INDEX ft IF EXISTS", "DROP INDEX{ft IF EXISTS}"},
      {"DROP INDEX ft IF EXISTS", "DROP INDEX{ft IF EXISTS}"},
      {"drop index `my idx`", "DROP INDEX{`my idx`}"},
      {"DROP VECTOR INDEX v", "DROP VECTOR INDEX{v}"},
      {"drop vector index v if exists", "DROP VECTOR INDEX{v IF EXISTS}"},
      {"CREATE INDEX ON :Person(name)", "CREATE INDEX{:Person(name)}"},
      {"CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)", "CREATE INDEX{person_name IF NOT EXISTS :Person(name)}"},
      {"CREATE INDEX FOR (p:Person) ON (q.name)", "CREATE INDEX{:Person(name)}"},
      {"create index if not exists on :L(p)", "CREATE INDEX{IF NOT EXISTS :L(p)}"},
      {"CREATE INDEX idx ON :`A b`(`c d`)", "CREATE INDEX{idx :`A b`(`c d`)}"},
      {"CREATE CONSTRAINT ON (b:Book) ASSERT b.isbn IS UNIQUE", "CREATE CONSTRAINT{:Book(isbn)}"},
      {"CREATE CONSTRAINT uniq FOR (b:Book) REQUIRE (b.isbn, b.title) IS UNIQUE", "CREATE CONSTRAINT{uniq :Book(isbn, title)}"},
      {"CREATE CONSTRAINT IF NOT EXISTS ON (b:Book) ASSERT (b.isbn) IS UNIQUE", "CREATE CONSTRAINT{IF NOT EXISTS :Book(isbn)}"},
      {"create constraint c for (x:L) require x.k is unique", "CREATE CONSTRAINT{c :L(k)}"},
      {"CREATE FULLTEXT INDEX ft ON :Doc(title, body)", "CREATE FULLTEXT INDEX{ft :Doc(title, body)}"},
      {"CREATE FULLTEXT INDEX `ft x` IF NOT EXISTS ON :Doc(body)", "CREATE FULLTEXT INDEX{`ft x` IF NOT EXISTS :Doc(body)}"},
      {"CREATE VECTOR INDEX emb ON :Doc(vec) METRIC COSINE DIMENSION 384 WITH {R: 32, l_build: 64, alpha: 1, quantization: INT8}", "CREATE VECTOR INDEX{emb :Doc(vec) cosine 384 r=32 l_build=64 alpha=1. int8}"},
      {"CREATE VECTOR INDEX e IF NOT EXISTS ON :D(v) METRIC dot DIMENSION 3", "CREATE VECTOR INDEX{e IF NOT EXISTS :D(v) dot 3}"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC Euclidean DIMENSION 0", "CREATE VECTOR INDEX{e :D(v) euclidean 0}"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 4294967295", "CREATE VECTOR INDEX{e :D(v) cosine 4294967295}"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 8 WITH {r: 8, r: 16}", "CREATE VECTOR INDEX{e :D(v) cosine 8 r=16}"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC dot DIMENSION 8 WITH {quantization: `none`, alpha: 1.25}", "CREATE VECTOR INDEX{e :D(v) dot 8 alpha=1.25}"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 8 WITH {`ALPHA`: 0.5}", "CREATE VECTOR INDEX{e :D(v) cosine 8 alpha=0.5}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// Rows fix the diagnostic kind as well as its text. A request that ends early is UnexpectedEof
// with an empty span at its length, as in `DROP` at [4..4), except after SHOW, which reports
// UnexpectedToken with `end of input`. Each constraint form has its own keyword: ON goes with
// ASSERT and FOR with REQUIRE, and swapping them fails.
TEST(CypherSchemaCommands, Failures) {
  // Quoting matters by position. CREATE INDEX does not take a backquoted name before FOR, though
  // CREATE FULLTEXT INDEX does take one, and a metric must be a bare word, so a backquoted
  // `cosine` is refused. An unknown option key is echoed in lower case (`BEAM` as `beam`), but an
  // unknown quantization as written (`PQ8`). The int8 rule depends on metric and options together,
  // and its span covers the whole command, [0..85).
  const Case cases[] = {
      {"SHOW TABLES", "[UnexpectedToken] expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier` at [5..11)"},
      {"SHOW", "[UnexpectedToken] expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `end of input` at [4..4)"},
      {"SHOW `INDEXES`", "[UnexpectedToken] expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier` at [5..14)"},
      {"SHOW 1", "[UnexpectedToken] expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `integer literal` at [5..6)"},
      {"DROP INDEX x IF NOT EXISTS", "[UnexpectedToken] expected `EXISTS`, found `NOT` at [16..19)"},
      {"DROP TABLE x", "[UnexpectedToken] expected `INDEX`, found `identifier` at [5..10)"},
      {"DROP", "[UnexpectedEof] expected `INDEX`, found `<eof>` at [4..4)"},
      {"DROP VECTOR x", "[UnexpectedToken] expected `INDEX`, found `identifier` at [12..13)"},
      {"DROP INDEX match", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [11..16)"},
      {"CREATE INDEX `quoted` FOR (p:P) ON (p.x)", "[UnexpectedToken] expected `FOR`, found `identifier` at [13..21)"},
      {"CREATE INDEX ON Person(name)", "[UnexpectedToken] expected `:`, found `identifier` at [16..22)"},
      {"CREATE INDEX ON :Person(name", "[UnexpectedEof] expected `)`, found `<eof>` at [28..28)"},
      {"CREATE INDEX FOR (p:Person) (p.name)", "[UnexpectedToken] expected `ON`, found `(` at [28..29)"},
      {"CREATE INDEX IF EXISTS ON :L(p)", "[UnexpectedToken] expected `NOT`, found `identifier` at [16..22)"},
      {"CREATE CONSTRAINT ON (b:Book) ASSERT b.isbn IS NOT NULL", "[UnexpectedToken] expected `UNIQUE`, found `NOT` at [47..50)"},
      {"CREATE CONSTRAINT ON (b:Book) REQUIRE b.isbn IS UNIQUE", "[UnexpectedToken] expected `ASSERT`, found `identifier` at [30..37)"},
      {"CREATE CONSTRAINT FOR (b:Book) ASSERT b.isbn IS UNIQUE", "[UnexpectedToken] expected `REQUIRE`, found `identifier` at [31..37)"},
      {"CREATE CONSTRAINT ON (Book) ASSERT b.isbn IS UNIQUE", "[UnexpectedToken] expected `:`, found `)` at [26..27)"},
      {"CREATE CONSTRAINT ON (b:Book) ASSERT (b.isbn b.title) IS UNIQUE", "[UnexpectedToken] expected `)`, found `identifier` at [45..46)"},
      {"CREATE FULLTEXT INDEX ON :Doc(body)", "[ReservedKeyword] `ON` is a reserved Cypher keyword and cannot be used as an identifier here at [22..24)"},
      {"CREATE FULLTEXT INDEX ft ON :Doc()", "[UnexpectedToken] expected identifier, found `)` at [33..34)"},
      {"CREATE VECTOR emb ON :Doc(vec)", "[UnexpectedToken] expected `INDEX`, found `identifier` at [14..17)"},
      {"CREATE VECTOR INDEX emb ON :Doc(vec) METRIC dot DIMENSION 3 WITH {quantization: int8}", "[UnexpectedToken] int8 quantization requires METRIC cosine at [0..85)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 4294967296", "[InvalidNumber] DIMENSION must be a non-negative integer that fits in u32, got 4294967296 at [55..65)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 1.5", "[UnexpectedToken] expected DIMENSION integer, found `float literal` at [55..58)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION -3", "[UnexpectedToken] expected DIMENSION integer, found `-` at [55..56)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION", "[UnexpectedEof] expected DIMENSION integer, found end of input at [54..54)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC 'cosine' DIMENSION 3", "[UnexpectedToken] expected a metric (cosine, dot, or euclidean), found `string literal` at [38..46)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC manhattan DIMENSION 3", "[UnexpectedToken] expected a metric (cosine, dot, or euclidean), found `identifier` at [38..47)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC `cosine` DIMENSION 3", "[UnexpectedToken] expected a metric (cosine, dot, or euclidean), found `identifier` at [38..46)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC", "[UnexpectedEof] expected a metric (cosine, dot, or euclidean), found end of input at [37..37)"},
      {"CREATE VECTOR INDEX e ON :D(v) DIMENSION 3", "[UnexpectedToken] expected `METRIC`, found `identifier` at [31..40)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {beam: 3}", "[UnexpectedToken] unknown vector-index option `beam` (expected r, l_build, alpha, or quantization) at [63..67)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {BEAM: 3}", "[UnexpectedToken] unknown vector-index option `beam` (expected r, l_build, alpha, or quantization) at [63..67)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {quantization: pq}", "[UnexpectedToken] unknown quantization `pq` (expected none or int8) at [77..79)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {quantization: PQ8}", "[UnexpectedToken] unknown quantization `PQ8` (expected none or int8) at [77..80)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {quantization: 'int8'}", "[UnexpectedToken] expected identifier, found `string literal` at [77..83)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {r: 1.5}", "[UnexpectedToken] expected r integer, found `float literal` at [66..69)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {l_build: -1}", "[UnexpectedToken] expected l_build integer, found `-` at [72..73)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {r:", "[UnexpectedEof] expected r integer, found end of input at [65..65)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {alpha: 'x'}", "[UnexpectedToken] expected alpha number, found `string literal` at [70..73)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {alpha:", "[UnexpectedEof] expected alpha number, found end of input at [69..69)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {}", "[UnexpectedToken] expected identifier, found `}` at [63..64)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH {r: 1", "[UnexpectedEof] expected `}`, found `<eof>` at [67..67)"},
      {"CREATE VECTOR INDEX e ON :D(v) METRIC cosine DIMENSION 3 WITH r", "[UnexpectedToken] expected `{`, found `identifier` at [62..63)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

TEST(CypherSchemaCommands, NodesAndSpans) {
  // The request is split over two literals that join into one string of 136 bytes, 79 + 57, which
  // the span check further down relies on.
  auto q = parse_query(
      "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(vec) METRIC COSINE DIMENSION 384 "
      "WITH {r: 32, l_build: 64, alpha: 1.2, quantization: int8}");
  ASSERT_TRUE(q.has_value());
  const auto& v = std::get<CreateVectorIndex>(q->statement.clauses[0].value);
  EXPECT_EQ(v.name.name, "emb");
  EXPECT_EQ(v.label.name, "Doc");
  EXPECT_EQ(v.property.name, "vec");
  EXPECT_EQ(v.metric, VectorMetric::Cosine);
  EXPECT_EQ(v.dimension, 384u);
  EXPECT_EQ(v.options.r, 32u);
  EXPECT_EQ(v.options.l_build, 64u);
  // Exact comparison works because alpha has to be the float nearest to the decimal text, the same
  // value the compiler gives for 1.2f.
  EXPECT_EQ(v.options.alpha, 1.2f);
  EXPECT_EQ(v.options.quantization, VectorQuantization::Int8);
  EXPECT_TRUE(v.if_not_exists);
  EXPECT_EQ(v.span, (Span{0, 136}));

  // The form with no IF NOT EXISTS and no WITH shows the defaults; its span then ends after the
  // dimension, at byte 53.
  auto plain = parse_query("CREATE VECTOR INDEX e ON :D(v) METRIC dot DIMENSION 3");
  const auto& p = std::get<CreateVectorIndex>(plain->statement.clauses[0].value);
  // Options left out stay empty rather than taking a default, so a reader of the tree can tell
  // them from given ones. Quantization reads None instead.
  EXPECT_FALSE(p.options.r.has_value());
  EXPECT_FALSE(p.options.alpha.has_value());
  EXPECT_EQ(p.options.quantization, VectorQuantization::None);
  EXPECT_EQ(p.span, (Span{0, 53}));

  // Wraps a number's text in a full command and returns the alpha that was parsed. The text must
  // be a number the parser accepts, since the result is dereferenced straight away. The float is
  // returned as a copy, as the tree goes away with the lambda's locals.
  auto alpha = [](const char* value) {
    auto parsed = parse_query(std::string("CREATE VECTOR INDEX e ON :D(v) METRIC dot DIMENSION 3 WITH {alpha: ") + value + "}");
    return *std::get<CreateVectorIndex>(parsed->statement.clauses[0].value).options.alpha;
  };
  EXPECT_EQ(alpha("1"), 1.0f);
  EXPECT_EQ(alpha("0.1"), 0.1f);
  // This integer is 2^63 - 1, which a float cannot hold; both sides round to 2^63.
  EXPECT_EQ(alpha("9223372036854775807"), 9223372036854775807.0f);
  // Rounding at the top of the float range. The largest float is about 3.40282347e38, and values
  // round down to it as long as they stay below roughly 3.40282357e38, half a step further.
  // 3.4028235e38 and 3.40282356e38 lie below that midpoint and give the maximum, while
  // 3.4028236e38 lies above it and becomes infinity.
  EXPECT_EQ(alpha("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(alpha("3.40282356e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(alpha("3.4028236e38"), std::numeric_limits<float>::infinity());
  // Values out of range give infinity instead of a diagnostic. 1e39 still fits a double and 1e400
  // does not, so both are tried.
  EXPECT_EQ(alpha("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(alpha("1e400"), std::numeric_limits<float>::infinity());
  // Far below the smallest positive float, about 1.4e-45, so it becomes zero, again without an
  // error.
  EXPECT_EQ(alpha("1e-50"), 0.0f);

  // Spans run from the first keyword to the end of the last token. The trailing space in `SHOW
  // INDEXES ` is not included: the text has 13 bytes and the span ends at 12.
  const Case spans[] = {
      {"SHOW INDEXES ", "[0..12)"},
      {"DROP INDEX x IF EXISTS", "[0..22)"},
      {"DROP VECTOR INDEX x", "[0..19)"},
      {"CREATE INDEX ON :L(p)", "[0..21)"},
      {"CREATE INDEX i FOR (n:L) ON (n.p)", "[0..33)"},
      {"CREATE FULLTEXT INDEX f ON :L(a, b)", "[0..35)"},
      {"CREATE CONSTRAINT ON (n:L) ASSERT n.p IS UNIQUE", "[0..47)"},
  };
  for (const Case& c : spans) {
    auto parsed = parse_query(c.query);
    // Ends the test on a failed parse, since the next line reads the first clause.
    ASSERT_TRUE(parsed.has_value()) << c.query;
    EXPECT_EQ(parsed->statement.clauses[0].span().to_string(), c.expected) << c.query;
  }
  auto idx = parse_query("CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)");
  const auto& ci = std::get<CreateIndex>(idx->statement.clauses[0].value);
  EXPECT_EQ(ci.name->name, "person_name");
  // The flag keeps a bare `person_name` apart from the same name written in backquotes.
  EXPECT_FALSE(ci.name->quoted);
  EXPECT_TRUE(ci.if_not_exists);
  auto unnamed = parse_query("CREATE INDEX ON :Person(name)");
  // With no name before ON the field stays empty; ON itself is not taken as a name.
  EXPECT_FALSE(std::get<CreateIndex>(unnamed->statement.clauses[0].value).name.has_value());
}

}  // namespace
}  // namespace korvel::cypher
