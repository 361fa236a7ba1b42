/*
 * Finds what a name stands for at the top of a plan by walking down through the inputs until an
 * operator binds it. The name sought can change on the way, since a projection such as `a AS b`
 * sends the search on for `a`. An operator the walk cannot see through ends it with Unknown, which
 * therefore means undecided, not unbound.
 */
#include "korvel/query/plan/binding_kind.h"

#include <variant>


namespace korvel::lower {

namespace {

using cypher::Expr;

// A literal value other than null: what it is bound to is known not to be
// a graph element.
bool is_value_literal(const Expr& e) {
  // NULL is left out and ends up as Unknown, because a null says nothing about the kind of
  // element.
  if (const auto* l = std::get_if<cypher::Literal>(&e.kind))
    return !std::holds_alternative<cypher::NullLiteral>(l->value);
  return std::holds_alternative<cypher::ListExpr>(e.kind) ||
         std::holds_alternative<cypher::MapExpr>(e.kind);
}

// For a bare variable this overwrites `wanted` with the source name and sets `follow`; the caller
// then ignores the returned kind and searches on below the projection.
BindingKind of_projected(const Expr& e, std::string& wanted, bool& follow) {
  follow = false;
  if (const auto* v = std::get_if<cypher::Variable>(&e.kind)) {
    wanted = v->name.name;
    follow = true;
    return BindingKind::Unknown;
  }
  if (const auto* f = std::get_if<cypher::FunctionCall>(&e.kind);
      f && f->name.size() == 1 && f->name.front().name == "__path")
    return BindingKind::Path;
  if (is_value_literal(e)) return BindingKind::Value;
  return BindingKind::Unknown;
}

// Unknown here means that these elements do not bind the name, and the caller goes on to the
// input. Relationship endpoints are not looked at, and an unnamed relationship matches no name.
BindingKind of_created(const std::vector<plan::CreateElement>& elements, const std::string& name) {
  for (const plan::CreateElement& e : elements) {
    if (const auto* n = std::get_if<plan::CreateElement::Node>(&e.value)) {
      if (n->variable == name) return BindingKind::Node;
    } else if (std::get<plan::CreateElement::Relationship>(e.value).variable == name) {
      return BindingKind::Relationship;
    }
  }
  return BindingKind::Unknown;
}

}  // namespace

BindingKind binding_kind(const plan::LogicalPlan& plan, const std::string& name) {
  const plan::LogicalPlan* p = &plan;
  std::string wanted = name;
  while (p) {
    if (const auto* s = p->get_if<plan::NodeScan>())
      return s->variable == wanted ? BindingKind::Node : BindingKind::Unknown;
    if (const auto* n = p->get_if<plan::NodeById>()) {
      if (n->variable == wanted) return BindingKind::Node;
    } else if (const auto* n = p->get_if<plan::NodeByPropertyValue>()) {
      if (n->variable == wanted) return BindingKind::Node;
    } else if (const auto* e = p->get_if<plan::Expand>()) {
      if (e->target == wanted) return BindingKind::Node;
      if (e->rel_variable == wanted)
        return e->var_length ? BindingKind::Relationships : BindingKind::Relationship;
      if (e->path_variable == wanted) return BindingKind::Path;
    } else if (const auto* pr = p->get_if<plan::Project>()) {
      const plan::ProjectionItem* item = nullptr;
      // There is no break, so the last item with the alias wins. For `MATCH (a) WITH a AS b` and
      // the name b, the item's expression is the variable a, `wanted` becomes a, and the scan
      // below answers Node.
      for (const plan::ProjectionItem& i : pr->items)
        if (i.alias == wanted) item = &i;
      if (item) {
        bool follow = false;
        BindingKind kind = of_projected(item->expr, wanted, follow);
        if (!follow) return kind;
      } else if (!pr->keep_input) {
        // Names the projection does not list end here, so a binding further down must not be
        // reported. With `keep_input` they pass through and the walk continues.
        return BindingKind::Unknown;
      }
    } else if (const auto* c = p->get_if<plan::Create>()) {
      if (BindingKind k = of_created(c->elements, wanted); k != BindingKind::Unknown) return k;
    } else if (const auto* m = p->get_if<plan::Merge>()) {
      if (BindingKind k = of_created(m->pattern, wanted); k != BindingKind::Unknown) return k;
    } else if (const auto* a = p->get_if<plan::Apply>()) {
      // Both sides are searched for `wanted`, which a projection above may have changed, and not
      // for `name`. The right side is asked only when the left cannot tell.
      BindingKind k = binding_kind(*a->left, wanted);
      return k != BindingKind::Unknown ? k : binding_kind(*a->right, wanted);
    } else if (const auto* c = p->get_if<plan::CrossProduct>()) {
      BindingKind k = binding_kind(*c->left, wanted);
      return k != BindingKind::Unknown ? k : binding_kind(*c->right, wanted);
    } else if (!p->is<plan::Filter>() && !p->is<plan::SemiApply>() && !p->is<plan::TopN>() &&
               !p->is<plan::Distinct>() && !p->is<plan::Set>() && !p->is<plan::Remove>()) {
      // Unwind, aggregates, arguments, procedures, deletes: not known.
      return BindingKind::Unknown;
    }
    auto kids = plan::children(*p);
    p = kids.empty() ? nullptr : kids[0];
  }
  return BindingKind::Unknown;
}

std::string_view binding_kind_text(BindingKind kind) {
  switch (kind) {
    case BindingKind::Node: return "a node";
    case BindingKind::Relationship: return "a relationship";
    case BindingKind::Relationships: return "a list of relationships";
    case BindingKind::Path: return "a path";
    case BindingKind::Value: return "a value that is not a graph element";
    case BindingKind::Unknown: break;
  }
  return "a value";
}

}  // namespace korvel::lower
