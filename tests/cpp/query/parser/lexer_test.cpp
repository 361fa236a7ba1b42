// The lexer: token kinds, payloads and spans, every lexical failure with its
// kind, message and span, and the UTF-8 decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvel/query/parser/lexer.h"
#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

// "int:1 id:a <-" style summary of a token vector, or the diagnostic.
std::string lex(std::string_view text) {
  // One lexical failure replaces the whole summary: tokens read before it are dropped and just the
  // diagnostic comes back. That lets the success and failure tables below use the same helper and
  // the same case type.
  auto tokens = lexer::tokenize(text);
  if (!tokens) return testing::diagnostic_text(tokens.error());
  std::string out;
  for (const Token& t : *tokens) {
    // The separator goes in front of a token, so there is none at either end. Input holding just
    // blanks or comments gives an empty string, which also pins that the lexer appends no
    // end-of-input token.
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::Integer: out += "int:" + std::to_string(t.integer()); break;
      case TokenKind::Float: {
        char buf[64];
        // Seventeen significant digits tell any two doubles apart, so a wrong last bit shows up in
        // the text: .3 prints as 0.29999999999999999. Infinity prints as inf, and the longest
        // finite result is far below 64 bytes.
        std::snprintf(buf, sizeof buf, "%.17g", t.real());
        out += std::string("float:") + buf;
        break;
      }
      case TokenKind::String: out += "str:" + t.text(); break;
      case TokenKind::Identifier: out += "id:" + t.text(); break;
      // The prefix differs from the plain identifier's because token_description gives the same
      // word for both kinds. It shows that a backticked `match` stays a name and does not become
      // the keyword MATCH.
      case TokenKind::QuotedIdentifier: out += "qid:" + t.text(); break;
      case TokenKind::Parameter: out += "param:" + t.text(); break;
      // Keywords and punctuation are shown by their description, not by their source spelling, so
      // "Ascending" and "asc" both come out as ASC.
      default: out += token_description(t.kind);
    }
  }
  return out;
}

// The second field holds whatever lex() should return, a token summary or a diagnostic. Both
// fields are C strings and end at the first NUL, so inputs with embedded NULs need a test of their
// own.
struct LexCase {
  const char* text;
  const char* tokens;
};

