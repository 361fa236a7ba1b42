// Pattern predicates and EXISTS subqueries: the sub-plan each runs per outer
// row, and the hoisting of those that stand inside a larger expression
// (under OR, in a RETURN item, a SET value) into a PatternList whose list
// the expression then tests.
#include <memory>
#include <type_traits>
#include <utility>

#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/expr_children.h"
#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::make_plan;

ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

bool is_bound(const std::optional<Ident>& variable, const BindingScope& scope) {
  return variable && scope.names.contains(variable->name);
}

// The same pattern walked from its last node back to its first: the same
// matches, found from the other end.
Pattern reversed(const Pattern& pattern) {
  Pattern copy = clone_pattern(pattern);
  Pattern out;
  out.span = copy.span;
  out.start = std::move(copy.chain.back().node);
  for (size_t i = copy.chain.size(); i-- > 0;) {
    RelPattern rel = std::move(copy.chain[i].rel);
    rel.direction = flipped(rel.direction);
    NodePattern node = i == 0 ? std::move(copy.start) : std::move(copy.chain[i - 1].node);
    out.chain.push_back(PatternLink{std::move(rel), std::move(node)});
  }
  return out;
}

bool is_pattern_test(const Expr& e) {
  return std::holds_alternative<ExistsPattern>(e.kind) ||
         std::holds_alternative<ExistsSubquery>(e.kind);
}

std::string fresh_list_name(const BindingScope& scope) {
  for (uint64_t n = 0;; ++n) {
    std::string name = "__pe" + std::to_string(n);
    if (!scope.names.contains(name)) return name;
  }
}

// size(list) > 0
Expr non_empty(const std::string& list, Span span) {
  FunctionCall size{{Ident{"size", span, false}}, span, {}, false};
  size.args.push_back(Expr{Variable{Ident{list, span, false}}, span});
  return Expr{BinaryExpr{BinaryOp::Gt, boxed(Expr{std::move(size), span}),
                         boxed(Expr{Literal{int64_t{0}}, span})},
              span};
}

// A pattern used as a predicate introduces no name: every element it names
// and every name its property maps read is bound outside it.
LowerResult<void> check_predicate_names(const Pattern& pattern, const BindingScope& scope) {
  auto node = [&scope](const NodePattern& n) -> LowerResult<void> {
    if (n.variable && !scope.names.contains(n.variable->name))
      return unexpected(binding_not_in_scope(n.variable->name, n.variable->span));
    if (n.properties)
      if (const auto* map = std::get_if<Properties::Map>(&n.properties->value))
        for (const MapEntry& e : map->entries) KORVEL_TRY(check_in_scope(e.value, scope));
    return {};
  };
  KORVEL_TRY(node(pattern.start));
  for (const PatternLink& hop : pattern.chain) {
    if (hop.rel.variable && !scope.names.contains(hop.rel.variable->name))
      return unexpected(binding_not_in_scope(hop.rel.variable->name, hop.rel.variable->span));
    if (hop.rel.properties)
      if (const auto* map = std::get_if<Properties::Map>(&hop.rel.properties->value))
        for (const MapEntry& e : map->entries) KORVEL_TRY(check_in_scope(e.value, scope));
    KORVEL_TRY(node(hop.node));
  }
  return {};
}

}  // namespace

bool has_pattern_predicate(const Expr& expr) {
  return is_pattern_test(expr) ||
         any_child(expr, [](const Expr& sub) { return has_pattern_predicate(sub); });
}

PlanResult lower_exists(const Expr& test, const BindingScope& scope, const NameSet& also_read,
                        bool binds_names) {
  if (const auto* p = std::get_if<ExistsPattern>(&test.kind); p && !binds_names)
    KORVEL_TRY(check_predicate_names(*p->pattern, scope));
  BindingScope inner = KORVEL_TRY(scope.sub_scope(test.span));
  // Every outer name the test mentions comes in with the row: both ends of
  // `(a)-->(b)`, and the names its WHERE and property maps read.
  NameSet mentioned = optimize::expr_variables(test);
  mentioned.insert(also_read.begin(), also_read.end());
  std::vector<std::string> outer;
  for (const std::string& name : mentioned)
    if (scope.names.contains(name)) outer.push_back(name);
  PlanPtr argument = outer.empty() ? nullptr : make_plan(plan::Argument{std::move(outer)});
  if (const auto* sub = std::get_if<ExistsSubquery>(&test.kind))
    return lower_match(*sub->match, std::move(argument), inner);
  const Pattern& pattern = *std::get<ExistsPattern>(test.kind).pattern;
  // Walked from a bound end rather than scanning for the other one.
  if (!pattern.chain.empty() && !is_bound(pattern.start.variable, scope) &&
      is_bound(pattern.chain.back().node.variable, scope))
    return lower_pattern(reversed(pattern), std::move(argument), false, plan::PathSearch::Plain,
                         inner);
  return lower_pattern(pattern, std::move(argument), false, plan::PathSearch::Plain, inner);
}

LowerResult<Expr> hoist_pattern_predicates(const Expr& expr, PlanPtr& plan, BindingScope& scope) {
  Replacer hoist = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
    if (!is_pattern_test(sub)) return std::nullopt;
    for (const std::string& name : optimize::expr_variables(sub))
      if (locals.contains(name))
        return unexpected(make_error(LowerErrorKind::UnsupportedFeature,
                                     "a pattern predicate cannot read the variable `" + name +
                                         "` of an enclosing list comprehension or quantifier",
                                     sub.span));
    PlanPtr right = KORVEL_TRY(lower_exists(sub, scope));
    // One match decides the test.
    right = make_plan(plan::TopN{std::move(right), {}, plan::CountSpec::integer(0),
                                 plan::CountSpec::integer(1)});
    std::string name = fresh_list_name(scope);
    if (!plan) plan = make_plan(plan::Empty{});
    plan = make_plan(plan::PatternList{std::move(plan), std::move(right),
                                       Expr{Literal{true}, sub.span}, name});
    scope.names.insert(name);
    return non_empty(name, sub.span);
  };
  return substitute(expr, hoist, true);
}

}  // namespace korvel::lower
