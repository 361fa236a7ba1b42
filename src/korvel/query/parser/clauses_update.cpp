// CREATE, MERGE with its ON MATCH / ON CREATE actions, SET, REMOVE, DELETE
// and DETACH DELETE, and FOREACH. The parser checks form only; which
// clauses a FOREACH body may hold is decided by the lowering.
#include "korvel/query/parser/grammar.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

// `v.key` read after the variable: the variable expression carries the
// span of the whole access.
ParseResult<PropertyAccess> property_target(Parser& p, Ident variable) {
  KORVEL_TRY(p.expect(Kind::Dot));
  Ident key = KORVEL_TRY(p.schema_name());
  // Computed before the variable is moved into the base expression. The Ident inside keeps its own
  // narrower span.
  Span span{variable.span.start, key.span.end};
  auto base = std::make_unique<Expr>(Expr{Variable{std::move(variable)}, span});
  return PropertyAccess{std::move(base), std::move(key), span};
}

// Reads zero or more `:Name` parts, so `:A:B` gives A and B. Callers that use back() on the result
// must first check that a colon is next.
ParseResult<std::vector<Ident>> label_list(Parser& p) {
  std::vector<Ident> labels;
  while (p.eat(Kind::Colon)) labels.push_back(KORVEL_TRY(p.schema_name()));
  return labels;
}

}  // namespace

ParseResult<CreateClause> parse_create(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Create));
  CreateClause clause;
  do {
    clause.patterns.push_back(KORVEL_TRY(parse_path_pattern(p)));
  } while (p.eat(Kind::Comma));
  // back() is valid because the do loop has read at least one pattern.
  clause.span = Span{start, clause.patterns.back().span.end};
  return clause;
}

ParseResult<MergeClause> parse_merge(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Merge));
  MergeClause clause{KORVEL_TRY(parse_path_pattern(p)), {}, {}};
  uint64_t end = clause.pattern.span.end;
  // Any number of ON actions is accepted, in any order and with repeats, and they are stored as
  // written.
  while (p.eat(Kind::On)) {
    const Token* word = p.eat(Kind::Match);
    if (!word) word = p.eat(Kind::Create);
    // Neither word was consumed, so the diagnostic points at the token that follows ON.
    if (!word)
      return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                        "expected `MATCH` or `CREATE` after `ON`",
                                        p.current_span()));
    MergeAction action;
    action.on_create = word->kind == Kind::Create;
    KORVEL_TRY(p.expect(Kind::Set));
    action.items = KORVEL_TRY(parse_set_items(p));
    // Each action pushes the end of the whole MERGE forward; without actions it stays at the end
    // of the pattern.
    end = action.items.back().span().end;
    // The action's span starts at MATCH or CREATE, leaving out the ON before it.
    action.span = Span{word->span.start, end};
    clause.actions.push_back(std::move(action));
  }
  clause.span = Span{start, end};
  return clause;
}

ParseResult<SetClause> parse_set(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Set));
  SetClause clause{KORVEL_TRY(parse_set_items(p)), {}};
  clause.span = Span{start, clause.items.back().span().end};
  return clause;
}

// Shared by SET and the ON actions of MERGE. It never returns an empty list on success, which both
// callers rely on when they call back().
ParseResult<std::vector<SetItem>> parse_set_items(Parser& p) {
  std::vector<SetItem> items;
  do {
    items.push_back(KORVEL_TRY(parse_set_item(p)));
  } while (p.eat(Kind::Comma));
  return items;
}

