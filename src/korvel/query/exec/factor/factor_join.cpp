// Factorised joins: the product and the hash join hang the other side's
// bindings under each probing leaf; the semi joins only choose leaves.
#include <unordered_set>

#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "korvel/query/exec/walker/row_operators.h"

namespace korvel::walker {
namespace {

// The join table refers to build rows by position, so this side has to be flattened. Each leaf
// becomes one row, so checking the leaf count applies the cap before any row is built.
Result<Rows, QueryError> build_side(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                    const Row* outer) {
  FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx, outer));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, tree.leaves.size()));
  return tree.flatten();
}

}  // namespace

Result<FactorTree, QueryError> factor_cross_product(const plan::CrossProduct& product,
                                                    const ExecContext& ctx, const Row* outer) {
  FactorTree left = KORVEL_TRY(execute_factor(*product.left, ctx, outer));
  FactorTree right = KORVEL_TRY(execute_factor(*product.right, ctx, outer));
  return FactorTree::cross_product(std::move(left), std::move(right), limits::row_cap(ctx.read));
}

// The right side probes and the left side is the build side, so output follows the order of the
// right leaves. The result is the right tree itself, with one child per match holding what the
// left row adds.
Result<FactorTree, QueryError> factor_hash_join(const plan::HashJoin& join, const ExecContext& ctx,
                                                const Row* outer) {
  // An optional side is read only when some row may join it, as the walker
  // reads it.
  std::optional<FactorTree> probed;
  if (join.optional) probed = KORVEL_TRY(execute_factor(*join.right, ctx, outer));
  // The build side is skipped only for an optional join whose probing side came out empty.
  // Otherwise, without `optional`, the left plan runs before the right one.
  const bool build_needed = !probed || !probed->leaves.empty();
  Rows build = build_needed ? KORVEL_TRY(build_side(*join.left, ctx, outer)) : Rows{};
  const JoinTable table = KORVEL_TRY(JoinTable::of(build, join.keys, ctx.params, ctx.deleted));
  FactorTree tree = probed ? std::move(*probed) : KORVEL_TRY(execute_factor(*join.right, ctx, outer));
  std::vector<uint32_t> leaves;
  const std::vector<uint32_t> probe = std::move(tree.leaves);
  for (uint32_t leaf : probe) {
    const size_t before = leaves.size();
    auto key = KORVEL_TRY(join_key(tree.row_of_leaf(leaf), join.keys, false, ctx.params, ctx.deleted));
    static const std::vector<size_t> kNone;
    // A row that yields no key has no candidates, but it still reaches the optional branch below.
    for (size_t bi : key ? table.candidates(*key) : kNone) {
      if (!table.equal(bi, *key)) continue;
      std::vector<std::pair<Name, RuntimeValue>> bindings;
      // Names already on the probing chain are skipped. Appended nearer the leaf, they would
      // otherwise shadow the probing row's values.
      for (const auto& [name, value] : build[bi])
        if (!tree.bound_on_chain(leaf, name)) bindings.emplace_back(make_name(name), value);
      // The child is appended before the residual is tested, so that `row_of_leaf(child)` sees
      // both sides. A child that fails stays in `nodes` but is not listed as a leaf.
      uint32_t child = KORVEL_TRY(tree.append(leaf, std::move(bindings)));
      if (join.residual) {
        auto v = evaluate(*join.residual, tree.row_of_leaf(child), ctx.params, ctx.deleted);
        if (!v) return unexpected(QueryError(std::move(v).error()));
        if (!is_true(*v)) continue;
      }
      leaves.push_back(child);
    }
    // The count is compared after the residual, so a leaf with three key matches that all fail it
    // gets one null row, just like a leaf with no key match.
    if (join.optional && leaves.size() == before) {
      std::vector<std::pair<Name, RuntimeValue>> nulls;
      for (const std::string& name : join.optional_names) nulls.emplace_back(make_name(name), RuntimeValue{});
      leaves.push_back(KORVEL_TRY(tree.append(leaf, std::move(nulls))));
    }
  }
  tree.leaves = std::move(leaves);
  return tree;
}

// No nodes are added for the join: the left tree keeps its leaves or loses them. The hop form is
// tried first, and when it gives no answer the right side is built and probed, with the left input
// run afresh.
Result<FactorTree, QueryError> factor_hash_semi_join(const plan::HashSemiJoin& join,
                                                     const ExecContext& ctx, const Row* outer) {
  if (auto hop = semi_join_hop(join)) {
    // One hop's far nodes decide each leaf; no subquery rows.
    FactorTree tree = KORVEL_TRY(execute_factor(*join.left, ctx, outer));
    // Kept parallel to `tree.leaves`, with a null pointer where the source is unbound or not a
    // node, so that `(*matches)[i]` speaks for leaf i.
    std::vector<const NodeValue*> nodes;
    nodes.reserve(tree.leaves.size());
    for (uint32_t leaf : tree.leaves) {
      const RuntimeValue* v = tree.lookup(leaf, hop->expand->source);
      nodes.push_back(v == nullptr ? nullptr : v->get_if<NodeValue>());
    }
    if (auto matches = KORVEL_TRY(semi_join_hop_matches(*hop, nodes, ctx))) {
      std::vector<uint32_t> kept;
      for (size_t i = 0; i < tree.leaves.size(); ++i)
        if ((*matches)[i] != join.anti) kept.push_back(tree.leaves[i]);
      tree.leaves = std::move(kept);
      return tree;
    }
  }
  Rows build = KORVEL_TRY(build_side(*join.right, ctx, outer));
  const JoinTable table = KORVEL_TRY(JoinTable::of(build, join.keys, ctx.params, ctx.deleted));
  FactorTree tree = KORVEL_TRY(execute_factor(*join.left, ctx, outer));
  std::vector<uint32_t> kept;
  for (uint32_t leaf : tree.leaves) {
    const bool match = KORVEL_TRY(semi_joins(build, table, tree.row_of_leaf(leaf), join, ctx.params, ctx.deleted));
    // A semi join keeps the leaves that match, an anti join those that do not; comparing with
    // `anti` covers both.
    if (match != join.anti) kept.push_back(leaf);
  }
  tree.leaves = std::move(kept);
  return tree;
}

}  // namespace korvel::walker
