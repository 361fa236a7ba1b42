// Updating clauses: each becomes one write operator over the plan built so
// far. Lowering checks what can be checked before execution (scope, the
// shape of created patterns, SET and REMOVE targets, FOREACH bodies); the
// write executor interprets the operators.
#include <utility>

#include "korvel/query/plan/expr_children.h"
#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::CreateElement;
using plan::make_plan;

LowerError invalid(std::string message, Span span) {
  return make_error(LowerErrorKind::InvalidPattern, std::move(message), span);
}

LowerError unsupported(std::string message, Span span) {
  return make_error(LowerErrorKind::UnsupportedFeature, std::move(message), span);
}

LowerError indirect_target_error(Span span) {
  return unsupported("SET target must be a direct binding property (e.g. `a.prop = ...`)", span);
}

std::vector<std::string> names_of(const std::vector<Ident>& idents) {
  std::vector<std::string> out;
  out.reserve(idents.size());
  for (const Ident& i : idents) out.push_back(i.name);
  return out;
}

// At most one field is filled: the entries of a written map, or the parameter that supplies the
// whole map at execution. Both stay empty when the pattern has no properties.
struct PatternProperties {
  std::vector<plan::PropertyEntry> properties;
  std::optional<Expr> properties_param;
};

// `{name: 'x'}` yields one entry, while `$props` yields only properties_param. Values are cloned
// because the parsed clause is read-only here and the plan needs expressions of its own.
PatternProperties lower_pattern_properties(const std::optional<Properties>& props) {
  PatternProperties out;
  if (!props) return out;
  if (const auto* param = std::get_if<Properties::Parameter>(&props->value)) {
    out.properties_param = Expr{cypher::Parameter{param->name}, param->span};
    return out;
  }
  for (const MapEntry& e : std::get<Properties::Map>(props->value).entries)
    out.properties.push_back(plan::PropertyEntry{e.key.name, clone_expr(e.value)});
  return out;
}

bool writes_properties(const std::optional<Properties>& props) {
  if (!props) return false;
  // An empty map `{}` writes nothing, so it is accepted on a bound node. A parameter counts as
  // writing, because its contents are not known while planning.
  if (const auto* map = std::get_if<Properties::Map>(&props->value)) return !map->entries.empty();
  return true;
}

// The first pattern comprehension in `e`, or with `predicates` also the
// first pattern predicate or EXISTS subquery; null when none.
const Expr* first_pattern_read(const Expr& e, bool predicates) {
  if (std::holds_alternative<PatternComprehension>(e.kind)) return &e;
  if (predicates && (std::holds_alternative<ExistsPattern>(e.kind) ||
                     std::holds_alternative<ExistsSubquery>(e.kind)))
    return &e;
  // Each child's result overwrites this, so the callback's true has to end the walk for the first
  // match to survive. The pointer refers into `e` and is valid only as long as that tree is.
  const Expr* found = nullptr;
  any_child(e, [&](const Expr& sub) {
    found = first_pattern_read(sub, predicates);
    return found != nullptr;
  });
  return found;
}

// The write executor evaluates these values itself and runs no sub-plan, so
// a pattern read it would meet is refused now, not when a row reaches it.
LowerResult<void> refuse_pattern_reads(const Expr& value, bool predicates, std::string_view where) {
  // The flag widens both the search and the message, and the error carries the span of the pattern
  // itself rather than that of the whole value.
  if (const Expr* found = first_pattern_read(value, predicates))
    return unexpected(unsupported(std::string(predicates ? "pattern predicates and " : "") +
                                      "pattern comprehensions are not supported in " +
                                      std::string(where),
                                  found->span));
  return {};
}

// The value a SET item (parsed or lowered) writes; null for labels.
template <class Item>
const Expr* set_value(const Item& item) {
  // The choice is made at compile time by the presence of a `value` member, so one template serves
  // both the parsed and the lowered item types. The pointer refers into the item and must not
  // outlive it.
  return std::visit(
      [](const auto& i) -> const Expr* {
        if constexpr (requires { i.value; }) {
          return &i.value;
        } else {
          return nullptr;
        }
      },
      item.value);
}

