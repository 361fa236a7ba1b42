// Expressions: precedence climbing over the operators, the primary forms,
// and the postfix loop of property access, indexing, slicing and label
// predicates; also map literals, sort items and projection items.
//
// Two bounds keep every walk of the tree safe: nested parses are limited to
// 128 at once, and the height of the tree being built (which operator and
// postfix chains grow without nesting the parse) is tracked through
// `Parser::height` and limited as well.
#include <algorithm>
#include <string>

#include "korvel/core/ascii_text.h"
#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

// `precedence` is the operator's own binding strength, compared with the minimum of the running
// parse. `right_precedence` is the minimum handed to the parse of the right operand, and so
// decides the associativity.
struct BinaryOperator {
  BinaryOp op;
  uint8_t precedence;
  uint8_t right_precedence;
};

// A right precedence one above the operator's own makes it group from the left: in `a - b - c` the
// right operand of the first minus is parsed at 10, stops at the second minus (9), and the result
// is `(a - b) - c`.
std::optional<BinaryOperator> binary_operator(Kind kind) {
  switch (kind) {
    case Kind::Or: return BinaryOperator{BinaryOp::Or, 1, 2};
    case Kind::Xor: return BinaryOperator{BinaryOp::Xor, 3, 4};
    case Kind::And: return BinaryOperator{BinaryOp::And, 5, 6};
    case Kind::Eq: return BinaryOperator{BinaryOp::Eq, 7, 8};
    case Kind::NotEq: return BinaryOperator{BinaryOp::NotEq, 7, 8};
    case Kind::Lt: return BinaryOperator{BinaryOp::Lt, 7, 8};
    case Kind::Gt: return BinaryOperator{BinaryOp::Gt, 7, 8};
    case Kind::LtEq: return BinaryOperator{BinaryOp::LtEq, 7, 8};
    case Kind::GtEq: return BinaryOperator{BinaryOp::GtEq, 7, 8};
    case Kind::RegexMatch: return BinaryOperator{BinaryOp::RegexMatch, 7, 8};
    case Kind::Plus: return BinaryOperator{BinaryOp::Add, 9, 10};
    case Kind::Minus: return BinaryOperator{BinaryOp::Sub, 9, 10};
    case Kind::Star: return BinaryOperator{BinaryOp::Mul, 11, 12};
    case Kind::Slash: return BinaryOperator{BinaryOp::Div, 11, 12};
    case Kind::Percent: return BinaryOperator{BinaryOp::Mod, 11, 12};
    // Equal numbers make the power operator group from the right: in `a ^ b ^ c` the right operand
    // is parsed at 13, which still admits the second `^`, giving `a ^ (b ^ c)`.
    case Kind::Caret: return BinaryOperator{BinaryOp::Pow, 13, 13};
    default: return std::nullopt;
  }
}

// The operators that chain: `a < b <= c` compares b with both neighbours.
bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::NotEq || op == BinaryOp::Lt ||
         op == BinaryOp::Gt || op == BinaryOp::LtEq || op == BinaryOp::GtEq;
}

// The keyword tests IN, STARTS WITH, ENDS WITH, CONTAINS and IS NULL are not in the table above;
// parse_expression places them at this same level.
constexpr uint8_t kComparisonPrecedence = 7;
// At 7 the operand of NOT takes in comparisons but stops before AND (5): `NOT a = b AND c` is
// `(NOT (a = b)) AND c`.
constexpr uint8_t kNotOperandPrecedence = 7;
// At 13 only the power operator binds tighter than a leading minus: `-a ^ b` is `-(a ^ b)`, while
// `-a * b` is `(-a) * b`.
constexpr uint8_t kNegateOperandPrecedence = 13;

ExprPtr box(Expr&& e) { return std::make_unique<Expr>(std::move(e)); }

Span cover(Span a, Span b) { return Span{std::min(a.start, b.start), std::max(a.end, b.end)}; }

// The rules below recurse into each other. Each form of a primary keeps its
// locals in a frame of its own (noinline), so a nesting level pays only for
// the frames of the forms it passes through.
[[gnu::noinline, gnu::cold]] ParseDiagnostic limit_failure(const Parser& p, std::string_view what,
                                                         uint64_t limit) {
  std::string message(what);
  message += " exceeds the limit of ";
  message += std::to_string(limit);
  return make_diagnostic(ParseErrorKind::RecursionLimit, std::move(message), p.current_span());
}

// Builds a node of the given height, refusing trees taller than the limit.
ParseResult<Expr> build(Parser& p, ExprKind&& kind, Span span, uint32_t height) {
  // Nearly every node passes through here, which makes it the place where a stop request
  // interrupts a long parse.
  if (p.stop_requested()) return unexpected(p.stopped());
  if (height > kMaxExpressionHeight)
    return unexpected(limit_failure(p, "expression tree depth", kMaxExpressionHeight));
  // `Parser::height` is how a rule hands the height of its tree to its caller. The next nested
  // parse overwrites it, so callers copy it into a local before they parse anything else.
  p.height = height;
  return Expr{std::move(kind), span};
}

