/*
 * Lexes the request text, then turns its token vector into a Query by recursive descent.
 * parse_query takes an optional EXPLAIN prefix, one statement and then the arms joined by UNION.
 * parse_statement gathers clauses through parse_clause, which looks at the next token or two and
 * hands over to the rule for that construct. The functions share one Parser, whose `pos` is the
 * cursor and whose `clause_depth` counts the clauses in progress. The first diagnostic met ends
 * the parse and reaches the caller as a list of one.
 */
#include "korvel/query/parser/grammar.h"

#include <string>

#include "korvel/query/parser/lexer.h"

namespace korvel::cypher {

namespace {

using Kind = TokenKind;

std::string found_message(std::string_view prefix, std::string_view found) {
  std::string out(prefix);
  out += ", found `";
  out += found;
  out += '`';
  return out;
}

// Bounds the nesting of clauses inside FOREACH bodies and CALL subqueries;
// restores the count on every exit.
class ClauseNesting {
 public:
  explicit ClauseNesting(Parser& p) : p_(p) { ++p_.clause_depth; }
  ~ClauseNesting() { --p_.clause_depth; }
  ClauseNesting(const ClauseNesting&) = delete;
  ClauseNesting& operator=(const ClauseNesting&) = delete;

 private:
  Parser& p_;
};

// Lifts the result of a specific rule into the common Clause type, so that every branch of
// parse_clause can return the same thing; an error passes through unchanged.
template <class T>
ParseResult<Clause> as_clause(ParseResult<T>&& r) {
  if (!r) return unexpected(std::move(r).error());
  return Clause{std::move(*r)};
}

}  // namespace

Result<Query, std::vector<ParseDiagnostic>> parse_query(std::string_view text,
                                                        const ReadContext* ctx) {
  auto one = [](ParseDiagnostic d) {
    std::vector<ParseDiagnostic> list;
    list.push_back(std::move(d));
    return unexpected(std::move(list));
  };
  auto tokens = lexer::tokenize(text, ctx);
  if (!tokens) return one(std::move(tokens).error());
  if (tokens->empty())
    return one(make_diagnostic(ParseErrorKind::UnexpectedEof, "query is empty", Span{0, 0}));

  Query query;
  Parser p(std::move(*tokens), text);
  p.ctx = ctx;
  std::optional<uint64_t> explain_start;
  // EXPLAIN is not in the lexer's keyword table, so it is matched by its spelling. When `(`
  // follows, it is not taken as the prefix and the word is left for parse_statement. RAW and
  // VERBOSE are accepted in that order only.
  if (p.at_word("EXPLAIN") && !p.peek_is(1, Kind::LParen)) {
    explain_start = p.tokens[0].span.start;
    query.explain = true;
    ++p.pos;
    if (p.at_word("RAW")) {
      query.explain_raw = true;
      ++p.pos;
    }
    if (p.at_word("VERBOSE")) {
      query.explain_verbose = true;
      ++p.pos;
    }
  }

  auto first = parse_statement(p);
  if (!first) return one(std::move(first).error());
  query.statement = std::move(*first);
  uint64_t end = query.statement.span.end;
  while (p.at(Kind::Union)) {
    // The branch span starts at the UNION token, not at the arm's first clause.
    uint64_t start = p.next_token()->span.start;
    bool all = p.eat(Kind::All) != nullptr;
    auto arm = parse_statement(p);
    if (!arm) return one(std::move(arm).error());
    end = arm->span.end;
    query.unions.push_back(UnionBranch{std::move(*arm), Span{start, end}, all});
  }
  // parse_statement has already taken trailing semicolons, so in `RETURN 1; RETURN 2` the second
  // RETURN is what fails here.
  if (!p.at_end())
    return one(make_diagnostic(ParseErrorKind::UnexpectedToken,
                               found_message("expected end of input", p.found()),
                               p.current_span()));
  query.span = Span{explain_start.value_or(query.statement.span.start), end};
  return query;
}

ParseResult<Statement> parse_statement(Parser& p) {
  const uint64_t start = p.current_start();
  Statement statement;
  while (!p.at_end() && !p.at(Kind::Semicolon) && !p.at(Kind::Union))
    statement.clauses.push_back(KORVEL_TRY(parse_clause(p)));
  if (statement.clauses.empty())
    return unexpected(
        make_diagnostic(ParseErrorKind::UnexpectedEof, "query has no clauses", Span{start, start}));
  // A run of semicolons counts as one terminator. The statement's span below ends at its last
  // clause and so leaves them out.
  while (p.eat(Kind::Semicolon)) {
  }
  statement.span = Span{start, statement.clauses.back().span().end};
  return statement;
}

ParseResult<Clause> parse_clause(Parser& p) {
  if (p.at_end())
    return unexpected(make_diagnostic(ParseErrorKind::UnexpectedEof, "expected a clause keyword",
                                      p.end_span()));
  // Tested before the guard raises the count, so a refused clause leaves the depth as it was. A
  // top-level clause enters at depth 0, and each clause inside a body adds one while its parents
  // are still open.
  if (p.clause_depth >= kMaxClauseNesting)
    return unexpected(make_diagnostic(
        ParseErrorKind::RecursionLimit,
        "clause nesting exceeds the limit of " + std::to_string(kMaxClauseNesting),
        p.current_span()));
  ClauseNesting nesting(p);

  const Token& t = *p.peek();
  switch (t.kind) {
    case Kind::Match:
      return as_clause(parse_match(p, false));
    case Kind::Optional: {
      ++p.pos;
      if (!p.at(Kind::Match))
        return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                          "expected `MATCH` after `OPTIONAL`", p.current_span()));
      auto m = parse_match(p, true);
      // parse_match starts with the cursor on MATCH, so the span is widened here to take in the
      // OPTIONAL before it.
      if (m) m->span.start = t.span.start;
      return as_clause(std::move(m));
    }
    case Kind::Return:
      return as_clause(parse_return(p));
    case Kind::With:
      return as_clause(parse_with(p));
    case Kind::Unwind:
      return as_clause(parse_unwind(p));
    case Kind::Create:
      // The cursor stays on CREATE; only the following word is inspected. Anything but these four
      // words, such as the `(` of `CREATE (n)`, is parsed as a pattern to create.
      if (p.peek_word(1, "INDEX")) return as_clause(parse_create_index(p));
      if (p.peek_word(1, "VECTOR")) return as_clause(parse_create_vector_index(p));
      if (p.peek_word(1, "FULLTEXT")) return as_clause(parse_create_fulltext_index(p));
      if (p.peek_word(1, "CONSTRAINT")) return as_clause(parse_create_constraint(p));
      return as_clause(parse_create(p));
    case Kind::Merge:
      return as_clause(parse_merge(p));
    case Kind::Set:
      return as_clause(parse_set(p));
    case Kind::Delete:
    case Kind::Detach:
      return as_clause(parse_delete(p));
    case Kind::Remove:
      return as_clause(parse_remove(p));
    default:
      break;
  }
  // The lexer has no token kinds for these words and yields them as identifiers, so they are
  // compared by spelling once the keyword switch has found no match.
  if (p.at_word("FOREACH")) return as_clause(parse_foreach(p));
  if (p.at_word("CALL")) {
    if (p.peek_is(1, Kind::LBrace)) return as_clause(parse_call_subquery(p));
    return as_clause(parse_call(p));
  }
  if (p.at_word("SHOW")) return as_clause(parse_show(p));
  if (p.at_word("DROP")) {
    if (p.peek_word(1, "VECTOR")) return as_clause(parse_drop_vector_index(p));
    return as_clause(parse_drop_index(p));
  }
  return unexpected(make_diagnostic(ParseErrorKind::UnexpectedToken,
                                    found_message("expected a clause keyword", p.found()), t.span));
}

}  // namespace korvel::cypher
