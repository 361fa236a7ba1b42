/*
 * Builds a statement's plan by passing the plan so far from clause to clause: lower_statement
 * gathers the UNION branches, lower_branches joins their plans, and lower_query runs lower_clause
 * once per clause. A BindingScope travels beside the plan within a branch, so a clause must check
 * what it reads before it adds the names it binds. Branch scopes are separate but point to one
 * CopyBudget, which lives in lower_statement until the plan is done. A null plan means that
 * nothing has produced rows yet, and each clause kind decides whether it may start from that. CALL
 * subqueries come back into the same functions for their bodies.
 */
#include "korvel/query/plan/lower.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "korvel/core/read_context.h"
#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/parser/parser.h"
#include "korvel/query/plan/output_variables.h"

namespace korvel::lower {

namespace {

using namespace cypher;

LowerError error(LowerErrorKind kind, std::string message, Span span) {
  return make_error(kind, std::move(message), span);
}

// Gives a clause that may come first an Empty leaf to stand on, so that the operator built next
// has an input; a plan that is already there passes through untouched.
PlanPtr or_empty(PlanPtr plan) { return plan ? std::move(plan) : plan::make_plan(plan::Empty{}); }

// One single query of a statement: its clauses and span, and for a UNION
// branch whether it was written UNION ALL.
struct Branch {
  // A view into the syntax tree, so a Branch must not outlive the statement it was made from.
  std::span<const Clause> clauses;
  Span span;
  // Describes the UNION that joins this branch to those before it; for the first branch it is
  // never read.
  bool all = false;
};

// The names a branch's rows carry: its final projection's, or the
// procedure's yields; none when the plan does not say.
std::optional<NameSet> branch_columns(const LogicalPlan& plan) {
  // TopN and Distinct are looked through because the names are read from the operator below them:
  // TopN over Distinct over Project{a, b} gives {a, b}.
  const LogicalPlan* at = &plan;
  while (true) {
    if (const auto* t = at->get_if<plan::TopN>()) {
      at = t->input.get();
    } else if (const auto* d = at->get_if<plan::Distinct>()) {
      at = d->input.get();
    } else {
      break;
    }
  }
  NameSet names;
  // A Project that keeps its input also passes on columns its items do not list, so its aliases
  // alone would be an incomplete answer.
  if (const auto* p = at->get_if<plan::Project>(); p && !p->keep_input) {
    for (const plan::ProjectionItem& item : p->items) names.insert(item.alias);
    return names;
  }
  // Without yields the plan holds no column names for the procedure, which ends in nullopt and not
  // in an empty set.
  if (const auto* c = at->get_if<plan::CallProcedure>(); c && !c->yields.empty()) {
    for (const plan::YieldItem& y : c->yields) names.insert(y.alias);
    return names;
  }
  // Absent means unknown, and lower_branches then skips the column comparison; an empty set would
  // instead be compared and could refuse the UNION.
  return std::nullopt;
}

// Only a whole projection item's pattern comprehension becomes a
// PatternList; one left in any operator's expression (WHERE, ORDER BY,
// UNWIND, another comprehension's body, ...) could not read the store when
// a row came, so it is refused now, rows or not.
LowerResult<void> reject_unhoisted_comprehensions(const LogicalPlan& plan) {
  // An explicit stack replaces recursion over the plan. Children are pushed in order and taken
  // from the back, so with several offending operators the one reported follows that order, not
  // the order of the text.
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* node = stack.back();
    stack.pop_back();
    LowerResult<void> refused;
    // The callback cannot end the walk, so the test on `refused`, true while there is no error,
    // keeps the first error from being overwritten by later expressions.
    optimize::for_each_expression(*node, [&refused](const Expr& e) {
      if (refused) refused = reject_nested_pattern_comprehension(e);
    });
    if (!refused) return refused;
    for (const LogicalPlan* child : plan::children(*node)) stack.push_back(child);
  }
  return {};
}

PlanResult lower_branches(const Branch& first, std::span<const Branch> unions, Span span,
                          bool discard_write_results, CopyBudget* budget) {
  // The first branch sets the standard for all the others, so a single differing branch refuses
  // the statement before any clause is lowered.
  bool rows = exposes_rows(first.clauses);
  for (const Branch& b : unions)
    if (exposes_rows(b.clauses) != rows)
      return unexpected(error(LowerErrorKind::InvalidUnion,
                              "UNION branches must either all expose result rows or all be "
                              "write-only",
                              span));
  // Which rows a mixed chain keeps would depend on how it is read.
  for (const Branch& b : unions)
    if (b.all != unions.front().all)
      return unexpected(error(LowerErrorKind::InvalidUnion,
                              "InvalidClauseComposition: a statement may not mix UNION and "
                              "UNION ALL",
                              b.span));
  // Each branch starts with an empty scope, so a name bound in one is unknown in the next and may
  // be bound there again; only the budget is shared.
  BindingScope scope;
  scope.budget = budget;
  PlanPtr plan = KORVEL_TRY(lower_query(first.clauses, scope, nullptr, first.span));
  // Write-only branches have no columns to compare, so this stays absent for them and the check in
  // the loop is skipped.
  const std::optional<NameSet> columns = rows ? branch_columns(*plan) : std::nullopt;
  bool any_distinct = false;
  for (const Branch& b : unions) {
    BindingScope branch_scope;
    branch_scope.budget = budget;
    PlanPtr right = KORVEL_TRY(lower_query(b.clauses, branch_scope, nullptr, b.span));
    if (columns) {
      // Rows of the branches are put together by column name.
      std::optional<NameSet> own = branch_columns(*right);
      // Both are sets, so the order of columns does not matter: a branch returning a, b agrees
      // with one returning b, a, while a, c is refused. A branch whose names are unknown is let
      // through.
      if (own && *own != *columns)
        return unexpected(error(LowerErrorKind::InvalidUnion,
                                "all UNION branches must return the same column names", b.span));
    }
    // The chain nests to the left: A, B and C become Union{Union{A, B}, C}, one level deeper for
    // each further branch.
    plan = plan::make_plan(plan::Union{b.all, std::move(plan), std::move(right)});
    any_distinct |= !b.all;
  }
  // One Distinct over the whole chain is enough, because the check above has made sure that either
  // every branch is UNION ALL or none is.
  if (any_distinct) plan = plan::make_plan(plan::Distinct{std::move(plan)});
  // lower_query has measured each branch alone, but the Union operators and the Distinct add
  // levels on top of them. A lone branch gained nothing and needs no second check.
  if (!unions.empty()) KORVEL_TRY(check_plan_depth(*plan, span));
  // Rows that the statement exposes are always kept; only a plan that writes and exposes none is
  // wrapped, and a read-only one is returned as it is.
  if (!discard_write_results || rows) return plan;
  if (plan::is_write_plan(*plan)) return plan::make_plan(plan::DiscardResult{std::move(plan)});
  return plan;
}

// The index is the position of the clause type in the Clause variant, as in lower_clause.
// Reordering that variant would pick the wrong text here without a compile error.
std::string_view schema_command_message(size_t clause_index) {
  switch (clause_index) {
    case 10:
      return "CREATE VECTOR INDEX is a schema command and must be the sole statement; it "
             "cannot be lowered to a query plan";
    case 11:
      return "CREATE FULLTEXT INDEX is a schema command and must be the sole statement; it "
             "cannot be lowered to a query plan";
    case 12:
      return "DROP VECTOR INDEX is a schema command and must be the sole statement; it cannot "
             "be lowered to a query plan";
    case 13:
      return "DROP INDEX is a schema command and must be the sole statement; it cannot be "
             "lowered to a query plan";
    case 14:
      return "CREATE CONSTRAINT is a schema command and must be the sole statement; it cannot "
             "be lowered to a query plan";
    case 15:
      return "CREATE INDEX is a schema command and must be the sole statement; it cannot be "
             "lowered to a query plan";
    default:
      return "SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be the sole "
             "statement; it cannot be lowered to a query plan";
  }
}

PlanResult lower_unwind(const UnwindClause& c, PlanPtr current, BindingScope& scope) {
  PlanPtr input = or_empty(std::move(current));
  // The scope is checked before the new variable is added, so `UNWIND x AS x` with x unbound is
  // refused instead of reading itself.
  KORVEL_TRY(check_in_scope(c.expr, scope));
  // Hoisting stacks PatternLists on `input` through the reference, so it has to run before `input`
  // is moved into the Unwind, which then reads their lists.
  Expr list = has_pattern_predicate(c.expr)
                  ? KORVEL_TRY(hoist_pattern_predicates(c.expr, input, scope))
                  : clone_expr(c.expr);
  // The insert doubles as the test: it fails when the name is already bound, as in `MATCH (n)
  // UNWIND [1] AS n`.
  if (!scope.names.insert(c.variable.name).second)
    return unexpected(binding_already_in_scope(c.variable.name, c.variable.span));
  return plan::make_plan(plan::Unwind{std::move(input), std::move(list), c.variable.name});
}

PlanResult lower_call_procedure(const CallClause& c, const PlanPtr& current,
                                BindingScope& scope) {
  // The plan is only tested for null, never taken over, since a procedure call has no input
  // operator to put it under.
  if (current)
    return unexpected(
        error(LowerErrorKind::InvalidPattern, "CALL must be the first clause in a query", c.span));
  plan::CallProcedure call{c.namespace_, c.name, {}, {}};
  for (const YieldItem& y : c.yield_items) {
    // An item without AS is visible under the procedure's own name for it. Two items that end up
    // with one name fail at the insert below.
    std::string alias = y.alias ? y.alias->name : y.name.name;
    if (!scope.names.insert(alias).second)
      return unexpected(binding_already_in_scope(alias, c.span));
    // Keeps both names: what the procedure calls the value and what the query calls it. The alias
    // is moved away here, so it must be in the scope already.
    call.yields.push_back(plan::YieldItem{y.name.name, std::move(alias)});
  }
  call.args.reserve(c.args.size());
  for (const Expr& a : c.args) call.args.push_back(clone_expr(a));
  return plan::make_plan(std::move(call));
}

// True for `x` but not for `x AS x`: an alias counts even when it changes nothing.
bool is_plain_variable(const ProjectionItem& item) {
  return !item.alias && std::holds_alternative<Variable>(item.expr.kind);
}

// A subquery imports outer bindings when its first clause is a WITH one of
// whose items is a variable bound outside.
bool is_correlated(const CallSubqueryClause& c, const BindingScope& outer) {
  const auto& body = c.subquery.clauses;
  if (body.empty()) return false;
  const auto* with = std::get_if<WithClause>(&body.front().value);
  // With nothing bound outside there is nothing to import, so the body is lowered as an
  // independent query.
  if (!with || with->items.empty() || outer.names.empty()) return false;
  // One imported variable is enough, aliased or not. `WITH a AS b` therefore counts as correlated
  // when a is bound outside, and lower_correlated_body then refuses the alias.
  for (const ProjectionItem& item : with->items)
    if (const auto* v = std::get_if<Variable>(&item.expr.kind); v && outer.names.contains(v->name.name))
      return true;
  return false;
}

PlanResult lower_correlated_body(const CallSubqueryClause& c, const BindingScope& outer) {
  if (!c.unions.empty())
    return unexpected(error(LowerErrorKind::UnsupportedFeature,
                            "a correlated CALL subquery (importing WITH) cannot use UNION yet",
                            c.span));
  std::span<const Clause> body = c.subquery.clauses;
  // The get cannot fail, because the caller comes here only after is_correlated has found a WITH
  // as the first clause.
  const auto& with = std::get<WithClause>(body.front().value);
  // The importing WITH is never lowered as a projection, so whatever it asks for beyond a list of
  // names would be lost silently; it is refused instead.
  bool plain = !with.where_clause && with.order_by.empty() && !with.skip && !with.limit &&
               !with.distinct;
  for (const ProjectionItem& item : with.items) plain = plain && is_plain_variable(item);
  if (!plain)
    return unexpected(error(LowerErrorKind::UnsupportedFeature,
                            "the importing WITH of a correlated CALL subquery may only list "
                            "already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT "
                            "or DISTINCT)",
                            with.span));
  std::vector<std::string> names = import_names(with.items);
  // is_correlated needed only one name to be bound outside; here all must be. `WITH a, z` with
  // only a bound ends in an error.
  for (const std::string& name : names)
    if (!outer.names.contains(name)) return unexpected(unbound_import_error(with.span));
  BindingScope inner;
  inner.budget = outer.budget;
  // The body sees the imported names and no other outer binding. They are copied here before the
  // Argument below takes over the vector.
  inner.names.insert(names.begin(), names.end());
  // The Argument stands in for the WITH, which subspan(1) skips. If the WITH was the only clause,
  // the Argument is the whole inner plan.
  return lower_query(body.subspan(1), inner, plan::make_plan(plan::Argument{std::move(names)}),
                     c.span);
}

PlanResult lower_call_subquery(const CallSubqueryClause& c, PlanPtr current,
                               BindingScope& scope) {
  PlanPtr outer = std::move(current);
  // Must be asked before the returned names are added to the scope, or the body could seem to
  // import its own results.
  bool correlated = is_correlated(c, scope);
  PlanPtr inner;
  NameSet returned;
  if (correlated) {
    inner = KORVEL_TRY(lower_correlated_body(c, scope));
  } else {
    std::vector<Branch> unions;
    unions.reserve(c.unions.size());
    for (const SubqueryUnion& u : c.unions)
      unions.push_back(Branch{u.subquery.clauses, u.subquery.span, u.all});
    // An uncorrelated body goes through the same UNION checks as a whole statement. Its writes are
    // not wrapped in DiscardResult here; that is decided once, for the outermost plan.
    inner = KORVEL_TRY(lower_branches(Branch{c.subquery.clauses, c.subquery.span, false}, unions,
                                      c.inner_span, false, scope.budget));
  }
  returned = returned_variables(c.subquery.clauses, *inner);
  for (const std::string& name : returned) scope.names.insert(name);
  // As the first clause the subquery needs no join, and its plan becomes the current plan.
  if (!outer) return inner;
  // A correlated body starts from an Argument and so depends on the outer row, which Apply
  // provides; an independent one is merely combined with the outer rows.
  if (correlated) return plan::make_plan(plan::Apply{std::move(outer), std::move(inner)});
  return plan::make_plan(plan::CrossProduct{std::move(outer), std::move(inner)});
}

PlanResult lower_clause(const Clause& clause, PlanPtr current, BindingScope& scope) {
  const auto& v = clause.value;
  // The cases are positions in the Clause variant and each std::get must name the type at that
  // position. If the two drift apart, std::get throws at run time.
  switch (v.index()) {
    case 0:
      return lower_match(std::get<MatchClause>(v), std::move(current), scope);
    case 1: {
      const auto& r = std::get<ReturnClause>(v);
      // Holds spans and pointers into the clause, not copies, with null for an absent SKIP or
      // LIMIT. The last member is the WHERE, which RETURN does not have.
      ProjectionClause p{r.items, r.distinct, r.order_by, r.skip ? &*r.skip : nullptr,
                         r.limit ? &*r.limit : nullptr, nullptr};
      return lower_projection(p, or_empty(std::move(current)), scope);
    }
    case 2: {
      const auto& w = std::get<WithClause>(v);
      ProjectionClause p{w.items,
                         w.distinct,
                         w.order_by,
                         w.skip ? &*w.skip : nullptr,
                         w.limit ? &*w.limit : nullptr,
                         w.where_clause ? &*w.where_clause : nullptr};
      return lower_projection(p, or_empty(std::move(current)), scope);
    }
    case 3:
      return unexpected(error(LowerErrorKind::InvalidPattern,
                              "free-standing WHERE clause should be attached to MATCH or WITH",
                              clause.span()));
    case 4:
      return lower_unwind(std::get<UnwindClause>(v), std::move(current), scope);
    case 5:
      return lower_create(std::get<CreateClause>(v).patterns, or_empty(std::move(current)),
                          scope);
    case 6:
      return lower_merge(std::get<MergeClause>(v), or_empty(std::move(current)), scope);
    // SET, REMOVE and DELETE act on elements that are already bound, so they may not start from
    // Empty as CREATE, MERGE and FOREACH may.
    case 7:
    case 8:
    case 9:
      if (!current)
        return unexpected(error(LowerErrorKind::InvalidPattern,
                                "this clause requires a preceding MATCH/WITH/UNWIND",
                                clause.span()));
      if (v.index() == 7) return lower_set(std::get<SetClause>(v).items, std::move(current), scope);
      if (v.index() == 8)
        return lower_remove(std::get<RemoveClause>(v).items, std::move(current), scope);
      return lower_delete(std::get<DeleteClause>(v), std::move(current), scope);
    case 17:
      return lower_foreach(std::get<ForeachClause>(v), or_empty(std::move(current)), scope);
    case 18:
      return lower_call_subquery(std::get<CallSubqueryClause>(v), std::move(current), scope);
    case 19:
      return lower_call_procedure(std::get<CallClause>(v), current, scope);
    // Indices 10 to 16 arrive here, which are the schema commands; the message is chosen by index.
    default:
      return unexpected(error(LowerErrorKind::UnsupportedFeature,
                              std::string(schema_command_message(v.index())), clause.span()));
  }
}

// The reading walk of check_in_scope: returns the first variable outside the
// scope and the enclosing comprehensions' variables (`locals`), or null.
const Expr* first_unbound(const Expr& e, const NameSet& names,
                          std::vector<std::string_view>& locals) {
  // A missing part, such as an omitted slice bound or ELSE, reads nothing and so counts as bound.
  auto walk = [&](const ExprPtr& p) -> const Expr* {
    return p ? first_unbound(*p, names, locals) : nullptr;
  };
  auto walk_all = [&](const std::vector<Expr>& list) -> const Expr* {
    for (const Expr& x : list)
      if (const Expr* u = first_unbound(x, names, locals)) return u;
    return nullptr;
  };
  return std::visit(
      [&](const auto& k) -> const Expr* {
        using K = std::decay_t<decltype(k)>;
        // The node itself is returned, not just its name, so that the error can point at the
        // variable's own span.
        if constexpr (std::is_same_v<K, Variable>) {
          if (names.contains(k.name.name) || std::ranges::find(locals, k.name.name) != locals.end())
            return nullptr;
          return &e;
        } else if constexpr (std::is_same_v<K, PropertyAccess>) {
          return walk(k.base);
        } else if constexpr (std::is_same_v<K, IndexExpr>) {
          // Parts are walked in a fixed order and the first hit ends the walk, so `a[b]` with both
          // unbound reports a.
          if (const Expr* u = walk(k.base)) return u;
          return walk(k.index);
        } else if constexpr (std::is_same_v<K, SliceExpr>) {
          if (const Expr* u = walk(k.base)) return u;
          if (const Expr* u = walk(k.from)) return u;
          return walk(k.to);
        } else if constexpr (std::is_same_v<K, UnaryExpr> || std::is_same_v<K, IsNullExpr>) {
          return walk(k.operand);
        } else if constexpr (std::is_same_v<K, BinaryExpr> || std::is_same_v<K, InExpr> ||
                             std::is_same_v<K, StringPredicate>) {
          if (const Expr* u = walk(k.left)) return u;
          return walk(k.right);
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          return walk_all(k.args);
        } else if constexpr (std::is_same_v<K, CaseExpr>) {
          if (const Expr* u = walk(k.subject)) return u;
          for (const CaseBranch& b : k.branches) {
            if (const Expr* u = first_unbound(b.when, names, locals)) return u;
            if (const Expr* u = first_unbound(b.then, names, locals)) return u;
          }
          return walk(k.else_branch);
        } else if constexpr (std::is_same_v<K, ListExpr>) {
          return walk_all(k.items);
        } else if constexpr (std::is_same_v<K, MapExpr>) {
          for (const MapEntry& m : k.entries)
            if (const Expr* u = first_unbound(m.value, names, locals)) return u;
          return nullptr;
        } else if constexpr (std::is_same_v<K, ListComprehension> ||
                             std::is_same_v<K, Quantifier>) {
          // The source is evaluated outside the iteration, so it is walked before the variable
          // becomes visible: in `[x IN x WHERE x > 1]` an unbound source x is still reported.
          if (const Expr* u = walk(k.source)) return u;
          // The body reads the iteration variable besides the scope, so a
          // name bound nowhere is refused even when the list is empty.
          locals.push_back(k.variable.name);
          // The result is kept and returned only after the pop; an early return would leave the
          // variable in `locals` and hide unbound uses of that name further on.
          const Expr* u = nullptr;
          if constexpr (std::is_same_v<K, ListComprehension>) {
            u = walk(k.filter);
            if (u == nullptr) u = walk(k.projection);
          } else {
            u = walk(k.predicate);
          }
          locals.pop_back();
          return u;
        } else {
          return nullptr;
        }
      },
      e.kind);
}

}  // namespace