// Values are evaluated only when rows come: checked now, with every name of
// the pattern bound.
LowerResult<void> check_property_values(const std::vector<CreateElement>& elements,
                                        const BindingScope& scope) {
  for (const CreateElement& element : elements) {
    // Nodes and relationships both have a `properties` list. The return type is spelled out as a
    // reference so that the visit does not copy the vector.
    const auto& properties = std::visit(
        [](const auto& e) -> const std::vector<plan::PropertyEntry>& { return e.properties; },
        element.value);
    for (const plan::PropertyEntry& p : properties) {
      KORVEL_TRY(check_in_scope(p.value, scope));
      KORVEL_TRY(refuse_pattern_reads(p.value, true, "CREATE or MERGE properties"));
    }
  }
  return {};
}

// Returns the name by which relationships refer to this node, and appends an element only when the
// node is new. An unnamed node gets a generated name, a name already in scope is a reference, and
// any other name is declared here.
LowerResult<std::string> lower_create_node(const NodePattern& node,
                                           std::vector<CreateElement>& elements,
                                           BindingScope& scope, const plan::LogicalPlan* input) {
  std::string name;
  if (!node.variable) {
    name = fresh_anon_name(scope);
    // The generated name enters the scope at once, so it counts as taken for everything lowered
    // after it.
    scope.names.insert(name);
  } else {
    name = node.variable->name;
    if (scope.names.contains(name)) {
      // The node refers to an existing binding and creates nothing; labels
      // or properties written here would be silently lost.
      if (!node.labels.labels.empty() || writes_properties(node.properties))
        return unexpected(invalid("VariableAlreadyBound: CREATE cannot add labels or properties "
                                  "to the already bound node `" + name + "`; use SET instead",
                                  node.span));
      // Nodes declared earlier in the same clause also arrive here. In `CREATE (a:A),
      // (a)-[:R]->(b:B)` the second `a` adds no element if this check passes, whereas `CREATE
      // (a:A), (a:B)` has already been refused above.
      KORVEL_TRY(check_bound_node(*node.variable, input, node.span));
      return name;
    }
    scope.names.insert(name);
  }
  // Only new nodes get this far, which is why a reference to a bound node may omit its labels.
  if (node.labels.labels.empty())
    return unexpected(invalid("CREATE node must carry at least one label", node.span));
  PatternProperties props = lower_pattern_properties(node.properties);
  elements.push_back(CreateElement{CreateElement::Node{
      name, names_of(node.labels.labels), std::move(props.properties),
      std::move(props.properties_param)}});
  return name;
}

// Elements are appended so that both ends precede the relationship naming them:
// `(a:A)-[:R]->(b:B)` gives node a, node b, then the relationship. A longer chain adds one node,
// if it is new, and one relationship per hop.
LowerResult<void> lower_create_path(const PathPattern& part, std::vector<CreateElement>& elements,
                                    BindingScope& scope, const plan::LogicalPlan* input) {
  const NodePattern& start = part.pattern.start;
  // A bound node alone would create nothing.
  if (part.pattern.chain.empty() && start.variable && scope.names.contains(start.variable->name) &&
      start.labels.labels.empty() && !writes_properties(start.properties))
    return unexpected(variable_already_bound(start.variable->name, start.span));
  std::string previous = KORVEL_TRY(lower_create_node(start, elements, scope, input));
  for (const PatternLink& hop : part.pattern.chain) {
    // The far node is lowered before the relationship is checked, so when both are wrong the
    // node's error is the one reported.
    std::string next = KORVEL_TRY(lower_create_node(hop.node, elements, scope, input));
    const RelPattern& rel = hop.rel;
    // A created relationship is always new, so a taken name is an error, even one taken by this
    // same pattern, as in `(a:A)-[a:R]->(b:B)`.
    if (rel.variable && !scope.names.insert(rel.variable->name).second)
      return unexpected(binding_already_in_scope(rel.variable->name, rel.variable->span));
    // This refuses both a missing type and alternatives such as `[:R|S]`, and the call to front()
    // below depends on it.
    if (rel.types.size() != 1)
      return unexpected(invalid("CREATE relationship must have exactly one type", rel.span));
    if (rel.direction == Direction::Undirected)
      return unexpected(
          invalid("CREATE relationship must be directed (use `->` or `<-`)", rel.span));
    if (rel.range)
      return unexpected(invalid("CREATE does not accept variable-length patterns", rel.span));
    PatternProperties props = lower_pattern_properties(rel.properties);
    // An unnamed relationship stays without a name, unlike an unnamed node, because no other
    // element has to refer to it.
    std::optional<std::string> variable;
    if (rel.variable) variable = rel.variable->name;
    // The ends are stored in written order and the direction is stored beside them:
    // `(a)<-[:R]-(b)` still has `a` first. `next` is copied here because it becomes the start of
    // the following hop.
    elements.push_back(CreateElement{CreateElement::Relationship{
        std::move(variable), rel.types.front().name, previous, next, rel.direction,
        std::move(props.properties), std::move(props.properties_param)}});
    previous = std::move(next);
  }
  return {};
}

