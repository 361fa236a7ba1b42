// Lowering: the syntax tree of one parsed statement becomes one LogicalPlan.
// The clause loop stacks the operators of each clause on the plan built so
// far, checking clause order and variable scope on the way. Lowering reads
// no storage and keeps no state; the same tree always gives the same plan.
// The first error found is returned and the statement is abandoned.
//
// Sections: errors and scope; statements and clauses (lower.cpp); patterns
// and WHERE (lower_patterns.cpp); WITH and RETURN (lower_projection.cpp);
// aggregates and pattern comprehensions (lower_aggregation.cpp); updating
// clauses (lower_writes.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/plan/binding_kind.h"
#include "korvel/query/plan/plan.h"

namespace korvel {
class ReadContext;
}

namespace korvel::lower {

using cypher::Expr;
using cypher::Span;
using plan::LogicalPlan;
using plan::PlanPtr;

// ---- errors and scope ----------------------------------------------------

enum class LowerErrorKind : uint8_t {
  BindingNotFound = 0,
  DoubleBinding = 1,
  UnsupportedFeature = 2,
  InvalidPattern = 3,
  InvalidUnion = 4,
};

// "BindingNotFound", ... as written above.
std::string_view kind_name(LowerErrorKind kind);

struct LowerError {
  std::string message;
  Span span;
  LowerErrorKind kind = LowerErrorKind::InvalidPattern;

  // "{kind}: {message} at [{start}..{end})"
  std::string to_string() const;
  friend bool operator==(const LowerError&, const LowerError&) = default;
};

inline LowerError make_error(LowerErrorKind kind, std::string message, Span span) {
  return LowerError{std::move(message), span, kind};
}
// BindingNotFound "binding `{}` is not in scope"
LowerError binding_not_in_scope(std::string_view name, Span span);
// DoubleBinding "binding `{}` is already in scope"
LowerError binding_already_in_scope(std::string_view name, Span span);
// InvalidPattern "VariableTypeConflict: `{}` is bound to {} and cannot be
// used as {}"
LowerError variable_type_conflict(std::string_view name, BindingKind bound, std::string_view used_as,
                                  Span span);
// DoubleBinding "VariableAlreadyBound: ...": a bound node written alone or
// with labels or properties in CREATE or MERGE.
LowerError variable_already_bound(std::string_view name, Span span);
// DoubleBinding "ColumnNameConflict: ...": two items of one WITH or RETURN
// with the same column name.
LowerError column_name_conflict(std::string_view name, Span span);
// BindingNotFound "UndefinedVariable: binding `{}` is not in scope after
// DISTINCT or aggregation": a name the projection did not keep.
LowerError dropped_by_projection(std::string_view name, Span span);
// InvalidPattern "InvalidAggregation: an aggregate cannot stand {where}"
LowerError invalid_aggregation(std::string_view where, Span span);
// UnsupportedFeature for an expression that lowering would build deeper
// than the parser lets any expression be.
LowerError expression_too_deep(Span span);

template <class T>
using LowerResult = Result<T, LowerError>;
// A plan, or the error that ended lowering. Inputs that may be absent are
// null PlanPtrs; returned plans are never null.
using PlanResult = LowerResult<PlanPtr>;

// Lowering copies some things once per use: scope names into `*` items,
// FOREACH arguments and the scopes of sub-lowerings, and projected
// expressions into ORDER BY keys. Those copies are charged to one budget
// per statement that grows with the statement's length, so that the plan
// and the work stay linear in the request.
struct CopyBudget {
  static constexpr uint64_t kBase = uint64_t{1} << 18;
  static constexpr uint64_t kPerByte = 8;

  uint64_t remaining = kBase;
  // The request's context; lowering tests it between its walks over the
  // statement, so that a huge request stops soon after it is told to.
  const ReadContext* ctx = nullptr;

  // kBase plus kPerByte for every byte of the statement.
  static CopyBudget for_statement(Span span);
  // Takes `units`, or fails with UnsupportedFeature at `span` when fewer
  // remain.
  LowerResult<void> charge(uint64_t units, Span span);
  // Fails once the context reports a stop; the caller that passed the
  // context reports the stop instead of the error.
  LowerResult<void> stop_point(Span span) const;
};

// The bindings visible at the current clause of one single query.
struct BindingScope {
  // Read and add freely; remove only through erase() and replace(), which
  // keep fresh_anon_name's search start valid.
  NameSet names;
  // Next number for the " anon{}" names of path elements.
  uint64_t anon_counter = 0;
  // Shared by every scope of a statement; null charges nothing.
  CopyBudget* budget = nullptr;
  // Every "__anon{n}" with n below this was bound when last looked for and
  // nothing has been removed since, so the search for a free one starts
  // here instead of at 0.
  mutable uint64_t anon_search_from = 0;

