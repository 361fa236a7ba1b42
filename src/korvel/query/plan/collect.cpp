/*
 * Recursive walks over expressions and plans that gather variable names into a set owned by the
 * caller, and a test built on them that tells whether a plan may write to nodes. The collectors
 * only add to the set, so results from several calls can be merged. For the write test, each SET,
 * REMOVE, DELETE or MERGE is judged against the names bound below it: a name counts as harmless
 * only if it is known as a relationship and not also as a node.
 */
#include "korvel/query/plan/collect.h"

#include <type_traits>

namespace korvel {

namespace expr {

void collect_variables(const cypher::Expr& e, NameSet& names) {
  using namespace cypher;
  // Child pointers may be null, and a null child adds nothing, so the branches below need no
  // checks of their own.
  auto walk = [&names](const ExprPtr& p) {
    if (p) collect_variables(*p, names);
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Variable>) {
          // Only the variable at the root of an access is a name: `a.b[i]` reports a and i, while
          // the property key b is not a variable.
          if (!names.contains(k.name.name)) names.insert(k.name.name);
        } else if constexpr (std::is_same_v<K, PropertyAccess>) {
          walk(k.base);
        } else if constexpr (std::is_same_v<K, IndexExpr>) {
          walk(k.base);
          walk(k.index);
        } else if constexpr (std::is_same_v<K, SliceExpr>) {
          walk(k.base);
          walk(k.from);
          walk(k.to);
        } else if constexpr (std::is_same_v<K, UnaryExpr> || std::is_same_v<K, IsNullExpr>) {
          walk(k.operand);
        } else if constexpr (std::is_same_v<K, BinaryExpr> || std::is_same_v<K, InExpr> ||
                             std::is_same_v<K, StringPredicate>) {
          walk(k.left);
          walk(k.right);
        } else if constexpr (std::is_same_v<K, FunctionCall>) {
          for (const Expr& a : k.args) collect_variables(a, names);
        } else if constexpr (std::is_same_v<K, CaseExpr>) {
          walk(k.subject);
          for (const CaseBranch& b : k.branches) {
            collect_variables(b.when, names);
            collect_variables(b.then, names);
          }
          walk(k.else_branch);
        } else if constexpr (std::is_same_v<K, ListExpr>) {
          for (const Expr& i : k.items) collect_variables(i, names);
        } else if constexpr (std::is_same_v<K, MapExpr>) {
          for (const MapEntry& m : k.entries) collect_variables(m.value, names);
        }
        // Literals, parameters, pattern predicates, comprehensions,
        // quantifiers and `*` read nothing that the walk reports.
      },
      e.kind);
}

}  // namespace expr

