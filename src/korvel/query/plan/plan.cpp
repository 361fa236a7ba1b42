/*
 * Walks and describes plan trees without a case for each operator. slots_of finds an operator's
 * child pointers by member name at compile time, child_slots applies it to whichever operator a
 * node holds, and the destructor, children, is_write_plan and depth build on that. The walks keep
 * pending nodes in a vector instead of recursing, so a deep plan costs heap and not call stack.
 */
#include "korvel/query/plan/plan.h"

#include <algorithm>
#include <utility>

namespace korvel::plan {

namespace {

// The owning child pointers of an operator, in visiting order.
template <class Op>
ChildList<PlanPtr*> slots_of(Op& op) {
  ChildList<PlanPtr*> out;
  // Foreach has both `input` and `body`, so `body` must be tested first; with the tests swapped,
  // its body would be missing from the walks below.
  if constexpr (requires { op.body; }) {
    out.items = {&op.input, &op.body};
    out.count = 2;
  } else if constexpr (requires { op.input; }) {
    out.items[0] = &op.input;
    out.count = 1;
  } else if constexpr (requires { op.left; }) {
    out.items = {&op.left, &op.right};
    out.count = 2;
  }
  return out;
}

}  // namespace

// Children are moved out before their parent dies. For Filter over Expand over NodeScan, the
// Expand is queued, then gives up its NodeScan, so its own destructor finds a null slot and does
// not recurse further.
LogicalPlan::~LogicalPlan() {
  std::vector<PlanPtr> pending;
  for (PlanPtr* slot : child_slots(*this))
    if (*slot) pending.push_back(std::move(*slot));
  while (!pending.empty()) {
    PlanPtr node = std::move(pending.back());
    pending.pop_back();
    for (PlanPtr* slot : child_slots(*node))
      if (*slot) pending.push_back(std::move(*slot));
    // `node` is destroyed here with no children left under it.
  }
}

std::string_view operator_name(const LogicalPlan& plan) {
  static constexpr std::string_view kNames[] = {
      "NodeScan",     "NodeById",     "NodeByPropertyValue", "Expand",        "Filter",
      "Project",      "DiscardResult", "Aggregate",          "TopN",          "Distinct",
      "Union",        "Unwind",       "Empty",               "CrossProduct",  "HashJoin",
      "HashSemiJoin", "Argument",     "SemiApply",           "Apply",         "PatternList",
      "Create",       "Merge",        "Set",                 "Remove",        "Delete",
      "Foreach",      "MultiwayJoin", "EdgeTypeCount",       "VectorSearch",  "CallProcedure",
  };
  // This checks only how many names there are. Their order must be kept in step with Operator by
  // hand, because the lookup is by variant index: a plain Expand has index 3 and gets kNames[3].
  static_assert(std::size(kNames) == std::variant_size_v<Operator>);
  if (const auto* e = plan.get_if<Expand>(); e && e->optional) return "OptionalExpand";
  if (const auto* p = plan.get_if<Project>(); p && p->distinct) return "ProjectDistinct";
  if (const auto* u = plan.get_if<Union>(); u && u->all) return "UnionAll";
  if (const auto* h = plan.get_if<HashSemiJoin>(); h && h->anti) return "AntiHashSemiJoin";
  if (const auto* s = plan.get_if<SemiApply>(); s && s->anti) return "AntiSemiApply";
  if (const auto* a = plan.get_if<Apply>(); a && a->optional) return "OptionalApply";
  if (const auto* j = plan.get_if<HashJoin>(); j && j->optional) return "OptionalHashJoin";
  if (const auto* d = plan.get_if<Delete>(); d && d->detach) return "DetachDelete";
  return kNames[plan.index()];
}

ChildList<PlanPtr*> child_slots(LogicalPlan& plan) {
  return std::visit([](auto& op) { return slots_of(op); }, plan.op);
}

ChildList<const LogicalPlan*> children(const LogicalPlan& plan) {
  // `count` advances only for a present child, so with `left` moved out, `right` lands at index 0
  // and an index does not tell which slot a child came from.
  ChildList<const LogicalPlan*> out;
  // The slots are only read here.
  for (PlanPtr* slot : child_slots(const_cast<LogicalPlan&>(plan)))
    if (*slot) out.items[out.count++] = slot->get();
  return out;
}

bool contains_write(const PlanPtr& child) { return child && is_write_plan(*child); }

bool is_write_plan(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> pending{&plan};
  while (!pending.empty()) {
    const LogicalPlan* node = pending.back();
    pending.pop_back();
    if (node->is<Create>() || node->is<Merge>() || node->is<Set>() || node->is<Remove>() ||
        node->is<Delete>() || node->is<Foreach>())
      return true;
    ChildList<const LogicalPlan*> kids = children(*node);
    // Pushed in reverse so that children are tested in visiting order.
    for (size_t k = kids.size(); k-- > 0;) pending.push_back(kids[k]);
  }
  return false;
}

// Each pending entry carries its own level, so visiting order does not matter: Filter over Expand
// over NodeScan gives levels 1, 2 and 3, and returns 3.
size_t depth(const LogicalPlan& plan) {
  std::vector<std::pair<const LogicalPlan*, size_t>> pending{{&plan, 1}};
  size_t deepest = 0;
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, level);
    for (const LogicalPlan* child : children(*node)) pending.emplace_back(child, level + 1);
  }
  return deepest;
}

// Fields not set here keep Expand's defaults, so `optional`, `var_length` and `predicates` of `e`
// are not carried over.
Expand walked_back(const Expand& e) {
  Expand back;
  back.source = e.target;
  back.rel_types = e.rel_types;
  back.direction = cypher::flipped(e.direction);
  back.rel_variable = e.rel_variable;
  back.target = e.source;
  return back;
}

}  // namespace korvel::plan