// One nested parse: raises the depth, fails at the limit, and restores the
// depth whether the parse succeeds or not.
ParseResult<Expr> parse_nested(Parser& p, uint8_t min_precedence) {
  if (p.depth + 1 > kMaxExpressionDepth)
    return unexpected(limit_failure(p, "expression nesting", kMaxExpressionDepth));
  ++p.depth;
  // The result is kept in a variable instead of going through KORVEL_TRY, which would return early
  // and skip the decrement. parse_parenthesis goes on parsing after a failed attempt and needs the
  // depth to be back where it was.
  auto result = parse_expression(p, min_precedence);
  --p.depth;
  return result;
}

// Counts the expression nodes of `e` (with those inside its patterns) while
// `budget` lasts; false once it runs out.
bool count_nodes(const Expr& e, size_t& budget);

bool count_entries(const std::vector<MapEntry>& entries, size_t& budget) {
  for (const MapEntry& entry : entries)
    if (!count_nodes(entry.value, budget)) return false;
  return true;
}

// Properties that hold something other than a map literal add nothing to the count.
bool count_properties(const std::optional<Properties>& props, size_t& budget) {
  if (!props) return true;
  if (const auto* map = std::get_if<Properties::Map>(&props->value))
    return count_entries(map->entries, budget);
  return true;
}

bool count_pattern(const Pattern& pattern, size_t& budget) {
  if (!count_properties(pattern.start.properties, budget)) return false;
  for (const PatternLink& link : pattern.chain)
    if (!count_properties(link.rel.properties, budget) ||
        !count_properties(link.node.properties, budget))
      return false;
  return true;
}

// An absent optional child, such as the missing bound of a slice, costs nothing and counts as
// success.
bool count_ptr(const ExprPtr& e, size_t& budget) { return !e || count_nodes(*e, budget); }

bool count_nodes(const Expr& e, size_t& budget) {
  // The budget is tested before the node is paid for, so a tree of exactly `budget` nodes still
  // fits: with 3 left, three nodes bring it to 0 and return true, and a fourth one returns false.
  // The walk therefore ends early on a large tree.
  if (budget == 0) return false;
  --budget;
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, PropertyAccess>) {
          return count_ptr(k.base, budget);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          return count_ptr(k.base, budget) && count_ptr(k.index, budget);
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          return count_ptr(k.base, budget) && count_ptr(k.from, budget) &&
                 count_ptr(k.to, budget);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          return count_ptr(k.operand, budget);
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, InExpr> ||
                             std::is_same_v<T, StringPredicate>) {
          return count_ptr(k.left, budget) && count_ptr(k.right, budget);
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          return count_ptr(k.operand, budget);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (const Expr& a : k.args)
            if (!count_nodes(a, budget)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, CaseExpr>) {
          if (!count_ptr(k.subject, budget) || !count_ptr(k.else_branch, budget)) return false;
          for (const CaseBranch& b : k.branches)
            if (!count_nodes(b.when, budget) || !count_nodes(b.then, budget)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, ExistsPattern>) {
          return count_pattern(*k.pattern, budget);
        } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
          for (const PathPattern& pp : k.match->patterns)
            if (!count_pattern(pp.pattern, budget)) return false;
          return !k.match->where_clause || count_nodes(*k.match->where_clause, budget);
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          for (const Expr& item : k.items)
            if (!count_nodes(item, budget)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, MapExpr>) {
          return count_entries(k.entries, budget);
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          return count_ptr(k.source, budget) && count_ptr(k.filter, budget) &&
                 count_ptr(k.projection, budget);
        } else if constexpr (std::is_same_v<T, PatternComprehension>) {
          return count_pattern(*k.pattern, budget) && count_ptr(k.filter, budget) &&
                 count_ptr(k.projection, budget);
        } else if constexpr (std::is_same_v<T, Quantifier>) {
          return count_ptr(k.source, budget) && count_ptr(k.predicate, budget);
        } else {
          // Kinds without a branch above count as a single node. A new kind that owns child
          // expressions needs its own branch, or its children would be copied without being
          // charged.
          return true;
        }
      },
      e.kind);
}

bool is_identifier_at(const Parser& p, size_t ahead) {
  const Token* t = p.peek(ahead);
  return t && is_identifier(t->kind);
}

// Charges `copies` copies of `e` to the request's copy budget; `what`
// names the copying form in the failure.
ParseResult<void> charge_copies(Parser& p, const Expr& e, size_t copies, std::string_view what,
                                Span at) {
  const size_t limit = p.copy_limit();
  // The unsigned subtraction needs `copied_nodes` to be at most `limit`. The check below keeps it
  // so, because the total only grows by an amount that fits in `remaining`.
  const size_t remaining = limit - p.copied_nodes;
  size_t budget = remaining;
  const bool fits = count_nodes(e, budget);
  const size_t nodes = remaining - budget;
  // With a limit of 1000 and 900 nodes already copied, 100 remain: an expression of 30 nodes
  // copied 3 times costs 90 and passes, copied 4 times it costs 120 and fails. When the walk
  // itself ran out of budget, `nodes` is only a partial count, hence the separate test of `fits`.
  if (!fits || nodes * copies > remaining)
    return unexpected(make_diagnostic(
        ParseErrorKind::UnexpectedToken,
        std::string(what) + " copy more than " + std::to_string(limit) + " expression nodes", at));
  p.copied_nodes += nodes * copies;
  return {};
}

