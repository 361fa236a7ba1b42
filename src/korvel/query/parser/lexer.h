// The Cypher lexer: one forward pass over the request bytes that yields the
// token vector, or the first lexical failure as one diagnostic. Keywords are
// recognised in any ASCII letter case; every other word is an identifier.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/parser/diagnostics.h"
#include "korvel/query/parser/token.h"

namespace korvel {
class ReadContext;
}

namespace korvel::cypher::lexer {

// Tokens between two tests of the request's context while a long request
// is lexed or parsed.
inline constexpr size_t kTokensPerStopTest = 4096;

// The failure that ends a lexing or parsing that its context stopped.
ParseDiagnostic stopped_diagnostic(Span at);

// The text being lexed and the cursor (a byte offset).
struct LexerState {
  std::string_view text;
  size_t pos = 0;
};

// All tokens of `text` in source order; empty when the text holds only
// white space and comments. There is no end-of-input token. `ctx` is tested
// every kTokensPerStopTest tokens; once it reports a stop the lexing ends
// with a diagnostic that the caller drops for the stop.
Result<std::vector<Token>, ParseDiagnostic> tokenize(std::string_view text,
                                                     const ReadContext* ctx = nullptr);

// The code point of the UTF-8 character that begins at `pos`, or none when
// `pos` is at or past the end, on a continuation byte, or at a sequence that
// is cut short or not valid UTF-8 (overlong, surrogate, above U+10FFFF).
std::optional<char32_t> decode_char_at(std::string_view text, size_t pos);

// Scans an integer or float literal with the cursor on a digit, or on a `.`
// followed by a digit; leaves the cursor after the number.
Result<Token, ParseDiagnostic> scan_number(LexerState& state);

}  // namespace korvel::cypher::lexer
