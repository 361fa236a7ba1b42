// MATCH and OPTIONAL MATCH: pattern parts become scans, id lookups and
// expansions stacked on the plan of the clauses before; property maps and
// labels become Filters; WHERE conjuncts that are EXISTS predicates become
// semi-applies and the rest one Filter.
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/parser/parser.h"
#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::make_plan;
using plan::PathSearch;

// Expression nodes hold their children by owning pointer, so each helper below moves a finished
// child in through this call. An expression passed here is given up and must not be read again.
ExprPtr boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// Builds a reference to a name at the place given by span rather than where the name was first
// written, and keeps its quoted flag.
Expr variable_expr(const Ident& name, Span span) {
  return Expr{Variable{Ident{name.name, span, name.quoted}}, span};
}

Ident generated(std::string name, Span span) { return Ident{std::move(name), span, false}; }

std::vector<std::string> label_names(const std::vector<Ident>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const Ident& l : labels) out.push_back(l.name);
  return out;
}

// A type written twice in `[:A|A]` still matches each relationship once.
std::vector<std::string> distinct_names(const std::vector<Ident>& names) {
  // The order of first appearance is kept, so `[:B|A|B]` gives B, A.
  std::vector<std::string> out;
  out.reserve(names.size());
  NameSet seen;
  for (const Ident& n : names)
    if (seen.insert(n.name).second) out.push_back(n.name);
  return out;
}

LowerError params_spread_error(Span span) {
  return make_error(LowerErrorKind::UnsupportedFeature,
                    "$params spread in a MATCH pattern is not supported yet; list the keys "
                    "explicitly in WHERE",
                    span);
}

PlanPtr filter(PlanPtr input, Expr predicate) {
  return make_plan(plan::Filter{std::move(input), std::move(predicate)});
}

LowerResult<PlanPtr> disjunction_filter(PlanPtr input, const Ident& variable,
                                        const std::vector<Ident>& labels, Span span) {
  // label_disjunction nests one Or per label, so the height of its tree grows with the label
  // count. The limit is tested before the tree is built.
  if (labels.size() > kMaxExpressionHeight) return unexpected(expression_too_deep(span));
  return filter(std::move(input), label_disjunction(variable, labels, span));
}

// One Filter per map entry, `variable.key = value`, in written order.
LowerResult<PlanPtr> property_filters(PlanPtr plan, const Ident& variable,
                                      const std::optional<Properties>& props, Span span) {
  // Without a property map the plan passes through unchanged, so callers need not test for one
  // first.
  if (!props) return plan;
  if (const auto* param = std::get_if<Properties::Parameter>(&props->value))
    return unexpected(params_spread_error(param->span));
  for (const MapEntry& e : std::get<Properties::Map>(props->value).entries)
    plan = filter(std::move(plan), property_equality(variable, e.key, e.value, span));
  return plan;
}

// Labels and properties written on a start node that is already bound are
// tests on that node, not a new binding.
LowerResult<PlanPtr> bound_node_filters(PlanPtr plan, const NodePattern& node) {
  // The variable is read without a test: lower_pattern comes here only after finding the start
  // node's name in scope.
  const Ident& variable = *node.variable;
  plan = KORVEL_TRY(property_filters(std::move(plan), variable, node.properties, node.span));
  const auto& labels = node.labels.labels;
  if (node.labels.any_of && labels.size() > 1)
    return disjunction_filter(std::move(plan), variable, labels, node.span);
  // Stacked Filters act as a conjunction. The loop starts at the first label, unlike
  // label_filters, because no scan or lookup has taken that label for a node that was already
  // bound.
  for (const Ident& l : labels) plan = filter(std::move(plan), label_test(variable, l.name, node.span));
  return plan;
}

// A relationship's property map: `r.key = value` per entry, or for a
// variable-length relationship a test on every relationship of the list.
LowerResult<PlanPtr> relationship_filters(PlanPtr plan, const std::string& rel_variable,
                                          const RelPattern& rel, const BindingScope& scope) {
  // Requires rel.properties to be set; lower_hop calls this only then.
  if (const auto* param = std::get_if<Properties::Parameter>(&rel.properties->value))
    return unexpected(params_spread_error(param->span));
  // A written name wins over rel_variable. For a relationship bound before the clause the two
  // differ, as rel_variable is then the expansion's own fresh name, but the same_relationships
  // Filter lies below these tests and has already made both denote the same value.
  Ident r = rel.variable ? *rel.variable : generated(rel_variable, rel.span);
  for (const MapEntry& e : std::get<Properties::Map>(rel.properties->value).entries) {
    if (!rel.range) {
      plan = filter(std::move(plan), property_equality(r, e.key, e.value, rel.span));
      continue;
    }
    // The name is local to the quantifier, so it is not put into scope. A zero-length match has an
    // empty list, for which ALL holds, so such a row passes whatever the map says.
    Ident each = generated(fresh_anon_name(scope), rel.span);
    Expr test = property_equality(each, e.key, e.value, rel.span);
    plan = filter(std::move(plan),
                  Expr{Quantifier{QuantifierKind::All, each, boxed(variable_expr(r, rel.span)),
                                  boxed(std::move(test)), rel.span},
                       rel.span});
  }
  return plan;
}

bool types_overlap(const std::optional<std::vector<std::string>>& a,
                   const std::optional<std::vector<std::string>>& b) {
  // An absent type list means the relationship was written without a type and can match one of any
  // type, so it may share an edge with whatever stands on the other side.
  if (!a || !b) return true;
  for (const std::string& t : *a)
    if (std::find(b->begin(), b->end(), t) != b->end()) return true;
  return false;
}

// Adds one entry per hop in written order, whether checked or not, because lower_hop finds its
// entry by counting hops. The mentions count how often a name is written: `(a)-[r]->(a)` gives a 2
// and r 1, which bound_relationship uses to tell an earlier binding from a repeated name.
void add_relationships(const Pattern& pattern, bool checked, PatternRelationships& out) {
  if (pattern.start.variable) ++out.mentions[pattern.start.variable->name];
  for (const PatternLink& hop : pattern.chain) {
    if (hop.rel.variable) ++out.mentions[hop.rel.variable->name];
    if (hop.node.variable) ++out.mentions[hop.node.variable->name];
    PatternRelationships::Entry e;
    // The types stay unset, not empty, when none are written; types_overlap and mark_overlaps read
    // unset as "any type".
    if (!hop.rel.types.empty()) e.types = label_names(hop.rel.types);
    e.var_length = hop.rel.range.has_value();
    e.checked = checked;
    out.entries.push_back(std::move(e));
  }
}

