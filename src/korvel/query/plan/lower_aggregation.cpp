// Expression forms that cannot stay inside a projected expression:
// aggregate calls are pulled out into the items of an Aggregate and
// replaced by "__agg{n}" variables, and a pattern comprehension that is a
// whole projection item becomes a PatternList bound to "__pc{n}".
#include <memory>
#include <type_traits>
#include <utility>

#include "korvel/core/ascii_text.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/parser/text_form.h"
#include "korvel/query/plan/collect.h"
#include "korvel/query/plan/expr_children.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/plan/output_variables.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::AggregateFunction;

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// The name and the whole expression both carry the span of the expression being replaced, so a
// later message about the variable still points at the text the query's writer typed.
Expr variable_expr(std::string name, Span span) {
  return Expr{Variable{Ident{std::move(name), span, false}}, span};
}

// The recursive step for a boxed child: rewrite_kind calls it, it calls rewrite_aggregates, and
// that calls rewrite_kind again. A null child stays null, so optional parts such as a filter or an
// ELSE branch need no test at the call site. On failure the vector may still hold items appended
// before the error.
LowerResult<ExprPtr> rewrite_ptr(const ExprPtr& e, std::vector<plan::AggregateItem>& aggregates) {
  if (!e) return ExprPtr{};
  Expr rewritten = KORVEL_TRY(rewrite_aggregates(*e, aggregates));
  return boxed(std::move(rewritten));
}

// Elements are rewritten in list order into the one shared vector, so numbering runs on from
// element to element: `[sum(x), 1, max(x)]` over an empty vector becomes `[__agg0, 1, __agg1]`.
// The first failing element ends the walk and the partial list is dropped.
LowerResult<std::vector<Expr>> rewrite_list(const std::vector<Expr>& list,
                                            std::vector<plan::AggregateItem>& aggregates) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const Expr& e : list) {
    Expr rewritten = KORVEL_TRY(rewrite_aggregates(e, aggregates));
    out.push_back(std::move(rewritten));
  }
  return out;
}

// An aggregate runs over the rows, outside any comprehension: one taken from
// inside a comprehension (from `first` on) must not read its variable.
LowerResult<void> reject_local_reads(const std::vector<plan::AggregateItem>& aggs, size_t first,
                                     const Ident& local, Span span) {
  // When the walk inside the comprehension added nothing, `first` equals the size and the loop
  // does not run.
  for (size_t i = first; i < aggs.size(); ++i) {
    // Count keeps its argument in an optional while the other functions hold a plain expression,
    // so the compile-time test picks how to reach it. An aggregate without an argument, as in
    // `count(*)`, yields null and reads no names.
    const Expr* argument = std::visit(
        [](const auto& f) -> const Expr* {
          if constexpr (requires { f.argument.has_value(); })
            return f.argument ? &*f.argument : nullptr;
          else
            return &f.argument;
        },
        aggs[i].function.value);
    NameSet names;
    if (argument != nullptr) expr::collect_variables(*argument, names);
    if (names.contains(local.name))
      return unexpected(invalid_aggregation(
          "inside a list comprehension or quantifier and read its variable `" + local.name + "`",
          span));
  }
  return {};
}

