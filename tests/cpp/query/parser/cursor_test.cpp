// The token cursor: its messages, kinds and spans, and the diagnostic kinds.
#include <gtest/gtest.h>

#include <string>

#include "korvel/query/parser/lexer.h"
#include "korvel/query/parser/parser.h"
#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

using testing::diagnostic_text;

// Tokenizes the text and hands the parser both the tokens and the text. The tests pass string
// literals, so the view stays valid as long as the parser does.
Parser parser_for(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  EXPECT_TRUE(tokens.has_value()) << text;
  return Parser(std::move(*tokens), text);
}

// Pins the numeric value of each kind as well as its name. The position in the table must equal
// the enum value, so inserting or reordering a kind fails here.
TEST(CypherCursor, KindNamesAndValues) {
  const std::pair<ParseErrorKind, const char*> kinds[] = {
      {ParseErrorKind::UnexpectedToken, "UnexpectedToken"},
      {ParseErrorKind::UnboundedVariableLength, "UnboundedVariableLength"},
      {ParseErrorKind::ReservedKeyword, "ReservedKeyword"},
      {ParseErrorKind::UnterminatedString, "UnterminatedString"},
      {ParseErrorKind::InvalidNumber, "InvalidNumber"},
      {ParseErrorKind::UnsupportedFeature, "UnsupportedFeature"},
      {ParseErrorKind::MergeMultiLabel, "MergeMultiLabel"},
      {ParseErrorKind::OptionalVariableLength, "OptionalVariableLength"},
      {ParseErrorKind::InvalidEscape, "InvalidEscape"},
      {ParseErrorKind::UnexpectedEof, "UnexpectedEof"},
      {ParseErrorKind::DuplicateAlias, "DuplicateAlias"},
      {ParseErrorKind::RecursionLimit, "RecursionLimit"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
    EXPECT_EQ(kind_name(kinds[i].first), kinds[i].second);
  }
  EXPECT_EQ((Span{12, 13}).to_string(), "[12..13)");
}

// Neither a failed expect nor a failed eat moves the cursor, so a caller can try something else on
// the same token. After `(` is taken, the mismatch on `,` leaves pos at 1, and the comma can still
// be eaten. Past the last token expect reports the end of the text, while eat and next_token
// return null.
TEST(CypherCursor, Expect) {
  Parser p = parser_for("( ,");
  EXPECT_TRUE(p.expect(TokenKind::LParen).has_value());
  EXPECT_EQ(diagnostic_text(p.expect(TokenKind::RParen).error()),
            "[UnexpectedToken] expected `)`, found `,` at [2..3)");
  EXPECT_EQ(p.pos, 1u);
  EXPECT_NE(p.eat(TokenKind::Comma), nullptr);
  EXPECT_EQ(diagnostic_text(p.expect(TokenKind::RBracket).error()),
            "[UnexpectedEof] expected `]`, found `<eof>` at [3..3)");
  EXPECT_EQ(p.eat(TokenKind::Comma), nullptr);
  EXPECT_EQ(p.next_token(), nullptr);
}

// INDEX is not reserved: the lexer yields a plain identifier, and expect_word compares it without
// regard to case. Backticks make it a name, so the quoted form is refused.
TEST(CypherCursor, ExpectWordMatchesSoftKeywordsOnly) {
  Parser p = parser_for("index Index `INDEX` x");
  EXPECT_EQ(p.expect_word("INDEX").value(), (Span{0, 5}));
  EXPECT_EQ(p.expect_word("INDEX").value(), (Span{6, 11}));
  EXPECT_EQ(diagnostic_text(p.expect_word("INDEX").error()),
            "[UnexpectedToken] expected `INDEX`, found `identifier` at [12..19)");
  // The text has four tokens, so position 4 is just past the last one and the error lands at the
  // text's length, 21.
  p.pos = 4;
  EXPECT_EQ(diagnostic_text(p.expect_word("INDEX").error()),
            "[UnexpectedEof] expected `INDEX`, found `<eof>` at [21..21)");
}

// A quoted name loses its backticks, but its span keeps them: `match` in backticks covers [0..7).
// Reserved words are reported under the keyword's main spelling, so `ascending` is named ASC.
TEST(CypherCursor, Identifier) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"name", "name plain [0..4)"},
      {"`match`", "match quoted [0..7)"},
      {"match", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [0..5)"},
      {"Match", "[ReservedKeyword] `MATCH` is a reserved Cypher keyword and cannot be used as an identifier here at [0..5)"},
      {"ascending", "[ReservedKeyword] `ASC` is a reserved Cypher keyword and cannot be used as an identifier here at [0..9)"},
      {"true", "[ReservedKeyword] `TRUE` is a reserved Cypher keyword and cannot be used as an identifier here at [0..4)"},
      {"null", "[ReservedKeyword] `NULL` is a reserved Cypher keyword and cannot be used as an identifier here at [0..4)"},
      {"42", "[UnexpectedToken] expected identifier, found `integer literal` at [0..2)"},
      {"$p", "[UnexpectedToken] expected identifier, found `parameter` at [0..2)"},
      {"->", "[UnexpectedToken] expected identifier, found `->` at [0..2)"},
      {"  ", "[UnexpectedEof] expected identifier, found end of input at [2..2)"},
  };
  for (const Case& c : cases) {
    Parser p = parser_for(c.text);
    auto id = p.identifier();
    std::string got = id ? id->name + (id->quoted ? " quoted " : " plain ") + id->span.to_string()
                         : diagnostic_text(id.error());
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // A failing read still consumes the token.
  Parser p = parser_for("match x");
  EXPECT_FALSE(p.identifier().has_value());
  // This differs from expect, which leaves pos unchanged on a mismatch.
  EXPECT_EQ(p.pos, 1u);
}

TEST(CypherCursor, SoftKeywordLookahead) {
  Parser p = parser_for("CREATE vector `fulltext`");
  EXPECT_TRUE(p.at(TokenKind::Create));
  // The offset counts from the current token, so 1 is the word after CREATE. A quoted word never
  // matches, and looking past the last token gives false.
  EXPECT_TRUE(p.peek_word(1, "VECTOR"));
  EXPECT_FALSE(p.peek_word(2, "FULLTEXT"));
  EXPECT_FALSE(p.peek_word(3, "X"));
  EXPECT_EQ(p.found(), "CREATE");
  EXPECT_EQ(p.current_start(), 0u);
  // With the cursor past the end, the current span is empty and lies at 24, the same place where
  // the last token ends.
  p.pos = 3;
  EXPECT_EQ(p.found(), "<eof>");
  EXPECT_EQ(p.current_span(), (Span{24, 24}));
  EXPECT_EQ(p.previous_end(), 24u);
}

}  // namespace
}  // namespace korvel::cypher