// `expr:L1:L2...`: one `__label_eq(copy of expr, 'L')` call per label,
// joined by AND from the left.
[[gnu::noinline]] ParseResult<Expr> parse_label_predicate(Parser& p, Expr base, uint32_t base_height) {
  const Span colon = p.current_span();
  LabelExpr labels = KORVEL_TRY(parse_label_expr(p, false));
  // The copies are charged before the first clone is made, so an oversized request fails without
  // doing the copying.
  KORVEL_TRY(charge_copies(p, base, labels.labels.size(), "label predicates", colon));

  const uint64_t start = base.span.start;
  // Stays empty until the first label has been handled. It is read unconditionally after the loop,
  // so the label list must not be empty.
  std::optional<Expr> result;
  uint32_t result_height = 0;
  for (Ident& label : labels.labels) {
    const Span span{start, label.span.end};
    FunctionCall call;
    call.name.push_back(Ident{"__label_eq", label.span, false});
    call.name_span = label.span;
    call.args.push_back(clone_expr(base));
    call.args.push_back(Expr{Literal{std::move(label.name)}, label.span});
    // The call sits on top of the copied base and a literal of height 1, hence the `max` with 1.
    // For `n:A:B` the base has height 1, both calls have height 2, and the AND that joins them has
    // height 3; a third label would make it 4.
    const uint32_t call_height = std::max<uint32_t>(base_height, 1) + 1;
    Expr built = KORVEL_TRY(build(p, std::move(call), span, call_height));
    if (!result) {
      result = std::move(built);
      result_height = call_height;
    } else {
      result_height = std::max(result_height, call_height) + 1;
      result = KORVEL_TRY(
          build(p, BinaryExpr{BinaryOp::And, box(std::move(*result)), box(std::move(built))}, span,
                result_height));
    }
  }
  p.height = result_height;
  return std::move(*result);
}

// Expects `p.height` to be the height of `e`, as the operand rules leave it. Each round wraps `e`
// in one more node, so `a[0].b` becomes a property access on an index expression. A chain adds
// tree height without adding parse depth, which is why the height has to be carried along here.
[[gnu::noinline]] ParseResult<Expr> parse_postfix(Parser& p, Expr e) {
  uint32_t height = p.height;
  while (true) {
    if (p.eat(Kind::Dot)) {
      Ident key = KORVEL_TRY(p.schema_name());
      // The span is taken before `e` and `key` are moved into the new node; the same order is kept
      // for slices and indexes below.
      const Span span{e.span.start, key.span.end};
      e = KORVEL_TRY(build(p, PropertyAccess{box(std::move(e)), std::move(key), span}, span,
                           height + 1));
    } else if (p.eat(Kind::LBracket)) {
      ExprPtr from;
      // Starts from the height of the base, and the bounds can only raise it: a base of height 2
      // indexed by an expression of height 4 gives a node of height 5.
      uint32_t child_height = height;
      // Only a leading `..` may leave the first bound out, so `[]` fails in the expression parse,
      // and `from` is set whenever the index branch below is reached. Both bounds of a slice are
      // optional: `[..]` yields two null pointers.
      if (!p.at(Kind::DotDot)) {
        from = box(KORVEL_TRY(parse_subexpression(p)));
        child_height = std::max(child_height, p.height);
      }
      if (p.eat(Kind::DotDot)) {
        ExprPtr to;
        if (!p.at(Kind::RBracket)) {
          to = box(KORVEL_TRY(parse_subexpression(p)));
          child_height = std::max(child_height, p.height);
        }
        const uint64_t end = KORVEL_TRY(p.expect(Kind::RBracket))->span.end;
        const Span span{e.span.start, end};
        e = KORVEL_TRY(build(p, SliceExpr{box(std::move(e)), std::move(from), std::move(to)},
                             span, child_height + 1));
      } else {
        const uint64_t end = KORVEL_TRY(p.expect(Kind::RBracket))->span.end;
        const Span span{e.span.start, end};
        e = KORVEL_TRY(
            build(p, IndexExpr{box(std::move(e)), std::move(from)}, span, child_height + 1));
      }
    } else if (p.at(Kind::Colon)) {
      e = KORVEL_TRY(parse_label_predicate(p, std::move(e), height));
    } else {
      p.height = height;
      return e;
    }
    height = p.height;
  }
}

