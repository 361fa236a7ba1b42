// SHOW, DROP and CREATE of range, vector and full-text indexes and of
// uniqueness constraints. Apart from CREATE, ON, NOT, IS and WITH every word
// of these commands is a soft keyword.
#include <cmath>
#include <limits>
#include <string>

#include "korvel/core/ascii_text.h"
#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

ParseDiagnostic failure(ParseErrorKind kind, std::string message, Span span) {
  return make_diagnostic(kind, std::move(message), span);
}

std::string quoted(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

}  // namespace

// Accepts the singular and plural of both words. The word is tested before it is consumed, so on a
// mismatch the error span still covers the offending token.
ParseResult<ShowCommand> parse_show(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("SHOW"));
  ShowCommand command;
  if (p.at_word("index") || p.at_word("indexes")) {
    command.indexes = true;
  } else if (p.at_word("constraint") || p.at_word("constraints")) {
    command.indexes = false;
  } else {
    // This message spells out the end of the input instead of using the `<eof>` that found()
    // returns.
    std::string_view found = p.at_end() ? std::string_view("end of input") : p.found();
    return unexpected(failure(ParseErrorKind::UnexpectedToken,
                              "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found " +
                                  quoted(found),
                              p.current_span()));
  }
  ++p.pos;
  command.span = Span{start, p.previous_end()};
  return command;
}

// IF commits the rule: once it is consumed, a missing EXISTS is an error and not a false result.
// False means that the clause is absent and the cursor has not moved.
ParseResult<bool> parse_if_exists(Parser& p) {
  if (!p.at_word("IF")) return false;
  ++p.pos;
  KORVEL_TRY(p.expect_word("EXISTS"));
  return true;
}

ParseResult<bool> parse_if_not_exists(Parser& p) {
  if (!p.at_word("IF")) return false;
  ++p.pos;
  // NOT has a token kind of its own, while IF and EXISTS arrive as plain identifiers and are
  // matched by their text.
  KORVEL_TRY(p.expect(Kind::Not));
  KORVEL_TRY(p.expect_word("EXISTS"));
  return true;
}

// Reads the optional name of an index or constraint. IF and FOR are identifiers to the lexer and
// may directly follow the place of the name, so they are left alone; otherwise `CREATE INDEX FOR
// (n:A) ...` would create an index called FOR. ON needs no such test, being a separate token kind.
std::optional<Ident> parse_schema_name(Parser& p) {
  if (!p.at(Kind::Identifier) || p.at_word("if") || p.at_word("for")) return std::nullopt;
  const Token& t = *p.next_token();
  return Ident{t.text(), t.span, false};
}

ParseResult<DropIndex> parse_drop_index(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("DROP"));
  // FULLTEXT is accepted and not recorded, so `DROP FULLTEXT INDEX x` and `DROP INDEX x` produce
  // the same command.
  if (p.at_word("FULLTEXT")) ++p.pos;
  KORVEL_TRY(p.expect_word("INDEX"));
  DropIndex command;
  command.name = KORVEL_TRY(p.identifier());
  command.if_exists = KORVEL_TRY(parse_if_exists(p));
  command.span = Span{start, p.previous_end()};
  return command;
}

// Like parse_drop_index this starts at DROP itself, so whoever chooses between the two must do so
// by looking ahead, without consuming anything.
ParseResult<DropVectorIndex> parse_drop_vector_index(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("DROP"));
  KORVEL_TRY(p.expect_word("VECTOR"));
  KORVEL_TRY(p.expect_word("INDEX"));
  DropVectorIndex command;
  command.name = KORVEL_TRY(p.identifier());
  command.if_exists = KORVEL_TRY(parse_if_exists(p));
  command.span = Span{start, p.previous_end()};
  return command;
}

// Reads `(n:Person)` and returns Person. The variable is required by the syntax but is not part of
// the result.
ParseResult<Ident> parse_constraint_target(Parser& p) {
  KORVEL_TRY(p.expect(Kind::LParen));
  KORVEL_TRY(p.identifier());
  KORVEL_TRY(p.expect(Kind::Colon));
  Ident label = KORVEL_TRY(p.schema_name());
  KORVEL_TRY(p.expect(Kind::RParen));
  return label;
}