std::string_view kind_name(LowerErrorKind kind) {
  switch (kind) {
    case LowerErrorKind::BindingNotFound: return "BindingNotFound";
    case LowerErrorKind::DoubleBinding: return "DoubleBinding";
    case LowerErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::InvalidPattern: return "InvalidPattern";
    case LowerErrorKind::InvalidUnion: return "InvalidUnion";
  }
  // Reached only with a value outside the enumeration. The switch has no default, so a compiler
  // can warn when a new kind lacks a name.
  return "InvalidPattern";
}

std::string LowerError::to_string() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += message;
  out += " at ";
  out += span.to_string();
  return out;
}

LowerError binding_not_in_scope(std::string_view name, Span span) {
  return error(LowerErrorKind::BindingNotFound,
               "binding `" + std::string(name) + "` is not in scope", span);
}

LowerError binding_already_in_scope(std::string_view name, Span span) {
  return error(LowerErrorKind::DoubleBinding,
               "binding `" + std::string(name) + "` is already in scope", span);
}

LowerError variable_type_conflict(std::string_view name, BindingKind bound, std::string_view used_as,
                                  Span span) {
  return error(LowerErrorKind::InvalidPattern,
               "VariableTypeConflict: `" + std::string(name) + "` is bound to " +
                   std::string(binding_kind_text(bound)) + " and cannot be used as " +
                   std::string(used_as),
               span);
}