// Rebuilds the kinds that aggregate extraction looks into; copies the rest.
// Sub-expressions are rewritten left to right, so aggregates are numbered
// in reading order. (Each rewrite is its own statement: an early return
// must not leave a half-built node behind.)
LowerResult<ExprKind> rewrite_kind(const Expr& e, std::vector<plan::AggregateItem>& aggs) {
  if (const auto* k = std::get_if<PropertyAccess>(&e.kind)) {
    ExprPtr base = KORVEL_TRY(rewrite_ptr(k->base, aggs));
    return PropertyAccess{std::move(base), k->key, k->span};
  }
  if (const auto* k = std::get_if<IndexExpr>(&e.kind)) {
    ExprPtr base = KORVEL_TRY(rewrite_ptr(k->base, aggs));
    ExprPtr index = KORVEL_TRY(rewrite_ptr(k->index, aggs));
    return IndexExpr{std::move(base), std::move(index)};
  }
  if (const auto* k = std::get_if<SliceExpr>(&e.kind)) {
    ExprPtr base = KORVEL_TRY(rewrite_ptr(k->base, aggs));
    ExprPtr from = KORVEL_TRY(rewrite_ptr(k->from, aggs));
    ExprPtr to = KORVEL_TRY(rewrite_ptr(k->to, aggs));
    return SliceExpr{std::move(base), std::move(from), std::move(to)};
  }
  if (const auto* k = std::get_if<UnaryExpr>(&e.kind)) {
    ExprPtr operand = KORVEL_TRY(rewrite_ptr(k->operand, aggs));
    return UnaryExpr{k->op, std::move(operand)};
  }
  if (const auto* k = std::get_if<BinaryExpr>(&e.kind)) {
    ExprPtr left = KORVEL_TRY(rewrite_ptr(k->left, aggs));
    ExprPtr right = KORVEL_TRY(rewrite_ptr(k->right, aggs));
    return BinaryExpr{k->op, std::move(left), std::move(right)};
  }
  if (const auto* k = std::get_if<InExpr>(&e.kind)) {
    ExprPtr left = KORVEL_TRY(rewrite_ptr(k->left, aggs));
    ExprPtr right = KORVEL_TRY(rewrite_ptr(k->right, aggs));
    return InExpr{std::move(left), std::move(right)};
  }
  if (const auto* k = std::get_if<StringPredicate>(&e.kind)) {
    ExprPtr left = KORVEL_TRY(rewrite_ptr(k->left, aggs));
    ExprPtr right = KORVEL_TRY(rewrite_ptr(k->right, aggs));
    return StringPredicate{k->op, std::move(left), std::move(right)};
  }
  if (const auto* k = std::get_if<IsNullExpr>(&e.kind)) {
    ExprPtr operand = KORVEL_TRY(rewrite_ptr(k->operand, aggs));
    return IsNullExpr{std::move(operand), k->negated};
  }
  // Aggregate calls do not get here from rewrite_aggregates, which takes them out first. This is
  // for ordinary functions around them: `round(avg(x))` becomes `round(__agg0)`.
  if (const auto* k = std::get_if<FunctionCall>(&e.kind)) {
    std::vector<Expr> args = KORVEL_TRY(rewrite_list(k->args, aggs));
    return FunctionCall{k->name, k->name_span, std::move(args), k->distinct};
  }
  // Subject, then each WHEN with its THEN, then ELSE. With an empty vector, `CASE WHEN count(*) >
  // 1 THEN sum(x) ELSE min(x) END` yields `__agg0`, `__agg1` and `__agg2` in that order.
  if (const auto* k = std::get_if<CaseExpr>(&e.kind)) {
    ExprPtr subject = KORVEL_TRY(rewrite_ptr(k->subject, aggs));
    std::vector<CaseBranch> branches;
    branches.reserve(k->branches.size());
    for (const CaseBranch& b : k->branches) {
      Expr when = KORVEL_TRY(rewrite_aggregates(b.when, aggs));
      Expr then = KORVEL_TRY(rewrite_aggregates(b.then, aggs));
      branches.push_back(CaseBranch{std::move(when), std::move(then), b.span});
    }
    ExprPtr otherwise = KORVEL_TRY(rewrite_ptr(k->else_branch, aggs));
    return CaseExpr{std::move(subject), std::move(branches), std::move(otherwise)};
  }
  if (const auto* k = std::get_if<ListExpr>(&e.kind)) {
    std::vector<Expr> items = KORVEL_TRY(rewrite_list(k->items, aggs));
    return ListExpr{std::move(items)};
  }
  if (const auto* k = std::get_if<MapExpr>(&e.kind)) {
    std::vector<MapEntry> entries;
    entries.reserve(k->entries.size());
    for (const MapEntry& m : k->entries) {
      Expr value = KORVEL_TRY(rewrite_aggregates(m.value, aggs));
      entries.push_back(MapEntry{m.key, std::move(value)});
    }
    return MapExpr{std::move(entries)};
  }
  if (const auto* k = std::get_if<ListComprehension>(&e.kind)) {
    ExprPtr source = KORVEL_TRY(rewrite_ptr(k->source, aggs));
    // Taken after the source and before the filter, because the source is evaluated outside the
    // comprehension's variable and may use the same name for an outer one. In `[x IN
    // collect(n.age) WHERE x > min(n.age) | x]` the source adds item 0 and `inner` is 1, so just
    // the `min` item is checked. Taking the size earlier would also check `collect`.
    const size_t inner = aggs.size();
    ExprPtr filter = KORVEL_TRY(rewrite_ptr(k->filter, aggs));
    ExprPtr projection = KORVEL_TRY(rewrite_ptr(k->projection, aggs));
    KORVEL_TRY(reject_local_reads(aggs, inner, k->variable, e.span));
    return ListComprehension{k->variable, std::move(source), std::move(filter),
                             std::move(projection)};
  }
  if (const auto* k = std::get_if<Quantifier>(&e.kind)) {
    ExprPtr source = KORVEL_TRY(rewrite_ptr(k->source, aggs));
    // As for a list comprehension, aggregates in the source are exempt and those in the predicate
    // are checked.
    const size_t inner = aggs.size();
    ExprPtr predicate = KORVEL_TRY(rewrite_ptr(k->predicate, aggs));
    KORVEL_TRY(reject_local_reads(aggs, inner, k->variable, e.span));
    return Quantifier{k->kind, k->variable, std::move(source), std::move(predicate), k->span};
  }
  // Kinds not listed above, pattern forms among them, are copied whole, so an aggregate call
  // inside one stays where it is and gets no item. A new expression kind that can hold aggregates
  // needs its own branch.
  return clone_expr(e).kind;
}

