// MATCH, RETURN, WITH and UNWIND, with the projection list and the
// ORDER BY / SKIP / LIMIT tail that RETURN and WITH share.
#include <algorithm>

#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

// Where a RETURN or WITH ends: the first present of LIMIT, SKIP, the last
// sort item, the last projection item.
uint64_t projection_end(const std::vector<ProjectionItem>& items, const OrderSkipLimit& tail) {
  // The tests run from the last part of the tail to the first, so the first one present is the one
  // that ends furthest on.
  if (tail.limit) return tail.limit->span.end;
  if (tail.skip) return tail.skip->span.end;
  if (!tail.order_by.empty()) return tail.order_by.back().span.end;
  // The list has at least one entry, because parse_projection_items reads an item before it looks
  // for a comma.
  return items.back().span.end;
}

}  // namespace

// The caller says whether the match is optional; parsing starts at MATCH itself, so the span set
// here does not cover a preceding OPTIONAL.
ParseResult<MatchClause> parse_match(Parser& p, bool optional) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Match));
  MatchClause clause;
  clause.optional = optional;
  uint32_t height = 0;
  do {
    clause.patterns.push_back(KORVEL_TRY(parse_path_pattern(p)));
    // p.height is read again after each part, so the largest value has to be kept here.
    height = std::max(height, p.height);
  } while (p.eat(Kind::Comma));
  uint64_t end = clause.patterns.back().span.end;
  if (p.eat(Kind::Where)) {
    clause.where_clause = KORVEL_TRY(parse_subexpression(p));
    height = std::max(height, p.height);
    end = clause.where_clause->span.end;
  }
  clause.span = Span{start, end};
  // The clause stands one level above its tallest part: patterns of height 2 and 4 with a WHERE of
  // height 3 give 5.
  p.height = height + 1;
  return clause;
}

ParseResult<std::vector<ProjectionItem>> parse_projection_items(Parser& p) {
  std::vector<ProjectionItem> items;
  do {
    items.push_back(KORVEL_TRY(parse_projection_item(p)));
  } while (p.eat(Kind::Comma));
  return items;
}

// Each part may be missing, but the order is fixed: after LIMIT, a SKIP is left unconsumed for the
// caller.
ParseResult<OrderSkipLimit> parse_order_skip_limit(Parser& p) {
  OrderSkipLimit tail;
  if (p.eat(Kind::Order)) {
    KORVEL_TRY(p.expect(Kind::By));
    do {
      tail.order_by.push_back(KORVEL_TRY(parse_sort_item(p)));
    } while (p.eat(Kind::Comma));
  }
  if (p.eat(Kind::Skip)) tail.skip = KORVEL_TRY(parse_subexpression(p));
  if (p.eat(Kind::Limit)) tail.limit = KORVEL_TRY(parse_subexpression(p));
  return tail;
}

ParseResult<ReturnClause> parse_return(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Return));
  ReturnClause clause;
  clause.distinct = p.eat(Kind::Distinct) != nullptr;
  clause.items = KORVEL_TRY(parse_projection_items(p));
  OrderSkipLimit tail = KORVEL_TRY(parse_order_skip_limit(p));
  // The span must be computed before the moves below. Moving order_by empties the vector, and
  // `RETURN a ORDER BY b` would then end at `a`.
  clause.span = Span{start, projection_end(clause.items, tail)};
  clause.order_by = std::move(tail.order_by);
  clause.skip = std::move(tail.skip);
  clause.limit = std::move(tail.limit);
  return clause;
}

ParseResult<WithClause> parse_with(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::With));
  WithClause clause;
  clause.distinct = p.eat(Kind::Distinct) != nullptr;
  clause.items = KORVEL_TRY(parse_projection_items(p));
  OrderSkipLimit tail = KORVEL_TRY(parse_order_skip_limit(p));
  uint64_t end = projection_end(clause.items, tail);
  // WHERE comes after the whole tail, so when present it replaces the end found by projection_end.
  if (p.eat(Kind::Where)) {
    clause.where_clause = KORVEL_TRY(parse_subexpression(p));
    end = clause.where_clause->span.end;
  }
  clause.span = Span{start, end};
  clause.order_by = std::move(tail.order_by);
  clause.skip = std::move(tail.skip);
  clause.limit = std::move(tail.limit);
  return clause;
}

ParseResult<UnwindClause> parse_unwind(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Unwind));
  Expr list = KORVEL_TRY(parse_subexpression(p));
  KORVEL_TRY(p.expect(Kind::As));
  Ident variable = KORVEL_TRY(p.identifier());
  // Taken while `variable` is still intact, since the return statement moves it away.
  Span span{start, variable.span.end};
  return UnwindClause{std::move(list), std::move(variable), span};
}

}  // namespace korvel::cypher
