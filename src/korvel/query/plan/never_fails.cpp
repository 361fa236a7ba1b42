/*
 * Judges expressions node by node for the planner. deterministic and never_fails each test a
 * node's own kind and then put the same question to its children, so one unsuitable descendant
 * decides for the whole tree. Calls are looked up in two separate lists because the questions
 * differ: `abs` counts as pure but not as unable to fail. The defaults are opposite too:
 * deterministic accepts a kind it does not mention, while never_fails rejects it.
 */
#include "korvel/query/plan/never_fails.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>

#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/lenient.h"
#include "korvel/query/plan/expr_children.h"

namespace korvel::lower {

bool function_never_fails(const cypher::FunctionCall& call) {
  // DISTINCT and qualified names are turned down outright. The arguments are not examined here;
  // never_fails reaches them as children.
  if (call.distinct || call.name.size() != 1) return false;
  std::string name = call.name.front().name;
  // The name is lowered so that `toUpper` matches `toupper`. The parameter is unsigned char
  // because std::tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kNames[] = {"coalesce", "size", "tolower", "toupper", "trim", "ltrim",
                                                "rtrim",    "id",   "labels",  "type",    "keys"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

namespace {

// Entries must be spelled as builtin_function_name returns them. A function left out is treated as
// impure, which is the cautious answer.
constexpr std::string_view kPureFunctions[] = {
    "abs",       "ceil",     "coalesce", "cosine_similarity", "dot_product", "elementid",
    "euclidean_distance",    "floor",    "head",              "id",          "keys",
    "labels",    "last",     "left",     "length",            "ltrim",       "nodes",
    "properties", "range",   "relationships", "replace",      "reverse",     "right",
    "round",     "rtrim",    "sign",     "size",              "split",       "sqrt",
    "substring", "tail",     "toboolean", "tofloat",          "tointeger",   "tolower",
    "tostring",  "toupper",  kLenientCall,
};

}  // namespace

bool pure_function(const cypher::FunctionCall& call) {
  if (call.name.size() != 1) return false;
  const std::string name = builtin_function_name(call.name);
  return std::find(std::begin(kPureFunctions), std::end(kPureFunctions), name) != std::end(kPureFunctions);
}

bool deterministic(const cypher::Expr& e) {
  const bool own = std::visit([](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, cypher::FunctionCall>) {
      return !k.distinct && pure_function(k);
    } else {
      return !std::is_same_v<K, cypher::ExistsPattern> && !std::is_same_v<K, cypher::ExistsSubquery> &&
             !std::is_same_v<K, cypher::PatternComprehension> && !std::is_same_v<K, cypher::Star>;
    }
  }, e.kind);
  return own && !any_child(e, [](const cypher::Expr& c) { return !deterministic(c); });
}

bool never_fails(const cypher::Expr& e) {
  // A lenient test is accepted at once, without looking at its children.
  if (is_lenient(e)) return true;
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
        // Operators not listed above, arithmetic among them, may fail. In `a.x + 1 > 2` the
        // comparison passes but its left child does not, so the whole expression is rejected.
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