// Reads `n.email` and returns email, the key after the dot. Reserved words are allowed as the key
// but not as the variable before it.
ParseResult<Ident> parse_constraint_property(Parser& p) {
  KORVEL_TRY(p.identifier());
  KORVEL_TRY(p.expect(Kind::Dot));
  return p.schema_name();
}

// Accepts `n.a` bare or a list such as `(n.a, n.b)`. The result holds at least one key, because
// `()` fails when the first property is read. Keys keep their written order.
ParseResult<std::vector<Ident>> parse_constraint_properties(Parser& p) {
  std::vector<Ident> keys;
  if (p.eat(Kind::LParen)) {
    do {
      keys.push_back(KORVEL_TRY(parse_constraint_property(p)));
    } while (p.eat(Kind::Comma));
    KORVEL_TRY(p.expect(Kind::RParen));
  } else {
    keys.push_back(KORVEL_TRY(parse_constraint_property(p)));
  }
  return keys;
}

// Handles two forms, `CREATE INDEX ON :Person(name)` and `CREATE INDEX FOR (n:Person) ON
// (n.name)`, each with an optional name and IF NOT EXISTS. Both take exactly one property, so a
// comma after it fails at the shared `)`.
ParseResult<CreateIndex> parse_create_index(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Create));
  KORVEL_TRY(p.expect_word("INDEX"));
  CreateIndex command;
  command.name = parse_schema_name(p);
  command.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
  // An ON at this point marks the short form. The other form also contains ON, but only after FOR
  // and its target, so this one token decides.
  if (p.eat(Kind::On)) {
    KORVEL_TRY(p.expect(Kind::Colon));
    command.label = KORVEL_TRY(p.schema_name());
    KORVEL_TRY(p.expect(Kind::LParen));
    command.property = KORVEL_TRY(p.schema_name());
  } else {
    KORVEL_TRY(p.expect_word("FOR"));
    command.label = KORVEL_TRY(parse_constraint_target(p));
    KORVEL_TRY(p.expect(Kind::On));
    KORVEL_TRY(p.expect(Kind::LParen));
    command.property = KORVEL_TRY(parse_constraint_property(p));
  }
  KORVEL_TRY(p.expect(Kind::RParen));
  command.span = Span{start, p.previous_end()};
  return command;
}

namespace {

// The head the full-text and vector index commands share, through the '(' of
// the property list: CREATE <kind> INDEX name [IF NOT EXISTS] ON :Label (
template <class Command>
ParseResult<void> parse_named_index_head(Parser& p, std::string_view kind, Command& command) {
  // Command needs name, if_not_exists and label members. This consumes CREATE, so a caller that
  // wants the span of the whole command must note the start beforehand.
  KORVEL_TRY(p.expect(Kind::Create));
  KORVEL_TRY(p.expect_word(kind));
  KORVEL_TRY(p.expect_word("INDEX"));
  // The name is mandatory here, unlike in parse_create_index. In `CREATE VECTOR INDEX IF NOT
  // EXISTS ...` the IF is taken as the name, and the parse then fails at NOT, where ON is
  // expected.
  command.name = KORVEL_TRY(p.identifier());
  command.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
  KORVEL_TRY(p.expect(Kind::On));
  KORVEL_TRY(p.expect(Kind::Colon));
  command.label = KORVEL_TRY(p.schema_name());
  KORVEL_TRY(p.expect(Kind::LParen));
  return {};
}

}  // namespace

ParseResult<CreateFulltextIndex> parse_create_fulltext_index(Parser& p) {
  const uint64_t start = p.current_start();
  CreateFulltextIndex command;
  KORVEL_TRY(parse_named_index_head(p, "FULLTEXT", command));
  // The list holds bare keys such as `(title, body)`, with no variable in front, and at least one
  // is required.
  do {
    command.properties.push_back(KORVEL_TRY(p.schema_name()));
  } while (p.eat(Kind::Comma));
  KORVEL_TRY(p.expect(Kind::RParen));
  command.span = Span{start, p.previous_end()};
  return command;
}