// A name, possibly dotted: a variable with property accesses, a function
// call, a list quantifier, or one of the two `exists` forms.
[[gnu::noinline]] ParseResult<Expr> parse_name_form(Parser& p) {
  Ident first = KORVEL_TRY(p.identifier());
  // `exists` is special only directly before `(` or `{`; otherwise it goes on as an ordinary name
  // and can be a variable.
  if (ascii_iequals(first.name, "exists")) {
    if (p.at(Kind::LParen)) return parse_exists_call(p, first);
    if (p.at(Kind::LBrace)) return parse_exists_subquery(p, first);
  }
  // The dotted parts are collected before it is known what they are, since `a.b.c(` is a call with
  // a three-part name and `a.b.c` without a parenthesis is two property accesses on `a`.
  std::vector<Ident> parts;
  parts.push_back(std::move(first));
  while (p.eat(Kind::Dot)) parts.push_back(KORVEL_TRY(p.schema_name()));
  const uint64_t start = parts.front().span.start;

  // A quantifier needs both a single-part name from this list and the head `(x IN`. `any(x)` is
  // therefore a normal call, and so is `f(x IN xs)`, whose argument is then an IN expression.
  if (parts.size() == 1 && at_quantifier_head(p)) {
    const std::string& name = parts.front().name;
    std::optional<QuantifierKind> kind;
    if (ascii_iequals(name, "all")) kind = QuantifierKind::All;
    if (ascii_iequals(name, "any")) kind = QuantifierKind::Any;
    if (ascii_iequals(name, "none")) kind = QuantifierKind::None;
    if (ascii_iequals(name, "single")) kind = QuantifierKind::Single;
    if (kind) return parse_list_quantifier(p, *kind, start);
  }

  if (p.eat(Kind::LParen)) {
    FunctionCall call;
    call.name_span = Span{start, parts.back().span.end};
    call.distinct = p.eat(Kind::Distinct) != nullptr;
    // Holds the greatest argument height; a call without arguments keeps 0 and ends up with height
    // 1.
    uint32_t height = 0;
    if (p.at(Kind::Star) && p.peek_is(1, Kind::RParen)) {
      call.args.push_back(Expr{Star{}, p.next_token()->span});
      height = 1;
    } else if (!p.at(Kind::RParen)) {
      do {
        call.args.push_back(KORVEL_TRY(parse_subexpression(p)));
        height = std::max(height, p.height);
      } while (p.eat(Kind::Comma));
    }
    const uint64_t end = KORVEL_TRY(p.expect(Kind::RParen))->span.end;
    // The parts are moved only now because `name_span` above reads the last of them.
    call.name = std::move(parts);
    return build(p, std::move(call), Span{start, end}, height + 1);
  }

  Span span = parts.front().span;
  Expr e = KORVEL_TRY(build(p, Variable{std::move(parts.front())}, span, 1));
  // Follows the chain by hand: `a.b.c` builds `a` at height 1, `a.b` at 2 and `a.b.c` at 3, with
  // spans that all start at `a`. The last build leaves the final height for parse_postfix.
  uint32_t height = 1;
  for (size_t i = 1; i < parts.size(); ++i) {
    span = Span{start, parts[i].span.end};
    ++height;
    e = KORVEL_TRY(
        build(p, PropertyAccess{box(std::move(e)), std::move(parts[i]), span}, span, height));
  }
  return e;
}

// The kind of the token after the parenthesis opening at the cursor closes
// (brackets and braces nest alike), or none at the end of the input.
std::optional<Kind> after_parenthesis(const Parser& p) {
  // The cursor must be on an opening token, which raises the depth to 1 before a closing one can
  // lower it. For `(a {k: [1]})-` the depth runs 1, 2, 3, 2, 1, 0 and the minus is returned. The
  // scan only looks and leaves the cursor alone.
  size_t depth = 0;
  for (size_t i = p.pos; i < p.tokens.size(); ++i) {
    const Kind k = p.tokens[i].kind;
    if (k == Kind::LParen || k == Kind::LBracket || k == Kind::LBrace) {
      ++depth;
    } else if ((k == Kind::RParen || k == Kind::RBracket || k == Kind::RBrace) && --depth == 0) {
      if (i + 1 == p.tokens.size()) return std::nullopt;
      return p.tokens[i + 1].kind;
    }
  }
  return std::nullopt;
}

bool opens_relationship(std::optional<Kind> kind) {
  // An empty optional equals neither kind, so the end of the input gives false.
  return kind == Kind::Minus || kind == Kind::ArrowLeft;
}

// At `(` after `[`: a node pattern followed by a relationship, `|` or
// WHERE. Otherwise `[(1 + 2), 3]` and `[(n:L)]` are lists.
bool opens_pattern_comprehension(const Parser& p) {
  // A cheap look at the token after `(` comes first, so that the scan for the closing parenthesis
  // runs only when a node could start here. `[(1 + 2), 3]` is ruled out by this test; `[(a), 3]`
  // passes it and is ruled out by the comma that follows the parenthesis.
  const bool node_start = p.peek_is(1, Kind::RParen) || p.peek_is(1, Kind::Colon) || is_identifier_at(p, 1) ||
                          p.peek_is(1, Kind::LBrace) || p.peek_is(1, Kind::Parameter);
  if (!node_start) return false;
  const std::optional<Kind> after = after_parenthesis(p);
  return opens_relationship(after) || after == Kind::Pipe || after == Kind::Where;
}

// Of two failed readings of one text, the one that got further.
ParseDiagnostic further(ParseDiagnostic a, ParseDiagnostic b) {
  // On a tie the first argument wins, which for parse_parenthesis is the failure of the expression
  // reading.
  return b.span.start > a.span.start ? std::move(b) : std::move(a);
}

ParseResult<Expr> parse_pattern_predicate(Parser& p) {
  Pattern pattern = KORVEL_TRY(parse_pattern(p));
  // Copied out first, because the pattern is moved away in the next statement.
  const Span span = pattern.span;
  return build(p, ExistsPattern{std::make_unique<Pattern>(std::move(pattern))}, span, p.height + 1);
}

ParseResult<Expr> parse_parenthesised(Parser& p) {
  ++p.pos;
  Expr inner = KORVEL_TRY(parse_subexpression(p));
  const uint32_t height = p.height;
  KORVEL_TRY(p.expect(Kind::RParen));
  p.height = height;
  // No node records the parentheses and the span leaves them out: `(a + b) * c` has a span that
  // starts at `a`.
  return inner;
}

