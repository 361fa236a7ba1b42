// Graph patterns: path patterns with an optional path name and shortest-path
// selector, node and relationship chains, label expressions, variable-length
// ranges and inline properties. Only the shape is checked here; what each
// clause accepts is decided by the lowering.
#include <algorithm>
#include <limits>
#include <string>

#include "korvel/core/ascii_text.h"
#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

// A variable slot of a node or relationship: any name-like token, so that a
// keyword fails as a reserved word rather than as a missing `)`.
bool at_name_like(const Parser& p) {
  const Token* t = p.peek();
  return t && (is_identifier(t->kind) || is_reserved_word(t->kind));
}

// "invalid variable-length range *{}..{}"
ParseDiagnostic invalid_range(uint32_t lo, uint32_t hi, Span star) {
  return make_diagnostic(ParseErrorKind::InvalidNumber,
                         "invalid variable-length range *" + std::to_string(lo) + ".." +
                             std::to_string(hi),
                         star);
}

// An omitted lower bound becomes 1 and an omitted upper bound becomes unbounded. So `*` gives 1 to
// unbounded, `*3` gives 3 to 3, `*..5` gives 1 to 5 and `*2..` gives 2 to unbounded.
ParseResult<VarLengthRange> parse_range(Parser& p) {
  const Span star = KORVEL_TRY(p.expect(Kind::Star))->span;
  std::optional<RangeBound> lower = KORVEL_TRY(parse_range_bound(p));
  if (!p.eat(Kind::DotDot)) {
    if (!lower) return VarLengthRange{RangeBound{1u}, RangeBound{VarLengthRange::kUnbounded}};
    // The single bound serves as both ends, so it is copied before the original is moved from.
    RangeBound copy = *lower;
    return VarLengthRange{std::move(*lower), std::move(copy)};
  }
  std::optional<RangeBound> upper = KORVEL_TRY(parse_range_bound(p));
  VarLengthRange range{lower ? std::move(*lower) : RangeBound{1u},
                       upper ? std::move(*upper) : RangeBound{VarLengthRange::kUnbounded}};
  const uint32_t* lo = std::get_if<uint32_t>(&range.min.value);
  const uint32_t* hi = std::get_if<uint32_t>(&range.max.value);
  // Only a written upper bound is compared, and only when both ends are numbers, since a parameter
  // has no value yet. The defaulted lower bound takes part too: `*..0` is compared as 1 and 0 and
  // fails as `*1..0`.
  if (upper && lo && hi && *hi < *lo) return unexpected(invalid_range(*lo, *hi, star));
  return range;
}

// Reads one link such as `-[r:A|B*1..3 {k: 1}]->`. Each part inside the brackets is optional but
// the order is fixed: variable, types, range, properties. The brackets may be missing altogether,
// which leaves the pattern's fields at their defaults.
ParseResult<RelPattern> parse_relationship(Parser& p) {
  RelPattern rel;
  const uint64_t start = p.current_start();
  const bool left_arrow = p.eat(Kind::ArrowLeft) != nullptr;
  if (!left_arrow) KORVEL_TRY(p.expect(Kind::Minus));
  uint32_t height = 0;
  if (p.eat(Kind::LBracket)) {
    if (at_name_like(p)) rel.variable = KORVEL_TRY(p.identifier());
    if (p.eat(Kind::Colon)) {
      rel.types.push_back(KORVEL_TRY(p.schema_name()));
      while (p.eat(Kind::Pipe)) {
        // The colon after a bar is optional, so `:A|:B` and `:A|B` yield the same two types.
        p.eat(Kind::Colon);
        rel.types.push_back(KORVEL_TRY(p.schema_name()));
      }
    }
    if (p.at(Kind::Star)) rel.range = KORVEL_TRY(parse_range(p));
    rel.properties = KORVEL_TRY(parse_properties(p));
    // p.height belongs to this relationship only when properties were read; otherwise it still
    // holds what an earlier rule left there.
    if (rel.properties) height = p.height;
    KORVEL_TRY(p.expect(Kind::RBracket));
  }
  if (const Token* arrow = p.eat(Kind::ArrowRight)) {
    // The direction is known only once both ends are read. `<-[r]-` is incoming, `-[r]->`
    // outgoing, `-[r]-` undirected, and `<-[r]->` fails with a span from the first arrow through
    // the last.
    if (left_arrow)
      return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                        "relationship cannot be both `<-` and `->`",
                                        Span{start, arrow->span.end}));
    rel.direction = Direction::Outgoing;
  } else {
    KORVEL_TRY(p.expect(Kind::Minus));
    rel.direction = left_arrow ? Direction::Incoming : Direction::Undirected;
  }
  rel.span = Span{start, p.previous_end()};
  p.height = height + 1;
  return rel;
}

}  // namespace

// Parses `name = selector(pattern)`, where both the name and the selector may be absent. A
// selector opens a parenthesis of its own, so `shortestPath((a)-[*]->(b))` needs one more `)`
// after the pattern.
ParseResult<PathPattern> parse_path_pattern(Parser& p) {
  PathPattern path;
  const uint64_t start = p.current_start();
  const Token* t = p.peek();
  // One token of lookahead settles whether a name is present. This test comes before the selector
  // words, so in `shortestPath = (a)` the word names the path, while in `shortestPath((a)-->(b))`
  // it is the selector.
  if (t && is_identifier(t->kind) && p.peek_is(1, Kind::Eq)) {
    path.variable = KORVEL_TRY(p.identifier());
    KORVEL_TRY(p.expect(Kind::Eq));
  }
  if (p.at_word("allShortestPaths")) {
    ++p.pos;
    KORVEL_TRY(p.expect(Kind::LParen));
    path.shortest = PathSelector::AllShortestPaths;
  } else if (p.at_word("shortestPath")) {
    ++p.pos;
    KORVEL_TRY(p.expect(Kind::LParen));
    path.shortest = PathSelector::ShortestPath;
  }
  path.pattern = KORVEL_TRY(parse_pattern(p));
  const uint32_t height = p.height;
  if (path.shortest != PathSelector::Plain) KORVEL_TRY(p.expect(Kind::RParen));
  path.span = Span{start, path.pattern.span.end};
  p.height = height + 1;
  return path;
}