ParseResult<CreateConstraint> parse_create_constraint(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Create));
  KORVEL_TRY(p.expect_word("CONSTRAINT"));
  CreateConstraint command;
  command.name = parse_schema_name(p);
  command.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
  // The opening word fixes the closing one: ON goes with ASSERT and FOR with REQUIRE. `CREATE
  // CONSTRAINT FOR (n:A) REQUIRE n.k IS UNIQUE` parses, while the same text with ASSERT fails.
  std::string_view closing = "ASSERT";
  if (!p.eat(Kind::On)) {
    KORVEL_TRY(p.expect_word("FOR"));
    closing = "REQUIRE";
  }
  command.label = KORVEL_TRY(parse_constraint_target(p));
  KORVEL_TRY(p.expect_word(closing));
  command.properties = KORVEL_TRY(parse_constraint_properties(p));
  KORVEL_TRY(p.expect(Kind::Is));
  KORVEL_TRY(p.expect_word("UNIQUE"));
  command.span = Span{start, p.previous_end()};
  return command;
}

// The token is consumed before it is judged, so the error uses its own span and not the cursor's.
// Letter case does not matter, and an unknown word is reported by the description of its token
// kind.
ParseResult<VectorMetric> parse_vector_metric(Parser& p) {
  if (p.at_end())
    return unexpected(failure(ParseErrorKind::UnexpectedEof,
                              "expected a metric (cosine, dot, or euclidean), found end of input",
                              p.end_span()));
  const Token& t = *p.next_token();
  if (t.kind == Kind::Identifier && !t.text().empty()) {
    std::string word = ascii_lower(t.text());
    if (word == "cosine") return VectorMetric::Cosine;
    if (word == "dot") return VectorMetric::Dot;
    if (word == "euclidean") return VectorMetric::Euclidean;
  }
  return unexpected(failure(ParseErrorKind::UnexpectedToken,
                            "expected a metric (cosine, dot, or euclidean), found " +
                                quoted(token_description(t.kind)),
                            t.span));
}

ParseResult<uint32_t> parse_vector_dimension(Parser& p) {
  if (p.at_end())
    return unexpected(failure(ParseErrorKind::UnexpectedEof,
                              "expected DIMENSION integer, found end of input", p.end_span()));
  const Token& t = *p.next_token();
  if (t.kind != Kind::Integer)
    return unexpected(failure(ParseErrorKind::UnexpectedToken,
                              "expected DIMENSION integer, found " +
                                  quoted(token_description(t.kind)),
                              t.span));
  int64_t value = t.integer();
  // The range is tested on the 64-bit value, before the cast can drop bits: 4294967296 would turn
  // into 0. Zero itself passes this test.
  if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()})
    return unexpected(
        failure(ParseErrorKind::InvalidNumber,
                "DIMENSION must be a non-negative integer that fits in u32, got " +
                    std::to_string(value),
                t.span));
  return static_cast<uint32_t>(value);
}

// The option name serves only the messages. A non-negative int64_t fits in uint64_t, so the sign
// is the only thing to test before the cast.
ParseResult<uint64_t> parse_option_integer(Parser& p, std::string_view option) {
  std::string expected = "expected ";
  expected += option;
  expected += " integer, found ";
  if (p.at_end())
    return unexpected(
        failure(ParseErrorKind::UnexpectedEof, expected + "end of input", p.end_span()));
  const Token& t = *p.next_token();
  if (t.kind != Kind::Integer || t.integer() < 0)
    return unexpected(failure(ParseErrorKind::UnexpectedToken,
                              expected + quoted(token_description(t.kind)), t.span));
  return static_cast<uint64_t>(t.integer());
}

namespace {

// The float nearest to `v` under round-to-nearest-even, also for finite
// values beyond the float range (a plain cast of those is undefined).
float nearest_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104 and the next step up would be 2^128; this is the midpoint,
  // 2^128 - 2^103. A tie rounds to infinity, hence the strict comparison below. For example
  // 3.4028235e38 lies under the midpoint and becomes the largest float, while 1e39 becomes
  // infinity.
  constexpr double kHalfwayToInfinity = 0x1.ffffffp127;
  // NaN and infinities skip this branch, since the plain cast carries them over unchanged.
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    float limit = std::fabs(v) < kHalfwayToInfinity ? std::numeric_limits<float>::max()
                                                    : std::numeric_limits<float>::infinity();
    return v < 0 ? -limit : limit;
  }
  return static_cast<float>(v);
}

