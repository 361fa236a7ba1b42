#include "korvel/query/optimize/pushdown.h"

#include <algorithm>
#include <cmath>

#include "korvel/query/eval/lenient.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/query/plan/output_variables.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

namespace {

using namespace plan;
using cypher::BinaryOp;
using cypher::Literal;

using Conjuncts = std::vector<Expr>;

// Only computed when conjuncts arrive: on a deep Union or join chain the
// names of every subtree would otherwise cost quadratic time.
NameSet bound_by(const PlanPtr& p, const Conjuncts& list) {
  NameSet names;
  if (p && !list.empty()) lower::output_variables(*p, names);
  return names;
}

bool accesses(const Expr& e, const std::string& variable, std::string* property) {
  const auto* pa = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (!pa || !pa->base) return false;
  const auto* v = std::get_if<cypher::Variable>(&pa->base->kind);
  if (!v || v->name.name != variable) return false;
  *property = pa->key.name;
  return true;
}

const Literal* literal(const Expr& e) {
  const auto* l = std::get_if<Literal>(&e.kind);
  if (!l || std::holds_alternative<cypher::NullLiteral>(l->value)) return nullptr;
  return l;
}

// The values a stored property may hold and still equal the literal under
// Cypher's numeric comparison; nullopt when no finite list covers them.
std::optional<std::vector<StatScalar>> equal_values(const Literal& l) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (const auto* i = std::get_if<int64_t>(&l.value))
    return std::vector{StatScalar::int64(*i), StatScalar::float64(static_cast<double>(*i))};
  if (const auto* d = std::get_if<double>(&l.value)) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::vector{StatScalar::float64(*d)};
    if (std::fabs(*d) < kExactIntegers)
      return std::vector{StatScalar::float64(*d), StatScalar::int64(static_cast<int64_t>(*d))};
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&l.value)) return std::vector{StatScalar::utf8(*s)};
  return std::vector{StatScalar::boolean(std::get<bool>(l.value))};
}

bool numeric(const Literal& l) {
  return std::holds_alternative<int64_t>(l.value) || std::holds_alternative<double>(l.value);
}

StatScalar scalar_of(const Literal& l) {
  if (const auto* s = std::get_if<std::string>(&l.value)) return StatScalar::utf8(*s);
  return StatScalar::boolean(std::get<bool>(l.value));
}

ScanPredicate equality_predicate(const std::string& property, std::vector<StatScalar> values) {
  if (values.size() == 1) return ScanPredicate{ScanPredicate::Eq{property, std::move(values[0])}};
  return ScanPredicate{ScanPredicate::In{property, std::move(values)}};
}

std::optional<ScanPredicate> comparison(BinaryOp op, const std::string& property, const Literal& l) {
  if (op == BinaryOp::Eq) {
    auto values = equal_values(l);
    if (!values) return ScanPredicate{ScanPredicate::IsNotNull{property}};
    return equality_predicate(property, std::move(*values));
  }
  if (numeric(l)) return ScanPredicate{ScanPredicate::IsNotNull{property}};
  StatScalar v = scalar_of(l);
  switch (op) {
    case BinaryOp::Lt: return ScanPredicate{ScanPredicate::Lt{property, std::move(v)}};
    case BinaryOp::LtEq: return ScanPredicate{ScanPredicate::Le{property, std::move(v)}};
    case BinaryOp::Gt: return ScanPredicate{ScanPredicate::Gt{property, std::move(v)}};
    case BinaryOp::GtEq: return ScanPredicate{ScanPredicate::Ge{property, std::move(v)}};
    default: return std::nullopt;
  }
}

BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::LtEq: return BinaryOp::GtEq;
    case BinaryOp::GtEq: return BinaryOp::LtEq;
    default: return op;
  }
}

// A lenient copy met again in a later round is kept once, in the place the
// earlier round gave it (the new copy, from above, comes first).
void drop_repeated_copies(Conjuncts& list) {
  for (size_t i = 0; i < list.size();) {
    const bool repeated = is_lenient(list[i]) && std::any_of(list.begin() + i + 1, list.end(), [&](const Expr& c) {
                            return expr_eq(c, list[i]);
                          });
    if (repeated) {
      list.erase(list.begin() + i);
    } else {
      ++i;
    }
  }
}