// All forms begin with a variable, and the token after it picks the form: `+` with `=`, `=`, `.`
// or `:`.
ParseResult<SetItem> parse_set_item(Parser& p) {
  Ident variable = KORVEL_TRY(p.identifier());
  // Saved now because each branch moves the variable away before or while building its result.
  const uint64_t start = variable.span.start;
  // `+=` arrives as two tokens. Both are checked before either is consumed, so a lone `+` falls
  // through to the error below with the position still on it.
  if (p.at(Kind::Plus) && p.peek_is(1, Kind::Eq)) {
    p.pos += 2;
    Expr value = KORVEL_TRY(parse_subexpression(p));
    Span span{start, value.span.end};
    return SetItem{SetItem::MergeProperties{std::move(variable), std::move(value), span}};
  }
  if (p.eat(Kind::Eq)) {
    Expr value = KORVEL_TRY(parse_subexpression(p));
    Span span{start, value.span.end};
    return SetItem{SetItem::ReplaceProperties{std::move(variable), std::move(value), span}};
  }
  if (p.at(Kind::Dot)) {
    // Only a single key is read here, so `v.a.b = 1` fails at the second dot, where `=` is
    // expected.
    PropertyAccess target = KORVEL_TRY(property_target(p, std::move(variable)));
    KORVEL_TRY(p.expect(Kind::Eq));
    Expr value = KORVEL_TRY(parse_subexpression(p));
    Span span{start, value.span.end};
    return SetItem{SetItem::Property{std::move(target), std::move(value), span}};
  }
  if (p.at(Kind::Colon)) {
    // The colon was just seen, so label_list returns at least one label and back() is valid.
    std::vector<Ident> labels = KORVEL_TRY(label_list(p));
    Span span{start, labels.back().span.end};
    return SetItem{SetItem::Labels{std::move(variable), std::move(labels), span}};
  }
  return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                    "expected `.`, `=`, `+=`, or `:` in SET item",
                                    p.current_span()));
}

ParseResult<RemoveClause> parse_remove(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect(Kind::Remove));
  RemoveClause clause;
  do {
    clause.items.push_back(KORVEL_TRY(parse_remove_item(p)));
  } while (p.eat(Kind::Comma));
  clause.span = Span{start, clause.items.back().span().end};
  return clause;
}

ParseResult<RemoveItem> parse_remove_item(Parser& p) {
  Ident variable = KORVEL_TRY(p.identifier());
  if (p.at(Kind::Colon)) {
    const uint64_t start = variable.span.start;
    std::vector<Ident> labels = KORVEL_TRY(label_list(p));
    Span span{start, labels.back().span.end};
    return RemoveItem{RemoveItem::Labels{std::move(variable), std::move(labels), span}};
  }
  // No span is built for this form, because RemoveItem::span() reads it from the target.
  if (p.at(Kind::Dot))
    return RemoveItem{RemoveItem::Property{KORVEL_TRY(property_target(p, std::move(variable)))}};
  return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                    "expected `.` or `:` in REMOVE item", p.current_span()));
}

ParseResult<DeleteClause> parse_delete(Parser& p) {
  // Read before DETACH is tried, so the span covers that word when it is present.
  const uint64_t start = p.current_start();
  DeleteClause clause;
  clause.detach = p.eat(Kind::Detach) != nullptr;
  KORVEL_TRY(p.expect(Kind::Delete));
  do {
    clause.exprs.push_back(KORVEL_TRY(parse_subexpression(p)));
  } while (p.eat(Kind::Comma));
  clause.span = Span{start, clause.exprs.back().span.end};
  return clause;
}

// The form is `FOREACH (v IN list | clauses)`. Clauses follow one another without a separator
// until the closing parenthesis, which is looked for before each clause.
ParseResult<ForeachClause> parse_foreach(Parser& p) {
  const uint64_t start = p.current_start();
  KORVEL_TRY(p.expect_word("FOREACH"));
  KORVEL_TRY(p.expect(Kind::LParen));
  Ident variable = KORVEL_TRY(p.identifier());
  KORVEL_TRY(p.expect(Kind::In));
  Expr list = KORVEL_TRY(parse_subexpression(p));
  KORVEL_TRY(p.expect(Kind::Pipe));
  std::vector<Clause> clauses;
  while (true) {
    // Checked first on every turn, so input that ends inside the body is reported as a missing `)`
    // rather than as a bad clause.
    if (p.at_end())
      return unexpected(make_diagnostic(ParseErrorKind::UnexpectedEof,
                                        "unterminated FOREACH: expected `)`", p.end_span()));
    if (const Token* close = p.eat(Kind::RParen)) {
      Span span{start, close->span.end};
      // An empty body is noticed only at the `)`, so the error can span the entire FOREACH.
      if (clauses.empty())
        return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                          "FOREACH body must contain at least one update clause",
                                          span));
      return ForeachClause{std::move(variable), std::move(list), std::move(clauses), span};
    }
    clauses.push_back(KORVEL_TRY(parse_clause(p)));
  }
}

}  // namespace korvel::cypher