// The first pattern comprehension that the nesting walk reaches, or null.
const Expr* nested_comprehension(const Expr& e) {
  // The expression itself counts, not just its children.
  if (std::holds_alternative<PatternComprehension>(e.kind)) return &e;
  const Expr* found = nullptr;
  // Each visit overwrites `found`, and a true result stops the search, so the pointer from the
  // first hit is not replaced by a null from a later sibling.
  auto search = [&found](const Expr& sub) {
    found = nested_comprehension(sub);
    return found != nullptr;
  };
  auto at = [&search](const ExprPtr& p) { return p && search(*p); };
  if (const auto* l = std::get_if<ListComprehension>(&e.kind)) {
    if (at(l->source) || at(l->filter) || at(l->projection)) return found;
    return nullptr;
  }
  if (const auto* q = std::get_if<Quantifier>(&e.kind)) {
    if (at(q->source) || at(q->predicate)) return found;
    return nullptr;
  }
  return any_child(e, search) ? found : nullptr;
}

}  // namespace

// The result points into the caller's vector and is valid just as long as that vector is left
// alone; recognise_aggregate clones it at once.
LowerResult<const Expr*> single_argument(const std::vector<Ident>& name_parts,
                                         const std::vector<Expr>& arguments, Span call_span) {
  if (arguments.size() != 1)
    return unexpected(make_error(LowerErrorKind::InvalidPattern,
                                 join_name_parts(name_parts) + " takes exactly 1 argument",
                                 call_span));
  return &arguments.front();
}

// Looks at the outermost call alone and has three outcomes: nullopt for anything that is not an
// aggregate, a filled function, or an error for an aggregate with the wrong number of arguments.
// Names match in any ASCII case, and arguments are cloned, so the result does not depend on `expr`
// afterwards.
LowerResult<std::optional<AggregateFunction>> recognise_aggregate(const Expr& expr) {
  const auto* call = std::get_if<FunctionCall>(&expr.kind);
  if (!call) return std::nullopt;
  std::string name = ascii_lower(join_name_parts(call->name));
  if (name == "count") {
    AggregateFunction::Count count{call->distinct, std::nullopt};
    if (call->args.size() > 1)
      return unexpected(
          make_error(LowerErrorKind::InvalidPattern, "count takes 0 or 1 argument", expr.span));
    // `count(*)` and `count()` both leave the argument empty; `count(DISTINCT x)` stores `x` with
    // the distinct flag set.
    if (call->args.size() == 1 && !std::holds_alternative<Star>(call->args.front().kind))
      count.argument = clone_expr(call->args.front());
    return AggregateFunction{std::move(count)};
  }
  if (name != "sum" && name != "avg" && name != "min" && name != "max" && name != "collect")
    return std::nullopt;
  // The argument count is checked after the name test, so an ordinary function with two arguments
  // gives nullopt and not an error.
  const Expr* only = KORVEL_TRY(single_argument(call->name, call->args, expr.span));
  Expr argument = clone_expr(*only);
  bool distinct = call->distinct;
  if (name == "sum") return AggregateFunction{AggregateFunction::Sum{distinct, std::move(argument)}};
  if (name == "avg") return AggregateFunction{AggregateFunction::Avg{distinct, std::move(argument)}};
  // The distinct flag is dropped for min and max, since duplicates cannot change the smallest or
  // largest value.
  if (name == "min") return AggregateFunction{AggregateFunction::Min{std::move(argument)}};
  if (name == "max") return AggregateFunction{AggregateFunction::Max{std::move(argument)}};
  return AggregateFunction{AggregateFunction::Collect{distinct, std::move(argument)}};
}