LogicalPlan wrap(LogicalPlan rebuilt, Conjuncts kept) {
  drop_repeated_copies(kept);
  auto predicate = conjoin(std::move(kept));
  if (!predicate) return rebuilt;
  return Filter{make_plan(std::move(rebuilt)), std::move(*predicate)};
}

// Pass-through names: items `x AS x`.
template <class Item>
NameSet pass_through(const std::vector<Item>& items) {
  NameSet out;
  for (const Item& i : items)
    if (const auto* v = std::get_if<cypher::Variable>(&i.expr.kind); v && v->name.name == i.alias)
      out.insert(i.alias);
  return out;
}

LogicalPlan push(LogicalPlan plan, Conjuncts list);

// Takes `test` out of the Filter on top of `p`, if there: a lenient copy
// that went no further than that stays right below the tests it copies.
void drop_from_top(LogicalPlan& p, const Expr& test) {
  auto* f = p.get_if<Filter>();
  if (!f) return;
  Conjuncts list = split_conjuncts(f->predicate);
  if (std::erase_if(list, [&](const Expr& c) { return expr_eq(c, test); }) == 0) return;
  auto rest = conjoin(std::move(list));
  if (!rest) {
    LogicalPlan input = std::move(*f->input);
    p = std::move(input);
    return;
  }
  f->predicate = std::move(*rest);
}

bool can_fail(const Expr& c) { return !lower::never_fails(c); }

// A test that can fail is evaluated on the rows the query as written gives
// it: never below an operator that may drop some of them.
bool drops_rows(const LogicalPlan& p) {
  if (const auto* e = p.get_if<Expand>()) return !e->optional;
  return p.is<Filter>() || p.is<NodeById>() || p.is<NodeByPropertyValue>() || p.is<Unwind>() ||
         p.is<CrossProduct>() || p.is<HashJoin>() || p.is<HashSemiJoin>() || p.is<SemiApply>();
}

void push_into(PlanPtr& child, Conjuncts list) {
  if (child) *child = push(std::move(*child), std::move(list));
}

// Splits `list` by `goes_down`: down keeps its order, the rest is returned.
template <class F>
Conjuncts take_down(Conjuncts& list, F&& goes_down) {
  Conjuncts down, kept;
  for (Expr& c : list) (goes_down(c) ? down : kept).push_back(std::move(c));
  list = std::move(kept);
  return down;
}

LogicalPlan scan(NodeScan s, Conjuncts list) {
  Conjuncts kept;
  for (Expr& c : list) {
    std::optional<ScanPredicate> p = scan_predicate_for(c, s.variable);
    if (!p) {
      kept.push_back(std::move(c));
      continue;
    }
    // Scans apply null tests exactly; every other test only narrows.
    const bool exact = std::holds_alternative<cypher::IsNullExpr>(c.kind);
    if (std::find(s.predicates.begin(), s.predicates.end(), *p) == s.predicates.end())
      s.predicates.push_back(std::move(*p));
    if (!exact) kept.push_back(std::move(c));
  }
  return wrap(std::move(s), std::move(kept));
}

