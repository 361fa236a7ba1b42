/*
 * Turns request bytes into tokens in one forward pass. tokenize skips white space and comments,
 * looks at the next byte and either emits punctuation itself or calls the scanner for strings,
 * quoted names, parameters, numbers or words. The scanners share a LexerState: each expects the
 * cursor on the first byte of its token and on success leaves it just after the last. Words pass
 * through keyword_kind to separate keywords from identifiers, and decode_char_at checks the UTF-8
 * inside quoted text. The first failure ends the pass.
 */
#include "korvel/query/parser/lexer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "korvel/core/ascii_text.h"
#include "korvel/core/read_context.h"

namespace korvel::cypher::lexer {

namespace {

using Kind = TokenKind;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_word_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c); }

unsigned char byte_at(std::string_view text, size_t pos) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative and fail
  // the range tests made on them.
  return static_cast<unsigned char>(text[pos]);
}

// Bytes of the sequence a lead byte announces.
size_t sequence_length(unsigned char lead) {
  // Judges by range alone: a continuation byte (0x80 to 0xBF) would be given length 2 and 0xFF
  // length 4. Callers therefore rule out invalid leads themselves or decode the character first.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The character a message shows for the byte at `pos`: the UTF-8 character
// that starts there, or, when none decodes, the byte read as Latin-1. The
// message stays valid UTF-8 either way.
std::string character_text(std::string_view text, size_t pos) {
  std::string out;
  if (auto cp = decode_char_at(text, pos)) {
    append_utf8(out, *cp);
  } else {
    // A stray byte 0xFF, for example, becomes U+00FF and is written as the two bytes C3 BF.
    append_utf8(out, byte_at(text, pos));
  }
  return out;
}

ParseDiagnostic failure(ParseErrorKind kind, std::string message, size_t start, size_t end) {
  return make_diagnostic(kind, std::move(message), Span{start, end});
}

// Keyword lookup on an upper-cased copy of the word, by length first.
std::optional<Kind> keyword_kind(std::string_view word) {
  constexpr size_t kLongest = 10;  // DESCENDING
  // Must come before the copy below: it keeps the word within the fixed buffer, and it spares long
  // identifiers the lookup.
  if (word.size() < 2 || word.size() > kLongest) return std::nullopt;
  char upper[kLongest];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only ASCII letters change; digits and `_` stay as they are, so `by_` cannot match BY.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::string_view w(upper, word.size());
  struct Entry {
    std::string_view word;
    Kind kind;
  };
  static constexpr Entry k2[] = {{"BY", Kind::By}, {"AS", Kind::As}, {"ON", Kind::On},
                                 {"OR", Kind::Or}, {"IN", Kind::In}, {"IS", Kind::Is}};
  static constexpr Entry k3[] = {{"ASC", Kind::Asc}, {"SET", Kind::Set}, {"ALL", Kind::All},
                                 {"AND", Kind::And}, {"XOR", Kind::Xor}, {"NOT", Kind::Not},
                                 {"END", Kind::End}};
  static constexpr Entry k4[] = {{"DESC", Kind::Desc}, {"SKIP", Kind::Skip}, {"WITH", Kind::With},
                                 {"CASE", Kind::Case}, {"WHEN", Kind::When}, {"THEN", Kind::Then},
                                 {"ELSE", Kind::Else}, {"ENDS", Kind::Ends}, {"TRUE", Kind::True},
                                 {"NULL", Kind::Null}};
  static constexpr Entry k5[] = {{"MATCH", Kind::Match}, {"WHERE", Kind::Where},
                                 {"ORDER", Kind::Order}, {"LIMIT", Kind::Limit},
                                 {"MERGE", Kind::Merge}, {"UNION", Kind::Union},
                                 {"FALSE", Kind::False}};
  static constexpr Entry k6[] = {{"RETURN", Kind::Return}, {"UNWIND", Kind::Unwind},
                                 {"CREATE", Kind::Create}, {"DELETE", Kind::Delete},
                                 {"DETACH", Kind::Detach}, {"REMOVE", Kind::Remove},
                                 {"STARTS", Kind::Starts}};
  static constexpr Entry k8[] = {{"OPTIONAL", Kind::Optional}, {"DISTINCT", Kind::Distinct},
                                 {"CONTAINS", Kind::Contains}};
  // The long forms share their kind with ASC and DESC, so the parser cannot tell the two spellings
  // apart by kind.
  static constexpr Entry k9[] = {{"ASCENDING", Kind::Asc}};
  static constexpr Entry k10[] = {{"DESCENDING", Kind::Desc}};
  auto find = [&](const auto& table) -> std::optional<Kind> {
    for (const Entry& e : table)
      if (e.word == w) return e.kind;
    return std::nullopt;
  };
  switch (w.size()) {
    case 2: return find(k2);
    case 3: return find(k3);
    case 4: return find(k4);
    case 5: return find(k5);
    case 6: return find(k6);
    case 8: return find(k8);
    case 9: return find(k9);
    case 10: return find(k10);
    // Length 7 is the only one within the bounds above that has no table. A new keyword of that
    // length needs both a table and a case, and one longer than ten letters also needs a larger
    // kLongest.
    default: return std::nullopt;
  }
}

// Where a comment or white space ends, starting at `pos`; a block comment
// without its `*/` is a failure.
Result<size_t, ParseDiagnostic> skip_trivia(std::string_view text, size_t pos) {
  const size_t n = text.size();
  // Loops because white space and comments may follow one another in any order; it stops at the
  // first byte that starts neither, which may be a lone `/`.
  while (pos < n) {
    unsigned char c = byte_at(text, pos);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      ++pos;
    } else if (c == '/' && pos + 1 < n && text[pos + 1] == '/') {
      // Only a line feed ends a line comment. One on the last line without a line feed runs to the
      // end of the text.
      size_t nl = text.find('\n', pos + 2);
      pos = nl == std::string_view::npos ? n : nl + 1;
    } else if (c == '/' && pos + 1 < n && text[pos + 1] == '*') {
      size_t close = text.find("*/", pos + 2);
      if (close == std::string_view::npos)
        return unexpected(
            failure(ParseErrorKind::UnexpectedEof, "unterminated block comment", pos, n));
      pos = close + 2;
    } else {
      break;
    }
  }
  return pos;
}

