// The state of one parse and the cursor operations every grammar rule reads
// tokens with. Rules return their node or one ParseDiagnostic; a caller that
// receives a diagnostic passes it up unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/parser/diagnostics.h"
#include "korvel/query/parser/lexer.h"
#include "korvel/query/parser/token.h"

namespace korvel::cypher {

// Nested expression parses allowed at once ("expression nesting exceeds the
// limit of 128").
inline constexpr uint64_t kMaxExpressionDepth = 128;
// Height of any expression tree the parser builds. Operator chains and
// postfix chains grow a tree without nesting the parse; the lowering,
// copying, printing and destruction all recurse over the tree, so its
// height is bounded where it is built. Generated queries OR together
// thousands of tests; the request driver runs long queries on a thread whose
// stack holds trees of this height (core/large_stack.h).
inline constexpr uint32_t kMaxExpressionHeight = 20000;
// FOREACH bodies and CALL subqueries nested in each other.
inline constexpr uint32_t kMaxClauseNesting = 64;
// Expression nodes that the parser may copy in one request (each label of
// `expr:A:B` copies `expr`, the middle operand of `a < b < c` is copied
// once): this many, plus four per token, so that copies stay linear in the
// size of the request.
inline constexpr size_t kCopyNodesBase = size_t{1} << 16;
inline constexpr size_t kCopyNodesPerToken = 4;

struct Parser {
  std::vector<Token> tokens;
  std::string_view source;  // the request text: its length, and keywords read as names
  size_t pos = 0;           // index of the current token; tokens.size() = end of input
  uint64_t depth = 0;       // nested expression parses in progress
  uint32_t clause_depth = 0;
  // Height of the tree that the last expression, map, pattern or MATCH
  // rule completed; callers read it right after the call.
  uint32_t height = 0;
  size_t copied_nodes = 0;
  // The request's context, tested as the cursor passes every
  // lexer::kTokensPerStopTest tokens; null means no limit.
  const ReadContext* ctx = nullptr;
  size_t next_stop_test = lexer::kTokensPerStopTest;

  Parser(std::vector<Token> toks, std::string_view text)
      : tokens(std::move(toks)), source(text) {}

  bool at_end() const { return pos >= tokens.size(); }
  // The token `ahead` places after the cursor, or null past the end.
  const Token* peek(size_t ahead = 0) const {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  bool at(TokenKind kind) const { return !at_end() && tokens[pos].kind == kind; }
  bool peek_is(size_t ahead, TokenKind kind) const {
    const Token* t = peek(ahead);
    return t && t->kind == kind;
  }
  // A soft keyword: a plain identifier (never a backtick-quoted one) equal
  // to `word` without regard to ASCII letter case.
  bool peek_word(size_t ahead, std::string_view word) const;
  bool at_word(std::string_view word) const { return peek_word(0, word); }

  // [n..n) with n the length of the request text.
  Span end_span() const { return Span{source.size(), source.size()}; }
  // The current token's span, or the end span.
  Span current_span() const { return at_end() ? end_span() : tokens[pos].span; }
  uint64_t current_start() const { return current_span().start; }
  // The end of the token just before the cursor.
  uint64_t previous_end() const { return pos == 0 ? 0 : tokens[pos - 1].span.end; }
  // The found text of messages: the current token's description or "<eof>".
  std::string_view found() const;

  size_t copy_limit() const { return kCopyNodesBase + kCopyNodesPerToken * tokens.size(); }

  // A failure about the current token: its span and UnexpectedToken, or at
  // the end of the input [n..n) and UnexpectedEof.
  ParseDiagnostic fail_here(std::string message) const;

  // True once the context reports a stop. Rules that build nodes test it
  // and fail with lexer::stopped_diagnostic, which unwinds the parse.
  bool stop_requested();
  ParseDiagnostic stopped() const { return lexer::stopped_diagnostic(current_span()); }

  // Consumes the current token when it has `kind`.
  const Token* eat(TokenKind kind);
  // Consumes whatever token is current; null at the end.
  const Token* next_token();
  // "expected `{}`, found `{}`"
  Result<const Token*, ParseDiagnostic> expect(TokenKind kind);
  // "expected `{}`, found `{}`" with the word as the caller writes it.
  Result<Span, ParseDiagnostic> expect_word(std::string_view word);
  // A plain or backtick-quoted name. Consumes the token it looks at, also
  // when that fails.
  Result<Ident, ParseDiagnostic> identifier();
  // A label, relationship type, property key or map key: a name as
  // identifier() reads it, or a reserved word as written (`n.end`,
  // `{in: 1}`, `:End`), since nothing else can stand there.
  Result<Ident, ParseDiagnostic> schema_name();
};

}  // namespace korvel::cypher