LowerError variable_already_bound(std::string_view name, Span span) {
  return error(LowerErrorKind::DoubleBinding,
               "VariableAlreadyBound: `" + std::string(name) +
                   "` is already bound; CREATE and MERGE can only create new nodes",
               span);
}

LowerError column_name_conflict(std::string_view name, Span span) {
  return error(LowerErrorKind::DoubleBinding,
               "ColumnNameConflict: more than one column is named `" + std::string(name) + "`",
               span);
}

LowerError dropped_by_projection(std::string_view name, Span span) {
  return error(LowerErrorKind::BindingNotFound,
               "UndefinedVariable: binding `" + std::string(name) +
                   "` is not in scope after DISTINCT or aggregation",
               span);
}

// `where` completes the sentence, so the caller's text has to bring its own preposition.
LowerError invalid_aggregation(std::string_view where, Span span) {
  return error(LowerErrorKind::InvalidPattern,
               "InvalidAggregation: an aggregate cannot stand " + std::string(where), span);
}

LowerError expression_too_deep(Span span) {
  return error(LowerErrorKind::UnsupportedFeature,
               "expression tree depth exceeds the limit of " +
                   std::to_string(cypher::kMaxExpressionHeight),
               span);
}

LowerResult<LogicalPlan> lower_statement(const Query& statement, bool discard_write_results,
                                         const ReadContext* ctx) {
  std::vector<Branch> unions;
  unions.reserve(statement.unions.size());
  for (const UnionBranch& u : statement.unions)
    unions.push_back(Branch{u.statement.clauses, u.statement.span, u.all});
  // Lives on this stack frame while the scopes hold pointers to it, so no scope may be kept beyond
  // this call.
  CopyBudget budget = CopyBudget::for_statement(statement.span);
  budget.ctx = ctx;
  PlanPtr plan = KORVEL_TRY(lower_branches(
      Branch{statement.statement.clauses, statement.statement.span, false}, unions,
      statement.span, discard_write_results, &budget));
  // Runs on the finished plan, since lowering a projection is what takes the allowed
  // comprehensions out of their expressions; any earlier, those would be refused too.
  KORVEL_TRY(reject_unhoisted_comprehensions(*plan));
  return std::move(*plan);
}