// The cursor is on the opening quote, and only the same quote closes the string, so the other kind
// may appear inside unescaped. The token holds the text with escapes resolved, while its span
// covers the source including both quotes. Doubling a quote is not an escape: `'a''b'` gives two
// string tokens.
Result<Token, ParseDiagnostic> scan_string(LexerState& s) {
  const std::string_view text = s.text;
  const size_t n = text.size();
  const size_t start = s.pos;
  const char quote = text[start];
  size_t pos = start + 1;
  std::string out;
  while (true) {
    if (pos >= n)
      return unexpected(failure(ParseErrorKind::UnterminatedString, "string literal is not closed",
                                start, n));
    unsigned char c = byte_at(text, pos);
    if (c == static_cast<unsigned char>(quote)) {
      ++pos;
      break;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape; without this test the switch would
      // read past the end of the text.
      if (pos + 1 >= n)
        return unexpected(failure(ParseErrorKind::UnterminatedString,
                                  "string literal is not closed", start, n));
      switch (text[pos + 1]) {
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '`': out += '`'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        default:
          return unexpected(failure(ParseErrorKind::InvalidEscape,
                                    "unknown escape `\\" + character_text(text, pos + 1) + "`",
                                    pos, pos + 2));
      }
      pos += 2;
      continue;
    }
    if (c < 0x80) {
      // The byte at `pos` is known to be plain here, so the run starts one further on and takes in
      // all ASCII up to the next quote or backslash. In `'ab\n'` the bytes `ab` are appended in
      // one go, and the outer loop then handles the escape.
      size_t run = pos + 1;
      while (run < n) {
        unsigned char d = byte_at(text, run);
        if (d >= 0x80 || d == '\\' || d == static_cast<unsigned char>(quote)) break;
        ++run;
      }
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    // The decoded value is not needed, only the proof that a whole valid character starts here.
    // That makes sequence_length right for this lead byte and keeps the copy below within the
    // text.
    if (!decode_char_at(text, pos))
      return unexpected(failure(ParseErrorKind::UnexpectedToken,
                                "invalid UTF-8 inside string literal", pos, pos + 1));
    size_t len = sequence_length(c);
    out.append(text.substr(pos, len));
    pos += len;
  }
  s.pos = pos;
  return Token{Kind::String, std::move(out), Span{start, pos}};
}

// The cursor is on the opening backtick. Inside, a doubled backtick stands for one and a backslash
// has no special meaning.
Result<Token, ParseDiagnostic> scan_backtick_name(LexerState& s) {
  const std::string_view text = s.text;
  const size_t n = text.size();
  const size_t start = s.pos;
  size_t pos = start + 1;
  std::string out;
  while (true) {
    if (pos >= n)
      return unexpected(failure(ParseErrorKind::UnterminatedString,
                                "backtick-quoted identifier is not closed", start, n));
    unsigned char c = byte_at(text, pos);
    if (c == '`') {
      // The pair has to be looked for before the closing case, or the name would end at its first
      // half. The source `` `a``b` `` gives the name `` a`b ``.
      if (pos + 1 < n && text[pos + 1] == '`') {
        out += '`';
        pos += 2;
        continue;
      }
      ++pos;
      break;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (!decode_char_at(text, pos))
      return unexpected(failure(ParseErrorKind::UnexpectedToken, "invalid UTF-8 inside identifier",
                                pos, pos + 1));
    size_t len = sequence_length(c);
    out.append(text.substr(pos, len));
    pos += len;
  }
  if (out.empty())
    return unexpected(
        failure(ParseErrorKind::UnexpectedToken, "empty backtick identifier", start, start + 2));
  s.pos = pos;
  // No keyword lookup takes place, so a quoted `match` stays a name and never becomes the MATCH
  // keyword.
  return Token{Kind::QuotedIdentifier, std::move(out), Span{start, pos}};
}

// Any word character may follow the `$`, digits included, so `$1` is a parameter. Keywords are not
// looked up either: `$limit` is a parameter named `limit`. The token text leaves out the `$`, but
// the span includes it.
Result<Token, ParseDiagnostic> scan_parameter(LexerState& s) {
  const std::string_view text = s.text;
  const size_t start = s.pos;
  size_t pos = start + 1;
  while (pos < text.size() && is_word_char(byte_at(text, pos))) ++pos;
  if (pos == start + 1)
    return unexpected(failure(ParseErrorKind::UnexpectedToken, "empty parameter name after `$`",
                              start, start + 1));
  s.pos = pos;
  return Token{Kind::Parameter, std::string(text.substr(start + 1, pos - start - 1)),
               Span{start, pos}};
}

Token scan_word(LexerState& s) {
  const std::string_view text = s.text;
  const size_t start = s.pos;
  // The caller has already tested the first byte as a word start, so the scan begins at the
  // second.
  size_t pos = start + 1;
  while (pos < text.size() && is_word_char(byte_at(text, pos))) ++pos;
  s.pos = pos;
  std::string_view word = text.substr(start, pos - start);
  // A keyword token carries no text; its spelling in the request can be recovered only through the
  // span. An identifier keeps its letters in the case they were written.
  if (auto kw = keyword_kind(word)) return Token{*kw, std::monostate{}, Span{start, pos}};
  return Token{Kind::Identifier, std::string(word), Span{start, pos}};
}

// A decimal exponent estimate of a float text that the conversion found out
// of range: positive means the value overflowed, otherwise it underflowed.
bool float_text_overflows(std::string_view number) {
  int64_t int_digits = 0;     // significant digits before the point
  int64_t leading_zeros = 0;  // zeros after the point before the first non-zero digit
  bool seen_point = false;
  bool seen_nonzero = false;
  size_t i = 0;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == '.') {
      seen_point = true;
    } else if (c == 'e' || c == 'E') {
      break;
    } else if (!seen_point) {
      // Zeros that lead the integer part carry no magnitude, so `007` counts as one digit, while
      // in `100` the zeros after the 1 do count.
      if (c != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++int_digits;
      }
    } else if (!seen_nonzero) {
      if (c == '0') {
        ++leading_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  // The power of ten of the first significant digit: `123.4` gives 2 and `0.05` gives -2. When the
  // integer part has a non-zero digit, the fraction does not matter.
  int64_t magnitude = int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1);
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    int64_t exp = 0;
    for (; i < number.size(); ++i) {
      exp = exp * 10 + (number[i] - '0');
      // Stopping here keeps the next multiplication by ten from overflowing int64_t, however many
      // digits the exponent has.
      if (exp > (int64_t{1} << 40)) break;  // far beyond any double exponent
    }
    magnitude += negative ? -exp : exp;
  }
  // The sign is enough because the limits of double lie hundreds of powers of ten away from zero
  // on both sides. `1e400` gives 400, an overflow; `0.001e-400` gives -3 - 400 = -403, an
  // underflow.
  return magnitude > 0;
}

}  // namespace