// `v.key` as a SET or REMOVE target: v must be a variable in scope.
LowerResult<std::string> property_target(const PropertyAccess& target, const BindingScope& scope) {
  // `a.prop` yields `a`. In `a.b.prop` the base is itself a property access, so the target is
  // refused.
  const auto* v = std::get_if<Variable>(&target.base->kind);
  if (!v) return unexpected(indirect_target_error(target.span));
  if (!scope.names.contains(v->name.name))
    return unexpected(binding_not_in_scope(v->name.name, target.span));
  return v->name.name;
}

LowerResult<void> bound(const Ident& variable, const BindingScope& scope) {
  if (!scope.names.contains(variable.name))
    return unexpected(binding_not_in_scope(variable.name, variable.span));
  return {};
}

}  // namespace

// Shared by SET and by the actions of MERGE. The target is checked before the value, so an unbound
// target is reported first. Pattern reads in the value are left to the callers, which apply
// different rules to them.
LowerResult<plan::SetItem> lower_set_item(const cypher::SetItem& item, const BindingScope& scope) {
  using Out = plan::SetItem;
  if (const auto* p = std::get_if<cypher::SetItem::Property>(&item.value)) {
    std::string variable = KORVEL_TRY(property_target(p->target, scope));
    KORVEL_TRY(check_in_scope(p->value, scope));
    return Out{Out::SetProperty{std::move(variable), p->target.key.name, clone_expr(p->value)}};
  }
  if (const auto* r = std::get_if<cypher::SetItem::ReplaceProperties>(&item.value)) {
    KORVEL_TRY(bound(r->variable, scope));
    KORVEL_TRY(check_in_scope(r->value, scope));
    return Out{Out::ReplaceProperties{r->variable.name, clone_expr(r->value)}};
  }
  if (const auto* m = std::get_if<cypher::SetItem::MergeProperties>(&item.value)) {
    KORVEL_TRY(bound(m->variable, scope));
    KORVEL_TRY(check_in_scope(m->value, scope));
    return Out{Out::MergeProperties{m->variable.name, clone_expr(m->value)}};
  }
  // Labels are the one kind left. A further kind of item would need a branch above, since std::get
  // throws on a mismatch.
  const auto& l = std::get<cypher::SetItem::Labels>(item.value);
  KORVEL_TRY(bound(l.variable, scope));
  return Out{Out::SetLabels{l.variable.name, names_of(l.labels)}};
}

PlanResult lower_create(std::span<const PathPattern> patterns, PlanPtr input,
                        BindingScope& scope) {
  // All paths of the clause share this list and the scope, so a later path can refer to a node
  // that an earlier one declares.
  std::vector<CreateElement> elements;
  for (const PathPattern& part : patterns) {
    if (part.variable)
      return unexpected(unsupported("path bindings inside CREATE are not yet supported", part.span));
    // The path lowering only borrows the input plan. Ownership stays here until the Create
    // operator takes it at the end.
    KORVEL_TRY(lower_create_path(part, elements, scope, input.get()));
  }
  KORVEL_TRY(check_property_values(elements, scope));
  return make_plan(plan::Create{std::move(input), std::move(elements)});
}