// `(`: a pattern predicate when a node pattern opens it and a relationship
// follows, otherwise a parenthesised expression (returned as the inner
// expression itself). A node alone is no pattern predicate: `(n:L)` is the
// label test, null on a null node; only a node that no expression reads,
// such as `(n {k: 1})` or `(:L)`, is taken as a one-node pattern.
[[gnu::noinline]] ParseResult<Expr> parse_parenthesis(Parser& p) {
  // Looks at most three tokens past the parenthesis. `(a + b)` matches none of these shapes and
  // goes straight to the expression rule, without the scan for the closing parenthesis.
  const bool node_shaped =
      p.peek_is(1, Kind::Colon) ||
      (is_identifier_at(p, 1) && (p.peek_is(2, Kind::Colon) || p.peek_is(2, Kind::LBrace))) ||
      (is_identifier_at(p, 1) && p.peek_is(2, Kind::RParen) &&
       (p.peek_is(3, Kind::Minus) || p.peek_is(3, Kind::ArrowLeft))) ||
      (p.peek_is(1, Kind::RParen) && (p.peek_is(2, Kind::Minus) || p.peek_is(2, Kind::ArrowLeft)));
  if (!node_shaped) return parse_parenthesised(p);
  if (opens_relationship(after_parenthesis(p))) return parse_pattern_predicate(p);
  // Read as an expression first; the parse that fails fails early (at the
  // `{` of a node's properties, or at the first token after its labels), so
  // no text is read twice at length.
  const size_t pos = p.pos;
  // Copies made by a reading that fails are thrown away with it, so their charge is taken back as
  // well; otherwise the second reading would pay for them again. The depth needs no saving, since
  // parse_nested restores it itself.
  const size_t copied = p.copied_nodes;
  // `(n:L)` succeeds here as a label test. `(n {k: 1})` fails at `{`, where `)` was expected, and
  // `(:L)` fails at the colon; both are then read again as a pattern.
  auto expr = parse_parenthesised(p);
  if (expr) return expr;
  p.pos = pos;
  p.copied_nodes = copied;
  auto node = parse_pattern_predicate(p);
  if (node) return node;
  return unexpected(further(std::move(expr).error(), std::move(node).error()));
}

// `[`: a pattern comprehension, a list comprehension or a list literal.
[[gnu::noinline]] ParseResult<Expr> parse_bracket(Parser& p) {
  const uint64_t start = p.next_token()->span.start;
  if (p.at(Kind::LParen) && opens_pattern_comprehension(p)) {
    Pattern pattern = KORVEL_TRY(parse_pattern(p));
    uint32_t height = p.height;
    ExprPtr filter;
    // Neither WHERE nor `|` is an operator, so the pattern, filter and projection each end on
    // their own at the next separator. Here the `|` is required, while a list comprehension may
    // omit it.
    if (p.eat(Kind::Where)) {
      filter = box(KORVEL_TRY(parse_subexpression(p)));
      height = std::max(height, p.height);
    }
    KORVEL_TRY(p.expect(Kind::Pipe));
    ExprPtr projection = box(KORVEL_TRY(parse_subexpression(p)));
    height = std::max(height, p.height);
    const uint64_t end = KORVEL_TRY(p.expect(Kind::RBracket))->span.end;
    return build(p,
                 PatternComprehension{std::nullopt, std::make_unique<Pattern>(std::move(pattern)),
                                      std::move(filter), std::move(projection)},
                 Span{start, end}, height + 1);
  }
  // A list that begins with a name and IN is always taken as a comprehension. To have the
  // membership test as a list item it must be put in parentheses, as in `[(x IN xs), true]`.
  if (is_identifier_at(p, 0) && p.peek_is(1, Kind::In)) {
    // Filter and projection remain null when left out, so `[x IN xs]` is accepted with only a
    // variable and a source.
    ListComprehension comprehension;
    comprehension.variable = KORVEL_TRY(p.identifier());
    KORVEL_TRY(p.expect(Kind::In));
    comprehension.source = box(KORVEL_TRY(parse_subexpression(p)));
    uint32_t height = p.height;
    if (p.eat(Kind::Where)) {
      comprehension.filter = box(KORVEL_TRY(parse_subexpression(p)));
      height = std::max(height, p.height);
    }
    if (p.eat(Kind::Pipe)) {
      comprehension.projection = box(KORVEL_TRY(parse_subexpression(p)));
      height = std::max(height, p.height);
    }
    const uint64_t end = KORVEL_TRY(p.expect(Kind::RBracket))->span.end;
    return build(p, std::move(comprehension), Span{start, end}, height + 1);
  }
  ListExpr list;
  // An empty list keeps 0 and becomes a node of height 1; `[1, [2]]` has items of heights 1 and 2
  // and becomes 3.
  uint32_t height = 0;
  if (!p.at(Kind::RBracket)) {
    do {
      list.items.push_back(KORVEL_TRY(parse_subexpression(p)));
      height = std::max(height, p.height);
    } while (p.eat(Kind::Comma));
  }
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RBracket))->span.end;
  return build(p, std::move(list), Span{start, end}, height + 1);
}

