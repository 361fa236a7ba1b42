// Factorised ORDER BY / SKIP / LIMIT: sort keys are evaluated on a scope
// holding only the variables they read; full rows are built only for the
// leaves inside the window.
#include <algorithm>

#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/top_n_shortcuts.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/optimize/plan_names.h"

namespace korvel::walker {
namespace {

Result<FactorTree, QueryError> window(const FactorTree& tree, const std::vector<uint32_t>& leaves,
                                      uint64_t skip, uint64_t limit) {
  Rows rows;
  for (uint64_t i = skip; i < leaves.size() && i - skip < limit; ++i)
    rows.push_back(tree.row_of_leaf(leaves[i]));
  return FactorTree::from_rows(std::move(rows));
}

}  // namespace

Result<FactorTree, QueryError> factor_top_n(const plan::TopN& top, const ExecContext& ctx,
                                            const Row* outer) {
  const uint64_t skip = KORVEL_TRY(resolve_count(top.skip, ctx.params, "SKIP"));
  const uint64_t limit = KORVEL_TRY(resolve_count(top.limit, ctx.params, "LIMIT"));
  const uint64_t k = saturating_window(skip, limit);
  const bool limited = limit < plan::CountSpec::kNoLimit;

  FactorTree tree;
  if (limited && !top.sort_keys.empty()) {
    auto indexed = KORVEL_TRY(ordered_index_top_n(*top.input, top.sort_keys, ctx, k));
    const auto* scan = top.input->get_if<plan::NodeScan>();
    if (!indexed && scan != nullptr && k > 0) {
      // A scan's top rows come from its typed columns, as on the walker.
      return FactorTree::from_rows(KORVEL_TRY(top_n_over_scan(*scan, top.sort_keys, ctx, skip, limit)));
    }
    if (!indexed && outer == nullptr) {
      if (auto rows = KORVEL_TRY(top_n_over_filtered_scan(*top.input, top.sort_keys, ctx, skip, limit)))
        return FactorTree::from_rows(std::move(*rows));
    }
    tree = indexed ? KORVEL_TRY(FactorTree::from_rows(std::move(*indexed)))
                   : KORVEL_TRY(execute_factor(*top.input, ctx, outer));
  } else if (limited) {
    // The budgeted run hands what it does not budget back to this executor.
    Rows rows = KORVEL_TRY(execute_budgeted(*top.input, ctx, outer, k, true));
    tree = KORVEL_TRY(FactorTree::from_rows(std::move(rows)));
  } else {
    tree = KORVEL_TRY(execute_factor(*top.input, ctx, outer));
  }

  if (top.sort_keys.empty()) return window(tree, tree.leaves, skip, limit);
  // Nothing can be returned: no key is evaluated, as on the walker.
  if (k == 0) return FactorTree::root_only();

  NameSet names;
  // Comprehension bodies read row names too.
  for (const plan::SortKey& item : top.sort_keys) optimize::free_variables(item.expr, names);
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(top.sort_keys));
  const size_t n = tree.leaves.size();

  std::vector<uint32_t> order;
  if (limited && k < n) {
    TopNHeap<uint32_t> heap(k, static_cast<size_t>(std::min<uint64_t>({n, k, 64})));
    for (size_t i = 0; i < n; ++i) {
      SortKeys keys = KORVEL_TRY(sort_keys_of(tree.scope_of_leaf(tree.leaves[i], names),
                                              top.sort_keys, ctx.params, ctx.deleted));
      heap.offer(TopNEntry<uint32_t>{std::move(keys), desc, i, tree.leaves[i]});
    }
    for (auto& e : heap.into_sorted()) order.push_back(e.payload);
  } else {
    struct Keyed {
      SortKeys keys;
      uint32_t leaf;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(n);
    for (uint32_t leaf : tree.leaves) {
      SortKeys keys =
          KORVEL_TRY(sort_keys_of(tree.scope_of_leaf(leaf, names), top.sort_keys, ctx.params, ctx.deleted));
      keyed.push_back(Keyed{std::move(keys), leaf});
    }
    stable_merge_sort(keyed, [&desc](const Keyed& a, const Keyed& b) {
      return compare_sort_keys(a.keys, b.keys, *desc) == SortOrder::Less;
    });
    for (Keyed& kk : keyed) order.push_back(kk.leaf);
  }
  return window(tree, order, skip, limit);
}

}  // namespace korvel::walker
