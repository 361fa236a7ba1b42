/*
 * Turns a SemiApply correlated through one labelled node into a HashSemiJoin. The pass works
 * bottom-up: it rewrites the children, then takes the one Argument variable from the right side
 * and its label from the left side. The other helpers are checks on the right side, and all of
 * them run before any part of the plan is moved, so a failed check returns the SemiApply as it
 * was. When they pass, the Argument becomes a NodeScan of the label and both sides are joined on
 * the node's _id.
 */
#include "korvel/query/optimize/decorrelate.h"

#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/query/plan/output_variables.h"

namespace korvel::optimize {

namespace decorrelation {

using namespace plan;

// Duplicates are kept on purpose of the caller's size test: two Arguments that both name a give
// {a, a}, whose size of 2 keeps the SemiApply.
void collect_argument_variables(const LogicalPlan& subtree, std::vector<std::string>& out) {
  if (const auto* a = subtree.get_if<Argument>())
    out.insert(out.end(), a->variables.begin(), a->variables.end());
  for (const LogicalPlan* c : children(subtree)) collect_argument_variables(*c, out);
}

// Inputs are visited before an operator records its own variable, so the entry nearest the root
// wins. An Expand without target labels resets its target to nullopt even if a scan below had
// given it a label.
void collect_node_labels(const LogicalPlan& p, LabelMap& labels) {
  if (const auto* a = p.get_if<Apply>()) {
    // The right side is not walked, so a variable bound only there has no entry and the pass
    // leaves its SemiApply alone.
    collect_node_labels(*a->left, labels);
  } else if (const auto* s = p.get_if<NodeScan>()) {
    labels[s->variable] = s->label;
  } else if (const auto* n = p.get_if<NodeById>()) {
    collect_node_labels(*n->input, labels);
    labels[n->variable] = n->label;
  } else if (const auto* n = p.get_if<NodeByPropertyValue>()) {
    collect_node_labels(*n->input, labels);
    labels[n->variable] = n->label.empty() ? std::nullopt : std::optional<std::string>(n->label);
  } else if (const auto* e = p.get_if<Expand>()) {
    collect_node_labels(*e->input, labels);
    // The first of several labels is enough: a scan of it finds at least every node that has them
    // all, and the join on _id ignores the extra ones.
    labels[e->target] = e->target_labels.empty()
                            ? std::nullopt
                            : std::optional<std::string>(e->target_labels.front());
  } else {
    for (const LogicalPlan* c : children(p)) collect_node_labels(*c, labels);
  }
}

bool is_decorrelatable(const LogicalPlan& p) {
  // The case numbers must stay in step with the index LogicalPlan gives each operator. An
  // Aggregate or TopN, for instance, would work on the rows of all outer nodes together instead of
  // one node's rows.
  switch (p.index()) {
    case 7:   // Aggregate
    case 8:   // TopN
    case 9:   // Distinct
    case 10:  // Union
    case 11:  // Unwind
    case 13:  // CrossProduct
    case 14:  // HashJoin
    case 15:  // HashSemiJoin
    case 17:  // SemiApply
    case 19:  // PatternList
    case 20:  // Create
    case 21:  // Merge
    case 22:  // Set
    case 23:  // Remove
    case 24:  // Delete
      return false;
    default: break;
  }
  for (const LogicalPlan* c : children(p))
    if (!is_decorrelatable(*c)) return false;
  return true;
}

namespace {

// Both sets are gathered over the whole tree without regard to position, so a name counts as bound
// wherever in the subtree it is bound.
void names_in(const LogicalPlan& p, NameSet& read, NameSet& bound) {
  operator_reads(p, read);
  lower::output_variables(p, bound);
  for (const LogicalPlan* c : children(p)) names_in(*c, read, bound);
}

// replace_argument reaches its Argument through these operators only; any
// other keeps the SemiApply.
bool replaceable(const LogicalPlan& p) {
  if (p.is<Argument>() || p.is<NodeScan>() || p.is<plan::Empty>()) return true;
  if (p.is<NodeById>() || p.is<NodeByPropertyValue>() || p.is<Expand>() || p.is<Filter>() ||
      p.is<Project>())
    return replaceable(*children(p)[0]);
  return false;
}

}  // namespace

bool can_fail(const LogicalPlan& p) {
  if (const auto* f = p.get_if<Filter>(); f && !lower::never_fails(f->predicate)) return true;
  if (const auto* e = p.get_if<Expand>())
    for (const Expr& c : e->predicates)
      if (!lower::never_fails(c)) return true;
  if (const auto* project = p.get_if<Project>())
    for (const ProjectionItem& i : project->items)
      if (!lower::never_fails(i.expr)) return true;
  if (const auto* n = p.get_if<NodeById>(); n && !lower::never_fails(n->id)) return true;
  if (const auto* n = p.get_if<NodeByPropertyValue>(); n && !lower::never_fails(n->value)) return true;
  for (const LogicalPlan* c : children(p))
    if (can_fail(*c)) return true;
  return false;
}

namespace {

// Follows the first child down to the leaf and rebuilds the chain in place. It takes
// child_slots(p)[0] unchecked, so replaceable must have accepted the subtree first.
LogicalPlan replace_argument(LogicalPlan p, const std::string& v, const std::string& label) {
  if (const auto* a = p.get_if<Argument>()) {
    for (const std::string& name : a->variables)
      if (name == v) return NodeScan{label, v, {}, std::nullopt};
    return p;
  }
  if (p.is<NodeScan>() || p.is<plan::Empty>()) return p;
  PlanPtr& input = *child_slots(p)[0];
  *input = replace_argument(std::move(*input), v, label);
  return p;
}

// Builds the expression v._id, used for both halves of the join key.
Expr identity_key(const std::string& v) {
  Expr base{cypher::Variable{cypher::Ident{v, {}, false}}, {}};
  return Expr{cypher::PropertyAccess{std::make_unique<Expr>(std::move(base)),
                                     cypher::Ident{"_id", {}, false}, {}},
              {}};
}

}  // namespace

bool reads_only_own_names(const LogicalPlan& subtree, const std::string& variable) {
  NameSet read, bound;
  names_in(subtree, read, bound);
  bound.insert(variable);
  for (const std::string& n : read)
    if (!bound.contains(n)) return false;
  return true;
}

}  // namespace decorrelation

LogicalPlan decorrelate_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  using namespace decorrelation;
  // Children go first, so a nested EXISTS in the right side is by now a HashSemiJoin or still a
  // SemiApply. is_decorrelatable refuses both, and the outer SemiApply stays.
  rewrite_children(plan, Reach::AllChildren, [&statistics](LogicalPlan child) {
    return decorrelate_pass(std::move(child), statistics);
  });
  auto* semi = plan.get_if<plan::SemiApply>();
  if (!semi) return plan;
  // After a write the subquery must see each outer node as the write left it
  // (labels included), which a fresh scan of the left side's label does not.
  if (plan::contains_write(semi->left)) return plan;
  std::vector<std::string> arguments;
  size_t argument_count = 0;
  // Arguments are counted apart from their variables because one without variables adds nothing to
  // the list: an empty Argument beside one naming a gives one variable but a count of 2.
  auto count = [&argument_count](auto& self, const LogicalPlan& p) -> void {
    if (p.is<plan::Argument>()) ++argument_count;
    for (const LogicalPlan* c : plan::children(p)) self(self, *c);
  };
  count(count, *semi->right);
  collect_argument_variables(*semi->right, arguments);
  if (argument_count != 1 || arguments.size() != 1) return plan;
  const std::string v = arguments.front();
  LabelMap labels;
  collect_node_labels(*semi->left, labels);
  auto it = labels.find(v);
  // Without a known label there is no scan that could stand in for the Argument.
  if (it == labels.end() || !it->second) return plan;
  const std::string label = *it->second;
  if (!is_decorrelatable(*semi->right) || !reads_only_own_names(*semi->right, v) ||
      !replaceable(*semi->right) || can_fail(*semi->right))
    return plan;
  std::vector<plan::KeyPair> keys;
  // Both halves are the same expression, since the new scan binds the same variable name on the
  // right as the left side does.
  keys.push_back(plan::KeyPair{identity_key(v), identity_key(v)});
  *semi->right = replace_argument(std::move(*semi->right), v, label);
  return plan::HashSemiJoin{semi->anti, std::move(semi->left), std::move(semi->right),
                            std::move(keys), std::nullopt};
}

}  // namespace korvel::optimize