std::optional<char32_t> decode_char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  unsigned char lead = byte_at(text, pos);
  if (lead < 0x80) return lead;
  if (lead < 0xC0) return std::nullopt;
  size_t len = sequence_length(lead);
  // Has to precede the loop, which reads `len` bytes without testing the bounds again. `pos` is
  // below the size here, so the subtraction cannot wrap.
  if (text.size() - pos < len) return std::nullopt;
  // Keeps the lead byte's payload bits; each continuation byte then adds six more. For E2 82 AC
  // the value goes from 0x2 to 0x82 to 0x20AC.
  char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) {
    unsigned char c = byte_at(text, pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The mask for four-byte sequences drops the high bits of leads such as 0xF8, so F8 90 80 80
  // would otherwise pass as U+10000.
  if (lead > 0xF4) return std::nullopt;
  // Indexed by sequence length, holding the smallest code point that needs that many bytes. C0 AF
  // decodes to 0x2F, which is below 0x80 and fits in one byte, so it is refused.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len]) return std::nullopt;          // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;     // surrogate
  if (cp > 0x10FFFF) return std::nullopt;
  return cp;
}

Result<Token, ParseDiagnostic> scan_number(LexerState& s) {
  const std::string_view text = s.text;
  const size_t n = text.size();
  const size_t start = s.pos;
  size_t pos = start;
  bool is_float = false;
  if (pos < n && text[pos] == '.') {
    ++pos;
    is_float = true;
  }
  while (pos < n && is_digit(byte_at(text, pos))) ++pos;
  // The point belongs to the number only when a digit follows. This keeps a range such as `1..3`
  // as integer, DotDot, integer, and leaves the point of `1.x` as a Dot token.
  if (!is_float && pos + 1 < n && text[pos] == '.' && is_digit(byte_at(text, pos + 1))) {
    pos += 1;
    while (pos < n && is_digit(byte_at(text, pos))) ++pos;
    is_float = true;
  }
  if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) ++pos;
    size_t digits = pos;
    while (pos < n && is_digit(byte_at(text, pos))) ++pos;
    // Once an `e` directly follows the digits it is taken as an exponent, so `1e+` is an error and
    // not a number followed by other tokens.
    if (pos == digits)
      return unexpected(
          failure(ParseErrorKind::InvalidNumber, "exponent has no digits", start, pos));
    is_float = true;
  }
  s.pos = pos;
  std::string_view number = text.substr(start, pos - start);
  const char* first = number.data();
  const char* last = first + number.size();
  if (is_float) {
    double value = 0;
    auto r = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars leaves `value` untouched when the result is out of range and does not say in
    // which direction. The text decides instead: `1e400` becomes infinity and `1e-400` becomes
    // 0.0, neither of them an error.
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
      value = float_text_overflows(number) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return unexpected(failure(ParseErrorKind::InvalidNumber,
                                "`" + std::string(number) + "` is not a valid float", start, pos));
    }
    return Token{Kind::Float, value, Span{start, pos}};
  }
  int64_t value = 0;
  // A minus sign is a token of its own and never reaches this call, so the largest literal
  // accepted is 9223372036854775807. Leading zeros do not change the base: `010` is ten.
  auto r = std::from_chars(first, last, value);
  if (r.ec != std::errc() || r.ptr != last)
    return unexpected(failure(ParseErrorKind::InvalidNumber,
                              "`" + std::string(number) + "` overflows i64 or is not an integer",
                              start, pos));
  return Token{Kind::Integer, value, Span{start, pos}};
}