[[gnu::noinline]] ParseResult<Expr> parse_case(Parser& p) {
  const Token& case_token = *p.next_token();
  CaseExpr expr;
  uint32_t height = 0;
  // `CASE END` has no subject: it fails below for want of a WHEN branch.
  if (!p.at(Kind::When) && !p.at(Kind::End)) {
    expr.subject = box(KORVEL_TRY(parse_subexpression(p)));
    height = p.height;
  }
  while (p.eat(Kind::When)) {
    Expr when = KORVEL_TRY(parse_subexpression(p));
    height = std::max(height, p.height);
    KORVEL_TRY(p.expect(Kind::Then));
    Expr then = KORVEL_TRY(parse_subexpression(p));
    height = std::max(height, p.height);
    // Built before `when` and `then` are moved into the branch.
    const Span span{when.span.start, then.span.end};
    expr.branches.push_back(CaseBranch{std::move(when), std::move(then), span});
  }
  // The failure points at the CASE keyword, not at the token where a WHEN was missing.
  if (expr.branches.empty())
    return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                      "CASE must have at least one WHEN branch", case_token.span));
  if (p.eat(Kind::Else)) {
    expr.else_branch = box(KORVEL_TRY(parse_subexpression(p)));
    height = std::max(height, p.height);
  }
  const uint64_t end = KORVEL_TRY(p.expect(Kind::End))->span.end;
  return build(p, std::move(expr), Span{case_token.span.start, end}, height + 1);
}

// ALL arrives as a keyword token and not as an identifier, so it cannot take the route through
// parse_name_form. It has no reading as a variable or a plain call: whatever is not a quantifier
// head is reported at the keyword itself.
[[gnu::noinline]] ParseResult<Expr> parse_all_quantifier(Parser& p) {
  const Token& all = *p.peek();
  if (!p.peek_is(1, Kind::LParen))
    return unexpected(
        make_diagnostic(ParseErrorKind::UnexpectedToken, "expected expression, found `ALL`", all.span));
  // Steps onto the parenthesis, where both at_quantifier_head and parse_list_quantifier expect the
  // cursor.
  ++p.pos;
  if (!at_quantifier_head(p))
    return unexpected(make_diagnostic(
        ParseErrorKind::UnexpectedToken,
        "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`", all.span));
  return parse_list_quantifier(p, QuantifierKind::All, all.span.start);
}

// The primary forms before the postfix loop.
ParseResult<Expr> parse_operand(Parser& p) {
  if (p.at_end())
    return unexpected(
        make_diagnostic(ParseErrorKind::UnexpectedEof, "expected expression", p.end_span()));
  const Token& t = *p.peek();
  switch (t.kind) {
    case Kind::Integer:
      ++p.pos;
      return build(p, Literal{t.integer()}, t.span, 1);
    case Kind::Float:
      ++p.pos;
      return build(p, Literal{t.real()}, t.span, 1);
    case Kind::String:
      ++p.pos;
      return build(p, Literal{t.text()}, t.span, 1);
    case Kind::True:
    case Kind::False:
      ++p.pos;
      return build(p, Literal{t.kind == Kind::True}, t.span, 1);
    case Kind::Null:
      ++p.pos;
      return build(p, Literal{NullLiteral{}}, t.span, 1);
    case Kind::Parameter:
      ++p.pos;
      return build(p, Parameter{t.text()}, t.span, 1);
    case Kind::Star:
      ++p.pos;
      return build(p, Star{}, t.span, 1);
    case Kind::Identifier:
    case Kind::QuotedIdentifier:
      return parse_name_form(p);
    case Kind::All:
      return parse_all_quantifier(p);
    case Kind::Case:
      return parse_case(p);
    case Kind::LParen:
      return parse_parenthesis(p);
    case Kind::LBracket:
      return parse_bracket(p);
    case Kind::LBrace: {
      MapLiteral map = KORVEL_TRY(parse_map_literal(p));
      // parse_map_literal has already counted the map itself in `p.height`, so no 1 is added here
      // as the other forms do.
      return build(p, MapExpr{std::move(map.entries)}, map.span, p.height);
    }
    default: {
      std::string message = "expected expression, found `";
      message += token_description(t.kind);
      message += '`';
      return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken, std::move(message), t.span));
    }
  }
}

}  // namespace

// Minimum 0 lies below the weakest operator (OR, 1), so a whole expression is read. It counts as
// one nesting level, as does a pair of parentheses.
ParseResult<Expr> parse_subexpression(Parser& p) { return parse_nested(p, 0); }

