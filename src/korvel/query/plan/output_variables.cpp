/*
 * Gathers the names that a plan's rows carry by walking the operator tree from the top. Operators
 * that pass their input rows on ask the child and add what they bind themselves, while those that
 * build new rows add only their own columns and end the walk there. Names are added to the
 * caller's set, which is never cleared, so whatever it held before stays in it.
 */
#include "korvel/query/plan/output_variables.h"

#include <type_traits>

namespace korvel::lower {

namespace {

using namespace plan;

// A relationship without a variable adds nothing. Every node adds its name, including the names
// generated for unnamed nodes.
void add_elements(const std::vector<CreateElement>& elements, NameSet& names) {
  for (const CreateElement& el : elements) {
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
      names.insert(n->variable);
    } else if (const auto& r = std::get<CreateElement::Relationship>(el.value); r.variable) {
      names.insert(*r.variable);
    }
  }
}

}  // namespace

void output_variables(const LogicalPlan& plan, NameSet& names) {
  auto from = [&names](const PlanPtr& child) {
    if (child) output_variables(*child, names);
  };
  // The chain has no final else, so an operator type without a branch still compiles and adds
  // nothing, not even its input's names. A new operator that binds or passes on names needs a
  // branch here.
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, NodeScan>) {
          names.insert(op.variable);
        } else if constexpr (std::is_same_v<Op, NodeById> ||
                             std::is_same_v<Op, NodeByPropertyValue>) {
          from(op.input);
          names.insert(op.variable);
        } else if constexpr (std::is_same_v<Op, Expand>) {
          from(op.input);
          names.insert(op.target);
          if (op.rel_variable) names.insert(*op.rel_variable);
          if (op.path_variable) names.insert(*op.path_variable);
        } else if constexpr (std::is_same_v<Op, Filter> || std::is_same_v<Op, TopN> ||
                             std::is_same_v<Op, Distinct> || std::is_same_v<Op, Set> ||
                             std::is_same_v<Op, Remove> || std::is_same_v<Op, Delete> ||
                             std::is_same_v<Op, Foreach>) {
          // These operators change, drop or reorder rows but bind no names of their own. For
          // Foreach, the names bound inside the body are not added.
          from(op.input);
        } else if constexpr (std::is_same_v<Op, Project>) {
          for (const ProjectionItem& i : op.items) names.insert(i.alias);
          // A projection normally replaces the row: `WITH a.x AS y` leaves only `y`. With
          // keep_input the aliases are added to the columns below.
          if (op.keep_input) from(op.input);
        } else if constexpr (std::is_same_v<Op, Aggregate>) {
          // Grouping ends the input rows, so only the keys and the aggregates remain visible.
          for (const GroupKey& k : op.group_keys) names.insert(k.alias);
          for (const AggregateItem& a : op.aggregates) names.insert(a.alias);
        } else if constexpr (std::is_same_v<Op, Union>) {
          // Only names bound on both sides are present in every row: {a, b} and {b, c} give b.
          // Separate sets are needed because `names` may already hold entries from elsewhere in
          // the tree.
          NameSet left, right;
          if (op.left) output_variables(*op.left, left);
          if (op.right) output_variables(*op.right, right);
          for (const std::string& n : left)
            if (right.contains(n)) names.insert(n);
        } else if constexpr (std::is_same_v<Op, Unwind>) {
          from(op.input);
          names.insert(op.alias);
        } else if constexpr (std::is_same_v<Op, CrossProduct> || std::is_same_v<Op, HashJoin> ||
                             std::is_same_v<Op, Apply>) {
          from(op.left);
          from(op.right);
        } else if constexpr (std::is_same_v<Op, HashSemiJoin> || std::is_same_v<Op, SemiApply>) {
          // Names from the right side are left out, because a semi-join uses that side only to
          // decide whether a left row stays.
          from(op.left);
        } else if constexpr (std::is_same_v<Op, Argument>) {
          // This is the leaf of a nested plan, such as a FOREACH body, and its names are those
          // handed in from outside.
          names.insert(op.variables.begin(), op.variables.end());
        } else if constexpr (std::is_same_v<Op, PatternList>) {
          from(op.left);
          names.insert(op.alias);
        } else if constexpr (std::is_same_v<Op, Create>) {
          from(op.input);
          add_elements(op.elements, names);
        } else if constexpr (std::is_same_v<Op, Merge>) {
          from(op.input);
          add_elements(op.pattern, names);
        } else if constexpr (std::is_same_v<Op, MultiwayJoin>) {
          for (const JoinNode& n : op.nodes) names.insert(n.variable);
        } else if constexpr (std::is_same_v<Op, EdgeTypeCount>) {
          names.insert(op.alias);
        } else if constexpr (std::is_same_v<Op, VectorSearch>) {
          names.insert(op.variable);
          names.insert(op.score_alias);
        } else if constexpr (std::is_same_v<Op, CallProcedure>) {
          for (const YieldItem& y : op.yields) names.insert(y.alias);
        }
        // DiscardResult and Empty bind nothing.
      },
      plan.op);
}

}  // namespace korvel::lower