TEST(CypherLexer, TokenTable) {
  const LexCase cases[] = {
      {"", ""},
      {"  \t\r\n\f ", ""},
      {"// only a comment", ""},
      {"/* block */ // line\n", ""},
      {"a<-1", "id:a <- int:1"},
      {"a<>b", "id:a <> id:b"},
      {"a<=b>=c<d>e=f=~g", "id:a <= id:b >= id:c < id:d > id:e = id:f =~ id:g"},
      {"-->", "- ->"},
      {"<--", "<- -"},
      {"<-->", "<- ->"},
      {"::: :", ":: : :"},
      {"+*/%^,;|()[]{}", "+ * / % ^ , ; | ( ) [ ] { }"},
      {"a.b..c", "id:a . id:b .. id:c"},
      {"1.", "int:1 ."},
      {"1..3", "int:1 .. int:3"},
      {"1.5.3", "float:1.5 float:0.29999999999999999"},
      {".5", "float:0.5"},
      {"1e5 .5e-2 2E+3", "float:100000 float:0.0050000000000000001 float:2000"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"0x1F", "int:0 id:x1F"},
      {"2abc", "int:2 id:abc"},
      {"1e400", "float:inf"},
      {"1e-400", "float:0"},
      {"00012", "int:12"},
      {"'it\\'s' \"it's\"", "str:it's str:it's"},
      {"'\\\\\\'\\\"\\`'", "str:\\'\"`"},
      {"''", "str:"},
      {"'a\nb'", "str:a\nb"},
      {"'\\n\\r\\t'", "str:\n\r\t"},
      {"'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'", "str:caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"`my``name`", "qid:my`name"},
      {"`match` `a b`", "qid:match qid:a b"},
      {"`\xc3\xa9`", "qid:\xc3\xa9"},
      {"$p $1 $_x $0abc", "param:p param:1 param:_x param:0abc"},
      {"optional match", "OPTIONAL MATCH"},
      {"Ascending desc DESCENDING asc", "ASC DESC DESC ASC"},
      {"exists call count foreach show drop index yield", "id:exists id:call id:count id:foreach id:show id:drop id:index id:yield"},
      {"true False NULL", "TRUE FALSE NULL"},
      {"mAtCh WHERE return With order By skip LIMIT distinct as unwind", "MATCH WHERE RETURN WITH ORDER BY SKIP LIMIT DISTINCT AS UNWIND"},
      {"create merge on set delete detach remove union all", "CREATE MERGE ON SET DELETE DETACH REMOVE UNION ALL"},
      {"and or xor not in is starts ends contains case when then else end", "AND OR XOR NOT IN IS STARTS ENDS CONTAINS CASE WHEN THEN ELSE END"},
      {"MATCHES _ _1 a_b9", "id:MATCHES id:_ id:_1 id:a_b9"},
      {"/*/ still comment */x", "id:x"},
      {"a//c\nb", "id:a id:b"},
      {"a/b", "id:a / id:b"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // names the row that failed.
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(CypherLexer, LexicalFailures) {
  // Spans are half-open byte offsets. An unclosed literal is reported from its opening quote to
  // the end of input, a bad escape from its backslash. An "e" right after digits commits to an
  // exponent, so "1else" fails where "2abc" splits in two. The minus sign is a separate token, so
  // the digits of the smallest i64 overflow by themselves and the span starts at 1, after the
  // sign. The last row has two faults and reports the first.
  const LexCase cases[] = {
      {"x /* never closed", "[UnexpectedEof] unterminated block comment at [2..17)"},
      {"/*/", "[UnexpectedEof] unterminated block comment at [0..3)"},
      {"RETURN 'a", "[UnterminatedString] string literal is not closed at [7..9)"},
      {"'abc\\", "[UnterminatedString] string literal is not closed at [0..5)"},
      {"\"a'", "[UnterminatedString] string literal is not closed at [0..3)"},
      {"RETURN 'a\\qb'", "[InvalidEscape] unknown escape `\\q` at [9..11)"},
      {"'\\u0041'", "[InvalidEscape] unknown escape `\\u` at [1..3)"},
      {"'\\\xc3\xa9'", "[InvalidEscape] unknown escape `\\\xc3\xa9` at [1..3)"},
      {"'a\xff'", "[UnexpectedToken] invalid UTF-8 inside string literal at [2..3)"},
      {"'\xc3'", "[UnexpectedToken] invalid UTF-8 inside string literal at [1..2)"},
      {"'\xed\xa0\x80'", "[UnexpectedToken] invalid UTF-8 inside string literal at [1..2)"},
      {"`abc", "[UnterminatedString] backtick-quoted identifier is not closed at [0..4)"},
      {"`a``", "[UnterminatedString] backtick-quoted identifier is not closed at [0..4)"},
      {"`\x80`", "[UnexpectedToken] invalid UTF-8 inside identifier at [1..2)"},
      {"x ``", "[UnexpectedToken] empty backtick identifier at [2..4)"},
      {"`` y", "[UnexpectedToken] empty backtick identifier at [0..2)"},
      {"$ x", "[UnexpectedToken] empty parameter name after `$` at [0..1)"},
      {"RETURN $", "[UnexpectedToken] empty parameter name after `$` at [7..8)"},
      {"$-", "[UnexpectedToken] empty parameter name after `$` at [0..1)"},
      {"1e", "[InvalidNumber] exponent has no digits at [0..2)"},
      {"1E+", "[InvalidNumber] exponent has no digits at [0..3)"},
      {"x = .5e-y", "[InvalidNumber] exponent has no digits at [4..8)"},
      {"1else", "[InvalidNumber] exponent has no digits at [0..2)"},
      {"9223372036854775808", "[InvalidNumber] `9223372036854775808` overflows i64 or is not an integer at [0..19)"},
      {"-9223372036854775808", "[InvalidNumber] `9223372036854775808` overflows i64 or is not an integer at [1..20)"},
      {"99999999999999999999999", "[InvalidNumber] `99999999999999999999999` overflows i64 or is not an integer at [0..23)"},
      {"x!=1", "[UnexpectedToken] unexpected character `!` at [1..2)"},
      {"#", "[UnexpectedToken] unexpected character `#` at [0..1)"},
      {"a & b", "[UnexpectedToken] unexpected character `&` at [2..3)"},
      {"?", "[UnexpectedToken] unexpected character `?` at [0..1)"},
      {"@", "[UnexpectedToken] unexpected character `@` at [0..1)"},
      {"\\", "[UnexpectedToken] unexpected character `\\` at [0..1)"},
      {"~", "[UnexpectedToken] unexpected character `~` at [0..1)"},
      {"a\vb", "[UnexpectedToken] unexpected character `\v` at [1..2)"},
      {"MATCH (\xc3\xa9)", "[UnexpectedToken] unexpected character `\xc3\xa9` at [7..8)"},
      {"\xc2\xa0x", "[UnexpectedToken] unexpected character `\xc2\xa0` at [0..1)"},
      {"\xff", "[UnexpectedToken] unexpected character `\xc3\xbf` at [0..1)"},
      {"'ok' 'bad\\x' 'never", "[InvalidEscape] unknown escape `\\x` at [9..11)"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(CypherLexer, NulBytesAreCharactersOnlyInsideQuotes) {
  // The explicit lengths are needed because construction from a bare literal would stop at the
  // NUL. Five bytes are the two quotes, a, NUL and b; the expected text is the four of "str:" plus
  // three.
  EXPECT_EQ(lex(std::string_view("'a\0b'", 5)), std::string("str:a\0b", 7));
  // Outside quotes a NUL is an unexpected character like any other, not an end marker. The message
  // carries the raw byte, hence the counted length of 52.
  EXPECT_EQ(lex(std::string_view("a\0", 2)),
            std::string("[UnexpectedToken] unexpected character `\0` at [1..2)", 52));
}

TEST(CypherLexer, SpansCoverTheTokenBytes) {
  // Spans measure source bytes, not the decoded payload. The backticked name takes five bytes with
  // its quotes, $p includes the dollar sign, and the last string spans 41 to 46 although its text
  // is just two characters long. Blanks and the trailing comment leave gaps but yield no span.
  auto tokens = lexer::tokenize("MATCH (n:`A b`) WHERE n.x = $p AND .5 <> 'q\\n' //c");
  ASSERT_TRUE(tokens.has_value());
  std::vector<std::string> spans;
  for (const Token& t : *tokens) spans.push_back(t.span.to_string());
  const std::vector<std::string> expected = {
      "[0..5)",   "[6..7)",   "[7..8)",   "[8..9)",   "[9..14)",  "[14..15)", "[16..21)",
      "[22..23)", "[23..24)", "[24..25)", "[26..27)", "[28..30)", "[31..34)", "[35..37)",
      "[38..40)", "[41..46)"};
  EXPECT_EQ(spans, expected);
}

TEST(CypherLexer, TokenDescriptionsCoverEveryKind) {
  EXPECT_EQ(token_description(TokenKind::Integer), "integer literal");
  EXPECT_EQ(token_description(TokenKind::Float), "float literal");
  EXPECT_EQ(token_description(TokenKind::String), "string literal");
  EXPECT_EQ(token_description(TokenKind::Identifier), "identifier");
  EXPECT_EQ(token_description(TokenKind::QuotedIdentifier), "identifier");
  EXPECT_EQ(token_description(TokenKind::Parameter), "parameter");
  EXPECT_EQ(token_description(TokenKind::True), "TRUE");
  EXPECT_EQ(token_description(TokenKind::Match), "MATCH");
  EXPECT_EQ(token_description(TokenKind::Asc), "ASC");
  EXPECT_EQ(token_description(TokenKind::End), "END");
  EXPECT_EQ(token_description(TokenKind::Plus), "+");
  EXPECT_EQ(token_description(TokenKind::DoubleColon), "::");
  EXPECT_EQ(token_description(TokenKind::ArrowRight), "->");
  EXPECT_EQ(token_description(TokenKind::DotDot), "..");
  // Every keyword lexes back to its own kind from its description.
  for (int k = 9; k <= 45; ++k) {
    // The loop bounds are raw enumerator values, so adding or reordering kinds in TokenKind means
    // adjusting both ranges here. Literal and name kinds cannot take part: the text "integer
    // literal" would lex as two identifiers.
    auto kind = static_cast<TokenKind>(k);
    auto tokens = lexer::tokenize(token_description(kind));
    ASSERT_TRUE(tokens.has_value());
    // This must be an ASSERT, since the next line indexes the first token.
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0].kind, kind) << token_description(kind);
  }
  for (int k = 46; k <= 73; ++k) {
    auto kind = static_cast<TokenKind>(k);
    auto tokens = lexer::tokenize(token_description(kind));
    ASSERT_TRUE(tokens.has_value());
    // A description that splits into several tokens stops the test here, with the spelling
    // printed, before the kinds are compared.
    ASSERT_EQ(tokens->size(), 1u) << token_description(kind);
    EXPECT_EQ((*tokens)[0].kind, kind) << token_description(kind);
  }
}

TEST(CypherLexer, ScanNumberLeavesTheCursorAfterTheNumber) {
  // scan_number is called directly with a text and a start offset, and it moves that offset
  // itself. The number "12.5e1" is six bytes long, so the cursor must end on the x at 6, where the
  // next scan would begin.
  lexer::LexerState s{"12.5e1x", 0};
  auto t = lexer::scan_number(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, TokenKind::Float);
  EXPECT_EQ(t->real(), 125.0);
  EXPECT_EQ(s.pos, 6u);
  lexer::LexerState dot{"x.25", 1};
  // Scanning may start on the dot, in the middle of a text. The span counts from the start of the
  // text and not from the start of the scan, so .25 covers 1 to 4.
  auto f = lexer::scan_number(dot);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->real(), 0.25);
  EXPECT_EQ(f->span, (Span{1, 4}));
}

TEST(CypherLexer, FloatsAreCorrectlyRounded) {
  // The compiler's own reading of each literal is the reference, and the comparison is exact, with
  // no tolerance. The rows include the smallest normal, the smallest subnormal and the largest
  // finite double. The last row needs the exponent applied to the full decimal value: 1e-45 scaled
  // by 1e45 must be exactly 1.
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890.0", 123456789012345678901234567890.0},
      {"0.000000000000000000000000000000000000000000001e45", 1.0},
  };
  for (const auto& [text, value] : cases) {
    lexer::LexerState s{text, 0};
    auto t = lexer::scan_number(s);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->real(), value) << text;
  }
  // These exponents have too many digits for a 64-bit integer, so the scanner must cope with them
  // without wrapping round. Overflow is a successful token holding infinity, and underflow gives
  // zero even behind a long mantissa.
  lexer::LexerState huge{"1e99999999999999999999999", 0};
  EXPECT_TRUE(std::isinf(lexer::scan_number(huge)->real()));
  lexer::LexerState tiny{"100000000000000000000e-99999999999999999999999", 0};
  EXPECT_EQ(lexer::scan_number(tiny)->real(), 0.0);
}