PlanResult lower_query(std::span<const Clause> clauses, BindingScope& scope, PlanPtr input,
                       Span span) {
  PlanPtr current = std::move(input);
  for (const Clause& clause : clauses) {
    // Tested before each clause, so a stopped request does not begin another one.
    KORVEL_TRY(scope.stop_point(clause.span()));
    // The plan is handed over and replaced by the result. On an error it is gone, and the scope
    // may already hold names from the failed clause.
    current = KORVEL_TRY(lower_clause(clause, std::move(current), scope));
  }
  // Lowered clauses never yield null, so this means that there were no clauses and no input
  // either.
  if (!current)
    return unexpected(error(LowerErrorKind::InvalidPattern, "query produced no operators", span));
  KORVEL_TRY(check_plan_depth(*current, span));
  return current;
}

bool exposes_rows(std::span<const Clause> clauses) {
  if (clauses.empty()) return false;
  const auto& last = clauses.back().value;
  if (std::holds_alternative<ReturnClause>(last) || std::holds_alternative<CallClause>(last))
    return true;
  if (const auto* sub = std::get_if<CallSubqueryClause>(&last)) {
    // One branch without rows makes the whole subquery expose none: a body ending in RETURN united
    // with one ending in CREATE gives false.
    if (!exposes_rows(sub->subquery.clauses)) return false;
    for (const SubqueryUnion& u : sub->unions)
      if (!exposes_rows(u.subquery.clauses)) return false;
    return true;
  }
  return false;
}

