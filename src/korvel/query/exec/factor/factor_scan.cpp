// Factorised node scans and lookups: each node found becomes one child of
// the leaf it was found for, binding the variable under one shared name.
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/walker.h"

namespace korvel::walker {
namespace {

// `leaves` may be the tree's own list, as in `factor_scanned`, or a separate one collecting the
// next generation of leaves. `append` touches only the nodes, so either works.
Result<void, QueryError> add_child(FactorTree& tree, uint32_t parent, const Name& name,
                                   NodeRecord record, std::vector<uint32_t>& leaves) {
  std::vector<std::pair<Name, RuntimeValue>> b;
  b.emplace_back(name, RuntimeValue(value::property_map_to_runtime(std::move(record))));
  leaves.push_back(KORVEL_TRY(tree.append(parent, std::move(b))));
  return {};
}

}  // namespace

Result<FactorTree, QueryError> factor_node_scan(const plan::NodeScan& scan, const ExecContext& ctx) {
  std::vector<NodeRecord> records =
      scan.label ? KORVEL_TRY(scan_label(ctx, *scan.label, scan.predicates, scan.properties))
                 : KORVEL_TRY(scan_nodes_outer(ctx, scan.predicates, scan.properties));
  return factor_scanned(std::move(records), scan.variable);
}

// The children hang directly under the root at index 0. Three records give four nodes and the
// leaves 1, 2, 3; no records give a root without leaves, which means no rows.
Result<FactorTree, QueryError> factor_scanned(std::vector<NodeRecord> records, const std::string& variable) {
  FactorTree tree = FactorTree::root_only();
  tree.nodes.reserve(records.size() + 1);
  const Name name = make_name(variable);
  for (NodeRecord& r : records) KORVEL_TRY(add_child(tree, 0, name, std::move(r), tree.leaves));
  return tree;
}

// The id expression is evaluated once per leaf, over that leaf's full row. New leaves go to a
// separate vector because `input.leaves` is being iterated while children are appended.
Result<FactorTree, QueryError> factor_node_by_id(FactorTree input, const plan::NodeById& lookup,
                                                 const ExecContext& ctx) {
  const Name name = make_name(lookup.variable);
  std::vector<uint32_t> leaves;
  for (uint32_t leaf : input.leaves) {
    auto v = evaluate(lookup.id, input.row_of_leaf(leaf), ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    std::optional<NodeId> looked_up = KORVEL_TRY(node_by_id_target(lookup, *v));
    // Without an id to look up the leaf yields no row, the same outcome as an id that finds no
    // node.
    if (!looked_up) continue;
    const NodeId& id = *looked_up;
    std::optional<NodeRecord> found = lookup.label ? KORVEL_TRY(lookup_node(ctx, *lookup.label, id))
                                                   : KORVEL_TRY(lookup_node_by_id(ctx, id));
    if (found) KORVEL_TRY(add_child(input, leaf, name, std::move(*found), leaves));
  }
  input.leaves = std::move(leaves);
  return input;
}

// Works in two passes: first the value for every leaf, then the lookups. This lets string values
// go out as one batch, and an evaluation error surfaces before any lookup runs.
Result<FactorTree, QueryError> factor_node_by_property(FactorTree input,
                                                       const plan::NodeByPropertyValue& lookup,
                                                       const ExecContext& ctx) {
  const bool multi = lookup.lookup_kind == plan::LookupKind::Indexed;
  std::vector<RuntimeValue> values;
  values.reserve(input.leaves.size());
  for (uint32_t leaf : input.leaves) {
    auto v = evaluate(lookup.value, input.row_of_leaf(leaf), ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    values.push_back(std::move(*v));
  }
  // Only an indexed lookup without a label is batched; the other cases are looked up leaf by leaf.
  const bool batch = multi && lookup.label.empty();
  std::vector<std::optional<std::vector<NodeRecord>>> hits;
  if (batch) {
    // Duplicates are kept, so the nth hit belongs to the nth string. Values "a", 7, null, "a" send
    // two strings: the first leaf takes hit 0, 7 gets its own lookup, null is skipped and the last
    // leaf takes hit 1.
    std::vector<std::string> strings;
    for (const RuntimeValue& v : values)
      if (const auto* s = v.get_if<std::string>()) strings.push_back(*s);
    if (!strings.empty()) {
      hits = KORVEL_TRY(batch_lookup_nodes_by_property_any_label(ctx, lookup.property, strings));
      // A differing count would pair leaves with another value's nodes, so it fails before any hit
      // is used.
      if (hits.size() != strings.size())
        return unexpected(QueryError::runtime(batch_count_mismatch(hits.size(), strings.size())));
    }
  }
  const Name name = make_name(lookup.variable);
  std::vector<uint32_t> leaves;
  // Advances only on string values, and so lags behind `i` whenever other values lie between them.
  size_t cursor = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t leaf = input.leaves[i];
    std::vector<NodeRecord> nodes;
    if (batch) {
      if (values[i].is_null()) continue;
      if (values[i].get_if<std::string>()) {
        if (cursor >= hits.size() || !hits[cursor]) return unexpected(QueryError::runtime(kAlignmentLost));
        // Moving the hit out is possible because each slot is read once; equal strings have slots
        // of their own.
        nodes = std::move(*hits[cursor++]);
      } else {
        nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, lookup.label, lookup.property, values[i]));
      }
    } else if (multi) {
      nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, lookup.label, lookup.property, values[i]));
    } else {
      nodes = KORVEL_TRY(lookup_node_by_property(ctx, lookup.label, lookup.property, values[i]));
    }
    // A leaf with several hits gets several children, and one with none disappears from the
    // result. All children share the one `name` string.
    for (NodeRecord& n : nodes) KORVEL_TRY(add_child(input, leaf, name, std::move(n), leaves));
  }
  // Every hit must have been claimed by a string leaf; a leftover means the two passes disagree.
  if (batch && cursor < hits.size())
    return unexpected(QueryError::runtime("batch property lookup returned extra results"));
  input.leaves = std::move(leaves);
  return input;
}

}  // namespace korvel::walker