namespace plan {

namespace {

void insert_name(NameSet& names, const std::string& name) {
  if (!names.contains(name)) names.insert(name);
}

void collect_set_item(const SetItem& item, NameSet& names) {
  // The item's target counts as read even when its new value does not mention it.
  insert_name(names, item.variable());
  std::visit(
      [&names](const auto& i) {
        // Alternatives without a `value` member have no expression to walk and add only their
        // target. A new alternative that stores its expression under another member name would be
        // skipped silently.
        if constexpr (requires { i.value; }) expr::collect_variables(i.value, names);
      },
      item.value);
}

void collect_elements(const std::vector<CreateElement>& elements, NameSet& names) {
  for (const CreateElement& el : elements)
    std::visit(
        [&names](const auto& e) {
          for (const PropertyEntry& p : e.properties) expr::collect_variables(p.value, names);
        },
        el.value);
}

// `x <> y` over two bare variables, as lowering keeps the relationships of
// one pattern apart: relationships compare by identity, so the test never
// needs their properties.
bool identity_test(const Expr& e) {
  // Both sides must be bare variables: `r1 <> r2` qualifies, `r1.w <> r2.w` does not, since it
  // needs the properties.
  const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
  if (!b || b->op != cypher::BinaryOp::NotEq) return false;
  return std::holds_alternative<cypher::Variable>(b->left->kind) &&
         std::holds_alternative<cypher::Variable>(b->right->kind);
}

// A Filter's reads; without `include_identity`, identity tests are left out.
void collect_filter(const Expr& predicate, NameSet& names, bool include_identity) {
  // Peels an AND chain from the right. `p AND q AND x <> y` is held as `(p AND q) AND x <> y`, so
  // the loop tests `x <> y` first, then q, and the line after the loop handles p. An AND nested on
  // the right-hand side is not split but collected whole, identity tests included.
  const Expr* e = &predicate;
  while (const auto* b = std::get_if<cypher::BinaryExpr>(&e->kind)) {
    if (b->op != cypher::BinaryOp::And) break;
    if (include_identity || !identity_test(*b->right)) expr::collect_variables(*b->right, names);
    e = b->left.get();
  }
  if (include_identity || !identity_test(*e)) expr::collect_variables(*e, names);
}

// Handles the expressions of this one operator; the caller visits the children. An operator type
// without a branch adds nothing, so a new operator that holds expressions needs a branch here.
void collect_operator(const LogicalPlan& plan, NameSet& names, bool include_delete_variables) {
  auto walk = [&names](const Expr& e) { expr::collect_variables(e, names); };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeById>) {
          walk(op.id);
        } else if constexpr (std::is_same_v<Op, NodeByPropertyValue>) {
          walk(op.value);
        } else if constexpr (std::is_same_v<Op, Expand>) {
          // The one flag covers both exceptions: it decides about bare DELETE targets and also
          // about identity tests in Expand and Filter predicates.
          for (const Expr& p : op.predicates) collect_filter(p, names, include_delete_variables);
        } else if constexpr (std::is_same_v<Op, Filter>) {
          collect_filter(op.predicate, names, include_delete_variables);
        } else if constexpr (std::is_same_v<Op, Project>) {
          for (const ProjectionItem& i : op.items) walk(i.expr);
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          for (const GroupKey& k : op.group_keys) walk(k.expr);
          for (const AggregateItem& a : op.aggregates)
            std::visit(
                [&](const auto& f) {
                  using F = std::decay_t<decltype(f)>;
                  if constexpr (std::is_same_v<F, AggregateFunction::Count>) {
                    // Count is the one aggregate whose argument may be absent, in which case no
                    // variable is read.
                    if (f.argument) walk(*f.argument);
                  } else {
                    walk(f.argument);
                  }
                },
                a.function.value);
        } else if constexpr (std::is_same_v<Op, TopN>) {
          for (const SortKey& k : op.sort_keys) walk(k.expr);
        } else if constexpr (std::is_same_v<Op, Unwind> || std::is_same_v<Op, Foreach>) {
          walk(op.list);
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          walk(op.expr);
        } else if constexpr (std::is_same_v<Op, HashJoin> || std::is_same_v<Op, HashSemiJoin>) {
          for (const KeyPair& k : op.keys) {
            walk(k.left);
            walk(k.right);
          }
          if (op.residual) walk(*op.residual);
        } else if constexpr (std::is_same_v<Op, Create>) {
          collect_elements(op.elements, names);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          collect_elements(op.pattern, names);
          for (const SetItem& i : op.on_match) collect_set_item(i, names);
          for (const SetItem& i : op.on_create) collect_set_item(i, names);
        } else if constexpr (std::is_same_v<Op, Set>) {
          for (const SetItem& i : op.items) collect_set_item(i, names);
        } else if constexpr (std::is_same_v<Op, Remove>) {
          for (const RemoveItem& i : op.items) insert_name(names, i.variable());
        } else if constexpr (std::is_same_v<Op, Delete>) {
          for (const Expr& t : op.targets) {
            // Only a bare variable is skipped. A target such as `list[0]` has to be evaluated, so
            // its variables are reported with either setting.
            if (!include_delete_variables && std::holds_alternative<cypher::Variable>(t.kind))
              continue;
            walk(t);
          }
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          walk(op.query);
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          for (const Expr& a : op.args) walk(a);
        }
      },
      plan.op);
}

// Unnamed relationships are skipped, as there is no name that a later clause could use.
void relationship_variables_of(const std::vector<CreateElement>& elements, NameSet& names) {
  for (const CreateElement& el : elements)
    if (const auto* r = std::get_if<CreateElement::Relationship>(&el.value); r && r->variable)
      insert_name(names, *r->variable);
}

void node_variables_of(const std::vector<CreateElement>& elements, NameSet& names) {
  for (const CreateElement& el : elements) {
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
      insert_name(names, n->variable);
    } else {
      const auto& r = std::get<CreateElement::Relationship>(el.value);
      // The endpoints must be nodes whether or not this pattern creates them, so their names count
      // as nodes too.
      insert_name(names, r.source);
      insert_name(names, r.target);
    }
  }
}

// R and N of a write operator: the relationship and node variables its
// input binds.
struct Bindings {
  NameSet relationships;
  NameSet nodes;
  // A name bound nowhere in the input is not relationship-only. After `WITH r AS q`, q is in
  // neither set, so `SET q.w = 1` counts as a possible node write.
  bool relationship_only(const std::string& name) const {
    return is_relationship_only(name, relationships, nodes);
  }
};

Bindings bindings_of(const PlanPtr& input) {
  Bindings b;
  // Without an input both sets stay empty, so no name is relationship-only.
  if (input) {
    collect_relationship_variables(*input, b.relationships);
    collect_node_variables(*input, b.nodes);
  }
  return b;
}

// With `MATCH (a)-[r]->(b)` as input the sets are {r} and {a, b}: `SET r.w = 1` gives false and
// `SET a.w = 1` gives true. Labels exist only on nodes, so setting them needs no look at the
// variable. An empty list gives false.
bool set_items_touch_nodes(const std::vector<SetItem>& items, const Bindings& b) {
  for (const SetItem& item : items) {
    if (std::holds_alternative<SetItem::SetLabels>(item.value)) return true;
    if (!b.relationship_only(item.variable())) return true;
  }
  return false;
}