LowerResult<void> check_in_scope(const Expr& expr, const BindingScope& scope) {
  KORVEL_TRY(scope.stop_point(expr.span));
  std::vector<std::string_view> locals;
  if (const Expr* unbound = first_unbound(expr, scope.names, locals)) {
    // first_unbound returns nothing but Variable nodes, so this get cannot fail.
    const auto& v = std::get<Variable>(unbound->kind);
    return unexpected(binding_not_in_scope(v.name.name, unbound->span));
  }
  return {};
}

std::string fresh_anon_name(const BindingScope& scope) {
  // Among names.size() + 1 candidates one is free, so the search ends long
  // before the counter could run out.
  for (uint64_t n = scope.anon_search_from;; ++n) {
    std::string name = "__anon" + std::to_string(n);
    if (!scope.names.contains(name)) {
      // Stores n and not n + 1, because the name is still free until the caller adds it. With
      // __anon0 and __anon1 bound, the search returns __anon2 and stores 2; if the caller drops
      // the name, the next search returns it again.
      scope.anon_search_from = n;
      return name;
    }
  }
}

bool is_generated_name(std::string_view name) {
  // This prefix is enough by itself, whatever follows, so `__anonymous` counts as generated too.
  if (name.starts_with("__anon")) return true;
  for (std::string_view prefix : {" anon", "__agg", "__pc", "__pe"}) {
    // A bare prefix is skipped here, because the digit search below would start at the end of the
    // name, find nothing wrong and accept it. `__agg12` is generated; `__agg` and `__aggregate`
    // are not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos) return true;
  }
  return false;
}