  bool erase(const std::string& name) {
    anon_search_from = 0;
    return names.erase(name) > 0;
  }
  void replace(NameSet replacement) {
    anon_search_from = 0;
    names = std::move(replacement);
  }
  LowerResult<void> stop_point(Span span) const {
    if (!budget) return {};
    return budget->stop_point(span);
  }
  // Charges `units` to the budget, if any.
  LowerResult<void> charge(uint64_t units, Span span) const {
    if (!budget) return {};
    return budget->charge(units, span);
  }
  // The scope a sub-lowering (EXISTS, pattern comprehension) works in: the
  // same names, a counter of its own; what it binds does not leak back.
  LowerResult<BindingScope> sub_scope(Span span) const {
    KORVEL_TRY(charge(names.size(), span));
    return BindingScope{names, 0, budget, anon_search_from};
  }
};

// Plans deeper than this are refused: every walker and pass over a plan
// recurses on its depth.
inline constexpr size_t kMaxPlanDepth = 1000;

// ---- statements and clauses ----------------------------------------------

// The whole statement with its UNION branches. With `discard_write_results`
// a statement that writes and exposes no rows gets DiscardResult on top.
// `ctx` (null: no limit) is tested between the steps of lowering.
LowerResult<LogicalPlan> lower_statement(const cypher::Query& statement,
                                         bool discard_write_results,
                                         const ReadContext* ctx = nullptr);

// The clauses of one single query over `input` (null: none). `span` is the
// query's, for "query produced no operators".
PlanResult lower_query(std::span<const cypher::Clause> clauses, BindingScope& scope,
                       PlanPtr input, Span span);

// Decided by the last clause: RETURN and CALL procedure expose rows; a CALL
// subquery does when every one of its branches does.
bool exposes_rows(std::span<const cypher::Clause> clauses);

// BindingNotFound at the first variable read outside the scope, the bodies of
// comprehensions and quantifiers included (their own variable is bound
// there); does not enter pattern predicates or pattern comprehensions.
LowerResult<void> check_in_scope(const Expr& expr, const BindingScope& scope);

// "__anon{n}" with the smallest n whose name the scope does not hold; the
// caller adds it.
std::string fresh_anon_name(const BindingScope& scope);
// The names lowering makes up for what the query leaves unnamed (anonymous
// pattern elements, extracted aggregates, hoisted subqueries): never a
// column of `*`.
bool is_generated_name(std::string_view name);

// The names an importing WITH lists, in written order.
std::vector<std::string> import_names(std::span<const cypher::ProjectionItem> items);
LowerError unbound_import_error(Span span);
// The names a subquery exposes: those its plan binds when its last clause is
// a RETURN, else none.
NameSet returned_variables(std::span<const cypher::Clause> clauses, const LogicalPlan& plan);

// Refuses a plan deeper than kMaxPlanDepth, reporting `span`.
LowerResult<void> check_plan_depth(const LogicalPlan& plan, Span span);

// ---- patterns and WHERE --------------------------------------------------

PlanResult lower_match(const cypher::MatchClause& clause, PlanPtr input, BindingScope& scope);

// The relationships of one MATCH (every comma-separated part) or of one
// pattern predicate, in lowering order. No two of them may bind the same
// edge; a pair whose types can overlap gets a Filter that says so, placed
// where the later one is bound.
struct PatternRelationships {
  struct Entry {
    std::optional<std::vector<std::string>> types;  // absent: any type
    bool checked = false;    // some other entry's types overlap this one's
    bool var_length = false;
    std::string name;  // what the Filter reads: the relationship, or the path
    bool bound = false;
    // A variable-length relationship inside a named path: its Expand names
    // the segment's path (in `name`) for the whole path to splice in.
    bool segment = false;
  };
  // Up to this many checked relationships get one test per pair, each
  // where the later one is bound; longer patterns get one test over all
  // of them at the end, so that the plan stays linear in the pattern.
  static constexpr size_t kPairwiseLimit = 8;
  std::vector<Entry> entries;
  size_t next = 0;
  bool pairwise = true;
  // How often each variable is written in the clause's patterns. A
  // relationship variable already in scope and written once was bound
  // before the clause, and constrains the relationship.
  std::map<std::string, size_t, std::less<>> mentions;

