/*
 * Runs a read plan by recursion and hands results between operators as factor trees.
 * execute_factor checks the deadline and passes the plan to run, which picks the code for its
 * operator and calls execute_factor again for the inputs. Operators with a tree form work on the
 * tree directly; the others flatten their input to rows and wrap the outcome in a new tree.
 * Filter, Project and Aggregate first try shortcuts that may decline by giving nothing, and then
 * fall back to the general way. The outer row travels down unchanged until an operator such as
 * Argument uses it.
 */
#include "korvel/query/exec/factor/factor.h"

#include "korvel/query/exec/count.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/row_stream.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "korvel/query/exec/vector_search.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/distinct_far_counts.h"
#include "korvel/query/exec/walker/edge_rows.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"

namespace korvel::walker {
namespace {

// For operators that work on plain rows. The input still goes through execute_factor, so its
// deadline check is kept, but no row cap is tested here.
Result<Rows, QueryError> flat(const plan::LogicalPlan& plan, const ExecContext& ctx,
                              const Row* outer) {
  FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx, outer));
  return tree.flatten();
}

// Takes the whole result, so a row operator's call can be wrapped directly and its error passes
// through unchanged.
Result<FactorTree, QueryError> rebuild(Result<Rows, QueryError> rows) {
  if (!rows) return unexpected(std::move(rows).error());
  return FactorTree::from_rows(std::move(*rows));
}

// The Expand's input tree, the fold over its leaves' sources, else the
// Expand streamed into the row-by-row Aggregate.
Result<FactorTree, QueryError> aggregate_over_expand_factor(const plan::Aggregate& aggregate,
                                                            const FusableExpand& fused,
                                                            const ExecContext& ctx, const Row* outer) {
  // The Expand is taken apart here instead of being run through execute_factor, so the check that
  // call would make for it is made here.
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  const plan::Expand& e = *fused.expand;
  // As on the walker: a scan input gives its ids without a tree, and an
  // unnamed relationship is read by its ends alone.
  const EdgeFetch fetch = expand_fetch(e, ctx);
  if (scans_source(e))
    if (auto ids = KORVEL_TRY(fold_source_ids(aggregate, fused, ctx))) {
      // The fold can still decline after the ids were found; control then goes on to the input
      // tree below.
      auto folded = KORVEL_TRY(aggregate_over_expand(*ids, fused, aggregate, ctx, fetch));
      if (folded) return FactorTree::from_rows(std::move(*folded));
    }
  FactorTree in = KORVEL_TRY(execute_factor(*e.input, ctx, outer));
  // `i` is a position in the leaf list, not a leaf itself, so it has to go through in.leaves.
  const auto source = [&](size_t i) { return in.lookup(in.leaves[i], e.source); };
  if (auto sources = KORVEL_TRY(fold_sources(in.leaves.size(), source, fused, ctx))) {
    auto folded = KORVEL_TRY(aggregate_over_expand(*sources, fused, aggregate, ctx, fetch));
    if (folded) return FactorTree::from_rows(std::move(*folded));
  }
  // Reached when neither fold gave an answer. The expanded rows are fed to the aggregator batch by
  // batch, with the fused filter tested on the way, so they need not all be collected first.
  Aggregator aggregator(aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.deleted);
  KORVEL_TRY(stream_expand(in.flatten(), e, ctx, true, [&](Rows& batch) {
    return aggregate_passing(aggregator, batch, fused.filter(), ctx);
  }));
  return rebuild(aggregator.finish());
}

