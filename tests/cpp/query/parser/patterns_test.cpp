// Patterns: path names and shortest-path selectors, directions, types,
// ranges, label expressions, inline properties, and their failures.
#include <gtest/gtest.h>

#include <string>

#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::parse_text;

// One table row: a request and the exact string parse_text() must return, either the tree dump or
// the diagnostic with its kind, message and byte span.
struct Case {
  const char* query;
  const char* expected;
};

// The dump is normalised, so rows pin down defaults as well as syntax: `-->` prints as `-[]->`,
// `*2` as `*2..2` and `*..3` as `*1..3`. An open upper bound prints as `inf` and is held as the
// largest u32, which is why an explicit `*4294967295` shows up as `*inf..inf`.
TEST(CypherPatterns, Shapes) {
  const Case cases[] = {
      {"MATCH (a)-->(b)", "MATCH{(a)-[]->(b)}"},
      {"MATCH (a)<--(b)", "MATCH{(a)<-[]-(b)}"},
      {"MATCH (a)--(b)", "MATCH{(a)-[]-(b)}"},
      {"MATCH (a)-[]->(b)", "MATCH{(a)-[]->(b)}"},
      {"MATCH (a)<-[]-(b)-[]-(c)", "MATCH{(a)<-[]-(b)-[]-(c)}"},
      {"MATCH (a)-[r:KNOWS|LIKES*2..3 {since: 2020}]->(b)", "MATCH{(a)-[r:KNOWS|LIKES*2..3 {since: 2020}]->(b)}"},
      {"MATCH (a)-[:A|:B]-(b)", "MATCH{(a)-[:A|B]-(b)}"},
      {"MATCH (a)-[*]-(b)", "MATCH{(a)-[*1..inf]-(b)}"},
      {"MATCH (a)-[*2]-(b)", "MATCH{(a)-[*2..2]-(b)}"},
      {"MATCH (a)-[*2..]-(b)", "MATCH{(a)-[*2..inf]-(b)}"},
      {"MATCH (a)-[*..3]-(b)", "MATCH{(a)-[*1..3]-(b)}"},
      {"MATCH (a)-[*..]-(b)", "MATCH{(a)-[*1..inf]-(b)}"},
      {"MATCH (a)-[*0..0]-(b)", "MATCH{(a)-[*0..0]-(b)}"},
      {"MATCH (a)-[*$lo..$hi]-(b)", "MATCH{(a)-[*$lo..$hi]-(b)}"},
      {"MATCH (a)-[*$p]-(b)", "MATCH{(a)-[*$p..$p]-(b)}"},
      {"MATCH (a)-[*$lo..0]-(b)", "MATCH{(a)-[*$lo..0]-(b)}"},
      {"MATCH (a)-[*5..$hi]-(b)", "MATCH{(a)-[*5..$hi]-(b)}"},
      {"MATCH (a)-[*4294967295]-(b)", "MATCH{(a)-[*inf..inf]-(b)}"},
      {"MATCH (a)-[r]-(b)", "MATCH{(a)-[r]-(b)}"},
      {"MATCH (a)-[`end`]-(b)", "MATCH{(a)-[`end`]-(b)}"},
      {"MATCH (a)-[r $props]->(b)", "MATCH{(a)-[r $props]->(b)}"},
      {"MATCH (n:A:B)", "MATCH{(n:A:B)}"},
      {"MATCH (n:A|B|C)", "MATCH{(n:A|B|C)}"},
      {"MATCH (:A)", "MATCH{(:A)}"},
      {"MATCH (n $props), ($p)", "MATCH{(n $props), ( $p)}"},
      {"MATCH (n {name: 'x', age: 3})", "MATCH{(n {name: 'x', age: 3})}"},
      {"MATCH ()", "MATCH{()}"},
      {"MATCH (`match`)", "MATCH{(`match`)}"},
      {"MATCH p = shortestPath((a)-[*..5]-(b))", "MATCH{p = shortestPath((a)-[*1..5]-(b))}"},
      {"MATCH ALLSHORTESTPATHS((a)-[*]-(b))", "MATCH{allShortestPaths((a)-[*1..inf]-(b))}"},
      {"MATCH shortestpath((a)--(b))", "MATCH{shortestPath((a)-[]-(b))}"},
      {"MATCH p = (a)-->(b)", "MATCH{p = (a)-[]->(b)}"},
      {"MATCH `p` = (a)", "MATCH{`p` = (a)}"},
      {"MATCH (a), (b)-->(c), (d)", "MATCH{(a), (b)-[]->(c), (d)}"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest.
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

// Each row fixes which token gets the blame. A request that ends early is reported as an empty
// span at its length, `MATCH` at [5..5). A bad range is reported at its `*` after defaults are
// filled in, so `*..0` reads `*1..0`. The first label separator sets the mode for the whole list,
// so `n:A:B|C` fails at the `|`. A double-headed arrow is covered from `<-` through `->`.
TEST(CypherPatterns, Failures) {
  const Case cases[] = {
      {"MATCH (a)<-->(b)", "[UnexpectedToken] relationship cannot be both `<-` and `->` at [9..13)"},
      {"MATCH (a)<-[r]->(b)", "[UnexpectedToken] relationship cannot be both `<-` and `->` at [9..16)"},
      {"MATCH (a)-[*3..2]-(b)", "[InvalidNumber] invalid variable-length range *3..2 at [11..12)"},
      {"MATCH (a)-[*..0]-(b)", "[InvalidNumber] invalid variable-length range *1..0 at [11..12)"},
      {"MATCH (a)-[*1..2:R]-(b)", "[UnexpectedToken] expected `]`, found `:` at [16..17)"},
      {"MATCH (a)-[*-1]-(b)", "[UnexpectedToken] expected `]`, found `-` at [12..13)"},
      {"MATCH (a)-[*1.5]-(b)", "[UnexpectedToken] expected `]`, found `float literal` at [12..15)"},
      {"MATCH (a)-[*4294967296]-(b)", "[InvalidNumber] range bound must be a non-negative integer that fits in u32, got 4294967296 at [12..22)"},
      {"MATCH (a)-[*1..4294967297]-(b)", "[InvalidNumber] range bound must be a non-negative integer that fits in u32, got 4294967297 at [15..25)"},
      {"MATCH (n:A:B|C)", "[UnexpectedToken] cannot mix ':' (all-of) and '|' (any-of) label separators at [12..13)"},
      {"MATCH (n:A|B:C)", "[UnexpectedToken] cannot mix '|' (any-of) and ':' (all-of) label separators at [12..13)"},
      {"MATCH (n:A|:B)", "[UnexpectedToken] expected identifier, found `:` at [11..12)"},
      {"MATCH (match)", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [7..12)"},
      {"MATCH (a)-[null]-(b)", "[ReservedKeyword] `NULL` is a reserved Cypher keyword and cannot be used as an identifier here at [11..15)"},
      {"MATCH (1)", "[UnexpectedToken] expected `)`, found `integer literal` at [7..8)"},
      {"MATCH `shortestPath`((a))", "[UnexpectedToken] expected `(`, found `identifier` at [6..20)"},
      {"MATCH shortestPath((a)-->(b)", "[UnexpectedEof] expected `)`, found `<eof>` at [28..28)"},
      {"MATCH (a)-->", "[UnexpectedEof] expected `(`, found `<eof>` at [12..12)"},
      {"MATCH (a)<-(b)", "[UnexpectedToken] expected `-`, found `(` at [11..12)"},
      {"MATCH (a)->(b)", "[UnexpectedToken] expected a clause keyword, found `->` at [9..11)"},
      {"MATCH (a)-[r:]->(b)", "[UnexpectedToken] expected identifier, found `]` at [13..14)"},
      {"MATCH (a)-[:R|]->(b)", "[UnexpectedToken] expected identifier, found `]` at [14..15)"},
      {"MATCH (n {a: 1)", "[UnexpectedToken] expected `}`, found `)` at [14..15)"},
      {"MATCH p = ", "[UnexpectedEof] expected `(`, found `<eof>` at [10..10)"},
      {"MATCH p (a)", "[UnexpectedToken] expected `(`, found `identifier` at [6..7)"},
      {"MATCH", "[UnexpectedEof] expected `(`, found `<eof>` at [5..5)"},
      {"MATCH (n", "[UnexpectedEof] expected `)`, found `<eof>` at [8..8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.query), c.expected) << c.query;
}

TEST(CypherPatterns, StructureAndSpans) {
  // Offsets count bytes from 0: `p` is at 6, the inner `(` at 23, and the bracket closing
  // shortestPath at 46.
  auto q = parse_query("MATCH p = shortestPath((a:L {k: 1})-[r:T*]-(b)) RETURN p");
  // Later lines dereference the result, so a failed parse has to end the test here.
  ASSERT_TRUE(q.has_value());
  const auto& path = std::get<MatchClause>(q->statement.clauses[0].value).patterns.at(0);
  EXPECT_EQ(path.variable->name, "p");
  EXPECT_EQ(path.shortest, PathSelector::ShortestPath);
  // The path starts at its name and stops before the bracket that closes shortestPath, so it ends
  // together with the inner pattern.
  EXPECT_EQ(path.span, (Span{6, 46}));
  EXPECT_EQ(path.pattern.span, (Span{23, 46}));
  EXPECT_EQ(path.pattern.start.span, (Span{23, 35}));
  // A single label counts as all-of; any_of needs the `|` separator tested below.
  EXPECT_FALSE(path.pattern.start.labels.any_of);
  const auto& props = std::get<Properties::Map>(path.pattern.start.properties->value);
  // Braces belong to the map's span: `{` is at 28 and `}` at 33.
  EXPECT_EQ(props.span, (Span{28, 34}));
  ASSERT_EQ(path.pattern.chain.size(), 1u);
  const RelPattern& rel = path.pattern.chain[0].rel;
  EXPECT_EQ(rel.direction, Direction::Undirected);
  // The relationship's span takes in the dashes on both sides, from the `-` at 35 to the one at
  // 42, so it meets the neighbouring nodes without a gap.
  EXPECT_EQ(rel.span, (Span{35, 43}));
  // A bare `*` stores both bounds explicitly: at least 1, at most the u32 maximum that stands for
  // no limit.
  EXPECT_EQ(std::get<uint32_t>(rel.range->min.value), 1u);
  EXPECT_EQ(std::get<uint32_t>(rel.range->max.value), 4294967295u);
  EXPECT_EQ(path.pattern.chain[0].node.span, (Span{43, 46}));

  auto any = parse_query("MATCH (n:A|B) RETURN n");
  ASSERT_TRUE(any.has_value());
  const auto& node = std::get<MatchClause>(any->statement.clauses[0].value).patterns[0].pattern.start;
  EXPECT_TRUE(node.labels.any_of);
  EXPECT_EQ(node.labels.labels.size(), 2u);

  auto arrows = parse_query("MATCH (a)<-[x]-(b)-->(c) RETURN a");
  ASSERT_TRUE(arrows.has_value());
  const auto& chain = std::get<MatchClause>(arrows->statement.clauses[0].value).patterns[0].pattern.chain;
  // Direction is relative to the node on the left in the text, so `(a)<-[x]-(b)` is Incoming as
  // seen from a.
  EXPECT_EQ(chain[0].rel.direction, Direction::Incoming);
  EXPECT_EQ(chain[0].rel.span, (Span{9, 15}));
  EXPECT_EQ(chain[1].rel.direction, Direction::Outgoing);
  // The short form `-->` has no brackets, and its span is just the three bytes of the arrow.
  EXPECT_EQ(chain[1].rel.span, (Span{18, 21}));
  auto param = parse_query("MATCH (n $p) RETURN n");
  const auto& pp = std::get<MatchClause>(param->statement.clauses[0].value).patterns[0].pattern.start;
  // A parameter is a different alternative of Properties than a map, with a span over `$p` alone.
  EXPECT_EQ(std::get<Properties::Parameter>(pp.properties->value).span, (Span{9, 11}));
}

}  // namespace
}  // namespace korvel::cypher
