// CALL: a procedure call by dotted name with arguments and YIELD, or a
// subquery in braces with UNION arms. Procedures are resolved later, by
// name, so the parser keeps only the texts of the name parts.
#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

}  // namespace

// The last dotted part read so far is held in `name` and moves into the namespace only when
// another part follows. For `a.b.c` the namespace goes from unset to "a" to "a.b", and the name
// ends as "c"; a plain `a` leaves the namespace unset.
ParseResult<CallClause> parse_call(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("CALL"));
  CallClause clause;
  std::string name = KORVEL_TRY(p.identifier()).name;
  while (p.eat(Kind::Dot)) {
    std::string part = KORVEL_TRY(p.identifier()).name;
    if (clause.namespace_) {
      *clause.namespace_ += '.';
      *clause.namespace_ += name;
    } else {
      clause.namespace_ = std::move(name);
    }
    name = std::move(part);
  }
  clause.name = std::move(name);
  // The parentheses are optional: `CALL a` and `CALL a()` both give an empty argument list.
  if (p.eat(Kind::LParen)) {
    if (!p.at(Kind::RParen)) {
      do {
        clause.args.push_back(KORVEL_TRY(parse_subexpression(p)));
      } while (p.eat(Kind::Comma));
    }
    KORVEL_TRY(p.expect(Kind::RParen));
  }
  // YIELD is recognised by its word, not by a token kind, so the position is stepped past it by
  // hand.
  if (p.at_word("YIELD")) {
    ++p.pos;
    clause.yield_items = KORVEL_TRY(parse_yield_items(p));
  }
  // The end of the last consumed token serves whether the call stops at the name, the `)` or the
  // YIELD list.
  clause.span = Span{start, p.previous_end()};
  return clause;
}

ParseResult<std::vector<YieldItem>> parse_yield_items(Parser& p) {
  std::vector<YieldItem> items;
  do {
    items.push_back(KORVEL_TRY(parse_yield_item(p)));
  } while (p.eat(Kind::Comma));
  return items;
}

ParseResult<YieldItem> parse_yield_item(Parser& p) {
  YieldItem item{KORVEL_TRY(p.identifier()), std::nullopt, {}};
  uint64_t end = item.name.span.end;
  if (p.eat(Kind::As)) {
    item.alias = KORVEL_TRY(p.identifier());
    end = item.alias->span.end;
  }
  item.span = Span{item.name.span.start, end};
  return item;
}

ParseResult<CallSubqueryClause> parse_call_subquery(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("CALL"));
  KORVEL_TRY(p.expect(Kind::LBrace));
  // Read after the `{` and before the body, so the inner span starts at the first token inside the
  // braces.
  const uint64_t inner_start = p.current_start();
  CallSubqueryClause clause;
  clause.subquery = KORVEL_TRY(parse_subquery_body(p));
  // The UNION token is kept because the arm's span starts there, not at the arm's first clause.
  while (const Token* union_token = p.eat(Kind::Union)) {
    bool all = p.eat(Kind::All) != nullptr;
    SubqueryBody body = KORVEL_TRY(parse_subquery_body(p));
    Span span{union_token->span.start, body.span.end};
    clause.unions.push_back(SubqueryUnion{all, std::move(body), span});
  }
  const Token* close = KORVEL_TRY(p.expect(Kind::RBrace));
  clause.inner_span = Span{inner_start, close->span.start};
  clause.span = Span{start, close->span.end};
  return clause;
}

// Stops in front of UNION or `}` without consuming it, since parse_call_subquery uses that token
// to choose between another arm and the end.
ParseResult<SubqueryBody> parse_subquery_body(Parser& p) {
  const uint64_t start = p.current_start();
  SubqueryBody body;
  while (true) {
    if (p.at_end())
      return unexpected(make_diagnostic(ParseErrorKind::UnexpectedEof,
                                        "unterminated CALL subquery: expected `}`", p.end_span()));
    if (p.at(Kind::Union) || p.at(Kind::RBrace)) break;
    body.clauses.push_back(KORVEL_TRY(parse_clause(p)));
  }
  // Catches `CALL {}` as well as an empty arm after UNION, with a zero-length span where a clause
  // was expected. It also makes the back() below valid.
  if (body.clauses.empty())
    return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                      "CALL subquery body must contain at least one clause",
                                      Span{start, start}));
  body.span = Span{start, body.clauses.back().span().end};
  return body;
}

}  // namespace korvel::cypher