CopyBudget CopyBudget::for_statement(Span span) {
  // The subtraction is unsigned, so an empty or reversed span must give 0 instead of wrapping to a
  // huge length.
  uint64_t length = span.end > span.start ? span.end - span.start : 0;
  // The limit is tested by division because the product itself could overflow; past it the budget
  // settles at UINT64_MAX. A statement of 100 bytes gets 262144 + 800 = 262944 units.
  uint64_t extra = length > (UINT64_MAX - kBase) / kPerByte ? UINT64_MAX - kBase : length * kPerByte;
  // The context stays null here; lower_statement sets it afterwards.
  return CopyBudget{kBase + extra};
}

LowerResult<void> CopyBudget::charge(uint64_t units, Span span) {
  // Compared before subtracting, since `remaining` is unsigned and would wrap. Spending exactly
  // what is left succeeds, and a refused charge takes nothing.
  if (units > remaining)
    return unexpected(error(LowerErrorKind::UnsupportedFeature,
                            "query is too large to lower: it copies more names and expressions "
                            "than its length allows",
                            span));
  remaining -= units;
  return {};
}

LowerResult<void> CopyBudget::stop_point(Span span) const {
  if (ReadContext::check(ctx) == ReadContext::Status::Ok) return {};
  return unexpected(error(LowerErrorKind::UnsupportedFeature, "request stopped", span));
}

