#include "korvel/query/plan/never_fails.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/query/plan/expr_children.h"

namespace korvel::lower {

bool function_never_fails(const cypher::FunctionCall& call) {
  if (call.distinct || call.name.size() != 1) return false;
  std::string name = call.name.front().name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kNames[] = {"coalesce", "size", "tolower", "toupper", "trim", "ltrim",
                                                "rtrim",    "id",   "labels",  "type",    "keys"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool never_fails(const cypher::Expr& e) {
  const bool own = std::visit([](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, cypher::Literal> || std::is_same_v<K, cypher::Variable> ||
                  std::is_same_v<K, cypher::Parameter> || std::is_same_v<K, cypher::PropertyAccess> ||
                  std::is_same_v<K, cypher::InExpr> || std::is_same_v<K, cypher::StringPredicate> ||
                  std::is_same_v<K, cypher::IsNullExpr> || std::is_same_v<K, cypher::ListExpr>) {
      return true;
    } else if constexpr (std::is_same_v<K, cypher::UnaryExpr>) {
      return k.op == cypher::UnaryOp::Not;
    } else if constexpr (std::is_same_v<K, cypher::FunctionCall>) {
      return function_never_fails(k);
    } else if constexpr (std::is_same_v<K, cypher::BinaryExpr>) {
      using Op = cypher::BinaryOp;
      switch (k.op) {
        case Op::And: case Op::Or: case Op::Xor: case Op::Eq: case Op::NotEq:
        case Op::Lt: case Op::Gt: case Op::LtEq: case Op::GtEq:
          return true;
        default:
          return false;
      }
    } else {
      return false;
    }
  }, e.kind);
  return own && !any_child(e, [](const cypher::Expr& c) { return !never_fails(c); });
}

}  // namespace korvel::lower