// Keeps `checked` only on entries that overlap another candidate. Linear:
// an untyped candidate overlaps every other one, a typed one those that
// share a type or are untyped.
void mark_overlaps(PatternRelationships& out) {
  // Counts the candidates that list each type. For `[:A]`, `[:A|B]` and `[:C]` the counts are A 2,
  // B 1, C 1 with no untyped candidate, so the first two stay checked and the third is dropped,
  // leaving two to compare.
  std::map<std::string, size_t, std::less<>> per_type;
  size_t candidates = 0, untyped = 0;
  for (PatternRelationships::Entry& e : out.entries) {
    if (!e.checked) continue;
    ++candidates;
    if (!e.types) {
      ++untyped;
      continue;
    }
    // Repeated types are removed first so that an entry adds at most one to each count. Otherwise
    // `[:A|A]` would raise A to 2 by itself and seem to overlap another relationship.
    std::sort(e.types->begin(), e.types->end());
    e.types->erase(std::unique(e.types->begin(), e.types->end()), e.types->end());
    for (const std::string& t : *e.types) ++per_type[t];
  }
  size_t checked = 0;
  for (PatternRelationships::Entry& e : out.entries) {
    if (!e.checked) continue;
    // An untyped entry is itself among the candidates, so it needs more than one of them to have a
    // partner. A typed entry needs an untyped one here, or a type counted twice in the loop that
    // follows.
    bool overlaps = e.types ? untyped > 0 : candidates > 1;
    if (e.types)
      for (const std::string& t : *e.types) overlaps |= per_type[t] > 1;
    e.checked = overlaps;
    checked += overlaps;
  }
  // Decides for the whole set which form uniqueness takes: a test per pair as each hop is bound,
  // or one list test at the end. uniqueness_filter and all_distinct_filter both read this flag, so
  // exactly one of them adds tests.
  out.pairwise = checked <= PatternRelationships::kPairwiseLimit;
}

// Wraps one argument in a function call expression; the function name is a generated identifier
// carrying the caller's span.
Expr call(std::string name, Expr argument, Span span) {
  FunctionCall c{{generated(std::move(name), span)}, span, {}, false};
  c.args.push_back(std::move(argument));
  return Expr{std::move(c), span};
}

Expr name_expr(const std::string& name, Span span) {
  return variable_expr(generated(name, span), span);
}

// The edges an entry binds: the relationship itself, or its path's list.
Expr edges_of(const PatternRelationships::Entry& e, Span span) {
  // For a variable-length entry the stored name is that of the path lower_hop gave the Expand, not
  // the written relationship variable, so its edges have to be taken out with relationships().
  if (!e.var_length) return name_expr(e.name, span);
  return call("relationships", name_expr(e.name, span), span);
}

// `a <> b`, `NOT a IN relationships(p)` or
// `NONE(x IN relationships(p) WHERE x IN relationships(q))`.
Expr distinct_edges(const PatternRelationships::Entry& a, const PatternRelationships::Entry& b,
                    const BindingScope& scope, Span span) {
  // After the swap `one` is the single relationship whenever at least one side is single. It is
  // still variable-length only when both are, which is the case left for the quantifier at the
  // end.
  const PatternRelationships::Entry* one = &a;
  const PatternRelationships::Entry* many = &b;
  if (one->var_length) std::swap(one, many);
  if (!one->var_length && !many->var_length)
    return Expr{BinaryExpr{BinaryOp::NotEq, boxed(name_expr(a.name, span)),
                           boxed(name_expr(b.name, span))},
                span};
  if (!one->var_length) {
    Expr in{InExpr{boxed(name_expr(one->name, span)), boxed(edges_of(*many, span))}, span};
    return Expr{UnaryExpr{UnaryOp::Not, boxed(std::move(in))}, span};
  }
  // Both sides are lists here, so they must have no element in common: each edge of a is looked
  // for among the edges of b. An empty list on either side passes.
  Ident each = generated(fresh_anon_name(scope), span);
  Expr in{InExpr{boxed(variable_expr(each, span)), boxed(edges_of(b, span))}, span};
  return Expr{Quantifier{QuantifierKind::None, each, boxed(edges_of(a, span)), boxed(std::move(in)),
                         span},
              span};
}

// The Filter keeping the relationship just bound off the edges of every
// earlier one it could share an edge with.
LowerResult<PlanPtr> uniqueness_filter(PlanPtr plan, PatternRelationships& rels, size_t index,
                                       const BindingScope& scope, Span span) {
  // With too many checked relationships the pairs are not compared one by one; all_distinct_filter
  // does the work once everything is bound.
  if (!rels.pairwise) return plan;
  const PatternRelationships::Entry& me = rels.entries[index];
  std::vector<Expr> tests;
  // Looking only at earlier entries tests each pair once, at the hop that completes it, so
  // clashing rows go before later hops expand them. With three mutually overlapping hops the
  // Filters hold 0, 1 and 2 tests.
  for (size_t i = 0; i < index; ++i) {
    const PatternRelationships::Entry& other = rels.entries[i];
    if (other.bound && other.checked && types_overlap(other.types, me.types))
      tests.push_back(distinct_edges(other, me, scope, span));
  }
  if (tests.empty()) return plan;
  // The tests are joined into a single predicate, so their number is held to the expression height
  // limit. The empty case has returned already, and the dereference of the joined result relies on
  // that.
  if (tests.size() > kMaxExpressionHeight) return unexpected(expression_too_deep(span));
  return filter(std::move(plan), *optimize::conjoin(std::move(tests)));
}