// Reads a node and then link and node pairs for as long as a relationship can start. The height is
// one more than the tallest part: for `(a)-[r]->(b)` without properties each part has height 1 and
// the pattern 2.
ParseResult<Pattern> parse_pattern(Parser& p) {
  Pattern pattern;
  pattern.start = KORVEL_TRY(parse_node_pattern(p));
  uint32_t height = p.height;
  while (p.at(Kind::Minus) || p.at(Kind::ArrowLeft)) {
    RelPattern rel = KORVEL_TRY(parse_relationship(p));
    // Each rule overwrites p.height, so it is folded into the maximum before the next one runs.
    height = std::max(height, p.height);
    NodePattern node = KORVEL_TRY(parse_node_pattern(p));
    height = std::max(height, p.height);
    pattern.chain.push_back(PatternLink{std::move(rel), std::move(node)});
  }
  const uint64_t end = pattern.chain.empty() ? pattern.start.span.end
                                             : pattern.chain.back().node.span.end;
  pattern.span = Span{pattern.start.span.start, end};
  p.height = height + 1;
  return pattern;
}

ParseResult<NodePattern> parse_node_pattern(Parser& p) {
  // Each node of a chain passes through here, so a long pattern notices a stop without a test in
  // the loop of parse_pattern.
  if (p.stop_requested()) return unexpected(p.stopped());
  NodePattern node;
  const uint64_t start = KORVEL_TRY(p.expect(Kind::LParen))->span.start;
  if (at_name_like(p)) node.variable = KORVEL_TRY(p.identifier());
  node.labels = KORVEL_TRY(parse_label_expr(p, true));
  node.properties = KORVEL_TRY(parse_properties(p));
  const uint32_t height = node.properties ? p.height : 0;
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RParen))->span.end;
  node.span = Span{start, end};
  p.height = height + 1;
  return node;
}

// Without a leading colon the result is an empty label list and nothing is consumed. `:A:B`
// requires all labels and `:A|B` sets any_of; a single label leaves any_of false. With
// allow_any_of false a `|` ends the list and stays at the cursor for the caller.
ParseResult<LabelExpr> parse_label_expr(Parser& p, bool allow_any_of) {
  LabelExpr labels;
  if (!p.eat(Kind::Colon)) return labels;
  labels.labels.push_back(KORVEL_TRY(p.schema_name()));
  bool joined_by_colon = false;
  while (true) {
    if (allow_any_of && p.at(Kind::Pipe)) {
      // any_of is one flag for the whole list, so it cannot describe a mixture. `:A:B|C` fails
      // here at the bar and `:A|B:C` fails below at the second colon.
      if (joined_by_colon)
        return unexpected(make_diagnostic(
            ParseErrorKind::UnexpectedToken,
            "cannot mix ':' (all-of) and '|' (any-of) label separators", p.current_span()));
      ++p.pos;
      labels.labels.push_back(KORVEL_TRY(p.schema_name()));
      labels.any_of = true;
    } else if (p.at(Kind::Colon)) {
      if (labels.any_of)
        return unexpected(make_diagnostic(
            ParseErrorKind::UnexpectedToken,
            "cannot mix '|' (any-of) and ':' (all-of) label separators", p.current_span()));
      ++p.pos;
      labels.labels.push_back(KORVEL_TRY(p.schema_name()));
      joined_by_colon = true;
    } else {
      return labels;
    }
  }
}

// An empty optional means that neither a parameter nor a `{` was at the cursor; nothing is
// consumed and p.height is left stale, so callers read the height only when a value came back. A
// parameter counts as height 1.
ParseResult<std::optional<Properties>> parse_properties(Parser& p) {
  if (const Token* param = p.eat(Kind::Parameter)) {
    p.height = 1;
    return Properties{Properties::Parameter{param->text(), param->span}};
  }
  if (!p.at(Kind::LBrace)) return std::optional<Properties>();
  MapLiteral map = KORVEL_TRY(parse_map_literal(p));
  return Properties{Properties::Map{std::move(map.entries), map.span}};
}

// Returns an empty optional, consuming nothing, when no bound is written; parse_range then
// supplies the default. The largest accepted number is 4294967295, and 4294967296 fails where the
// cast would have made it 0.
ParseResult<std::optional<RangeBound>> parse_range_bound(Parser& p) {
  if (const Token* param = p.eat(Kind::Parameter))
    return RangeBound{RangeBound::Parameter{param->text()}};
  if (!p.at(Kind::Integer)) return std::optional<RangeBound>();
  const Token& t = *p.next_token();
  // A bound past u32 would otherwise wrap into a different, smaller range.
  if (t.integer() > int64_t{std::numeric_limits<uint32_t>::max()})
    return unexpected(make_diagnostic(
        ParseErrorKind::InvalidNumber,
        "range bound must be a non-negative integer that fits in u32, got " +
            std::to_string(t.integer()),
        t.span));
  return RangeBound{static_cast<uint32_t>(t.integer())};
}

}  // namespace korvel::cypher
