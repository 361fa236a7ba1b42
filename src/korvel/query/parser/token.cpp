/*
 * Gives the text that messages quote for spans and token kinds.
 */
#include "korvel/query/parser/token.h"

#include <array>

namespace korvel::cypher {

std::string Span::to_string() const {
  std::string out = "[";
  out += std::to_string(start);
  out += "..";
  out += std::to_string(end);
  out += ')';
  return out;
}

namespace {

// Indexed by the numeric value of TokenKind, so the order must follow the enum: Match is 9 and
// entry 9 is "MATCH". A missing entry would still compile and leave an empty view at the end.
constexpr std::array<std::string_view, kTokenKindCount> kDescriptions = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL",
    "identifier", "identifier", "parameter",
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP",
    "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH",
    "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS",
    "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END",
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":",
    "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", "..",
};

}  // namespace

std::string_view token_description(TokenKind kind) {
  auto k = static_cast<size_t>(kind);
  // A number outside the enum gets "token" instead of a read past the table.
  return k < kDescriptions.size() ? kDescriptions[k] : std::string_view("token");
}

}  // namespace korvel::cypher