LogicalPlan push(LogicalPlan plan, Conjuncts list) {
  Conjuncts kept;
  auto mentions = [](const Expr& c, std::initializer_list<const std::string*> names) {
    NameSet vars = expr_variables(c);
    for (const std::string* n : names)
      if (n && vars.contains(*n)) return true;
    return false;
  };
  Conjuncts failing;
  if (drops_rows(plan)) failing = take_down(list, can_fail);
  // The tests kept here also go down, as one lenient copy of them all: a row
  // it drops is one on which they answer false or null without failing, as
  // they do above on every row made from it, whose names hold the same values.
  std::optional<Expr> lenient_copy;
  if (!failing.empty() &&
      std::all_of(failing.begin(), failing.end(), [](const Expr& c) { return lower::deterministic(c); })) {
    Conjuncts tests;
    for (const Expr& c : failing) tests.push_back(clone_expr(c));
    lenient_copy = lenient(*conjoin(std::move(tests)));
    list.push_back(clone_expr(*lenient_copy));
  }
  auto visit = [&](auto& op) -> std::optional<LogicalPlan> {
    using Op = std::decay_t<decltype(op)>;
    if constexpr (std::is_same_v<Op, Filter>) {
      Conjuncts own = split_conjuncts(op.predicate);
      // Tests from above would narrow the rows this one's failing tests see.
      if (std::any_of(own.begin(), own.end(), can_fail)) {
        if (lenient_copy) std::erase_if(list, [&](const Expr& c) { return expr_eq(c, *lenient_copy); });
        for (Expr& c : list) failing.push_back(std::move(c));
        list.clear();
        return wrap(push(std::move(*op.input), std::move(own)), std::move(failing));
      }
      for (Expr& c : own) list.push_back(std::move(c));
      LogicalPlan below = push(std::move(*op.input), std::move(list));
      if (lenient_copy) drop_from_top(below, *lenient_copy);
      return wrap(std::move(below), std::move(failing));
    } else if constexpr (std::is_same_v<Op, NodeScan>) {
      return scan(std::move(op), std::move(list));
    } else if constexpr (std::is_same_v<Op, NodeById> || std::is_same_v<Op, NodeByPropertyValue>) {
      Conjuncts down = take_down(list, [&](const Expr& c) { return !mentions(c, {&op.variable}); });
      push_into(op.input, std::move(down));
    } else if constexpr (std::is_same_v<Op, Expand>) {
      // Tests from above would narrow the rows this one's failing tests see.
      if (std::any_of(op.predicates.begin(), op.predicates.end(), can_fail)) {
        push_into(op.input, {});
        return std::nullopt;
      }
      const std::string* rel = op.rel_variable ? &*op.rel_variable : nullptr;
      const std::string* path = op.path_variable ? &*op.path_variable : nullptr;
      Conjuncts down =
          take_down(list, [&](const Expr& c) { return !mentions(c, {&op.target, rel, path}); });
      push_into(op.input, std::move(down));
    } else if constexpr (std::is_same_v<Op, Unwind>) {
      Conjuncts down = take_down(list, [&](const Expr& c) { return !mentions(c, {&op.alias}); });
      push_into(op.input, std::move(down));
    } else if constexpr (std::is_same_v<Op, PatternList>) {
      Conjuncts down = take_down(list, [&](const Expr& c) { return !mentions(c, {&op.alias}); });
      push_into(op.left, std::move(down));
    } else if constexpr (std::is_same_v<Op, Project>) {
      const NameSet through = pass_through(op.items);
      // Keeping its input, the Project passes on every name but those its
      // items compute (a named path, say).
      NameSet computed;
      if (op.keep_input)
        for (const ProjectionItem& i : op.items)
          if (!through.contains(i.alias)) computed.insert(i.alias);
      Conjuncts down = take_down(list, [&](const Expr& c) {
        NameSet vars = expr_variables(c);
        return op.keep_input ? !overlaps(vars, computed) : is_subset(vars, through);
      });
      push_into(op.input, std::move(down));
    } else if constexpr (std::is_same_v<Op, Aggregate>) {
      // Without grouping keys the aggregate emits a row even for no input,
      // so nothing may be filtered below it.
      Conjuncts down;
      if (!op.group_keys.empty()) {
        const NameSet through = pass_through(op.group_keys);
        NameSet aggregates;
        for (const AggregateItem& a : op.aggregates) aggregates.insert(a.alias);
        down = take_down(list, [&](const Expr& c) {
          NameSet vars = expr_variables(c);
          return is_subset(vars, through) && !overlaps(vars, aggregates);
        });
      }
      push_into(op.input, std::move(down));
    } else if constexpr (std::is_same_v<Op, plan::Union>) {
      const NameSet left = bound_by(op.left, list);
      const NameSet right = bound_by(op.right, list);
      Conjuncts down = take_down(list, [&](const Expr& c) {
        NameSet vars = expr_variables(c);
        return is_subset(vars, left) && is_subset(vars, right);
      });
      Conjuncts copy;
      for (const Expr& c : down) copy.push_back(clone_expr(c));
      push_into(op.left, std::move(down));
      push_into(op.right, std::move(copy));
    } else if constexpr (std::is_same_v<Op, CrossProduct> || std::is_same_v<Op, HashJoin>) {
      const NameSet left = bound_by(op.left, list);
      const NameSet right = bound_by(op.right, list);
      // Above an optional join a test of the optional side also sees the
      // rows that side left null: it stays there.
      bool optional = false;
      if constexpr (std::is_same_v<Op, HashJoin>) optional = op.optional;
      Conjuncts to_left, to_right, stay;
      for (Expr& c : list) {
        NameSet vars = expr_variables(c);
        const bool l = overlaps(vars, left);
        const bool r = overlaps(vars, right);
        (l && !r && !optional ? to_left : r && !l ? to_right : stay).push_back(std::move(c));
      }
      list = std::move(stay);
      push_into(op.left, std::move(to_left));
      push_into(op.right, std::move(to_right));
    } else if constexpr (std::is_same_v<Op, HashSemiJoin>) {
      const NameSet left = bound_by(op.left, list);
      Conjuncts down =
          take_down(list, [&](const Expr& c) { return is_subset(expr_variables(c), left); });
      push_into(op.left, std::move(down));
    } else if constexpr (std::is_same_v<Op, SemiApply>) {
      push_into(op.left, std::move(list));
      list.clear();
    } else if constexpr (std::is_same_v<Op, Apply>) {
      push_into(op.left, {});
    } else if constexpr (std::is_same_v<Op, TopN> || std::is_same_v<Op, Distinct> ||
                         std::is_same_v<Op, DiscardResult> || std::is_same_v<Op, Create> ||
                         std::is_same_v<Op, Merge> || std::is_same_v<Op, Set> ||
                         std::is_same_v<Op, Remove> || std::is_same_v<Op, Delete> ||
                         std::is_same_v<Op, Foreach>) {
      push_into(op.input, {});
    }
    return std::nullopt;
  };
  if (auto done = std::visit(visit, plan.op)) return std::move(*done);
  // A copy that could not go down would only test again what the tests do.
  if (lenient_copy) std::erase_if(list, [&](const Expr& c) { return expr_eq(c, *lenient_copy); });
  for (Expr& c : failing) list.push_back(std::move(c));
  return wrap(std::move(plan), std::move(list));
}

}  // namespace

