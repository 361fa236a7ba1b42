// Variable collectors run on a finished plan before it executes: which
// variables its expressions read (with and without bare DELETE targets),
// which variables its operators bind as nodes or relationships, and whether
// any write operator may touch a node. They report what expressions read
// and do not enter comprehensions, quantifiers or pattern predicates.
#pragma once

#include <string_view>

#include "korvel/query/parser/ast.h"
#include "korvel/query/plan/plan.h"

namespace korvel {

namespace expr {

// Inserts every variable reached through operators, accesses, calls, CASE,
// list elements and map values.
void collect_variables(const cypher::Expr& expr, NameSet& names);

}  // namespace expr

namespace plan {

// The variables read by the expressions of every operator, children
// included. Without `include_delete_variables`, DELETE targets that are
// plain variables are left out, and so are the two sides of a Filter
// conjunct `x <> y` over bare variables (an identity test).
void collect_expression_variables(const LogicalPlan& plan, NameSet& names,
                                  bool include_delete_variables);

// Relationship variables bound by Expand, Create and Merge in the subtree.
void collect_relationship_variables(const LogicalPlan& plan, NameSet& names);
// Node variables bound by scans, lookups, Expand targets, Create and Merge
// elements and multiway joins in the subtree.
void collect_node_variables(const LogicalPlan& plan, NameSet& names);

// In `relationships` and not in `nodes`.
bool is_relationship_only(std::string_view name, const NameSet& relationships,
                          const NameSet& nodes);

// False only when every write operator is confined to relationships.
bool writes_nodes(const LogicalPlan& plan);

}  // namespace plan
}  // namespace korvel
