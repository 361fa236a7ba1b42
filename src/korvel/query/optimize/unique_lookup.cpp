/*
 * Turns a Filter over a bare node scan, or over a cross product whose right side is one, into a
 * lookup by property value or by id. unique_lookup_pass walks the plan from the top and hands each
 * Filter to rewrite_filter, which tries a property equality, then an id equality, then an IN list.
 * The matchers in the unique_lookup namespace take expressions by const reference and return
 * clones, so a rule that gives up leaves the Filter as it was. PlannerStatistics decides whether a
 * property lookup is possible and of which kind; id lookups need no statistics.
 */
#include "korvel/query/optimize/unique_lookup.h"

#include "korvel/core/ascii_text.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/output_variables.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

namespace unique_lookup {

namespace {

using namespace cypher;

bool is_variable(const Expr& e, const std::string& name) {
  const auto* v = std::get_if<Variable>(&e.kind);
  return v && v->name.name == name;
}

// Matches `n.p` where the base is the variable itself, so `n.a.p` gives null. The result points
// into `e` and lives no longer than that expression.
const std::string* property_on(const Expr& e, const std::string& variable) {
  const auto* pa = std::get_if<PropertyAccess>(&e.kind);
  if (!pa || !pa->base || !is_variable(*pa->base, variable)) return nullptr;
  return &pa->key.name;
}

const BinaryExpr* equality(const Expr& e) {
  const auto* b = std::get_if<BinaryExpr>(&e.kind);
  return b && b->op == BinaryOp::Eq ? b : nullptr;
}

// Joins the parts of a qualified name with dots: parts `Foo` and `Bar` give "foo.bar". Comparing
// the whole name keeps a qualified function such as `foo.id` from passing for `id`.
std::string joined_lower_name(const FunctionCall& f) {
  std::string out;
  for (size_t i = 0; i < f.name.size(); ++i) out += (i ? "." : "") + f.name[i].name;
  return ascii_lower(out);
}

}  // namespace

// The whole predicate must be one equality; an AND of two is not split here. The left side is
// tried first, so `n.a = n.b` yields property a with the value `n.b`, and callers must reject a
// value that reads the variable being looked up.
std::optional<PropertyMatch> match_property_equality(const Expr& predicate,
                                                     const std::string& variable) {
  const BinaryExpr* eq = equality(predicate);
  if (!eq) return std::nullopt;
  if (const std::string* p = property_on(*eq->left, variable))
    return PropertyMatch{*p, clone_expr(*eq->right)};
  if (const std::string* p = property_on(*eq->right, variable))
    return PropertyMatch{*p, clone_expr(*eq->left)};
  return std::nullopt;
}

// Case does not matter, so `ID(n)` and `elementId(n)` both match, but the single argument must be
// the bare variable.
bool is_id_call(const Expr& expr, const std::string& variable) {
  const auto* f = std::get_if<FunctionCall>(&expr.kind);
  if (!f || f->args.size() != 1 || !is_variable(f->args.front(), variable)) return false;
  const std::string name = joined_lower_name(*f);
  return name == "id" || name == "elementid";
}

std::optional<Expr> match_id_equality(const Expr& predicate, const std::string& variable) {
  const BinaryExpr* eq = equality(predicate);
  if (!eq) return std::nullopt;
  if (is_id_call(*eq->left, variable)) return clone_expr(*eq->right);
  if (is_id_call(*eq->right, variable)) return clone_expr(*eq->left);
  return std::nullopt;
}

// A property that is both unique and indexed counts as Unique. None means the statistics know no
// such label or property, or list it without an index, and the caller then keeps its scan.
std::optional<plan::LookupKind> lookup_kind_for(const PlannerStatistics& statistics,
                                                std::string_view label,
                                                std::string_view property) {
  auto l = statistics.labels.find(label);
  if (l == statistics.labels.end()) return std::nullopt;
  auto p = l->second.properties.find(property);
  if (p == l->second.properties.end()) return std::nullopt;
  if (p->second.unique) return plan::LookupKind::Unique;
  if (p->second.indexed) return plan::LookupKind::Indexed;
  return std::nullopt;
}

// Serves scans without a label: one label with the property unique or indexed is enough.
bool any_label_indexed(const PlannerStatistics& statistics, std::string_view property) {
  for (const auto& [name, ls] : statistics.labels) {
    auto p = ls.properties.find(property);
    if (p != ls.properties.end() && (p->second.unique || p->second.indexed)) return true;
  }
  return false;
}

std::optional<CorrelatedLookup> match_correlated_lookup(const LogicalPlan& left,
                                                        const std::optional<std::string>& label,
                                                        const std::string& variable,
                                                        const PlannerStatistics& statistics,
                                                        PropertyMatch match) {
  NameSet bound;
  lower::output_variables(left, bound);
  // The value is computed from a left row before the lookup runs, so each variable in it must come
  // from the left plan. For `b.k = a.k` with b on the right, `a` must be bound there; a value
  // without variables, such as 5, passes too.
  if (!is_subset(expr_variables(match.value), bound)) return std::nullopt;
  // The property moves into `out` here, so the checks below must read `out.property` and not
  // `match.property`. Without a label, the empty label and the Indexed kind set here are the final
  // answer.
  CorrelatedLookup out{"", plan::LookupKind::Indexed, variable, std::move(match.property),
                       std::move(match.value)};
  if (!label) {
    if (!any_label_indexed(statistics, out.property)) return std::nullopt;
    return out;
  }
  auto kind = lookup_kind_for(statistics, *label, out.property);
  if (!kind) return std::nullopt;
  out.label = *label;
  out.lookup_kind = *kind;
  return out;
}

}  // namespace unique_lookup

