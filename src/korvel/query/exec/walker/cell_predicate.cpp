/*
 * Turns a filter expression over one variable into a flat array of steps and answers it for a row
 * straight from column cells, in three-valued logic plus a fourth verdict, Undecided, for what the
 * evaluator must settle. Compiling walks the expression tree once, binding properties to columns
 * and literals or parameters to constants, and gives up as a whole on a form it does not cover.
 * Evaluation then recurses from a step through its child indices with a row number. The steps hold
 * pointers to columns rather than copies, so those columns must stay alive and unmoved while the
 * predicate is used.
 */
#include "korvel/query/exec/walker/cell_predicate.h"

#include <cmath>
#include <string_view>

#include "korvel/core/overloaded.h"
#include "korvel/query/exec/walker/node_scan.h"

namespace korvel::walker {

namespace {

using V = CellVerdict;

// Covers the two settled verdicts; Null and Undecided have to be dealt with before a result is
// reduced to a bool.
V of(bool b) { return b ? V::True : V::False; }

// A literal or a parameter's value; none for anything else.
std::optional<RuntimeValue> constant_of(const cypher::Expr& e, const QueryParams& params) {
  if (const auto* literal = std::get_if<cypher::Literal>(&e.kind)) {
    return std::visit(
        [](const auto& v) -> RuntimeValue {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, cypher::NullLiteral>) {
            return RuntimeValue();
          } else {
            return RuntimeValue(v);
          }
        },
        literal->value);
  }
  if (const auto* param = std::get_if<cypher::Parameter>(&e.kind)) {
    // A parameter absent from the map yields no constant rather than a null one, so the compile is
    // refused instead of the comparison quietly answering Null.
    if (auto it = params.find(param->name); it != params.end()) return it->second;
  }
  return std::nullopt;
}

// `cell <op> constant` as the evaluator answers it, for a cell of the
// constant's kind (any two numbers); undecided otherwise. NaN is left to
// the evaluator, as is the order of booleans.
V compare_cell(const ColumnCell& cell, cypher::BinaryOp op, const RuntimeValue& constant) {
  using K = ColumnCell::Kind;
  // Comes before the kinds are looked at, so a null constant gives Null even for a boxed cell, and
  // a missing property gives Null under NotEq as well as Eq.
  if (cell.kind == K::Missing || constant.is_null()) return V::Null;
  const bool ordering = op != cypher::BinaryOp::Eq && op != cypher::BinaryOp::NotEq;
  switch (cell.kind) {
    case K::Int:
      if (const int64_t* c = constant.get_if<int64_t>()) return of(compare_as(cell.i, op, *c));
      // A mixed pair is compared as doubles: cell 3 under Lt with constant 3.5 becomes 3.0 < 3.5,
      // True. A NaN constant fails the test and drops to Undecided below.
      if (const double* c = constant.get_if<double>(); c != nullptr && !std::isnan(*c))
        return of(compare_as(static_cast<double>(cell.i), op, *c));
      return V::Undecided;
    case K::Float:
      if (std::isnan(cell.f)) return V::Undecided;
      if (const double* c = constant.get_if<double>(); c != nullptr && !std::isnan(*c))
        return of(compare_as(cell.f, op, *c));
      if (const int64_t* c = constant.get_if<int64_t>()) return of(compare_as(cell.f, op, static_cast<double>(*c)));
      return V::Undecided;
    case K::Text:
      if (const std::string* c = constant.get_if<std::string>()) {
        // The sign of the three-way order is tested against 0 with the same operator: "abc"
        // against "abd" gives a negative order, so Lt is True, Eq is False and GtEq is False.
        const int order = cell.view().compare(*c);
        return of(compare_as(order, op, 0));
      }
      return V::Undecided;
    case K::Bool:
      if (const bool* c = constant.get_if<bool>(); c != nullptr && !ordering) return of(compare_as(cell.b, op, *c));
      return V::Undecided;
    // Boxed cells end here, since their value is not held in a form this code compares.
    default:
      return V::Undecided;
  }
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// All or nothing: one unsupported part anywhere in the tree refuses the whole expression. The
// partly filled steps of a failed attempt are dropped with the local predicate.
std::optional<CellPredicate> CellPredicate::compile(const cypher::Expr& e, const std::string& variable,
                                                    const QueryParams& params, const NodeColumns& columns) {
  CellPredicate p;
  if (!p.add(e, variable, params, columns)) return std::nullopt;
  return p;
}

// Appends the steps for `e` and its operands and returns the index of the step for `e`, or none
// when a part cannot be compiled. On failure the slots already taken stay behind, so the predicate
// must then be discarded.
std::optional<uint32_t> CellPredicate::add(const cypher::Expr& e, const std::string& variable,
                                           const QueryParams& params, const NodeColumns& columns) {
  const auto column_of = [&](const cypher::Expr& x) { return plain_property_column(x, variable, columns); };
  // Children are added after their parent's slot, so the root is step 0.
  const uint32_t at = static_cast<uint32_t>(steps_.size());
  // Reserves the slot before the operands are added. For `(a AND b) OR c` the OR takes 0, the AND
  // 1, a 2, b 3 and c 4; children thus have higher indices than their parent, and the recursion in
  // eval_at ends.
  steps_.emplace_back();
  const auto fill = [&](Step step) {
    // Written through the index, not a reference kept from the reservation, because adding
    // operands can grow the vector and move its elements.
    steps_[at] = std::move(step);
    return std::optional<uint32_t>(at);
  };
  if (const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind)) {
    if (b->left == nullptr || b->right == nullptr) return std::nullopt;
    using cypher::BinaryOp;
    if (b->op == BinaryOp::And || b->op == BinaryOp::Or || b->op == BinaryOp::Xor) {
      auto l = add(*b->left, variable, params, columns);
      if (!l) return std::nullopt;
      auto r = add(*b->right, variable, params, columns);
      if (!r) return std::nullopt;
      Step s;
      s.op = b->op == BinaryOp::And ? Op::And : b->op == BinaryOp::Or ? Op::Or : Op::Xor;
      s.left = *l;
      s.right = *r;
      return fill(std::move(s));
    }
    if (b->op != BinaryOp::Eq && b->op != BinaryOp::NotEq && b->op != BinaryOp::Lt && b->op != BinaryOp::Gt &&
        b->op != BinaryOp::LtEq && b->op != BinaryOp::GtEq)
      return std::nullopt;
    const std::optional<PropertyComparison> c = property_comparison(*b, variable);
    // A comparison on `_id` is refused here, before a column is looked up for it.
    if (!c || *c->name == "_id") return std::nullopt;
    Step s;
    s.op = Op::Compare;
    // The operator, like the name and the constant side, is taken from the comparison found, not
    // from `b`, so that the three belong together.
    s.compare = c->op;
    s.column = columns.column(*c->name);
    auto constant = constant_of(*c->other, params);
    if (s.column == nullptr || !constant) return std::nullopt;
    s.constant = std::move(*constant);
    return fill(std::move(s));
  }
  if (const auto* u = std::get_if<cypher::UnaryExpr>(&e.kind)) {
    if (u->op != cypher::UnaryOp::Not || u->operand == nullptr) return std::nullopt;
    auto operand = add(*u->operand, variable, params, columns);
    if (!operand) return std::nullopt;
    Step s;
    s.op = Op::Not;
    s.left = *operand;
    return fill(std::move(s));
  }
  if (const auto* sp = std::get_if<cypher::StringPredicate>(&e.kind)) {
    if (sp->left == nullptr || sp->right == nullptr) return std::nullopt;
    Step s;
    s.op = sp->op == cypher::StringOp::StartsWith ? Op::StartsWith
           : sp->op == cypher::StringOp::EndsWith ? Op::EndsWith
                                                  : Op::Contains;
    s.column = column_of(*sp->left);
    auto constant = constant_of(*sp->right, params);
    // The constant's type is not checked here: a null one compiles and answers Null for each row,
    // and a number compiles but leaves rows with a present value Undecided.
    if (s.column == nullptr || !constant) return std::nullopt;
    s.constant = std::move(*constant);
    return fill(std::move(s));
  }
  if (const auto* n = std::get_if<cypher::IsNullExpr>(&e.kind)) {
    if (n->operand == nullptr) return std::nullopt;
    Step s;
    s.op = n->negated ? Op::IsNotNull : Op::IsNull;
    s.column = column_of(*n->operand);
    if (s.column == nullptr) return std::nullopt;
    return fill(std::move(s));
  }
  if (const auto* in = std::get_if<cypher::InExpr>(&e.kind)) {
    if (in->left == nullptr || in->right == nullptr) return std::nullopt;
    Step s;
    s.op = Op::In;
    s.column = column_of(*in->left);
    if (s.column == nullptr) return std::nullopt;
    if (const auto* list = std::get_if<cypher::ListExpr>(&in->right->kind)) {
      for (const cypher::Expr& item : list->items) {
        auto constant = constant_of(item, params);
        if (!constant) return std::nullopt;
        if (constant->is_null()) {
          // Nulls are kept as a flag and not as items, because they matter only once no item has
          // matched.
          s.list_has_null = true;
        } else {
          s.list.push_back(std::move(*constant));
        }
      }
    } else {
      auto constant = constant_of(*in->right, params);
      // The list given as one constant must really be a list; a null or scalar parameter refuses
      // the compile. The pointer looks into `constant`, which outlives the loop.
      const RuntimeList* values = constant ? constant->get_if<RuntimeList>() : nullptr;
      if (values == nullptr) return std::nullopt;
      for (const RuntimeValue& item : *values) {
        if (item.is_null()) {
          s.list_has_null = true;
        } else {
          s.list.push_back(item);
        }
      }
    }
    return fill(std::move(s));
  }
  if (const auto* literal = std::get_if<cypher::Literal>(&e.kind)) {
    Step s;
    s.op = Op::Constant;
    if (const bool* b = std::get_if<bool>(&literal->value)) {
      s.verdict = of(*b);
    } else if (std::holds_alternative<cypher::NullLiteral>(literal->value)) {
      s.verdict = V::Null;
    } else {
      // A bare number or string is not a truth value, so such an expression is refused.
      return std::nullopt;
    }
    return fill(std::move(s));
  }
  // What remains is a bare property used as a condition, such as `n.active`, whose cell is itself
  // the answer.
  if (const std::vector<ColumnCell>* column = column_of(e)) {
    Step s;
    s.op = Op::Bool;
    s.column = column;
    return fill(std::move(s));
  }
  return std::nullopt;
}

// Answers step `at` for row `r`, recursing into operands by index. `r` is not checked against the
// column size, so it must be a row the columns hold.
CellVerdict CellPredicate::eval_at(uint32_t at, size_t r) const {
  using K = ColumnCell::Kind;
  const Step& s = steps_[at];
  switch (s.op) {
    case Op::And:
    case Op::Or:
    case Op::Xor: {
      const V l = eval_at(s.left, r);
      // Undecided on either side wins over everything, even where the other side would settle the
      // result: Undecided AND False stays Undecided, and the row goes to the evaluator as a whole.
      if (l == V::Undecided) return V::Undecided;
      const V rv = eval_at(s.right, r);
      if (rv == V::Undecided) return V::Undecided;
      if (s.op == Op::And) {
        // False settles AND even beside Null: Null AND False is False, while Null AND True falls
        // to the next line and is Null.
        if (l == V::False || rv == V::False) return V::False;
        return l == V::True && rv == V::True ? V::True : V::Null;
      }
      if (s.op == Op::Or) {
        if (l == V::True || rv == V::True) return V::True;
        return l == V::False && rv == V::False ? V::False : V::Null;
      }
      if (l == V::Null || rv == V::Null) return V::Null;
      // Both sides are True or False by now, so differing verdicts are exactly the exclusive or.
      return of(l != rv);
    }
    case Op::Not: {
      const V v = eval_at(s.left, r);
      // Null and Undecided pass through unchanged, as negating an unknown leaves it unknown.
      return v == V::True ? V::False : v == V::False ? V::True : v;
    }
    case Op::Compare:
      return compare_cell((*s.column)[r], s.compare, s.constant);
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains: {
      const ColumnCell& cell = (*s.column)[r];
      if (cell.kind == K::Missing || s.constant.is_null()) return V::Null;
      const std::string* part = s.constant.get_if<std::string>();
      if (cell.kind != K::Text || part == nullptr) return V::Undecided;
      const std::string_view text = cell.view();
      if (s.op == Op::StartsWith) return of(text.starts_with(*part));
      if (s.op == Op::EndsWith) return of(text.ends_with(*part));
      // Long parts go to the evaluator, whose search stays linear.
      if (part->size() > 16) return V::Undecided;
      return of(contains_text(text, *part));
    }
    case Op::IsNull:
    case Op::IsNotNull: {
      const ColumnCell& cell = (*s.column)[r];
      // A boxed cell may be a stored null, so its being present does not prove the property
      // non-null.
      if (cell.kind == K::Boxed) return V::Undecided;
      return of((cell.kind == K::Missing) == (s.op == Op::IsNull));
    }
    case Op::In: {
      const ColumnCell& cell = (*s.column)[r];
      if (cell.kind == K::Missing) return V::Null;
      // A stored null or list is the evaluator's, an empty list included.
      if (cell.kind == K::Boxed) return V::Undecided;
      bool undecided = false;
      for (const RuntimeValue& item : s.list) {
        const V v = compare_cell(cell, cypher::BinaryOp::Eq, item);
        // A match ends the search even after an undecided item: cell 3 in ['a', 3] is True. Cell 2
        // in [1, 'a'] has no match and one undecided item, so it is Undecided.
        if (v == V::True) return V::True;
        undecided |= v == V::Undecided;
      }
      if (undecided) return V::Undecided;
      // With no match, a null in the list leaves the answer open: cell 2 in [1, null] is Null, in
      // [1] it is False.
      return s.list_has_null ? V::Null : V::False;
    }
    case Op::Bool: {
      const ColumnCell& cell = (*s.column)[r];
      if (cell.kind == K::Missing) return V::Null;
      if (cell.kind == K::Bool) return of(cell.b);
      return V::Undecided;
    }
    case Op::Constant:
      return s.verdict;
  }
  return V::Undecided;
}

}  // namespace korvel::walker