// The write rules at one node; children are tested by the caller.
bool node_writes_nodes(const LogicalPlan& plan) {
  if (const auto* c = plan.get_if<Create>()) {
    // A CREATE made only of relationships gives false, even though it connects nodes.
    for (const CreateElement& el : c->elements)
      if (std::holds_alternative<CreateElement::Node>(el.value)) return true;
    return false;
  }
  if (const auto* m = plan.get_if<Merge>()) {
    // ON MATCH and ON CREATE can use names that the pattern itself introduces, so these are added
    // to the input's bindings before the items are tested. Without that, r in `MERGE
    // (a)-[r:T]->(b) ON CREATE SET r.w = 1` would be unknown and count as a node.
    Bindings b = bindings_of(m->input);
    for (const CreateElement& el : m->pattern) {
      // A node element is enough for true, although at run time the MERGE may find a match and
      // create nothing.
      if (std::holds_alternative<CreateElement::Node>(el.value)) return true;
      const auto& r = std::get<CreateElement::Relationship>(el.value);
      if (r.variable) insert_name(b.relationships, *r.variable);
      insert_name(b.nodes, r.source);
      insert_name(b.nodes, r.target);
    }
    return set_items_touch_nodes(m->on_match, b) || set_items_touch_nodes(m->on_create, b);
  }
  if (const auto* s = plan.get_if<Set>()) return set_items_touch_nodes(s->items, bindings_of(s->input));
  if (const auto* r = plan.get_if<Remove>()) {
    Bindings b = bindings_of(r->input);
    for (const RemoveItem& item : r->items) {
      if (std::holds_alternative<RemoveItem::RemoveLabels>(item.value)) return true;
      if (!b.relationship_only(item.variable())) return true;
    }
    return false;
  }
  if (const auto* d = plan.get_if<Delete>()) {
    // DETACH applies to the deletion of nodes, so the targets need no look.
    if (d->detach) return true;
    Bindings b = bindings_of(d->input);
    for (const Expr& t : d->targets) {
      const auto* v = std::get_if<cypher::Variable>(&t.kind);
      // What an expression such as `list[0]` yields cannot be told from the plan, so any target
      // that is not a bare variable counts as a node.
      if (!v || !b.relationship_only(v->name.name)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

void collect_expression_variables(const LogicalPlan& plan, NameSet& names,
                                  bool include_delete_variables) {
  collect_operator(plan, names, include_delete_variables);
  for (const LogicalPlan* child : children(plan))
    collect_expression_variables(*child, names, include_delete_variables);
}

// Gathers names from the whole subtree without regard to projections: a name that a WITH dropped
// is still reported, and an alias given to a relationship is not.
void collect_relationship_variables(const LogicalPlan& plan, NameSet& names) {
  if (const auto* e = plan.get_if<Expand>(); e && e->rel_variable)
    insert_name(names, *e->rel_variable);
  if (const auto* c = plan.get_if<Create>()) relationship_variables_of(c->elements, names);
  if (const auto* m = plan.get_if<Merge>()) relationship_variables_of(m->pattern, names);
  for (const LogicalPlan* child : children(plan)) collect_relationship_variables(*child, names);
}

void collect_node_variables(const LogicalPlan& plan, NameSet& names) {
  std::visit(
      [&names](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeScan> || std::is_same_v<Op, NodeById> ||
                      std::is_same_v<Op, NodeByPropertyValue> ||
                      std::is_same_v<Op, VectorSearch>) {
          insert_name(names, op.variable);
        } else if constexpr (std::is_same_v<Op, Expand>) {
          // Only the target is added here. The start of the Expand is reported by the operator
          // below that binds it.
          insert_name(names, op.target);
        } else if constexpr (std::is_same_v<Op, Create>) {
          node_variables_of(op.elements, names);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          node_variables_of(op.pattern, names);
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          for (const JoinNode& n : op.nodes) insert_name(names, n.variable);
        }
      },
      plan.op);
  for (const LogicalPlan* child : children(plan)) collect_node_variables(*child, names);
}

bool is_relationship_only(std::string_view name, const NameSet& relationships,
                          const NameSet& nodes) {
  // A name found in both sets gives false, so a name that is a node anywhere in the subtree is
  // treated as one.
  return relationships.contains(name) && !nodes.contains(name);
}

// Tests the operator before its children and stops at the first hit. Each write operator below
// gathers the bindings of its own input afresh, so stacked writes walk the lower part of the plan
// repeatedly.
bool writes_nodes(const LogicalPlan& plan) {
  if (node_writes_nodes(plan)) return true;
  for (const LogicalPlan* child : children(plan))
    if (writes_nodes(*child)) return true;
  return false;
}

}  // namespace plan
}  // namespace korvel
