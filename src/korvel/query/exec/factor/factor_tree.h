// FactorTree: the factorised executor's intermediate result. Each binding is
// kept once in a tree of nodes; a row is the chain from one leaf up to the
// root, the binding nearest the leaf winning on repeated names. Node indices
// are 32-bit; a tree that would outgrow them fails instead of wrapping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

using Name = std::shared_ptr<const std::string>;

inline Name make_name(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

struct FactorNode {
  static constexpr uint32_t kNoParent = UINT32_MAX;
  std::vector<std::pair<Name, RuntimeValue>> bindings;
  uint32_t parent = kNoParent;
};

class FactorTree {
 public:
  // Largest node count a tree may reach; kept below 2^32 so that no index
  // ever equals kNoParent.
  static constexpr uint64_t kMaxNodes = UINT32_MAX;

  std::vector<FactorNode> nodes;
  std::vector<uint32_t> leaves;
  // The node count at which append fails; tests lower it.
  uint64_t max_nodes = kMaxNodes;

  // The root alone, no leaves.
  static FactorTree root_only();
  // One row without bindings.
  static FactorTree unit();
  static Result<FactorTree, QueryError> from_rows(std::vector<Row> rows);

  // Appends a node under `parent` and returns its index; fails when the
  // tree is full.
  Result<uint32_t, QueryError> append(uint32_t parent,
                                      std::vector<std::pair<Name, RuntimeValue>> bindings);

  Row row_of_leaf(uint32_t leaf) const;
  std::vector<Row> flatten() const;
  // The binding of `name` nearest to `node` on its chain, or null.
  const RuntimeValue* lookup(uint32_t node, std::string_view name) const;
  bool bound_on_chain(uint32_t node, std::string_view name) const {
    return lookup(node, name) != nullptr;
  }
  // Only the names in `names`, each from its nearest binding.
  Row scope_of_leaf(uint32_t leaf, const NameSet& names) const;

  // Every right row under every left leaf, left-major. A name both sides
  // bind carries the right value, as in the walker's cross product. RowCap
  // before building when the product (saturating) exceeds `cap`.
  static Result<FactorTree, QueryError> cross_product(FactorTree left, FactorTree right,
                                                      std::optional<uint64_t> cap);
};

inline QueryError tree_full_error() {
  return QueryError::runtime("factorised result exceeds 4294967295 nodes");
}

}  // namespace korvel