PlanResult lower_merge(const MergeClause& clause, PlanPtr input, BindingScope& scope) {
  if (clause.pattern.variable)
    return unexpected(
        unsupported("path bindings inside MERGE are not yet supported", clause.pattern.span));
  std::vector<CreateElement> pattern;
  // The pattern obeys the same rules as in CREATE: new nodes need a label, and relationships need
  // one type and a direction. It is lowered before the actions so that they can use its names, as
  // in `MERGE (a:A) ON CREATE SET a.x = 1`.
  KORVEL_TRY(lower_create_path(clause.pattern, pattern, scope, input.get()));
  KORVEL_TRY(check_property_values(pattern, scope));
  std::vector<plan::SetItem> on_match, on_create;
  for (const MergeAction& action : clause.actions)
    for (const cypher::SetItem& item : action.items) {
      plan::SetItem lowered = KORVEL_TRY(lower_set_item(item, scope));
      // Pattern predicates are refused here, where lower_set would hoist them, because this
      // function adds no sub-plan for them. Label items have no value and skip the test.
      if (const Expr* value = set_value(lowered))
        KORVEL_TRY(refuse_pattern_reads(*value, true, "ON CREATE or ON MATCH"));
      (action.on_create ? on_create : on_match).push_back(std::move(lowered));
    }
  return make_plan(plan::Merge{std::move(input), std::move(pattern), std::move(on_match),
                               std::move(on_create)});
}

PlanResult lower_set(std::span<const cypher::SetItem> items, PlanPtr input, BindingScope& scope) {
  std::vector<plan::SetItem> lowered;
  lowered.reserve(items.size());
  for (const cypher::SetItem& item : items) {
    plan::SetItem one = KORVEL_TRY(lower_set_item(item, scope));
    // Only pattern comprehensions are refused at this point. Pattern predicates may pass because
    // the hoist below rewrites them.
    if (const Expr* value = set_value(one)) KORVEL_TRY(refuse_pattern_reads(*value, false, "SET"));
    // A pattern predicate in a value is tested before the row's writes.
    auto hoist = [&](Expr& value) -> LowerResult<void> {
      if (has_pattern_predicate(value))
        value = KORVEL_TRY(hoist_pattern_predicates(value, input, scope));
      return {};
    };
    // At most one of these three tests matches. A label item matches none and is stored unchanged.
    if (auto* p = std::get_if<plan::SetItem::SetProperty>(&one.value)) KORVEL_TRY(hoist(p->value));
    if (auto* p = std::get_if<plan::SetItem::ReplaceProperties>(&one.value))
      KORVEL_TRY(hoist(p->value));
    if (auto* p = std::get_if<plan::SetItem::MergeProperties>(&one.value))
      KORVEL_TRY(hoist(p->value));
    lowered.push_back(std::move(one));
  }
  return make_plan(plan::Set{std::move(input), std::move(lowered)});
}

// Only the target variable needs checking, since nothing is evaluated: `REMOVE a.x` becomes the
// pair `a` and `x`. The scope is read but not changed.
PlanResult lower_remove(std::span<const cypher::RemoveItem> items, PlanPtr input,
                        BindingScope& scope) {
  using Out = plan::RemoveItem;
  std::vector<Out> lowered;
  lowered.reserve(items.size());
  for (const cypher::RemoveItem& item : items) {
    if (const auto* p = std::get_if<cypher::RemoveItem::Property>(&item.value)) {
      std::string variable = KORVEL_TRY(property_target(p->target, scope));
      lowered.push_back(Out{Out::RemoveProperty{std::move(variable), p->target.key.name}});
    } else {
      const auto& l = std::get<cypher::RemoveItem::Labels>(item.value);
      KORVEL_TRY(bound(l.variable, scope));
      lowered.push_back(Out{Out::RemoveLabels{l.variable.name, names_of(l.labels)}});
    }
  }
  return make_plan(plan::Remove{std::move(input), std::move(lowered)});
}