// Reads one operand, then keeps folding operators of at least `min_precedence` into `left`. For `1
// + 2 * 3 - 4` the right side of `+` is parsed at 10: it takes `*` (11), stops at `-` (9) and
// returns `2 * 3`; the loop here then folds the minus, giving `(1 + (2 * 3)) - 4`. On success
// `p.height` holds the height of the returned tree.
ParseResult<Expr> parse_expression(Parser& p, uint8_t min_precedence) {
  Expr left;
  if (p.at(Kind::Minus) || p.at(Kind::Not)) {
    const Token& op = *p.next_token();
    const bool negate = op.kind == Kind::Minus;
    // Prefix operators nest through parse_nested, so a long run such as `NOT NOT NOT x` uses up
    // depth and is stopped by the nesting limit.
    Expr operand =
        KORVEL_TRY(parse_nested(p, negate ? kNegateOperandPrecedence : kNotOperandPrecedence));
    const Span span{op.span.start, operand.span.end};
    left = KORVEL_TRY(build(p, UnaryExpr{negate ? UnaryOp::Negate : UnaryOp::Not, box(std::move(operand))},
                            span, p.height + 1));
  } else {
    left = KORVEL_TRY(parse_primary(p));
  }
  uint32_t height = p.height;
  // The right operand of the comparison just built at this level: `a < b <
  // c` is `a < b AND b < c`, with a copy of b.
  const Expr* chained = nullptr;

  while (!p.at_end()) {
    const Kind kind = p.peek()->kind;
    if (auto op = binary_operator(kind); op && op->precedence >= min_precedence) {
      const Span op_span = p.next_token()->span;
      Expr right = KORVEL_TRY(parse_nested(p, op->right_precedence));
      const Span span = cover(left.span, right.span);
      // One above the taller operand. From here on `height` belongs to the node about to be built,
      // no longer to `left`.
      height = std::max(height, p.height) + 1;
      // `a < b <= c` arrives here at `<=` with `left` holding `a < b` and `chained` pointing at b.
      // In `(a < b) <= c` the comparison comes from parse_primary, `chained` is still null, and
      // the result of `a < b` is itself compared with c.
      if (chained != nullptr && is_comparison(op->op)) {
        KORVEL_TRY(charge_copies(p, *chained, 1, "chained comparisons", op_span));
        Expr middle = clone_expr(*chained);
        const Span compared = cover(middle.span, right.span);
        // `height` also covers the left side, so it is an upper bound for this node: with three
        // plain names `left` has 2, `next` is entered as 3 although its own height is 2, and the
        // AND gets 4.
        Expr next = KORVEL_TRY(build(
            p, BinaryExpr{op->op, box(std::move(middle)), box(std::move(right))}, compared, height));
        height += 1;
        left = KORVEL_TRY(build(
            p, BinaryExpr{BinaryOp::And, box(std::move(left)), box(std::move(next))}, span, height));
        // Follows AND, its right side `b <= c`, and that one's right side c, so a further
        // comparison continues from c: `a < b < c < d` becomes `((a < b) AND (b < c)) AND (c <
        // d)`. The pointer refers to a heap node owned through `left` and survives moving `left`
        // into a new box.
        chained = std::get<BinaryExpr>(std::get<BinaryExpr>(left.kind).right->kind).right.get();
        continue;
      }
      left = KORVEL_TRY(
          build(p, BinaryExpr{op->op, box(std::move(left)), box(std::move(right))}, span, height));
      // Operators other than comparisons end the chain. That includes the regex match, although it
      // shares their precedence: `a < b =~ c` is `(a < b) =~ c`.
      chained = is_comparison(op->op) ? std::get<BinaryExpr>(left.kind).right.get() : nullptr;
      continue;
    }
    chained = nullptr;
    // Operands parsed above level 7 leave the keyword tests to an outer level: in `a + b IN c` the
    // right side of `+` is parsed at 10 and stops at IN, so the test applies to `a + b`. The
    // operand of NOT is parsed at exactly 7 and keeps it: `NOT x IN xs` is `NOT (x IN xs)`.
    if (min_precedence > kComparisonPrecedence) break;
    if (kind == Kind::In || kind == Kind::Starts || kind == Kind::Ends || kind == Kind::Contains) {
      ++p.pos;
      if (kind == Kind::Starts || kind == Kind::Ends) KORVEL_TRY(p.expect(Kind::With));
      // Parsing the right side at 8 takes arithmetic but no second test, so these forms group from
      // the left like the comparisons.
      Expr right = KORVEL_TRY(parse_nested(p, kComparisonPrecedence + 1));
      const Span span = cover(left.span, right.span);
      height = std::max(height, p.height) + 1;
      if (kind == Kind::In) {
        left = KORVEL_TRY(build(p, InExpr{box(std::move(left)), box(std::move(right))}, span, height));
      } else {
        const StringOp op = kind == Kind::Starts ? StringOp::StartsWith
                            : kind == Kind::Ends ? StringOp::EndsWith
                                                 : StringOp::Contains;
        left = KORVEL_TRY(build(
            p, StringPredicate{op, box(std::move(left)), box(std::move(right))}, span, height));
      }
      continue;
    }
    if (kind == Kind::Is) {
      ++p.pos;
      const bool negated = p.eat(Kind::Not) != nullptr;
      const uint64_t end = KORVEL_TRY(p.expect(Kind::Null))->span.end;
      const Span span{left.span.start, end};
      // There is a single child, hence one level more than `left` and no `max`.
      height += 1;
      left = KORVEL_TRY(build(p, IsNullExpr{box(std::move(left)), negated}, span, height));
      continue;
    }
    break;
  }
  p.height = height;
  return left;
}

ParseResult<Expr> parse_primary(Parser& p) {
  Expr e = KORVEL_TRY(parse_operand(p));
  return parse_postfix(p, std::move(e));
}

// Only looks ahead. The cursor must be on the parenthesis, past the quantifier's name.
bool at_quantifier_head(const Parser& p) {
  return p.at(Kind::LParen) && is_identifier_at(p, 1) && p.peek_is(2, Kind::In);
}