// For a long pattern: ALL(x IN edges WHERE SINGLE(y IN edges WHERE y = x)),
// the edges being every checked relationship and path's edges in a list.
PlanPtr all_distinct_filter(PlanPtr plan, const PatternRelationships& rels,
                            const BindingScope& scope, Span span) {
  // The counterpart of the test in uniqueness_filter: short patterns have been dealt with hop by
  // hop and need nothing here.
  if (rels.pairwise) return plan;
  // Builds the list of edges anew on each call, since the outer and the inner quantifier each own
  // their copy. Entries r1, path p and r2 give `[r1, r2] + relationships(p)`: single relationships
  // are gathered in one literal and the path lists are appended to it.
  auto edges = [&rels, span] {
    std::optional<Expr> out;
    ListExpr singles;
    for (const PatternRelationships::Entry& e : rels.entries) {
      if (!e.checked || !e.bound) continue;
      if (!e.var_length) {
        singles.items.push_back(name_expr(e.name, span));
        continue;
      }
      Expr list = edges_of(e, span);
      out = out ? Expr{BinaryExpr{BinaryOp::Add, boxed(std::move(*out)), boxed(std::move(list))},
                       span}
                : std::move(list);
    }
    Expr first{std::move(singles), span};
    if (!out) return first;
    return Expr{BinaryExpr{BinaryOp::Add, boxed(std::move(first)), boxed(std::move(*out))}, span};
  };
  const std::string x_name = fresh_anon_name(scope);
  // The suffix keeps the inner name different from the outer one. With equal names the inner
  // variable would hide the outer, and `y = x` would compare each element with itself.
  const std::string y_name = x_name + "_";
  Ident x = generated(x_name, span), y = generated(y_name, span);
  Expr same{BinaryExpr{BinaryOp::Eq, boxed(variable_expr(y, span)), boxed(variable_expr(x, span))},
            span};
  // An edge always finds itself once in the list. In `[r1, r2, r1]` the value r1 finds two equal
  // elements, SINGLE fails for it, and the row is dropped.
  Expr once{Quantifier{QuantifierKind::Single, y, boxed(edges()), boxed(std::move(same)), span},
            span};
  return filter(std::move(plan),
                Expr{Quantifier{QuantifierKind::All, x, boxed(edges()), boxed(std::move(once)), span},
                     span});
}

// A start node bound by an earlier clause, tested for being a node where
// nothing else would refuse another value: an Expand from it does, but a
// label or property test would quietly drop the row. A lone node is always
// tested, so that a null one (left by OPTIONAL MATCH) matches nothing.
PlanPtr bound_node_test(PlanPtr plan, const NodePattern& node, bool lone) {
  const bool tested = node.properties || !node.labels.labels.empty();
  // Two cases add the test: a lone node with neither labels nor properties, and a node with either
  // of them whose binding the plan does not show to be a node. A bare node followed by a hop gets
  // none and leaves the matter to its Expand.
  if (!(lone && !tested) && !(tested && binding_kind(*plan, node.variable->name) != BindingKind::Node)) return plan;
  return filter(std::move(plan),
                call("__is_node", variable_expr(*node.variable, node.span), node.span));
}

