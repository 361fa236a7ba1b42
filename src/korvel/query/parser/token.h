// The tokens of a Cypher request: byte spans, the 74 token kinds and their
// payloads. Kinds are numbered; grammar rules test name ranges by number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::cypher {

// A half-open range of byte offsets into the request text.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  // "[{start}..{end})"
  std::string to_string() const;

  friend bool operator==(const Span&, const Span&) = default;
};

enum class TokenKind : uint8_t {
  // Literals, names and parameters.
  Integer = 0,
  Float = 1,
  String = 2,
  True = 3,
  False = 4,
  Null = 5,
  Identifier = 6,
  QuotedIdentifier = 7,
  Parameter = 8,
  // Keywords.
  Match = 9,
  Optional = 10,
  Where = 11,
  Return = 12,
  With = 13,
  Order = 14,
  By = 15,
  Asc = 16,
  Desc = 17,
  Skip = 18,
  Limit = 19,
  Distinct = 20,
  As = 21,
  Unwind = 22,
  Create = 23,
  Merge = 24,
  On = 25,
  Set = 26,
  Delete = 27,
  Detach = 28,
  Remove = 29,
  Union = 30,
  All = 31,
  And = 32,
  Or = 33,
  Xor = 34,
  Not = 35,
  In = 36,
  Is = 37,
  Starts = 38,
  Ends = 39,
  Contains = 40,
  Case = 41,
  When = 42,
  Then = 43,
  Else = 44,
  End = 45,
  // Operators and punctuation.
  Plus = 46,
  Minus = 47,
  Star = 48,
  Slash = 49,
  Percent = 50,
  Caret = 51,
  Eq = 52,
  NotEq = 53,
  Lt = 54,
  Gt = 55,
  LtEq = 56,
  GtEq = 57,
  RegexMatch = 58,
  Dot = 59,
  Comma = 60,
  Semicolon = 61,
  Colon = 62,
  DoubleColon = 63,
  Pipe = 64,
  LParen = 65,
  RParen = 66,
  LBracket = 67,
  RBracket = 68,
  LBrace = 69,
  RBrace = 70,
  ArrowRight = 71,
  ArrowLeft = 72,
  DotDot = 73,
};

inline constexpr int kTokenKindCount = 74;

// The fixed description of a kind, as parse messages quote it: "integer
// literal", "identifier", "MATCH", "(" and so on.
std::string_view token_description(TokenKind kind);

// Keywords (9 to 45) and TRUE, FALSE, NULL (3 to 5): the words that can never
// be read as a name.
inline bool is_reserved_word(TokenKind kind) {
  auto k = static_cast<uint8_t>(kind);
  return (k >= 3 && k <= 5) || (k >= 9 && k <= 45);
}

inline bool is_identifier(TokenKind kind) {
  return kind == TokenKind::Identifier || kind == TokenKind::QuotedIdentifier;
}

// One token. The payload is an integer (kind 0), a double (kind 1), the
// owned text (kinds 2, 6, 7, 8) or nothing. Copying a token copies its text.
struct Token {
  TokenKind kind;
  std::variant<std::monostate, int64_t, double, std::string> payload;
  Span span;

  int64_t integer() const { return std::get<int64_t>(payload); }
  double real() const { return std::get<double>(payload); }
  const std::string& text() const { return std::get<std::string>(payload); }
};

// A copy of a token with its own string.
inline Token clone_token(const Token& token) { return token; }

}  // namespace korvel::cypher
