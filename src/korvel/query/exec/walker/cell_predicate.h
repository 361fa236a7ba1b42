// A scan's filter decided from its cells where the answer needs no
// evaluator: comparisons of a plain property with a literal or parameter,
// string tests, IS NULL, IN over a list of constants and bare boolean
// properties, joined by AND, OR, XOR and NOT. Only cells of the kind the
// constant has (numbers with numbers) are decided; any other cell leaves
// the row undecided and the evaluator takes it whole, so every answer is
// the evaluator's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/query/eval/evaluate.h"
#include "korvel/query/parser/ast.h"
#include "korvel/storage/read/nodes/node_columns.h"

namespace korvel::walker {

enum class CellVerdict : uint8_t { False, True, Null, Undecided };

// `a <op> b` for one of the six comparison operators.
template <class T>
bool compare_as(T a, cypher::BinaryOp op, T b) {
  using cypher::BinaryOp;
  switch (op) {
    case BinaryOp::Eq: return a == b;
    case BinaryOp::NotEq: return a != b;
    case BinaryOp::Lt: return a < b;
    case BinaryOp::Gt: return a > b;
    case BinaryOp::LtEq: return a <= b;
    default: return a >= b;
  }
}

class CellPredicate {
 public:
  // None when some part of `e` is of another shape, or reads a property
  // `columns` has no column for.
  static std::optional<CellPredicate> compile(const cypher::Expr& e, const std::string& variable,
                                              const QueryParams& params, const NodeColumns& columns);

  // The predicate's value on row `r` of the columns it was compiled for.
  CellVerdict eval(size_t r) const { return eval_at(0, r); }

 private:
  enum class Op : uint8_t { And, Or, Xor, Not, Compare, StartsWith, EndsWith, Contains, IsNull, IsNotNull, In, Bool, Constant };
  struct Step {
    Op op{};
    cypher::BinaryOp compare{};  // Compare: as seen from the property
    uint32_t left = 0, right = 0;  // And, Or, Xor: steps; Not: left
    const std::vector<ColumnCell>* column = nullptr;
    RuntimeValue constant;                 // Compare, string tests
    std::vector<RuntimeValue> list;        // In: non-null constants
    bool list_has_null = false;            // In
    CellVerdict verdict = CellVerdict::Null;  // Constant
  };

  // The step for `e`, appended; none when `e` cannot be decided from cells.
  std::optional<uint32_t> add(const cypher::Expr& e, const std::string& variable, const QueryParams& params,
                              const NodeColumns& columns);
  CellVerdict eval_at(uint32_t step, size_t r) const;

  std::vector<Step> steps_;
};

}  // namespace korvel::walker