namespace {

using namespace plan;

// A scan without predicates of its own; a projection of its properties does
// not matter, since a lookup reads the whole node.
bool plain_scan(const LogicalPlan& p) {
  const auto* s = p.get_if<NodeScan>();
  // The rewrites carry over just the label and the variable of the scan, so predicates held by the
  // scan itself would be lost.
  return s && s->predicates.empty();
}

// The input of a lookup that depends on no outer row. vector_search_source relies on this leaf to
// recognise such lookups.
PlanPtr empty_input() { return make_plan(plan::Empty{}); }

// Items of `x IN [...]` that lookups find exactly as the test matches them:
// literals and parameters, and never two numbers of different kinds, since
// a lookup of 1 and of 1.0 would find the same nodes twice. Ids are found by
// their text alone, so any parameters do; for properties at most one, and
// then beside no number.
bool lookup_items(const cypher::ListExpr& list, bool ids) {
  bool ints = false, floats = false;
  size_t parameters = 0;
  for (const Expr& item : list.items) {
    if (std::holds_alternative<cypher::Parameter>(item.kind)) {
      ++parameters;
      continue;
    }
    const auto* lit = std::get_if<cypher::Literal>(&item.kind);
    if (!lit) return false;
    ints |= std::holds_alternative<int64_t>(lit->value);
    floats |= std::holds_alternative<double>(lit->value);
  }
  if (ids) return true;
  // For properties, `[1, 2]`, `['a', 1]` and `[$p, 'a']` pass, while `[1, 2.0]`, `[$p, 1]` and
  // `[$p, $q]` do not: a parameter's kind is unknown while planning, so $p could be 1 and $q 1.0.
  if (parameters > 1 || (parameters == 1 && (ints || floats))) return false;
  return !(ints && floats);
}

// `id(n) IN [...]` or an indexed `n.p IN [...]` over a scan: one lookup per
// distinct item instead of the whole label. The test stays above the
// lookups, so they only narrow what it sees.
std::optional<LogicalPlan> rewrite_in_list(Filter& f, const NodeScan& s,
                                           const PlannerStatistics& statistics) {
  using namespace unique_lookup;
  const auto* in = std::get_if<cypher::InExpr>(&f.predicate.kind);
  if (!in) return std::nullopt;
  const auto* list = std::get_if<cypher::ListExpr>(&in->right->kind);
  if (!list || !expr_variables(*in->right).empty()) return std::nullopt;
  const bool ids = is_id_call(*in->left, s.variable);
  const std::string* property = ids ? nullptr : property_on(*in->left, s.variable);
  if ((!ids && !property) || !lookup_items(*list, ids)) return std::nullopt;
  std::optional<LookupKind> kind;
  // For ids `kind` stays empty, which is fine because it is dereferenced below in the property
  // branch alone.
  if (property) {
    if (s.label) kind = lookup_kind_for(statistics, *s.label, *property);
    else if (any_label_indexed(statistics, *property)) kind = LookupKind::Indexed;
    if (!kind) return std::nullopt;
  }
  // Each item needs a name the lookup can read; it is built from the scan variable, so `n` gives
  // `__anon_in_n`.
  const std::string item = "__anon_in_" + s.variable;
  const auto span = in->right->span;
  // Unwind makes one row per item and Distinct drops repeats. Without Distinct, `n.p IN [3, 3]`
  // would look up the same nodes twice, and the Filter above would keep both copies.
  PlanPtr items = make_plan(Distinct{make_plan(Unwind{empty_input(), clone_expr(*in->right), item})});
  Expr value{cypher::Variable{cypher::Ident{item, span}}, span};
  // `property` points into the predicate of `f`, so the lookup is built before that predicate is
  // moved into the new Filter.
  PlanPtr lookup =
      ids ? make_plan(NodeById{std::move(items), s.label, s.variable, std::move(value), true})
          : make_plan(NodeByPropertyValue{*kind, std::move(items), s.label.value_or(""), s.variable,
                                          *property, std::move(value)});
  return Filter{std::move(lookup), std::move(f.predicate)};
}

// The Filter rule; nullopt when no shape matches.
std::optional<LogicalPlan> rewrite_filter(Filter& f, const PlannerStatistics& statistics) {
  using namespace unique_lookup;
  LogicalPlan& c = *f.input;
  if (plain_scan(c)) {
    const NodeScan& s = *c.get_if<NodeScan>();
    // The lookup replaces the scan that binds the variable, so its value cannot read that
    // variable: `n.a = n.b` is refused here and stays a Filter.
    if (auto m = match_property_equality(f.predicate, s.variable);
        m && !expr_variables(m->value).contains(s.variable)) {
      if (!s.label && any_label_indexed(statistics, m->property))
        return NodeByPropertyValue{LookupKind::Indexed, empty_input(), "", s.variable,
                                   std::move(m->property), std::move(m->value)};
      if (s.label)
        if (auto k = lookup_kind_for(statistics, *s.label, m->property))
          return NodeByPropertyValue{*k, empty_input(), *s.label, s.variable,
                                     std::move(m->property), std::move(m->value)};
    }
    if (auto id = match_id_equality(f.predicate, s.variable))
      return NodeById{empty_input(), s.label, s.variable, std::move(*id), true};
    return rewrite_in_list(f, s, statistics);
  }
  // Just the right side of the product is tried; the left side becomes the input of the lookup,
  // which then runs once per left row.
  if (auto* cp = c.get_if<CrossProduct>(); cp && plain_scan(*cp->right)) {
    const NodeScan& r = *cp->right->get_if<NodeScan>();
    auto m = match_property_equality(f.predicate, r.variable);
    if (!m) return std::nullopt;
    auto found = match_correlated_lookup(*cp->left, r.label, r.variable, statistics, std::move(*m));
    if (!found) return std::nullopt;
    // The caller does not descend into a rewritten node, so the left plan gets its own pass here;
    // otherwise Filters inside it would keep their scans.
    PlanPtr input = make_plan(unique_lookup_pass(std::move(*cp->left), statistics));
    return NodeByPropertyValue{found->lookup_kind, std::move(input), std::move(found->label),
                               std::move(found->variable), std::move(found->property),
                               std::move(found->value)};
  }
  return std::nullopt;
}

}  // namespace

// A node is tried before its children and not again afterwards. Of two stacked Filters over a
// scan, the outer one matches no shape, and then the inner one may become the lookup beneath it.
LogicalPlan unique_lookup_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  if (auto* f = plan.get_if<Filter>()) {
    if (auto rewritten = rewrite_filter(*f, statistics)) return std::move(*rewritten);
  }
  rewrite_children(plan, Reach::AllChildren, [&statistics](LogicalPlan child) {
    return unique_lookup_pass(std::move(child), statistics);
  });
  return plan;
}

}  // namespace korvel::optimize