// Tests the operator kinds one after another and runs the first that matches. `outer` is null when
// the plan does not run under an outer row; shortcuts that cannot take an outer row are tried only
// then.
Result<FactorTree, QueryError> run(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                   const Row* outer) {
  using namespace plan;
  if (const auto* p = plan.get_if<NodeScan>()) return factor_node_scan(*p, ctx);
  if (const auto* p = plan.get_if<NodeById>()) {
    FactorTree in = KORVEL_TRY(execute_factor(*p->input, ctx, outer));
    return factor_node_by_id(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<NodeByPropertyValue>()) {
    FactorTree in = KORVEL_TRY(execute_factor(*p->input, ctx, outer));
    return factor_node_by_property(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<Expand>()) {
    FactorTree in = KORVEL_TRY(execute_factor(*p->input, ctx, outer));
    // The range can depend on parameters, so it is resolved at run time, and a failure ends the
    // query before anything is expanded.
    auto range = KORVEL_TRY(resolve_var_length_range(p->var_length, ctx.params));
    EdgeFetch fetch = ctx.usage.relationship_mode(p->rel_variable, p->path_variable.has_value());
    // The factorised expansion tests an optional hop's predicates on one hop.
    if (p->path_variable || p->shortest != PathSearch::Plain ||
        (!p->predicates.empty() && (p->var_length || p->target_bound)))
      return rebuild(execute_expand(in.flatten(), *p, range, ctx, fetch, std::nullopt));
    // What is left here has no named path, a plain search, and predicates only on a single hop to
    // an unbound target. A variable-length hop without predicates stays on the tree; with
    // predicates it went to the row expansion above.
    return execute_expand_factor(std::move(in), *p, range, ctx, fetch);
  }
  if (const auto* p = plan.get_if<Filter>()) {
    // Picks the cheapest source for the filter's input. The choices may return a tree already
    // narrowed by the predicate, which does no harm because the loop below tests every leaf again.
    auto input = [&]() -> Result<FactorTree, QueryError> {
      if (auto counted = KORVEL_TRY(counted_groups_passing(*p, ctx))) return FactorTree::from_rows(std::move(*counted));
      const auto* scan = p->input->get_if<NodeScan>();
      if (scan == nullptr) return execute_factor(*p->input, ctx, outer);
      // As execute_factor would run the scan: its deadline check first.
      KORVEL_TRY(limits::deadline_ok(ctx.read));
      // The nodes that pass, tested on the label's cached columns as the
      // walker tests them; the test below then keeps them all.
      if (auto passing = KORVEL_TRY(filtered_scan_records(*p, ctx)))
        return factor_scanned(std::move(*passing), scan->variable);
      // The column test declined, so the scan's records are read with the predicate passed along.
      return factor_scanned(KORVEL_TRY(filter_input_records(*scan, p->predicate, ctx)), scan->variable);
    };
    FactorTree in = KORVEL_TRY(input());
    std::vector<uint32_t> kept;
    uint64_t step = 0;
    for (uint32_t leaf : in.leaves) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, step++));
      // The predicate sees a full row built for this one leaf, so the tree is never flattened as a
      // whole.
      auto v = evaluate(p->predicate, in.row_of_leaf(leaf), ctx.params, ctx.deleted);
      if (!v) return unexpected(QueryError(std::move(v).error()));
      // Only a true boolean keeps the leaf; false, null and values of another type all drop it.
      const bool* b = v->get_if<bool>();
      if (b != nullptr && *b) kept.push_back(leaf);
    }
    // Only the leaf list is replaced. Tree nodes that no kept leaf reaches stay where they are, so
    // later code has to start from the leaves.
    in.leaves = std::move(kept);
    return in;
  }
  if (const auto* p = plan.get_if<Project>()) {
    // The shortcut is given no outer row, so it may run only where there is none to consult.
    if (outer == nullptr) {
      if (auto rows = KORVEL_TRY(projection_shortcut_rows(*p, ctx))) return FactorTree::from_rows(std::move(*rows));
    }
    Rows in = KORVEL_TRY(flat(*p->input, ctx, outer));
    Rows out = KORVEL_TRY(project_rows(in, p->items, !p->keep_input, ctx.params, ctx.read, ctx.deleted));
    // Duplicates are removed after projecting, so rows that differ only in dropped columns count
    // as equal.
    if (p->distinct) out = distinct_rows(std::move(out));
    return FactorTree::from_rows(std::move(out));
  }
  // The input is run for its errors alone; its tree is thrown away.
  if (const auto* p = plan.get_if<DiscardResult>()) {
    KORVEL_TRY(execute_factor(*p->input, ctx, outer));
    return FactorTree::root_only();
  }
  if (const auto* p = plan.get_if<Aggregate>()) {
    // From here each attempt either answers or gives nothing, and the first answer wins. An
    // attempt that declines must leave the outcome open for the next one, and an error ends the
    // query instead of moving on.
    auto fast = KORVEL_TRY(count_fast_path(*p, ctx));
    if (fast) return FactorTree::from_rows(std::move(*fast));
    if (auto semi = KORVEL_TRY(count_semi_join_matches(*p, ctx))) return FactorTree::from_rows(std::move(*semi));
    if (auto counted = KORVEL_TRY(count_hop_by_degrees(*p, ctx))) return FactorTree::from_rows(std::move(*counted));
    // Applies only when the Expand is the direct input and the grouping is keyed on one of its
    // ends; even then the fold may decline.
    if (const auto* e = p->input->get_if<Expand>(); e != nullptr && keyed_end(*p, *e) != nullptr) {
      auto folded = KORVEL_TRY(aggregate_by_source(*p, *e, ctx));
      if (folded) return FactorTree::from_rows(std::move(*folded));
    }
    if (auto chained = KORVEL_TRY(aggregate_over_two_hops(*p, ctx, outer)))
      return FactorTree::from_rows(std::move(*chained));
    if (outer == nullptr) {
      if (auto counted = KORVEL_TRY(count_optional_hop(*p, ctx))) return FactorTree::from_rows(std::move(*counted));
    }
    if (auto counted = KORVEL_TRY(count_distinct_far_by_source(*p, ctx, outer)))
      return FactorTree::from_rows(std::move(*counted));
    // This branch is final: it has its own row-by-row fallback, so the attempts below are not
    // reached once an Expand can be fused.
    if (const FusableExpand fused = fusable_expand(*p, ctx); fused.expand != nullptr)
      return aggregate_over_expand_factor(*p, fused, ctx, outer);
    if (outer == nullptr) {
      if (auto rows = KORVEL_TRY(aggregate_over_edges(*p, ctx))) return FactorTree::from_rows(std::move(*rows));
    }
    // The general aggregate, for whatever no shortcut took.
    return rebuild(execute_aggregate(*p, ctx, outer, true));
  }
  if (const auto* p = plan.get_if<TopN>()) return factor_top_n(*p, ctx, outer);
  if (const auto* p = plan.get_if<Distinct>()) {
    Rows in = KORVEL_TRY(flat(*p->input, ctx, outer));
    return FactorTree::from_rows(distinct_rows(std::move(in)));
  }
  if (const auto* p = plan.get_if<Union>()) {
    Rows left = KORVEL_TRY(flat(*p->left, ctx, outer));
    // Both sides get the same outer row. With left rows 1, 2 and right rows 2, 3 the union holds
    // four rows under `all` and three otherwise, as duplicates are removed across both sides
    // together.
    Rows right = KORVEL_TRY(flat(*p->right, ctx, outer));
    for (Row& r : right) left.push_back(std::move(r));
    if (!p->all) left = distinct_rows(std::move(left));
    return FactorTree::from_rows(std::move(left));
  }
  if (const auto* p = plan.get_if<Unwind>()) {
    Rows in = KORVEL_TRY(flat(*p->input, ctx, outer));
    Rows out = KORVEL_TRY(unwind_rows(std::move(in), p->list, p->alias, ctx.params, ctx.read, ctx.deleted));
    // Unwinding multiplies rows: 1000 rows with lists of 100 items give 100000, so the cap is
    // tested here as well as on the final result.
    KORVEL_TRY(limits::row_cap_ok(ctx.read, out.size()));
    return FactorTree::from_rows(std::move(out));
  }
  if (plan.is<Empty>()) return FactorTree::unit();
  if (const auto* p = plan.get_if<CrossProduct>()) return factor_cross_product(*p, ctx, outer);
  if (const auto* p = plan.get_if<HashJoin>()) return factor_hash_join(*p, ctx, outer);
  if (const auto* p = plan.get_if<HashSemiJoin>()) return factor_hash_semi_join(*p, ctx, outer);
  // The place where a subplan picks up the outer row handed down through the recursion.
  if (const auto* p = plan.get_if<Argument>()) return rebuild(argument_rows(*p, outer));
  if (const auto* p = plan.get_if<SemiApply>()) {
    // Only the left side is run here. The right side is passed on as a plan, because its outcome
    // can depend on the left row; Apply below does the same.
    Rows in = KORVEL_TRY(flat(*p->left, ctx, outer));
    return rebuild(semi_apply_rows(std::move(in), *p->right, p->anti, ctx));
  }
  if (const auto* p = plan.get_if<Apply>()) {
    Rows in = KORVEL_TRY(flat(*p->left, ctx, outer));
    return rebuild(apply_rows(std::move(in), *p, ctx));
  }
  if (const auto* p = plan.get_if<PatternList>()) {
    Rows in = KORVEL_TRY(flat(*p->left, ctx, outer));
    return rebuild(pattern_list_rows(std::move(in), *p, ctx));
  }
  // Write operators are refused with an error, so a plan that holds one fails here instead of
  // changing data.
  if (plan.is<Create>() || plan.is<Merge>() || plan.is<Set>() || plan.is<Remove>() ||
      plan.is<Delete>() || plan.is<Foreach>())
    return unexpected(QueryError::runtime(kWriteOperatorMessage));
  if (const auto* p = plan.get_if<MultiwayJoin>()) {
    if (!p->factorize_required)
      return unexpected(QueryError::runtime("MultiwayJoin v0 requires factorize_required=true"));
    // The join is called without an outer row and could not see its bindings, so a correlated run
    // is refused instead of giving an uncorrelated answer.
    if (outer != nullptr)
      return unexpected(QueryError::runtime(
          "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip "
          "subtrees referenced from Argument"));
    return execute_multiway_join_factor(*p, ctx);
  }
  if (const auto* p = plan.get_if<EdgeTypeCount>()) return rebuild(edge_type_count(*p, ctx));
  if (const auto* p = plan.get_if<VectorSearch>()) return rebuild(execute_vector_search(*p, ctx));
  if (const auto* p = plan.get_if<CallProcedure>()) return rebuild(call_procedure_rows(*p, ctx));
  // An operator that no branch above handles ends in an error that names it, so a new plan
  // operator needs its own branch here.
  return unexpected(QueryError::runtime("operator " + std::string(operator_name(plan)) +
                                        " cannot run in a read plan"));
}

}  // namespace

Result<FactorTree, QueryError> execute_factor(const plan::LogicalPlan& plan,
                                              const ExecContext& ctx, const Row* outer) {
  // Since the inputs are run through this function too, the deadline is tested before each
  // operator that is reached this way.
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  return run(plan, ctx, outer);
}

Result<Rows, QueryError> execute_factor_rows(const plan::LogicalPlan& plan,
                                             const ExecContext& ctx) {
  // The plan's root has no outer row.
  FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx, nullptr));
  // Each leaf becomes one row, so the cap can be tested on the leaf count before the rows are
  // built.
  KORVEL_TRY(limits::row_cap_ok(ctx.read, tree.leaves.size()));
  return tree.flatten();
}

}  // namespace korvel::walker