std::vector<std::string> import_names(std::span<const ProjectionItem> items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  // Items that are not variables are dropped without an error, so a caller that must not lose any
  // has to check them first, as lower_correlated_body does.
  for (const ProjectionItem& item : items)
    if (const auto* v = std::get_if<Variable>(&item.expr.kind)) names.push_back(v->name.name);
  return names;
}

LowerError unbound_import_error(Span span) {
  return error(LowerErrorKind::InvalidPattern,
               "CALL subquery imports a variable that is not bound in the outer query", span);
}

NameSet returned_variables(std::span<const Clause> clauses, const LogicalPlan& plan) {
  NameSet names;
  // The names come from the plan, but only a final RETURN lets them out; a body that ends in a
  // write returns the empty set and adds nothing to the outer scope.
  if (!clauses.empty() && std::holds_alternative<ReturnClause>(clauses.back().value))
    output_variables(plan, names);
  return names;
}

LowerResult<void> check_plan_depth(const LogicalPlan& plan, Span span) {
  // The limit itself is allowed: a depth of 1000 passes and 1001 is refused.
  if (plan::depth(plan) > kMaxPlanDepth)
    return unexpected(error(LowerErrorKind::UnsupportedFeature,
                            "query plan depth exceeds the limit of " +
                                std::to_string(kMaxPlanDepth),
                            span));
  return {};
}

}  // namespace korvel::lower