// A target can be any expression, not just a variable, so the whole of it is checked. Deleted
// variables stay in scope, and later clauses can still name them.
PlanResult lower_delete(const DeleteClause& clause, PlanPtr input, BindingScope& scope) {
  std::vector<Expr> targets;
  targets.reserve(clause.exprs.size());
  for (const Expr& target : clause.exprs) {
    KORVEL_TRY(check_in_scope(target, scope));
    KORVEL_TRY(refuse_pattern_reads(target, true, "DELETE"));
    targets.push_back(clone_expr(target));
  }
  return make_plan(plan::Delete{clause.detach, std::move(input), std::move(targets)});
}

// Builds a second plan for the body. Its leaf is an Argument listing the names the body can see,
// and each clause wraps the plan of the clause before it. The finished body is stored in Foreach
// beside the outer input.
PlanResult lower_foreach(const ForeachClause& clause, PlanPtr input, BindingScope& scope) {
  // The list is checked before the loop variable enters the scope, so `FOREACH (x IN x.items |
  // ...)` passes only when an outer `x` exists.
  KORVEL_TRY(check_in_scope(clause.list, scope));
  KORVEL_TRY(refuse_pattern_reads(clause.list, true, "a FOREACH list"));
  const std::string& variable = clause.variable.name;
  // The charge covers the names about to be copied plus the loop variable, so a scope of 3 names
  // charges 4. It comes first so that a refusal avoids the copy.
  KORVEL_TRY(scope.charge(scope.names.size() + 1, clause.span));
  std::vector<std::string> names(scope.names.begin(), scope.names.end());
  names.push_back(variable);
  // insert reports false when the name was already there, which means the loop variable hides an
  // outer binding.
  bool was_bound = !scope.names.insert(variable).second;
  PlanPtr body = make_plan(plan::Argument{std::move(names)});
  for (const Clause& c : clause.clauses) {
    const auto& v = c.value;
    if (const auto* create = std::get_if<CreateClause>(&v)) {
      // Names created here enter the shared scope, so a later clause of the body can use them, as
      // in `CREATE (n:N) SET n.x = 1`.
      body = KORVEL_TRY(lower_create(create->patterns, std::move(body), scope));
    } else if (const auto* merge = std::get_if<MergeClause>(&v)) {
      body = KORVEL_TRY(lower_merge(*merge, std::move(body), scope));
    } else if (const auto* set = std::get_if<SetClause>(&v)) {
      // The body runs no sub-plan that would test a hoisted predicate.
      for (const cypher::SetItem& item : set->items)
        if (const Expr* value = set_value(item))
          KORVEL_TRY(refuse_pattern_reads(*value, true, "a FOREACH body"));
      body = KORVEL_TRY(lower_set(set->items, std::move(body), scope));
    } else if (const auto* remove = std::get_if<RemoveClause>(&v)) {
      body = KORVEL_TRY(lower_remove(remove->items, std::move(body), scope));
    } else if (const auto* del = std::get_if<DeleteClause>(&v)) {
      body = KORVEL_TRY(lower_delete(*del, std::move(body), scope));
    } else if (const auto* nested = std::get_if<ForeachClause>(&v)) {
      // The inner FOREACH takes the body built so far as its input, and its own Argument includes
      // this loop's variable because that is in scope by now.
      body = KORVEL_TRY(lower_foreach(*nested, std::move(body), scope));
    } else {
      return unexpected(unsupported(
          "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH",
          c.span()));
    }
  }
  // The name is removed only if this clause added it. Erasing it regardless would take an outer
  // variable of the same name away from the clauses that follow.
  if (!was_bound) scope.erase(variable);
  return make_plan(
      plan::Foreach{std::move(input), variable, clone_expr(clause.list), std::move(body)});
}

}  // namespace korvel::lower