// `start` is the offset of the quantifier's name, which the caller has already consumed, so that
// the span covers it. The WHERE part is mandatory: once the head `(x IN` has been seen there is no
// way back to a plain call.
ParseResult<Expr> parse_list_quantifier(Parser& p, QuantifierKind kind, uint64_t start) {
  KORVEL_TRY(p.expect(Kind::LParen));
  Quantifier q;
  q.kind = kind;
  q.variable = KORVEL_TRY(p.identifier());
  KORVEL_TRY(p.expect(Kind::In));
  q.source = box(KORVEL_TRY(parse_subexpression(p)));
  uint32_t height = p.height;
  KORVEL_TRY(p.expect(Kind::Where));
  q.predicate = box(KORVEL_TRY(parse_subexpression(p)));
  height = std::max(height, p.height);
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RParen))->span.end;
  q.span = Span{start, end};
  // A separate copy, since `q` is moved from in the same call that needs the span.
  const Span span = q.span;
  return build(p, std::move(q), span, height + 1);
}

ParseResult<Expr> parse_exists_call(Parser& p, const Ident& exists_name) {
  KORVEL_TRY(p.expect(Kind::LParen));
  Pattern pattern = KORVEL_TRY(parse_pattern(p));
  const uint32_t height = p.height;
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RParen))->span.end;
  return build(p, ExistsPattern{std::make_unique<Pattern>(std::move(pattern))},
               Span{exists_name.span.start, end}, height + 1);
}

ParseResult<Expr> parse_exists_subquery(Parser& p, const Ident& exists_name) {
  KORVEL_TRY(p.expect(Kind::LBrace));
  MatchClause match;
  uint32_t height = 0;
  // The braces hold either a full MATCH or the short form, a comma-separated list of paths with an
  // optional WHERE. The short form is assembled into the same MatchClause, so later code sees one
  // shape.
  if (p.at(Kind::Match)) {
    match = KORVEL_TRY(parse_match(p, false));
    height = p.height;
  } else {
    const uint64_t start = p.current_start();
    do {
      match.patterns.push_back(KORVEL_TRY(parse_path_pattern(p)));
      height = std::max(height, p.height);
    } while (p.eat(Kind::Comma));
    // The loop body ran at least once, so `back()` is valid. A WHERE moves the end of the clause
    // to the end of its condition.
    uint64_t end = match.patterns.back().span.end;
    if (p.eat(Kind::Where)) {
      match.where_clause = KORVEL_TRY(parse_subexpression(p));
      height = std::max(height, p.height);
      end = match.where_clause->span.end;
    }
    match.span = Span{start, end};
    // Adds a level for the clause assembled here. On the MATCH path the height is used as
    // parse_match left it.
    height += 1;
  }
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RBrace))->span.end;
  return build(p, ExistsSubquery{std::make_unique<MatchClause>(std::move(match))},
               Span{exists_name.span.start, end}, height + 1);
}

// Leaves the map's own height in `p.height`: one above the tallest value, or 1 for `{}`. Entries
// stay in written order, and repeated keys are kept without a check.
ParseResult<MapLiteral> parse_map_literal(Parser& p) {
  const uint64_t start = KORVEL_TRY(p.expect(Kind::LBrace))->span.start;
  MapLiteral map;
  uint32_t height = 0;
  if (!p.at(Kind::RBrace)) {
    do {
      map.entries.push_back(KORVEL_TRY(parse_map_entry(p)));
      height = std::max(height, p.height);
    } while (p.eat(Kind::Comma));
  }
  const uint64_t end = KORVEL_TRY(p.expect(Kind::RBrace))->span.end;
  map.span = Span{start, end};
  p.height = height + 1;
  return map;
}

// Leaves the value's height in `p.height`, where parse_map_literal picks it up for its maximum.
ParseResult<MapEntry> parse_map_entry(Parser& p) {
  Ident key = KORVEL_TRY(p.schema_name());
  KORVEL_TRY(p.expect(Kind::Colon));
  Expr value = KORVEL_TRY(parse_subexpression(p));
  return MapEntry{std::move(key), std::move(value)};
}

// Without a keyword the order is ascending. The span grows to include ASC or DESC when one is
// written, though an explicit ASC gives the same `descending` value as none.
ParseResult<SortItem> parse_sort_item(Parser& p) {
  Expr e = KORVEL_TRY(parse_subexpression(p));
  Span span = e.span;
  bool descending = false;
  if (const Token* t = p.eat(Kind::Asc)) {
    span.end = t->span.end;
  } else if (const Token* d = p.eat(Kind::Desc)) {
    span.end = d->span.end;
    descending = true;
  }
  return SortItem{std::move(e), descending, span};
}

ParseResult<ProjectionItem> parse_projection_item(Parser& p) {
  Expr e = KORVEL_TRY(parse_subexpression(p));
  Span span = e.span;
  // Stays empty without AS; no name is derived from the expression here.
  std::optional<Ident> alias;
  if (p.eat(Kind::As)) {
    alias = KORVEL_TRY(p.identifier());
    span.end = alias->span.end;
  }
  return ProjectionItem{std::move(e), std::move(alias), span};
}

}  // namespace korvel::cypher