ParseDiagnostic stopped_diagnostic(Span at) {
  return make_diagnostic(ParseErrorKind::UnexpectedEof, "request stopped", at);
}

Result<std::vector<Token>, ParseDiagnostic> tokenize(std::string_view text, const ReadContext* ctx) {
  std::vector<Token> tokens;
  // Only a guess at the token count, to save reallocations; the vector still grows when tokens are
  // shorter than six bytes on average.
  tokens.reserve(text.size() / 6);
  const size_t n = text.size();
  LexerState s{text, 0};
  // Emits a token of `len` bytes at the cursor and then moves past it. The span is built from the
  // old position, so the push has to come before the advance.
  auto punct = [&](Kind kind, size_t len) {
    tokens.push_back(Token{kind, std::monostate{}, Span{s.pos, s.pos + len}});
    s.pos += len;
  };
  auto next_is = [&](char c) { return s.pos + 1 < n && text[s.pos + 1] == c; };
  for (size_t round = 1;; ++round) {
    // Each round yields one token, and counting starts at 1, so the first test comes after 4095
    // tokens and shorter requests are lexed without one.
    if (round % kTokensPerStopTest == 0 && ReadContext::check(ctx) != ReadContext::Status::Ok) {
      return unexpected(stopped_diagnostic(Span{s.pos, s.pos}));
    }
    s.pos = KORVEL_TRY(skip_trivia(text, s.pos));
    // Tested after the skip, so trailing white space or comments end the loop cleanly instead of
    // reaching the switch with no byte to read.
    if (s.pos >= n) break;
    unsigned char c = byte_at(text, s.pos);
    switch (c) {
      case '"':
      case '\'':
        tokens.push_back(KORVEL_TRY(scan_string(s)));
        break;
      case '`':
        tokens.push_back(KORVEL_TRY(scan_backtick_name(s)));
        break;
      case '$':
        tokens.push_back(KORVEL_TRY(scan_parameter(s)));
        break;
      case '.':
        // `..` is tried first, then a float such as `.5`, and what remains is a single Dot.
        if (next_is('.')) {
          punct(Kind::DotDot, 2);
        } else if (s.pos + 1 < n && is_digit(byte_at(text, s.pos + 1))) {
          tokens.push_back(KORVEL_TRY(scan_number(s)));
        } else {
          punct(Kind::Dot, 1);
        }
        break;
      case '-':
        next_is('>') ? punct(Kind::ArrowRight, 2) : punct(Kind::Minus, 1);
        break;
      case '<':
        // The two-byte operators are tried before the single `<`, and the longer match wins
        // without regard to context: `<-` is one ArrowLeft even when a number follows.
        if (next_is('-')) {
          punct(Kind::ArrowLeft, 2);
        } else if (next_is('=')) {
          punct(Kind::LtEq, 2);
        } else if (next_is('>')) {
          punct(Kind::NotEq, 2);
        } else {
          punct(Kind::Lt, 1);
        }
        break;
      case '=':
        next_is('~') ? punct(Kind::RegexMatch, 2) : punct(Kind::Eq, 1);
        break;
      case '>':
        next_is('=') ? punct(Kind::GtEq, 2) : punct(Kind::Gt, 1);
        break;
      case ':':
        next_is(':') ? punct(Kind::DoubleColon, 2) : punct(Kind::Colon, 1);
        break;
      case '+': punct(Kind::Plus, 1); break;
      case '*': punct(Kind::Star, 1); break;
      case '/': punct(Kind::Slash, 1); break;
      case '%': punct(Kind::Percent, 1); break;
      case '^': punct(Kind::Caret, 1); break;
      case ',': punct(Kind::Comma, 1); break;
      case ';': punct(Kind::Semicolon, 1); break;
      case '|': punct(Kind::Pipe, 1); break;
      case '(': punct(Kind::LParen, 1); break;
      case ')': punct(Kind::RParen, 1); break;
      case '[': punct(Kind::LBracket, 1); break;
      case ']': punct(Kind::RBracket, 1); break;
      case '{': punct(Kind::LBrace, 1); break;
      case '}': punct(Kind::RBrace, 1); break;
      default:
        // Only ASCII letters, digits and `_` get past this point. A letter outside ASCII is
        // accepted in strings, backtick names and comments, but fails here when it starts a bare
        // word.
        if (is_digit(c)) {
          tokens.push_back(KORVEL_TRY(scan_number(s)));
        } else if (is_word_start(c)) {
          tokens.push_back(scan_word(s));
        } else {
          return unexpected(failure(ParseErrorKind::UnexpectedToken,
                                    "unexpected character `" + character_text(text, s.pos) + "`",
                                    s.pos, s.pos + 1));
        }
    }
  }
  return tokens;
}

}  // namespace korvel::cypher::lexer