std::optional<ScanPredicate> scan_predicate_for(const Expr& c, const std::string& variable) {
  std::string property;
  if (const auto* b = std::get_if<cypher::BinaryExpr>(&c.kind)) {
    switch (b->op) {
      case BinaryOp::Eq:
      case BinaryOp::Lt:
      case BinaryOp::LtEq:
      case BinaryOp::Gt:
      case BinaryOp::GtEq: break;
      default: return std::nullopt;
    }
    if (accesses(*b->left, variable, &property))
      if (const Literal* l = literal(*b->right)) return comparison(b->op, property, *l);
    if (accesses(*b->right, variable, &property))
      if (const Literal* l = literal(*b->left)) return comparison(mirrored(b->op), property, *l);
    return std::nullopt;
  }
  if (const auto* n = std::get_if<cypher::IsNullExpr>(&c.kind)) {
    if (!accesses(*n->operand, variable, &property)) return std::nullopt;
    if (n->negated) return ScanPredicate{ScanPredicate::IsNotNull{property}};
    return ScanPredicate{ScanPredicate::IsNull{property}};
  }
  if (const auto* in = std::get_if<cypher::InExpr>(&c.kind)) {
    if (!accesses(*in->left, variable, &property)) return std::nullopt;
    const auto* items = std::get_if<cypher::ListExpr>(&in->right->kind);
    if (!items) return std::nullopt;
    std::vector<StatScalar> values;
    bool covered = true;
    for (const Expr& item : items->items) {
      const Literal* l = literal(item);
      if (!l) return std::nullopt;
      auto v = equal_values(*l);
      if (!v) {
        covered = false;
        continue;
      }
      for (StatScalar& s : *v) values.push_back(std::move(s));
    }
    if (!covered) return ScanPredicate{ScanPredicate::IsNotNull{property}};
    return ScanPredicate{ScanPredicate::In{property, std::move(values)}};
  }
  return std::nullopt;
}

LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> conjuncts) {
  return push(std::move(plan), std::move(conjuncts));
}

LogicalPlan push_down_predicates(LogicalPlan plan, const PlannerStatistics&) {
  return push(std::move(plan), {});
}

}  // namespace korvel::optimize