// Reads the binding a relationship starts from off the plan built so far.
std::optional<std::string> source_of(const LogicalPlan* p) {
  // Walks from the top of the plan to the operator that bound a node last. Filters are passed
  // through. A CrossProduct is followed to the right, where combine_with_input puts the newer
  // leaf, and a SemiApply to the left, as its right side only tests rows. Any other operator ends
  // the search without an answer.
  while (p) {
    if (const auto* s = p->get_if<plan::NodeScan>()) return s->variable;
    if (const auto* s = p->get_if<plan::NodeById>()) return s->variable;
    if (const auto* e = p->get_if<plan::Expand>()) return e->target;
    if (const auto* a = p->get_if<plan::Argument>()) {
      if (a->variables.empty()) return std::nullopt;
      return a->variables.back();
    }
    if (const auto* f = p->get_if<plan::Filter>()) {
      p = f->input.get();
    } else if (const auto* c = p->get_if<plan::CrossProduct>()) {
      p = c->right.get();
    } else if (const auto* s = p->get_if<plan::SemiApply>()) {
      p = s->left.get();
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A start node that is not yet bound: a scan or an `_id` lookup, then its
// property and label Filters.
PlanResult lower_start_node(const NodePattern& node, PlanPtr input, BindingScope& scope) {
  const auto& labels = node.labels.labels;
  std::optional<std::string> scan_label;
  // Only one label can go into the scan, and only when all written labels must hold. For `(:A:B)`
  // the scan takes A and label_filters adds B; for `(:A|B)` the scan stays unlabelled and the
  // disjunction is tested above it.
  if (!labels.empty() && !node.labels.any_of) scan_label = labels.front().name;
  Ident variable = node.variable ? *node.variable : generated(fresh_anon_name(scope), node.span);
  // From here on later hops and pattern parts see this node as bound, so writing its name again
  // leads back to the same node instead of a second scan.
  scope.names.insert(variable.name);

  const Properties::Map* map = nullptr;
  if (node.properties) {
    if (const auto* param = std::get_if<Properties::Parameter>(&node.properties->value))
      return unexpected(params_spread_error(param->span));
    map = &std::get<Properties::Map>(node.properties->value);
  }
  // An `_id` entry turns the scan into a lookup; its value becomes the lookup key and is not
  // tested again as a property.
  const MapEntry* id_entry = nullptr;
  if (map)
    for (const MapEntry& e : map->entries)
      if (e.key.name == "_id") {
        id_entry = &e;
        break;
      }

  if (id_entry) {
    // The lookup needs one definite label. A disjunction leaves scan_label unset, so `(n:A|B {_id:
    // $x})` is refused just like a node without labels.
    if (!scan_label) return unexpected(id_lookup_label_error(node.span));
    // The lookup sits on top of the input rather than beside it in a CrossProduct, so its id
    // expression is evaluated over the input's rows. The value is cloned because the syntax tree
    // is only borrowed.
    PlanPtr plan = make_plan(plan::NodeById{input ? std::move(input) : make_plan(plan::Empty{}),
                                            scan_label, variable.name,
                                            clone_expr(id_entry->value)});
    for (const MapEntry& e : map->entries)
      if (e.key.name != "_id")
        plan = filter(std::move(plan), property_equality(variable, e.key, e.value, node.span));
    // The first label has gone into the lookup itself, so the Filters begin with the second.
    for (size_t i = 1; i < labels.size(); ++i)
      plan = filter(std::move(plan), label_test(variable, labels[i].name, node.span));
    return plan;
  }

  // The property Filters go above the combined plan, not directly on the scan, so a value such as
  // the one in `(b {x: a.x})` can read names bound by the input.
  PlanPtr plan = combine_with_input(
      std::move(input), make_plan(plan::NodeScan{scan_label, variable.name, {}, std::nullopt}));
  if (map)
    for (const MapEntry& e : map->entries)
      plan = filter(std::move(plan), property_equality(variable, e.key, e.value, node.span));
  return label_filters(std::move(plan), variable, node);
}

std::optional<plan::VarLength> var_length_of(const RelPattern& rel) {
  // No value at all means an ordinary single hop, which the Expand must be able to tell from a
  // range.
  if (!rel.range) return std::nullopt;
  plan::VarLength v;
  // Each bound is either a number or a parameter, and the two ends are independent: a literal
  // minimum of 2 with a parameter as maximum sets min and max_param and leaves the other two
  // fields at their defaults.
  if (const uint32_t* n = std::get_if<uint32_t>(&rel.range->min.value)) {
    v.min = *n;
  } else {
    v.min_param = std::get<RangeBound::Parameter>(rel.range->min.value).name;
  }
  if (const uint32_t* n = std::get_if<uint32_t>(&rel.range->max.value)) {
    v.max = *n;
  } else {
    v.max_param = std::get<RangeBound::Parameter>(rel.range->max.value).name;
  }
  return v;
}

// The relationship variable of `rel` when it was bound before the clause:
// in scope and written once in the clause's patterns. A binding `plan`
// (null: not known) shows to be another kind of value is refused.
LowerResult<std::optional<std::string>> bound_relationship(const RelPattern& rel,
                                                           const BindingScope& scope,
                                                           const PatternRelationships& rels,
                                                           const LogicalPlan* plan) {
  // Must be asked before the hop puts the name into scope; afterwards a relationship bound by this
  // very hop would look like one from an earlier clause.
  if (!rel.variable || !scope.names.contains(rel.variable->name)) return std::nullopt;
  auto it = rels.mentions.find(rel.variable->name);
  // In `(a)-[r]->(b)-[r]->(c)` the name r is in scope at the second hop only because the first put
  // it there. A count above one therefore gives no bound relationship, and lower_hop then reports
  // the name as already in scope.
  if (it != rels.mentions.end() && it->second > 1) return std::nullopt;
  // A name on a variable-length relationship stands for a list, on a single hop for one
  // relationship. An earlier binding of the other form is refused here, while an unknown kind is
  // let through.
  const BindingKind wanted = rel.range ? BindingKind::Relationships : BindingKind::Relationship;
  if (plan) {
    const BindingKind kind = binding_kind(*plan, rel.variable->name);
    if (kind != BindingKind::Unknown && kind != wanted)
      return unexpected(variable_type_conflict(rel.variable->name, kind,
                                               binding_kind_text(wanted), rel.span));
  }
  return rel.variable->name;
}


// The test that the relationship an expansion bound (`found`) is the bound
// one: by identity, or for a variable-length one as the same list.
Expr same_relationships(const std::string& found, const std::string& bound, const RelPattern& rel) {
  const Span span = rel.span;
  if (rel.range)
    return Expr{BinaryExpr{BinaryOp::Eq, boxed(name_expr(found, span)), boxed(name_expr(bound, span))},
                span};
  return Expr{BinaryExpr{BinaryOp::Eq, boxed(call("elementId", name_expr(found, span), span)),
                         boxed(call("elementId", name_expr(bound, span), span))},
              span};
}

// The id of one end of relationship `r`: its id text is the two ends' ids,
// 36-character UUIDs, joined by ':'.
Expr relationship_end_id(const std::string& r, bool source, Span span) {
  // The id text is 73 characters long, 36 + 1 + 36. The left 36 are the source's id and the right
  // 36 the target's, so neither cut includes the colon.
  FunctionCall c{{generated(source ? "left" : "right", span)}, span, {}, false};
  c.args.push_back(call("id", name_expr(r, span), span));
  c.args.push_back(Expr{Literal{int64_t{36}}, span});
  return Expr{std::move(c), span};
}

// A free start node whose relationship is bound: it can only be an end of
// that relationship, so it is looked up by id rather than scanned. Written
// without direction, either end may start it (a self-loop's once).
PlanResult lower_start_at_relationship(const NodePattern& node, const std::string& r,
                                       Direction direction, PlanPtr input, BindingScope& scope) {
  const Span span = node.span;
  const auto& labels = node.labels.labels;
  // The label is optional for this lookup, unlike the one for a written `_id`. A disjunction is
  // again left to label_filters.
  std::optional<std::string> label;
  if (!labels.empty() && !node.labels.any_of) label = labels.front().name;
  Ident variable = node.variable ? *node.variable : generated(fresh_anon_name(scope), span);
  scope.names.insert(variable.name);
  // Without input (inside a pattern predicate) the relationship comes from
  // the outer row.
  PlanPtr plan =
      input ? std::move(input) : make_plan(plan::Argument{std::vector<std::string>{r}});
  // In `(a)<-[r]-(b)` the start node a is the target of r, so the right half of the id is taken;
  // for an outgoing hop it is the left half. The undirected case replaces this value below.
  Expr id = relationship_end_id(r, direction != Direction::Incoming, span);
  if (direction == Direction::Undirected) {
    const std::string end = fresh_anon_name(scope);
    scope.names.insert(end);
    // Builds CASE WHEN left = right THEN [left] ELSE [left, right]. The Unwind makes one row per
    // list element, so an ordinary relationship is tried from both ends, while a self-loop gives a
    // single row and its match is not doubled.
    ListExpr one, both;
    one.items.push_back(relationship_end_id(r, true, span));
    both.items.push_back(relationship_end_id(r, true, span));
    both.items.push_back(relationship_end_id(r, false, span));
    CaseExpr ends;
    ends.branches.push_back(CaseBranch{
        Expr{BinaryExpr{BinaryOp::Eq, boxed(relationship_end_id(r, true, span)),
                        boxed(relationship_end_id(r, false, span))},
             span},
        Expr{std::move(one), span}, span});
    ends.else_branch = boxed(Expr{std::move(both), span});
    plan = make_plan(plan::Unwind{std::move(plan), Expr{std::move(ends), span}, end});
    // Each unwound row now carries one end's id under the generated name, and the lookup reads it
    // from there.
    id = name_expr(end, span);
  }
  // This finds only the start node. The relationship is still expanded by lower_hop, whose
  // same_relationships Filter keeps the bound one and drops the node's other relationships.
  plan = make_plan(plan::NodeById{std::move(plan), label, variable.name, std::move(id)});
  plan = KORVEL_TRY(property_filters(std::move(plan), variable, node.properties, span));
  return label_filters(std::move(plan), variable, node);
}

PlanResult lower_hop(const Pattern& pattern, const NodePattern& previous, const PatternLink& hop,
                     PlanPtr plan, bool optional, PathSearch shortest, BindingScope& scope,
                     PatternRelationships& rels) {
  std::string source;
  // A named previous node is used directly. An anonymous one has its generated name only in the
  // plan, so it is read back from the operator that bound it.
  if (previous.variable && scope.names.contains(previous.variable->name)) {
    source = previous.variable->name;
  } else if (auto s = source_of(plan.get())) {
    source = std::move(*s);
  } else {
    return unexpected(make_error(LowerErrorKind::InvalidPattern,
                                 "cannot identify source binding for relationship expansion",
                                 pattern.span));
  }

  const RelPattern& rel = hop.rel;
  std::optional<std::vector<std::string>> rel_types;
  if (!rel.types.empty()) rel_types = distinct_names(rel.types);
  std::optional<std::string> rel_variable;
  const std::optional<std::string> bound =
      KORVEL_TRY(bound_relationship(rel, scope, rels, plan.get()));
  if (bound) {
    // The expansion binds a name of its own, then must find the bound one.
    rel_variable = fresh_anon_name(scope);
    scope.names.insert(*rel_variable);
  } else if (rel.variable) {
    // A failed insert means the name is taken. If the plan shows it holds something other than a
    // relationship, the error names that conflict; otherwise the name is reported as already
    // bound.
    if (!scope.names.insert(rel.variable->name).second) {
      const BindingKind kind = binding_kind(*plan, rel.variable->name);
      if (kind != BindingKind::Unknown && kind != BindingKind::Relationship &&
          kind != BindingKind::Relationships)
        return unexpected(
            variable_type_conflict(rel.variable->name, kind, "a relationship", rel.span));
      return unexpected(binding_already_in_scope(rel.variable->name, rel.span));
    }
    rel_variable = rel.variable->name;
  } else if (!optional && rel.properties) {
    // The property tests need a name for the relationship.
    rel_variable = fresh_anon_name(scope);
    scope.names.insert(*rel_variable);
  }
  // Under OPTIONAL MATCH a Filter would drop the row, so uniqueness is only
  // enforced where the pattern must match.
  const size_t rel_index = rels.next++;
  PatternRelationships::Entry* entry =
      rel_index < rels.entries.size() ? &rels.entries[rel_index] : nullptr;
  // Set only when this hop takes part in the uniqueness tests. A null value leaves the
  // relationship unnamed unless something else needs a name for it.
  PatternRelationships::Entry* unique = !optional && entry && entry->checked ? entry : nullptr;
  std::optional<std::string> path_variable;
  if (unique && !rel.range) {
    // The uniqueness test has to refer to the relationship, so an anonymous one is given a name
    // here, before the Expand is built with it.
    if (!rel_variable) {
      rel_variable = fresh_anon_name(scope);
      scope.names.insert(*rel_variable);
    }
    unique->name = *rel_variable;
  } else if (rel.range && (unique || (entry && entry->segment))) {
    // The segment's path holds every relationship and node it passes.
    path_variable = fresh_anon_name(scope);
    scope.names.insert(*path_variable);
    // Stores the path's name for both later readers: edges_of, which takes the relationships out
    // of it, and lower_path_binding, which splices the segment into a named path.
    entry->name = *path_variable;
  }

  const NodePattern& node = hop.node;
  Ident target = node.variable ? *node.variable : generated(fresh_anon_name(scope), node.span);
  // A name already in scope makes the Expand close onto that node instead of binding a new one, as
  // for the last node of `(a)-->(b)-->(a)`.
  bool target_bound = !scope.names.insert(target.name).second;
  // Catches `(a)-[x]->(x)`. The name x was put into scope a few steps above, but the plan does not
  // yet hold the Expand that binds it, so check_bound_node could not see its kind.
  if (target_bound && rel_variable == target.name)
    return unexpected(variable_type_conflict(target.name,
                                             rel.range ? BindingKind::Relationships
                                                       : BindingKind::Relationship,
                                             "a node", node.span));
  if (target_bound) KORVEL_TRY(check_bound_node(target, plan.get(), node.span));

  std::vector<std::string> target_labels;
  if (node.labels.any_of) {
    if (optional)
      return unexpected(make_error(LowerErrorKind::UnsupportedFeature,
                                   "a `|` label disjunction on the target of an OPTIONAL MATCH "
                                   "is not supported yet",
                                   node.span));
  } else {
    // Labels that must all hold go into the Expand, which keeps them usable under OPTIONAL MATCH.
    // A disjunction becomes a Filter above it and is refused there for that reason.
    target_labels = label_names(node.labels.labels);
  }

  plan = make_plan(plan::Expand{optional, target_bound, std::move(plan), std::move(source),
                                std::move(rel_types), rel.direction, rel_variable, target.name,
                                std::move(target_labels), var_length_of(rel), shortest,
                                std::move(path_variable), {}});
  if (bound) plan = filter(std::move(plan), same_relationships(*rel_variable, *bound, rel));
  // Under OPTIONAL MATCH a Filter would drop the row instead of leaving the
  // optional part null, so the written tests are not applied there.
  if (optional) return plan;
  if (unique) {
    plan = KORVEL_TRY(uniqueness_filter(std::move(plan), rels, rel_index, scope, rel.span));
    // Set once the relationship is part of the plan, so that later hops and all_distinct_filter
    // may refer to its name.
    unique->bound = true;
  }
  if (rel.properties)
    plan = KORVEL_TRY(relationship_filters(std::move(plan), *rel_variable, rel, scope));
  plan = KORVEL_TRY(property_filters(std::move(plan), target, node.properties, node.span));
  if (node.labels.any_of && node.labels.labels.size() > 1)
    return disjunction_filter(std::move(plan), target, node.labels.labels, node.span);
  return plan;
}

// `p = ...` without a shortest-path selector.
PlanResult lower_path_binding(const PathPattern& part, PlanPtr input, bool optional,
                              BindingScope& scope, PatternRelationships& rels) {
  // Each element of a named path needs a name to be passed to __path. The names are written into a
  // copy, as the caller's pattern is const.
  Pattern named = clone_pattern(part.pattern);
  // The names are not put into scope here, otherwise lower_pattern would take the start node for
  // an already bound one and would not scan for it. The leading space keeps them apart from
  // identifiers written without quotes.
  auto name_element = [&scope](std::optional<Ident>& variable, Span span) {
    if (!variable) variable = generated(" anon" + std::to_string(scope.anon_counter++), span);
  };
  name_element(named.start.variable, named.start.span);
  for (PatternLink& hop : named.chain) {
    name_element(hop.rel.variable, hop.rel.span);
    name_element(hop.node.variable, hop.node.span);
  }
  // A lone variable-length hop names its path on its Expand; otherwise
  // each variable-length segment names its own and __path splices them.
  const bool lone_segment = named.chain.size() == 1 && named.chain.front().rel.range;
  // Taken before the pattern is lowered, because lowering advances the counter; it is what ties
  // hop i of this part to entry first + i.
  const size_t first = rels.next;
  // The segment marks must be set before lower_pattern runs: lower_hop reads them to decide
  // whether the Expand names its path, and the argument list below needs that name.
  if (!lone_segment)
    for (size_t i = 0; i < named.chain.size(); ++i)
      if (named.chain[i].rel.range && first + i < rels.entries.size())
        rels.entries[first + i].segment = true;
  PlanPtr plan = KORVEL_TRY(lower_pattern(named, std::move(input), optional, PathSearch::Plain,
                                          scope, &rels));
  const Ident& p = *part.variable;
  // The path name is added after the pattern's own names, so using it for an element as well, as
  // in `p = (p)-->(b)`, fails at this insert.
  if (!scope.names.insert(p.name).second)
    return unexpected(binding_already_in_scope(p.name, p.span));
  if (lone_segment) return set_path_variable(std::move(plan), p.name);

  FunctionCall path{{generated("__path", p.span)}, p.span, {}, false};
  // Nodes and links alternate, beginning and ending with a node: n hops need 2n + 1 arguments. `p
  // = (a)-[r]->(b)-[*1..3]->(c)` passes a, r, b, the segment's path and c, which is five. A lone
  // node passes just itself.
  path.args.reserve(2 * named.chain.size() + 1);
  path.args.push_back(variable_expr(*named.start.variable, p.span));
  for (size_t i = 0; i < named.chain.size(); ++i) {
    const PatternLink& hop = named.chain[i];
    if (hop.rel.range && first + i < rels.entries.size() && rels.entries[first + i].segment) {
      // The segment's path is passed, not its relationship list, since the list lacks the nodes in
      // between.
      path.args.push_back(name_expr(rels.entries[first + i].name, p.span));
    } else if (hop.rel.range) {
      return unexpected(make_error(LowerErrorKind::InvalidPattern,
                                   "a variable-length segment of a named path lost its path",
                                   hop.rel.span));
    } else {
      path.args.push_back(variable_expr(*hop.rel.variable, p.span));
    }
    path.args.push_back(variable_expr(*hop.node.variable, p.span));
  }
  std::vector<plan::ProjectionItem> items;
  items.push_back(plan::ProjectionItem{Expr{std::move(path), p.span}, p.name});
  return make_plan(plan::Project{false, true, std::move(plan), std::move(items)});
}

PlanResult lower_shortest_path(const PathPattern& part, PlanPtr input, bool optional,
                               BindingScope& scope, PatternRelationships& rels) {
  auto unsupported = [](std::string message, Span span) {
    return unexpected(make_error(LowerErrorKind::UnsupportedFeature, std::move(message), span));
  };
  if (!part.variable)
    return unsupported(
        "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
        "shortestPath(...)`)",
        part.span);
  const Pattern& pattern = part.pattern;
  if (pattern.chain.size() != 1)
    return unsupported(
        "shortestPath accepts a single relationship hop; split multi-leg paths across separate "
        "MATCH clauses",
        part.span);
  const RelPattern& rel = pattern.chain.front().rel;
  // Stays null both for a plain hop without a range and for an upper bound given as a parameter,
  // so these are refused together with an unbounded range.
  const uint32_t* max = rel.range ? std::get_if<uint32_t>(&rel.range->max.value) : nullptr;
  if (!max || *max == VarLengthRange::kUnbounded)
    return unsupported(
        "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
        "rejected",
        rel.span);
  if (!pattern.start.variable)
    return unsupported(
        "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
        "MATCH p = shortestPath((a)-[*..15]-(b))`)",
        pattern.start.span);
  const NodePattern& target = pattern.chain.front().node;
  if (!target.variable)
    return unsupported("shortestPath target must reference a previously bound node",
                       target.span);
  const Ident& p = *part.variable;
  // A path name that is already bound is refused before any of the pattern is lowered.
  if (!scope.names.insert(p.name).second)
    return unexpected(binding_already_in_scope(p.name, p.span));
  // lower_match_parts sends only parts with a selector here, so whatever is not ShortestPath asks
  // for all shortest paths.
  PathSearch search = part.shortest == PathSelector::ShortestPath ? PathSearch::Shortest
                                                                  : PathSearch::AllShortest;
  PlanPtr plan =
      KORVEL_TRY(lower_pattern(pattern, std::move(input), optional, search, scope, &rels));
  // The hop has become an Expand, perhaps under Filters; the path gets its name there.
  return set_path_variable(std::move(plan), p.name);
}

}  // namespace

namespace {

PlanResult lower_match_parts(const MatchClause& clause, PlanPtr input, bool optional,
                             BindingScope& scope) {
  PlanPtr plan = std::move(input);
  // Made once for the clause, so relationships are kept distinct across comma-separated parts too:
  // in `(a)-[r]->(b), (c)-[s]->(d)` r and s must differ. Separate MATCH clauses each make their
  // own set and may reuse an edge.
  PatternRelationships rels = PatternRelationships::of(clause.patterns);
  // The plan of one part is the input of the next, so a later part that starts at a node of an
  // earlier one continues from it, and one with a new start node is combined through a
  // CrossProduct.
  for (const PathPattern& part : clause.patterns) {
    if (part.shortest != PathSelector::Plain) {
      plan = KORVEL_TRY(lower_shortest_path(part, std::move(plan), optional, scope, rels));
    } else if (part.variable) {
      plan = KORVEL_TRY(lower_path_binding(part, std::move(plan), optional, scope, rels));
    } else {
      plan = KORVEL_TRY(lower_pattern(part.pattern, std::move(plan), optional, PathSearch::Plain,
                                      scope, &rels));
    }
  }
  // The front end never yields a MATCH without a pattern.
  if (!plan) plan = make_plan(plan::Empty{});
  // Has to wait until all parts are lowered, because its list names every checked relationship of
  // the clause.
  if (!optional) plan = all_distinct_filter(std::move(plan), rels, scope, clause.span);
  // The maps are evaluated only when rows come: check them now, with every
  // name of the clause bound.
  for (const PathPattern& part : clause.patterns)
    KORVEL_TRY(check_property_maps(part.pattern, scope));
  if (clause.where_clause) {
    // WHERE is checked and lowered last, when the names of all parts are in scope.
    KORVEL_TRY(check_in_scope(*clause.where_clause, scope));
    plan = KORVEL_TRY(lower_where(std::move(plan), *clause.where_clause, scope));
  }
  return plan;
}

}  // namespace

// OPTIONAL MATCH is an optional apply: per input row, the whole pattern with
// its property maps and WHERE runs over the row's bindings; a row without a
// match is kept once with the names the clause binds set to null.
PlanResult lower_match(const MatchClause& clause, PlanPtr input, BindingScope& scope) {
  if (!clause.optional) return lower_match_parts(clause, std::move(input), false, scope);
  // A copy taken before lowering, which adds names to scope. It serves twice: as the list of
  // bindings the sub-plan may read and as the baseline for finding the names the clause adds.
  const NameSet before = scope.names;
  // With nothing bound yet there is nothing to correlate on.
  PlanPtr argument =
      before.empty()
          ? nullptr
          : make_plan(plan::Argument{std::vector<std::string>(before.begin(), before.end())});
  // The pattern is lowered like a plain MATCH, so its Filters may drop rows inside the sub-plan.
  // Keeping the outer row is left to the Apply around it.
  PlanPtr sub = KORVEL_TRY(lower_match_parts(clause, std::move(argument), false, scope));
  std::vector<std::string> added;
  // Generated names were put into scope as well, so those are also set to null on a row without a
  // match.
  for (const std::string& name : scope.names)
    if (!before.contains(name)) added.push_back(name);
  PlanPtr outer = input ? std::move(input) : make_plan(plan::Empty{});
  return make_plan(plan::Apply{std::move(outer), std::move(sub), true, std::move(added)});
}

PatternRelationships PatternRelationships::of(std::span<const PathPattern> parts) {
  PatternRelationships out;
  // A shortest-path search picks its one relationship by length alone.
  for (const PathPattern& part : parts) {
    if (part.variable) ++out.mentions[part.variable->name];
    // A shortest-path part still adds its entry, only unchecked. Leaving it out would shift the
    // entries of the parts after it against the hop counter.
    add_relationships(part.pattern, part.shortest == PathSelector::Plain, out);
  }
  mark_overlaps(out);
  return out;
}

// For a pattern lowered by itself, outside a clause: all its relationships are candidates, and no
// path variable is counted.
PatternRelationships PatternRelationships::of(const Pattern& pattern) {
  PatternRelationships out;
  add_relationships(pattern, true, out);
  mark_overlaps(out);
  return out;
}

PlanResult lower_pattern(const Pattern& pattern, PlanPtr input, bool optional, PathSearch shortest,
                         BindingScope& scope, PatternRelationships* relationships) {
  // Without a shared set from the caller the pattern keeps its own, and this function must then
  // also add the closing uniqueness test. With a shared set the caller adds it after its last
  // part.
  PatternRelationships own;
  if (!relationships) {
    own = PatternRelationships::of(pattern);
    relationships = &own;
  }
  const NodePattern& start = pattern.start;
  PlanPtr plan;
  if (start.variable && scope.names.contains(start.variable->name)) {
    // The kind is read from the input before the next statement moves it away.
    KORVEL_TRY(check_bound_node(*start.variable, input.get(), start.span));
    // Without an input the start node comes from an outer row, so an Argument holding just its
    // name stands in as the leaf.
    plan = input ? std::move(input)
                 : make_plan(plan::Argument{std::vector<std::string>{start.variable->name}});
    // This test goes in first and so lies below the label and property Filters, which then see
    // only rows it let through.
    if (!optional) plan = bound_node_test(std::move(plan), start, pattern.chain.empty());
    if (!optional) plan = KORVEL_TRY(bound_node_filters(std::move(plan), start));
  } else if (auto r = pattern.chain.empty()
                        ? std::nullopt
                        : KORVEL_TRY(bound_relationship(pattern.chain.front().rel, scope,
                                                        *relationships, input.get()));
             r && !pattern.chain.front().rel.range) {
    // Only a single bound relationship can supply its start node. With a bound variable-length
    // list the start node is scanned as usual, and lower_hop compares the whole list afterwards.
    plan = KORVEL_TRY(
        lower_start_at_relationship(start, *r, pattern.chain.front().rel.direction, std::move(input),
                                    scope));
  } else {
    plan = KORVEL_TRY(lower_start_node(start, std::move(input), scope));
  }
  // Each hop starts from the node of the one before; lower_hop takes its source from this pointer
  // when that node has a name.
  const NodePattern* previous = &start;
  for (const PatternLink& hop : pattern.chain) {
    plan = KORVEL_TRY(lower_hop(pattern, *previous, hop, std::move(plan), optional, shortest, scope,
                                *relationships));
    previous = &hop.node;
  }
  if (relationships == &own && !optional)
    plan = all_distinct_filter(std::move(plan), own, scope, pattern.span);
  return plan;
}

PlanPtr combine_with_input(PlanPtr input, PlanPtr leaf) {
  // Empty is neutral on either side, so a first clause yields its bare leaf without a
  // CrossProduct. Otherwise the input stays on the left and the new leaf on the right, an order
  // source_of depends on.
  if (!input || input->is<plan::Empty>()) return leaf;
  if (leaf->is<plan::Empty>()) return input;
  return make_plan(plan::CrossProduct{std::move(input), std::move(leaf)});
}

LowerResult<PlanPtr> label_filters(PlanPtr plan, const Ident& variable, const NodePattern& node) {
  const auto& labels = node.labels.labels;
  // The callers have put the first label into their scan or lookup, so with fewer than two labels
  // nothing is left to test. A disjunction is tested in full, because none of its labels went
  // there.
  if (labels.size() < 2) return plan;
  if (node.labels.any_of) return disjunction_filter(std::move(plan), variable, labels, node.span);
  for (size_t i = 1; i < labels.size(); ++i)
    plan = filter(std::move(plan), label_test(variable, labels[i].name, node.span));
  return plan;
}

PlanPtr set_path_variable(PlanPtr plan, const std::string& name) {
  // Looks through the Filters on top for the nearest Expand and changes it in place. If another
  // operator comes first, the plan is returned as it is.
  LogicalPlan* p = plan.get();
  while (p) {
    if (auto* f = p->get_if<plan::Filter>()) {
      p = f->input.get();
    } else {
      auto* e = p->get_if<plan::Expand>();
      if (!e) break;
      // A path already named by lower_hop keeps its name, since uniqueness tests in the Filters
      // above refer to it. The wanted name is then added by a Project as a second name for the
      // same path.
      if (!e->path_variable) {
        e->path_variable = name;
        break;
      }
      Span span;
      std::vector<plan::ProjectionItem> items;
      items.push_back(plan::ProjectionItem{name_expr(*e->path_variable, span), name});
      return make_plan(plan::Project{false, true, std::move(plan), std::move(items)});
    }
  }
  return plan;
}

LowerResult<void> check_property_maps(const Pattern& pattern, const BindingScope& scope) {
  // Checks only the values of written maps; a missing map passes. The first value that fails the
  // scope check ends the walk with its error.
  auto check = [&scope](const std::optional<Properties>& properties) -> LowerResult<void> {
    if (properties)
      if (const auto* map = std::get_if<Properties::Map>(&properties->value))
        for (const MapEntry& e : map->entries) KORVEL_TRY(check_in_scope(e.value, scope));
    return {};
  };
  KORVEL_TRY(check(pattern.start.properties));
  for (const PatternLink& hop : pattern.chain) {
    KORVEL_TRY(check(hop.rel.properties));
    KORVEL_TRY(check(hop.node.properties));
  }
  return {};
}

LowerResult<void> check_bound_node(const Ident& variable, const LogicalPlan* plan, Span span) {
  // Without a plan nothing is known about the binding, and it is accepted just like one of unknown
  // kind. Only a kind known to be something else is an error.
  if (!plan) return {};
  const BindingKind kind = binding_kind(*plan, variable.name);
  if (kind == BindingKind::Unknown || kind == BindingKind::Node) return {};
  return unexpected(variable_type_conflict(variable.name, kind, "a node", span));
}

LowerError id_lookup_label_error(Span span) {
  return make_error(LowerErrorKind::UnsupportedFeature,
                    "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)",
                    span);
}

PlanResult lower_where(PlanPtr plan, const Expr& predicate, const BindingScope& scope) {
  // Aggregates are looked for in the whole predicate before it is split, so one hidden in any
  // conjunct is refused.
  if (contains_aggregate(predicate))
    return unexpected(invalid_aggregation("in WHERE", predicate.span));
  std::vector<Expr> residual;
  for (Expr& conjunct : optimize::split_conjuncts(predicate)) {
    // Only an EXISTS standing as a whole conjunct, bare or under a single NOT, becomes a
    // SemiApply. For `a.x = 1 AND NOT EXISTS {...}` an anti SemiApply is stacked on the plan and
    // `a.x = 1` is filtered above it. An EXISTS inside an OR stays in its conjunct and goes to the
    // residual.
    const Expr* test = &conjunct;
    bool anti = false;
    if (const auto* u = std::get_if<UnaryExpr>(&conjunct.kind); u && u->op == UnaryOp::Not &&
        (std::holds_alternative<ExistsSubquery>(u->operand->kind) ||
         std::holds_alternative<ExistsPattern>(u->operand->kind))) {
      test = u->operand.get();
      anti = true;
    }
    if (!std::holds_alternative<ExistsSubquery>(test->kind) &&
        !std::holds_alternative<ExistsPattern>(test->kind)) {
      residual.push_back(std::move(conjunct));
      continue;
    }
    PlanPtr right = KORVEL_TRY(lower_exists(*test, scope));
    plan = make_plan(plan::SemiApply{anti, std::move(plan), std::move(right)});
  }
  if (residual.empty()) return plan;
  if (residual.size() > kMaxExpressionHeight)
    return unexpected(expression_too_deep(predicate.span));
  // Joins what is left into one predicate; the empty case returned above, so there is something to
  // join.
  Expr rest = *optimize::conjoin(std::move(residual));
  if (has_pattern_predicate(rest)) {
    // The lists the hoisted tests fill are read by this Filter alone.
    BindingScope local = scope;
    rest = KORVEL_TRY(hoist_pattern_predicates(rest, plan, local));
  }
  return filter(std::move(plan), std::move(rest));
}

Expr property_equality(const Ident& variable, const Ident& key, const Expr& value, Span span) {
  // The value is cloned, so the same map entry can be lowered again. By Cypher's rules a
  // comparison with null is not true, so `{x: null}` matches no node, and a node lacking the
  // property does not match either.
  Expr access{PropertyAccess{boxed(variable_expr(variable, span)),
                             Ident{key.name, span, key.quoted}, span},
              span};
  return Expr{BinaryExpr{BinaryOp::Eq, boxed(std::move(access)), boxed(clone_expr(value))}, span};
}

Expr label_test(const Ident& variable, const std::string& label, Span span) {
  // The label travels as a string literal argument, not as an identifier, so it needs no quoting
  // whatever characters it contains.
  FunctionCall call{{generated("__label_eq", span)}, span, {}, false};
  call.args.push_back(variable_expr(variable, span));
  call.args.push_back(Expr{Literal{label}, span});
  return Expr{std::move(call), span};
}

Expr label_disjunction(const Ident& variable, std::span<const Ident> labels, Span span) {
  // A disjunction of nothing is false, which also keeps front() from being called on an empty
  // list.
  if (labels.empty()) return Expr{Literal{false}, span};
  // The tree leans left: A|B|C becomes (A OR B) OR C, each further label adding one level.
  // disjunction_filter limits the label count for this reason.
  Expr out = label_test(variable, labels.front().name, span);
  for (size_t i = 1; i < labels.size(); ++i)
    out = Expr{BinaryExpr{BinaryOp::Or, boxed(std::move(out)),
                          boxed(label_test(variable, labels[i].name, span))},
               span};
  return out;
}

}  // namespace korvel::lower