TEST(CypherLexer, DecodeCharAt) {
  struct Case {
    // A std::string, unlike a C string, can hold the row whose text is a single NUL byte.
    std::string text;
    size_t pos;
    std::optional<char32_t> cp;
  };
  // An empty optional means no valid character starts at that offset, including an offset at the
  // end of the text. It cannot be replaced by zero, because NUL decodes to U+0000. The overlong
  // rows would all yield "/" (U+002F) if the decoder merely joined the payload bits, and the
  // surrogate row would yield U+D800.
  const Case cases[] = {
      {"a", 0, U'a'},
      {"a", 1, std::nullopt},
      {"\xc3\xa9", 0, U'\u00e9'},
      {"\xc3\xa9", 1, std::nullopt},        // continuation byte
      {"\xe2\x82\xac", 0, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 0, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", 0, U'\U0010FFFF'},
      {"\xc3", 0, std::nullopt},            // cut short
      {"\xe2\x82", 0, std::nullopt},
      {"\xc0\xaf", 0, std::nullopt},        // overlong
      {"\xe0\x80\xaf", 0, std::nullopt},
      {"\xf0\x80\x80\xaf", 0, std::nullopt},
      {"\xed\xa0\x80", 0, std::nullopt},    // surrogate
      {"\xf4\x90\x80\x80", 0, std::nullopt},  // above U+10FFFF
      {"\xfc\x80\x80\x80", 0, std::nullopt},
      {"\xc3\x28", 0, std::nullopt},        // bad continuation
      {std::string("\0", 1), 0, U'\0'},
  };
  for (const Case& c : cases) EXPECT_EQ(lexer::decode_char_at(c.text, c.pos), c.cp) << c.text;
}

TEST(CypherLexer, TokensOwnTheirTexts) {
  std::string text = "`quoted name` 'str' $param ident";
  auto tokens = lexer::tokenize(text);
  ASSERT_TRUE(tokens.has_value());
  // The copy is made while both the token vector and the source text are intact; the next two
  // lines then destroy what it came from.
  Token copy = clone_token((*tokens)[0]);
  // Overwriting with the same length keeps the string's buffer in place, so a token that merely
  // pointed into the source would now read a run of x.
  text.assign(text.size(), 'x');
  tokens->clear();
  EXPECT_EQ(copy.text(), "quoted name");
  EXPECT_EQ(copy.kind, TokenKind::QuotedIdentifier);
}

}  // namespace
}  // namespace korvel::cypher
