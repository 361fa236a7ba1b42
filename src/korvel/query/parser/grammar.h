// The Cypher grammar: recursive descent over the token vector. `parse_query`
// is the front end's entry; the rules below it each consume one construct
// and return its node or the first diagnostic met, which every caller passes
// up unchanged. Rules are grouped by the file that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/parser/diagnostics.h"
#include "korvel/query/parser/parser.h"

namespace korvel::cypher {

template <class T>
using ParseResult = Result<T, ParseDiagnostic>;

// ---- requests, statements, clause dispatch (grammar.cpp) -----------------

// The syntax tree of one request, or a list holding exactly one diagnostic.
// Lexing and parsing test `ctx` as they go; a stopped parse fails, and the
// caller that passed the context reports the stop instead.
Result<Query, std::vector<ParseDiagnostic>> parse_query(std::string_view text,
                                                        const ReadContext* ctx = nullptr);
ParseResult<Statement> parse_statement(Parser& p);
// Exactly one clause, chosen by its first token (and for some soft keywords
// the token after it).
ParseResult<Clause> parse_clause(Parser& p);

// ---- reading and projection clauses (clauses_read.cpp) -------------------

ParseResult<MatchClause> parse_match(Parser& p, bool optional);
ParseResult<ReturnClause> parse_return(Parser& p);
ParseResult<WithClause> parse_with(Parser& p);
ParseResult<UnwindClause> parse_unwind(Parser& p);
ParseResult<std::vector<ProjectionItem>> parse_projection_items(Parser& p);

struct OrderSkipLimit {
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
};
ParseResult<OrderSkipLimit> parse_order_skip_limit(Parser& p);

// ---- updating clauses (clauses_update.cpp) -------------------------------

ParseResult<CreateClause> parse_create(Parser& p);
ParseResult<MergeClause> parse_merge(Parser& p);
ParseResult<SetClause> parse_set(Parser& p);
ParseResult<RemoveClause> parse_remove(Parser& p);
ParseResult<DeleteClause> parse_delete(Parser& p);
ParseResult<std::vector<SetItem>> parse_set_items(Parser& p);
ParseResult<SetItem> parse_set_item(Parser& p);
ParseResult<RemoveItem> parse_remove_item(Parser& p);
ParseResult<ForeachClause> parse_foreach(Parser& p);

// ---- procedure calls and subqueries (clauses_call.cpp) -------------------

ParseResult<CallClause> parse_call(Parser& p);
ParseResult<std::vector<YieldItem>> parse_yield_items(Parser& p);
ParseResult<YieldItem> parse_yield_item(Parser& p);
ParseResult<CallSubqueryClause> parse_call_subquery(Parser& p);
// Clauses up to, not including, a UNION or `}`.
ParseResult<SubqueryBody> parse_subquery_body(Parser& p);

// ---- schema commands (schema_commands.cpp) -------------------------------

ParseResult<ShowCommand> parse_show(Parser& p);
ParseResult<DropIndex> parse_drop_index(Parser& p);
ParseResult<DropVectorIndex> parse_drop_vector_index(Parser& p);
ParseResult<CreateIndex> parse_create_index(Parser& p);
ParseResult<CreateVectorIndex> parse_create_vector_index(Parser& p);
ParseResult<CreateFulltextIndex> parse_create_fulltext_index(Parser& p);
ParseResult<CreateConstraint> parse_create_constraint(Parser& p);
ParseResult<bool> parse_if_exists(Parser& p);
ParseResult<bool> parse_if_not_exists(Parser& p);
std::optional<Ident> parse_schema_name(Parser& p);
ParseResult<Ident> parse_constraint_target(Parser& p);
ParseResult<Ident> parse_constraint_property(Parser& p);
ParseResult<std::vector<Ident>> parse_constraint_properties(Parser& p);
ParseResult<VectorMetric> parse_vector_metric(Parser& p);
ParseResult<uint32_t> parse_vector_dimension(Parser& p);
ParseResult<VectorIndexOptions> parse_vector_options(Parser& p);
// The integer value of the option named `option` ("r", "l_build").
ParseResult<uint64_t> parse_option_integer(Parser& p, std::string_view option);

// ---- patterns (patterns.cpp) ---------------------------------------------

ParseResult<PathPattern> parse_path_pattern(Parser& p);
ParseResult<Pattern> parse_pattern(Parser& p);
ParseResult<NodePattern> parse_node_pattern(Parser& p);
// `allow_any_of`: whether `|` joins labels (node patterns) or ends the list
// (label predicates of expressions).
ParseResult<LabelExpr> parse_label_expr(Parser& p, bool allow_any_of);
ParseResult<std::optional<Properties>> parse_properties(Parser& p);
ParseResult<std::optional<RangeBound>> parse_range_bound(Parser& p);

// ---- expressions (expressions.cpp) ---------------------------------------

// One expression whose binary operators all bind at least `min_precedence`
// (clauses pass 0). Does not raise the nesting depth itself.
ParseResult<Expr> parse_expression(Parser& p, uint8_t min_precedence);
// parse_expression(0) one nesting level deeper; fails at the depth limit.
ParseResult<Expr> parse_subexpression(Parser& p);
ParseResult<Expr> parse_primary(Parser& p);
ParseResult<Expr> parse_exists_call(Parser& p, const Ident& exists_name);
ParseResult<Expr> parse_exists_subquery(Parser& p, const Ident& exists_name);
ParseResult<Expr> parse_list_quantifier(Parser& p, QuantifierKind kind, uint64_t start);
// `(`, an identifier, IN: the head of all/any/none/single(x IN ...).
bool at_quantifier_head(const Parser& p);

struct MapLiteral {
  std::vector<MapEntry> entries;
  Span span;
};
ParseResult<MapLiteral> parse_map_literal(Parser& p);
ParseResult<MapEntry> parse_map_entry(Parser& p);
ParseResult<SortItem> parse_sort_item(Parser& p);
ParseResult<ProjectionItem> parse_projection_item(Parser& p);

}  // namespace korvel::cypher
