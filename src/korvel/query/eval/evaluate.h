// Expression evaluation: the value of one syntax-tree expression over a row
// and the query's parameters. Synchronous and pure: it reads only its three
// inputs and touches no storage; pattern predicates and pattern
// comprehensions must have been planned into operators before.
#pragma once

#include <set>
#include <string>
#include <tuple>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

// Parameters by name, without the dollar sign.
using QueryParams = RuntimeMap;

// What a statement has deleted so far. Rows may still hold these nodes and
// relationships; reading their properties or labels is then an error, while
// their identity (id(), type(), equality, the value itself) stays readable.
struct DeletedEntities {
  std::set<NodeId> nodes;
  // (edge type, src, dst)
  std::set<std::tuple<std::string, NodeId, NodeId>, std::less<>> relationships;

  bool empty() const { return nodes.empty() && relationships.empty(); }
  bool holds(const NodeValue& node) const { return nodes.contains(node.id); }
  // Plain DELETE of a node keeps its relationships: only those deleted by
  // name or by DETACH DELETE are here.
  bool holds(const RelValue& rel) const {
    return relationships.contains(std::tie(rel.edge_type, rel.src, rel.dst));
  }
};

// Operands are evaluated left to right, all of them (AND and OR too); the
// first error ends the whole evaluation and is returned unchanged. The
// recursion follows the tree, whose height the parser bounds. `deleted`
// is null unless the statement has deleted something.
Result<RuntimeValue, EvalError> evaluate(const cypher::Expr& expr, const Row& row,
                                         const QueryParams& params,
                                         const DeletedEntities* deleted = nullptr);

// A call's function name as the catalogue knows it: the dotted parts joined
// with "." and ASCII letters lower-cased (other bytes kept as written).
std::string builtin_function_name(const std::vector<cypher::Ident>& parts);

}  // namespace korvel