  static PatternRelationships of(std::span<const cypher::PathPattern> parts);
  static PatternRelationships of(const cypher::Pattern& pattern);
};

// One path pattern over `input`. `optional` marks OPTIONAL MATCH; `shortest`
// is set on every Expand it builds. `relationships` spans the whole MATCH;
// null: the pattern alone.
PlanResult lower_pattern(const cypher::Pattern& pattern, PlanPtr input, bool optional,
                         plan::PathSearch shortest, BindingScope& scope,
                         PatternRelationships* relationships = nullptr);

// The leaf alone without input (or over Empty), the input alone for an
// Empty leaf, else CrossProduct{input, leaf}.
PlanPtr combine_with_input(PlanPtr input, PlanPtr leaf);

// The node's labels beyond the scanned one, as Filters over `plan`.
LowerResult<PlanPtr> label_filters(PlanPtr plan, const cypher::Ident& variable,
                                   const cypher::NodePattern& node);

// Puts `name` on the topmost Expand, looking through Filters; when that
// Expand already names its path, `name` is projected from that name.
PlanPtr set_path_variable(PlanPtr plan, const std::string& name);

// A node variable bound before: VariableTypeConflict when `plan` (null:
// not known) shows it to be bound to something other than a node.
LowerResult<void> check_bound_node(const cypher::Ident& variable, const LogicalPlan* plan,
                                   Span span);

LowerError id_lookup_label_error(Span span);

// BindingNotFound at the first name a node or relationship property map of
// `pattern` reads outside the scope.
LowerResult<void> check_property_maps(const cypher::Pattern& pattern, const BindingScope& scope);

// EXISTS conjuncts become SemiApply / AntiSemiApply, the rest one Filter.
// The caller has checked the predicate's scope.
PlanResult lower_where(PlanPtr plan, const Expr& predicate, const BindingScope& scope);

// `variable.key = value`, spanning `span`.
Expr property_equality(const cypher::Ident& variable, const cypher::Ident& key,
                       const Expr& value, Span span);
// __label_eq(variable, 'label')
Expr label_test(const cypher::Ident& variable, const std::string& label, Span span);
// The label tests joined with OR, left-nested.
Expr label_disjunction(const cypher::Ident& variable, std::span<const cypher::Ident> labels,
                       Span span);

// ---- WITH and RETURN -----------------------------------------------------

struct ProjectionClause {
  std::span<const cypher::ProjectionItem> items;
  bool distinct = false;
  std::span<const cypher::SortItem> order_by;
  const Expr* skip = nullptr;
  const Expr* limit = nullptr;
  const Expr* where = nullptr;  // WITH only
};

// On success the scope holds exactly the output column names.
PlanResult lower_projection(const ProjectionClause& clause, PlanPtr input, BindingScope& scope);

// Whether `sub` reads a comprehension's own variable (one of `locals`),
// which may shadow a name of the row: such a part copies no projected
// expression, whatever its text.
bool reads_local(const Expr& sub, const NameSet& locals);
// Whether `sub`, part of a WHERE or ORDER BY after a projection, reads names
// and each of them is one of `columns` or `locals`: it then means what it
// says over the projected row, even when its text repeats a projected item
// (`WITH -x AS x WHERE -x > 1` negates the new x), so it reads no item's
// column in its place.
bool reads_columns_only(const Expr& sub, const NameSet& columns, const NameSet& locals);
// Whether `expr` calls an aggregate outside pattern comprehensions and
// subqueries.
bool contains_aggregate(const Expr& expr);
// ColumnNameConflict at the second item of a column name.
LowerResult<void> check_column_names(std::span<const cypher::ProjectionItem> items,
                                     std::span<const std::string> columns);
// After DISTINCT without aggregation a sort key reads only the columns, or
// repeats a projected expression, which then reads its column (comprehension
// bodies included); the keys so resolved, or `dropped_by_projection` at any
// other name. `exprs` are the items' expressions, which the projection has
// taken over from `items` (only their spans are read there).
LowerResult<std::vector<Expr>> check_sort_after_distinct(
    std::span<const cypher::SortItem> order_by, std::span<const cypher::ProjectionItem> items,
    std::span<const Expr> exprs, std::span<const std::string> columns, const BindingScope& scope);
// `dropped_by_projection` at the first name `expr` reads, comprehension
// bodies included, that is none of `columns`.
LowerResult<void> check_reads_columns(const Expr& expr, const NameSet& columns,
                                      const BindingScope& scope);
// An item that holds an aggregate reads other names only inside grouping
// expressions, which then read the grouping columns (`rewritten` holds
// "__agg{n}" for each aggregate). AmbiguousAggregationExpression otherwise.
LowerResult<void> resolve_grouping_reads(std::span<Expr> rewritten,
                                         std::span<const plan::GroupKey> keys,
                                         const BindingScope& scope);

// Column name to (rewritten) item expression; the later of two items with
// the same column name wins.
using AliasMap = std::map<std::string, const Expr*, std::less<>>;

Expr resolve_sort_expr(const Expr& expr, const AliasMap& aliases, const NameSet& keep);
std::vector<plan::SortKey> resolve_sort_keys(std::span<const cypher::SortItem> order_by,
                                             const AliasMap& aliases, const NameSet& keep);
// Absent, a non-negative integer literal, or a parameter.
LowerResult<std::optional<plan::CountSpec>> count_spec(const Expr* expr);
std::vector<plan::ProjectionItem> projection_items(std::span<const Expr> rewritten,
                                                   std::span<const std::string> column_names,
                                                   bool aggregating);
void replace_scope(BindingScope& scope, std::span<const std::string> column_names);
NameSet strings_to_sorted_set(std::span<const std::string> texts);

// ---- aggregates and pattern comprehensions ------------------------------

// count, sum, avg, min, max and collect, by case-insensitive name; nullopt
// for any other expression.
LowerResult<std::optional<plan::AggregateFunction>> recognise_aggregate(const Expr& expr);
LowerResult<const Expr*> single_argument(const std::vector<cypher::Ident>& name_parts,
                                         const std::vector<Expr>& arguments, Span call_span);
// Replaces each extracted aggregate call by a variable "__agg{n}", n being
// its position in `aggregates`.
LowerResult<Expr> rewrite_aggregates(const Expr& expr,
                                     std::vector<plan::AggregateItem>& aggregates);
// Reads a variable whose name begins with "__agg".
bool references_aggregate(const Expr& expr);
// Whether `expr` holds a call that rewrite_aggregates takes out (count,
// sum, avg, min, max, collect) where it looks; without one the rewrite
// would only copy the expression.
bool calls_aggregate(const Expr& expr);
LowerResult<void> reject_nested_pattern_comprehension(const Expr& expr);

struct HoistedItem {
  PlanPtr plan;
  Expr expr;  // Variable("__pc{n}")
};
// `expr` is a pattern comprehension: its pattern becomes the right side of
// a PatternList over `plan`, bound to "__pc{counter}".
LowerResult<HoistedItem> hoist_pattern_comprehension(const Expr& expr, PlanPtr plan,
                                                     BindingScope& scope, uint64_t& counter);

// ---- rewriting expressions -----------------------------------------------

// Answers, for one sub-expression and the comprehension and quantifier
// variables around it, the expression that replaces it, or nullopt to keep
// it and visit its parts.
using Replacer =
    std::function<LowerResult<std::optional<Expr>>(const Expr& sub, const NameSet& locals)>;
// A copy of `expr` with replacements. Patterns are copied whole; bodies of
// comprehensions and quantifiers are visited only with `enter_bodies`.
LowerResult<Expr> substitute(const Expr& expr, const Replacer& replace, bool enter_bodies);

// Pattern predicates and EXISTS subqueries that stand anywhere in `expr`
// but as a conjunct of a WHERE: each becomes a PatternList over `plan`
// whose list holds one element when the pattern matches, and the
// expression tests that list instead. The lists' names ("__pe{n}") are
// added to the scope.
LowerResult<Expr> hoist_pattern_predicates(const Expr& expr, PlanPtr& plan, BindingScope& scope);
// Whether `expr` holds a pattern predicate or EXISTS subquery anywhere.
bool has_pattern_predicate(const Expr& expr);
// The sub-plan of one pattern predicate or EXISTS subquery, run per outer
// row: it starts from an Argument of the outer names it mentions, and of
// those in `also_read` (what is evaluated over its rows besides). Only with
// `binds_names` (a pattern comprehension's pattern) may a pattern name
// elements of its own.
PlanResult lower_exists(const Expr& test, const BindingScope& scope,
                        const NameSet& also_read = {}, bool binds_names = false);

// ---- updating clauses ----------------------------------------------------

PlanResult lower_create(std::span<const cypher::PathPattern> patterns, PlanPtr input,
                        BindingScope& scope);
PlanResult lower_merge(const cypher::MergeClause& clause, PlanPtr input, BindingScope& scope);
PlanResult lower_set(std::span<const cypher::SetItem> items, PlanPtr input, BindingScope& scope);
PlanResult lower_remove(std::span<const cypher::RemoveItem> items, PlanPtr input,
                        BindingScope& scope);
PlanResult lower_delete(const cypher::DeleteClause& clause, PlanPtr input, BindingScope& scope);
PlanResult lower_foreach(const cypher::ForeachClause& clause, PlanPtr input,
                         BindingScope& scope);

LowerResult<plan::SetItem> lower_set_item(const cypher::SetItem& item, const BindingScope& scope);

}  // namespace korvel::lower
