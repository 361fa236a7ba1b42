/*
 * Moves a parse through its token vector and turns mismatches into diagnostics. The methods share
 * one cursor, pos: the peeking ones leave it alone, eat and the expect pair advance it only on a
 * match, and identifier advances it before judging the token. Message text goes through
 * expected_found and found, so wording stays uniform, while fail_here picks the error kind and
 * span from the cursor and must therefore run before the cursor moves.
 */
#include "korvel/query/parser/parser.h"

#include "korvel/core/ascii_text.h"
#include "korvel/core/read_context.h"

namespace korvel::cypher {

namespace {

std::string expected_found(std::string_view wanted, std::string_view found) {
  std::string out = "expected `";
  out += wanted;
  out += "`, found `";
  out += found;
  out += '`';
  return out;
}

}  // namespace

bool Parser::stop_requested() {
  if (pos < next_stop_test) return false;
  // The threshold moves before the context is asked, so a caller must act on a true result at
  // once: the next calls return false until the cursor has passed another batch of tokens.
  next_stop_test = pos + lexer::kTokensPerStopTest;
  return ReadContext::check(ctx) != ReadContext::Status::Ok;
}

bool Parser::peek_word(size_t ahead, std::string_view word) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Identifier && ascii_iequals(t->text(), word);
}

std::string_view Parser::found() const {
  return at_end() ? std::string_view("<eof>") : token_description(tokens[pos].kind);
}

ParseDiagnostic Parser::fail_here(std::string message) const {
  return make_diagnostic(at_end() ? ParseErrorKind::UnexpectedEof : ParseErrorKind::UnexpectedToken,
                         std::move(message), current_span());
}

const Token* Parser::eat(TokenKind kind) {
  if (!at(kind)) return nullptr;
  return &tokens[pos++];
}

const Token* Parser::next_token() {
  if (at_end()) return nullptr;
  return &tokens[pos++];
}

Result<const Token*, ParseDiagnostic> Parser::expect(TokenKind kind) {
  if (at(kind)) return &tokens[pos++];
  return unexpected(fail_here(expected_found(token_description(kind), found())));
}

Result<Span, ParseDiagnostic> Parser::expect_word(std::string_view word) {
  if (at_word(word)) return tokens[pos++].span;
  return unexpected(fail_here(expected_found(word, found())));
}

Result<Ident, ParseDiagnostic> Parser::identifier() {
  if (at_end())
    return unexpected(make_diagnostic(ParseErrorKind::UnexpectedEof,
                                      "expected identifier, found end of input", end_span()));
  // The cursor is already past t from here on, so the errors below use t.span; fail_here would
  // describe the following token.
  const Token& t = tokens[pos++];
  if (is_identifier(t.kind))
    return Ident{t.text(), t.span, t.kind == TokenKind::QuotedIdentifier};
  std::string_view description = token_description(t.kind);
  if (is_reserved_word(t.kind)) {
    std::string message = "`";
    message += description;
    message += "` is a reserved Cypher keyword and cannot be used as an identifier here";
    return unexpected(make_diagnostic(ParseErrorKind::ReservedKeyword, std::move(message), t.span));
  }
  std::string message = "expected identifier, found `";
  message += description;
  message += '`';
  return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken, std::move(message), t.span));
}

Result<Ident, ParseDiagnostic> Parser::schema_name() {
  const Token* t = peek();
  // The bounds tests keep the length from wrapping and the substring inside the request. A span
  // that fails them falls through to identifier(), which reports the reserved word.
  if (t && is_reserved_word(t->kind) && t->span.start <= t->span.end &&
      t->span.end <= source.size()) {
    ++pos;
    return Ident{std::string(source.substr(t->span.start, t->span.end - t->span.start)), t->span,
                 false};
  }
  return identifier();
}

}  // namespace korvel::cypher