ParseResult<float> parse_option_number(Parser& p, std::string_view option) {
  std::string expected = "expected ";
  expected += option;
  expected += " number, found ";
  if (p.at_end())
    return unexpected(
        failure(ParseErrorKind::UnexpectedEof, expected + "end of input", p.end_span()));
  const Token& t = *p.next_token();
  // The whole int64_t range lies within the range of float, so this cast may round but cannot
  // overflow and needs no nearest_float.
  if (t.kind == Kind::Integer) return static_cast<float>(t.integer());
  if (t.kind == Kind::Float) return nearest_float(t.real());
  return unexpected(failure(ParseErrorKind::UnexpectedToken,
                            expected + quoted(token_description(t.kind)), t.span));
}

}  // namespace

// Without WITH the default options come back and nothing is consumed. After WITH at least one
// `key: value` pair is required, so `{}` and a trailing comma both fail where a key is expected. A
// repeated key overwrites the earlier value.
ParseResult<VectorIndexOptions> parse_vector_options(Parser& p) {
  VectorIndexOptions options;
  if (!p.eat(Kind::With)) return options;
  KORVEL_TRY(p.expect(Kind::LBrace));
  do {
    Ident key = KORVEL_TRY(p.identifier());
    KORVEL_TRY(p.expect(Kind::Colon));
    // Option names are compared in lower case, so `L_BUILD` and `l_build` set the same field. The
    // unknown-option message below shows this lowered form with the span of the original.
    std::string lower = ascii_lower(key.name);
    if (lower == "r") {
      options.r = KORVEL_TRY(parse_option_integer(p, "r"));
    } else if (lower == "l_build") {
      options.l_build = KORVEL_TRY(parse_option_integer(p, "l_build"));
    } else if (lower == "alpha") {
      options.alpha = KORVEL_TRY(parse_option_number(p, "alpha"));
    } else if (lower == "quantization") {
      Ident value = KORVEL_TRY(p.identifier());
      std::string v = ascii_lower(value.name);
      if (v == "none") {
        options.quantization = VectorQuantization::None;
      } else if (v == "int8") {
        options.quantization = VectorQuantization::Int8;
      } else {
        return unexpected(failure(ParseErrorKind::UnexpectedToken,
                                  "unknown quantization " + quoted(value.name) +
                                      " (expected none or int8)",
                                  value.span));
      }
    } else {
      return unexpected(failure(ParseErrorKind::UnexpectedToken,
                                "unknown vector-index option " + quoted(lower) +
                                    " (expected r, l_build, alpha, or quantization)",
                                key.span));
    }
  } while (p.eat(Kind::Comma));
  KORVEL_TRY(p.expect(Kind::RBrace));
  return options;
}

// The clauses have a fixed order: the head, one property, METRIC, DIMENSION and then the optional
// WITH block.
ParseResult<CreateVectorIndex> parse_create_vector_index(Parser& p) {
  const uint64_t start = p.current_start();
  CreateVectorIndex command;
  KORVEL_TRY(parse_named_index_head(p, "VECTOR", command));
  command.property = KORVEL_TRY(p.schema_name());
  KORVEL_TRY(p.expect(Kind::RParen));
  KORVEL_TRY(p.expect_word("METRIC"));
  command.metric = KORVEL_TRY(parse_vector_metric(p));
  KORVEL_TRY(p.expect_word("DIMENSION"));
  command.dimension = KORVEL_TRY(parse_vector_dimension(p));
  command.options = KORVEL_TRY(parse_vector_options(p));
  command.span = Span{start, p.previous_end()};
  // The metric and the options come from separate rules, so their combination can be judged only
  // once both are read. `METRIC dot` with `quantization: int8` fails here, and the span covers the
  // whole command because neither clause is wrong alone.
  if (command.options.quantization == VectorQuantization::Int8 &&
      command.metric != VectorMetric::Cosine)
    return unexpected(failure(ParseErrorKind::UnexpectedToken,
                              "int8 quantization requires METRIC cosine", command.span));
  return command;
}

}  // namespace korvel::cypher
