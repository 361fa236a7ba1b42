/*
 * Holds query rows as chains of bindings, each read by following parent indices from a leaf to the
 * root. Construction starts from a root without bindings; `append` adds nodes, and its caller
 * decides which of the returned indices go into `leaves`. Nodes are not removed here, so a row is
 * dropped by leaving its index out of `leaves`. Lookups and row building share the same upward
 * walk, which is what makes the binding nearest the leaf win.
 */
#include "korvel/query/exec/factor/factor_tree.h"

namespace korvel {

FactorTree FactorTree::root_only() {
  FactorTree t;
  t.nodes.emplace_back();
  return t;
}

FactorTree FactorTree::unit() {
  FactorTree t = root_only();
  t.leaves.push_back(0);
  return t;
}

// The parent index is not checked, and `leaves` is left alone. The size test comes before the
// push, so a failed call leaves the tree as it was. At the default limit the last index handed out
// is 4294967294, one below `kNoParent`.
Result<uint32_t, QueryError> FactorTree::append(uint32_t parent,
                                                std::vector<std::pair<Name, RuntimeValue>> bindings) {
  if (nodes.size() >= max_nodes) return unexpected(tree_full_error());
  nodes.push_back(FactorNode{std::move(bindings), parent});
  return static_cast<uint32_t>(nodes.size() - 1);
}

Result<FactorTree, QueryError> FactorTree::from_rows(std::vector<Row> rows) {
  FactorTree t = root_only();
  t.nodes.reserve(rows.size() + 1);
  t.leaves.reserve(rows.size());
  for (Row& row : rows) {
    std::vector<std::pair<Name, RuntimeValue>> bindings;
    bindings.reserve(row.size());
    for (auto it = row.begin(); it != row.end();) {
      // Extracting the entry allows its key to be moved, which is const while inside the map.
      // `it++` steps on first, because extraction invalidates the iterator to that entry.
      auto node = row.extract(it++);
      bindings.emplace_back(make_name(std::move(node.key())), std::move(node.mapped()));
    }
    uint32_t idx = KORVEL_TRY(t.append(0, std::move(bindings)));
    t.leaves.push_back(idx);
  }
  return t;
}

const RuntimeValue* FactorTree::lookup(uint32_t node, std::string_view name) const {
  for (uint32_t i = node; i != FactorNode::kNoParent && i < nodes.size(); i = nodes[i].parent) {
    for (const auto& [n, v] : nodes[i].bindings)
      if (*n == name) return &v;
  }
  return nullptr;
}

// `try_emplace` keeps the first value seen for a name, and the walk starts at the leaf, so nearer
// bindings win.
Row FactorTree::row_of_leaf(uint32_t leaf) const {
  Row row;
  for (uint32_t i = leaf; i != FactorNode::kNoParent && i < nodes.size(); i = nodes[i].parent)
    for (const auto& [n, v] : nodes[i].bindings) row.try_emplace(*n, v);
  return row;
}

Row FactorTree::scope_of_leaf(uint32_t leaf, const NameSet& names) const {
  Row row;
  for (uint32_t i = leaf; i != FactorNode::kNoParent && i < nodes.size(); i = nodes[i].parent)
    for (const auto& [n, v] : nodes[i].bindings)
      if (names.contains(*n)) row.try_emplace(*n, v);
  return row;
}

std::vector<Row> FactorTree::flatten() const {
  std::vector<Row> rows;
  rows.reserve(leaves.size());
  for (uint32_t leaf : leaves) rows.push_back(row_of_leaf(leaf));
  return rows;
}

Result<FactorTree, QueryError> FactorTree::cross_product(FactorTree left, FactorTree right,
                                                         std::optional<uint64_t> cap) {
  // An empty side means an empty product, whatever the cap.
  if (left.leaves.empty() || right.leaves.empty()) {
    left.leaves.clear();
    return left;
  }
  if (cap) {
    // The product is taken in 128 bits because 64 could wrap: 2^32 by 2^32 leaves would come out
    // as 0 and pass the cap.
    unsigned __int128 product = static_cast<unsigned __int128>(left.leaves.size()) * right.leaves.size();
    if (product > *cap) return unexpected(QueryError::row_cap(*cap));
  }
  std::vector<uint32_t> out;
  std::vector<uint32_t> left_leaves = std::move(left.leaves);
  left.leaves.clear();
  for (uint32_t l : left_leaves) {
    // The right row is rebuilt for each left leaf, since its values are moved into the new node.
    // Two left and three right leaves append six nodes.
    for (uint32_t r : right.leaves) {
      std::vector<std::pair<Name, RuntimeValue>> bindings;
      for (auto& [name, value] : right.row_of_leaf(r))
        bindings.emplace_back(make_name(name), std::move(value));
      // Appended nearest the leaf, the right side's bindings shadow equal
      // names of the left chain, as in the walker's cross product.
      out.push_back(KORVEL_TRY(left.append(l, std::move(bindings))));
    }
  }
  left.leaves = std::move(out);
  return left;
}

}  // namespace korvel