// Tests for an aggregate before descending, so the argument goes into the item unrewritten. Equal
// calls are not merged: `count(x) + count(x)` gives two items.
LowerResult<Expr> rewrite_aggregates(const Expr& expr,
                                     std::vector<plan::AggregateItem>& aggregates) {
  if (auto function = KORVEL_TRY(recognise_aggregate(expr))) {
    // The number is the vector's size before the push, so names are unique just among expressions
    // sharing one vector. With two items present the next is `__agg2`.
    std::string alias = "__agg" + std::to_string(aggregates.size());
    aggregates.push_back(plan::AggregateItem{alias, std::move(*function)});
    return variable_expr(std::move(alias), expr.span);
  }
  ExprKind kind = KORVEL_TRY(rewrite_kind(expr, aggregates));
  return Expr{std::move(kind), expr.span};
}

// Judges by name alone, without counting arguments: `sum(1, 2)` is true here and an error in
// recognise_aggregate. The two name lists must be kept in step.
bool calls_aggregate(const Expr& expr) {
  if (const auto* call = std::get_if<FunctionCall>(&expr.kind)) {
    const std::string name = ascii_lower(join_name_parts(call->name));
    for (std::string_view aggregate : {"count", "sum", "avg", "min", "max", "collect"})
      if (name == aggregate) return true;
  }
  return any_child(expr, [](const Expr& sub) { return calls_aggregate(sub); });
}

// Meant for expressions that rewrite_aggregates has processed; the prefix must match the alias
// built there.
bool references_aggregate(const Expr& expr) {
  if (const auto* v = std::get_if<Variable>(&expr.kind)) return v->name.name.starts_with("__agg");
  return any_child(expr, [](const Expr& sub) { return references_aggregate(sub); });
}

// A comprehension that is the whole item is rejected too, so such an item has to go to
// hoist_pattern_comprehension instead.
LowerResult<void> reject_nested_pattern_comprehension(const Expr& expr) {
  if (const Expr* found = nested_comprehension(expr))
    return unexpected(make_error(
        LowerErrorKind::UnsupportedFeature,
        "pattern comprehensions are only supported as top-level projection items in v0",
        found->span));
  return {};
}

// `expr` must hold a PatternComprehension, or std::get throws. `plan` is consumed even on failure,
// and `counter` advances before the first step that can fail.
LowerResult<HoistedItem> hoist_pattern_comprehension(const Expr& expr, PlanPtr plan,
                                                     BindingScope& scope, uint64_t& counter) {
  const auto& comprehension = std::get<PatternComprehension>(expr.kind);
  std::string name = "__pc" + std::to_string(counter++);
  // The pattern as a predicate: the same sub-plan, from the same outer names.
  Expr test{ExistsPattern{std::make_unique<Pattern>(clone_pattern(*comprehension.pattern))},
            expr.span};
  // Outer names read by the filter or projection must enter the sub-plan with the row. In
  // `[(a)-->(b) WHERE b.age > low | b.name]` the pattern does not mention `low`, so without this
  // set lower_exists would leave it out of the Argument.
  NameSet also_read;
  if (comprehension.filter) optimize::expr_variables(*comprehension.filter, also_read);
  optimize::expr_variables(*comprehension.projection, also_read);
  // The final `true` skips the check that every pattern name is already bound, because a
  // comprehension may introduce names such as `b`.
  PlanPtr right = KORVEL_TRY(lower_exists(test, scope, also_read, true));
  // The filter and projection run over the pattern's rows, so their own
  // pattern predicates are hoisted there.
  BindingScope inner = KORVEL_TRY(scope.sub_scope(expr.span));
  // lower_exists works in a sub-scope of its own, so the names the pattern binds are read back
  // from the plan's output and added here before the checks below.
  NameSet bound;
  output_variables(*right, bound);
  inner.names.insert(bound.begin(), bound.end());
  // Run only for rows that come: checked now, over the pattern's names.
  KORVEL_TRY(check_property_maps(*comprehension.pattern, inner));
  if (comprehension.filter) KORVEL_TRY(check_in_scope(*comprehension.filter, inner));
  KORVEL_TRY(check_in_scope(*comprehension.projection, inner));
  if (comprehension.filter)
    right = KORVEL_TRY(lower_where(std::move(right), *comprehension.filter, inner));
  // Comes after the filter, so hoisted predicates run on the rows that passed it. The hoist may
  // wrap `right` in further PatternLists, so `right` can be moved into the final node only
  // afterwards.
  Expr projection = has_pattern_predicate(*comprehension.projection)
                        ? KORVEL_TRY(hoist_pattern_predicates(*comprehension.projection, right, inner))
                        : clone_expr(*comprehension.projection);
  plan = plan::make_plan(
      plan::PatternList{std::move(plan), std::move(right), std::move(projection), name});
  // The name becomes visible after the last step that can fail, and is inserted before the return
  // moves it away.
  scope.names.insert(name);
  return HoistedItem{std::move(plan), variable_expr(std::move(name), expr.span)};
}

}  // namespace korvel::lower
