/*
 * Runs a read plan against a snapshot and returns its rows. Before an operator starts, the whole
 * plan is searched for the variables and node properties it reads, because a use high in the plan
 * decides what an operator far below may leave undecoded. Control then passes either to the
 * factorised executor or to a recursion in which execute_plan wraps run_operator with its limit
 * checks, and run_operator picks the operator and calls execute_plan again for inputs. Errors
 * travel up as Result values and end the walk at once. The id helpers turn runtime values into
 * node ids for lookups.
 */
#include "korvel/query/exec/walker/walker.h"

#include <string>

#include "korvel/core/profile.h"
#include "korvel/core/uuid.h"
#include "korvel/query/exec/count.h"
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/limits.h"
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
#include "korvel/query/optimize/property_projection.h"
#include "korvel/query/optimize/switches.h"
#include "korvel/query/plan/collect.h"
#include "korvel/query/procedures/algo_count.h"

namespace korvel {

namespace {

// Operators whose reads of a node the property usage cannot see (their
// expressions go unwalked or they read nodes themselves): with one anywhere,
// far nodes are read whole.
bool hides_node_uses(const plan::LogicalPlan& p) {
  // collect_hiding repeats this list and the two must stay equal: VariableUsage::of decides by
  // this one whether narrowing is off, and search_yield_properties counts by the other whether a
  // single search call is the reason.
  if (p.is<plan::CallProcedure>() || p.is<plan::VectorSearch>() || p.is<plan::EdgeTypeCount>() ||
      p.is<plan::Foreach>() || p.is<plan::Create>() || p.is<plan::Merge>() || p.is<plan::Set>() ||
      p.is<plan::Remove>() || p.is<plan::Delete>())
    return true;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr && hides_node_uses(*c)) return true;
  return false;
}

// Goes on below a match instead of stopping at the first, because the caller has to know that
// there is exactly one such operator in the whole plan.
void collect_hiding(const plan::LogicalPlan& p, std::vector<const plan::LogicalPlan*>& out) {
  if (p.is<plan::CallProcedure>() || p.is<plan::VectorSearch>() || p.is<plan::EdgeTypeCount>() ||
      p.is<plan::Foreach>() || p.is<plan::Create>() || p.is<plan::Merge>() || p.is<plan::Set>() ||
      p.is<plan::Remove>() || p.is<plan::Delete>())
    out.push_back(&p);
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr) collect_hiding(*c, out);
}

// Whether `target` lies below `p` under a Project (one that does not keep
// its input) or an Aggregate, which name every column they pass on; above
// none, the call's rows reach the result as they are.
bool projected_above(const plan::LogicalPlan& p, const plan::LogicalPlan* target, bool seen) {
  // The target is tested before its own kind is looked at, so only operators strictly above it
  // count. For a Project over the call, the Project sets `here` and the call returns true; for a
  // call at the root, `seen` is still false.
  if (&p == target) return seen;
  const auto* project = p.get_if<plan::Project>();
  // A Project that keeps its input also passes on columns it does not name, so it does not count
  // as a projection here.
  const bool here = seen || (project != nullptr && !project->keep_input) || p.is<plan::Aggregate>();
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr && projected_above(*c, target, here)) return true;
  return false;
}

// The properties the plan reads from the nodes its one search procedure
// yields, when that call is the plan's only hiding operator (its arguments
// cannot name what it yields) and no use reads them whole.
std::optional<std::vector<std::string>> search_yield_properties(const plan::LogicalPlan& root) {
  std::vector<const plan::LogicalPlan*> hiding;
  collect_hiding(root, hiding);
  // A second hiding operator could read the yielded nodes without the property usage showing it,
  // so no list can be given.
  if (hiding.size() != 1) return std::nullopt;
  const auto* call = hiding.front()->get_if<plan::CallProcedure>();
  if (call == nullptr || !call->procedure_namespace) return std::nullopt;
  // Without a projection above, the yielded nodes themselves are part of the result and need their
  // full properties.
  if (!projected_above(root, hiding.front(), false)) return std::nullopt;
  const std::string& ns = *call->procedure_namespace;
  if (!((ns == "search" && (call->procedure == "bm25" || call->procedure == "vector")) ||
        (ns == "db.index.vector" && call->procedure == "queryNodes")))
    return std::nullopt;
  std::vector<std::string> aliases;
  // A call without YIELD items exposes the node under its own column name. With `YIELD node AS n`
  // the plan's reads are recorded under `n`, so the alias is the name to look up.
  if (call->yields.empty()) aliases.emplace_back("node");
  for (const plan::YieldItem& item : call->yields)
    if (item.name == "node") aliases.push_back(item.alias.empty() ? item.name : item.alias);
  optimize::PropertyUsage reads;
  {
    // The guard has to be alive while the usage is collected; the block ends its effect straight
    // after.
    optimize::IdentityReadsNothing identity;
    optimize::collect_property_usage(root, reads);
  }
  optimize::PropertySet names;
  for (const std::string& alias : aliases) {
    auto it = reads.find(alias);
    // An alias with no recorded read adds no names. If this holds for each alias the result is an
    // empty list, which says that no property is needed, unlike nullopt, which says that the reads
    // could not be narrowed.
    if (it == reads.end()) continue;
    const auto* set = std::get_if<optimize::PropertySet>(&it->second);
    // An entry that is not a set of names stands for a read of the whole node, and one such alias
    // rules out narrowing for the call.
    if (set == nullptr) return std::nullopt;
    names.insert(set->begin(), set->end());
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void collect_expand_targets(const plan::LogicalPlan& p, std::vector<const plan::Expand*>& out) {
  if (const auto* e = p.get_if<plan::Expand>()) out.push_back(e);
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr) collect_expand_targets(*c, out);
}

}  // namespace

// Builds the usage in steps that depend on each other: variable names first, then names seen only
// by the property collector, then the property lists. A plan with a hiding operator leaves before
// the last step.
VariableUsage VariableUsage::of(const plan::LogicalPlan& root) {
  VariableUsage usage;
  plan::collect_expression_variables(root, usage.value_variables, false);
  plan::collect_expression_variables(root, usage.all_variables, true);
  optimize::PropertyUsage reads;
  optimize::collect_property_usage(root, reads);
  // The collectors above do not enter comprehensions, quantifiers or pattern
  // predicates; a name read only there is taken as read whole.
  for (const auto& [name, entry] : reads)
    if (!usage.all_variables.contains(name)) {
      // For `any(x IN xs WHERE n.age > 3)`, `n` turns up in `reads` but not in `all_variables`, so
      // it goes into both sets and is not mistaken for an unused name.
      usage.value_variables.insert(name);
      usage.all_variables.insert(name);
    }
  // Returning here leaves `far_node_properties` empty. A missing entry means the far node is read
  // whole, so this is the cautious result.
  if (hides_node_uses(root)) {
    usage.search_node_properties = search_yield_properties(root);
    return usage;
  }
  // A far node read only through id(), elementId() or labels() needs its
  // existence and labels, which an identity read gives without decoding
  // its properties.
  optimize::PropertyUsage far_reads;
  {
    optimize::IdentityReadsNothing identity;
    optimize::collect_property_usage(root, far_reads);
  }
  std::vector<const plan::Expand*> expands;
  collect_expand_targets(root, expands);
  for (const plan::Expand* e : expands) {
    // A bound target was already put in the row by another operator, and a path carries its nodes
    // under the path's name, where a lookup by the target's name would not show their use.
    if (e->target_bound || e->path_variable) continue;
    auto it = far_reads.find(e->target);
    if (it == far_reads.end()) {
      // No read at all gives an empty list, not a missing entry: in `MATCH (a)-->(b) RETURN
      // a.name`, `b` needs no properties. A target that is read whole matches neither branch and
      // gets no entry.
      usage.far_node_properties.emplace(e->target, std::vector<std::string>{});
    } else if (const auto* set = std::get_if<optimize::PropertySet>(&it->second)) {
      usage.far_node_properties.emplace(e->target, std::vector<std::string>(set->begin(), set->end()));
    }
  }
  return usage;
}

namespace walker {

Result<Rows, QueryError> execute_with(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                      const QueryParams& params, bool factorize,
                                      const ReadContext* read) {
  ProfileSpan span("walker::execute");
  // Must be taken from the root plan: a subtree alone would not show the uses made by the
  // operators above it.
  VariableUsage usage = VariableUsage::of(plan);
  ExecContext ctx{snapshot, params, usage, read};
  if (factorize) return execute_factor_rows(plan, ctx);
  // The root has no correlated operator around it, hence the null outer row.
  return execute_plan(plan, ctx, nullptr);
}

Result<Rows, QueryError> execute(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                 const QueryParams& params, const ReadContext* read) {
  return execute_with(plan, snapshot, params, optimize::factorize_enabled(), read);
}

Result<NodeId, QueryError> node_id_from_value(const RuntimeValue& value, Span span) {
  if (const auto* n = value.get_if<NodeValue>()) return n->id;
  if (const auto* s = value.get_if<std::string>()) {
    // Any text that parse_uuid accepts will do here, while node_id_equal_to also demands the id's
    // exact spelling.
    auto parsed = parse_uuid(*s);
    if (!parsed) return unexpected(QueryError(EvalError{"invalid NodeId `" + *s + "`: " + parsed.error(), span}));
    NodeId id;
    id.bytes = parsed->bytes;
    return id;
  }
  return unexpected(QueryError(EvalError{
      "NodeId must be a UUID string or Node, got " + std::string(runtime_value_type_name(value)),
      span}));
}

std::optional<NodeId> node_id_equal_to(const RuntimeValue& value) {
  const auto* s = value.get_if<std::string>();
  if (s == nullptr) return std::nullopt;
  auto parsed = parse_uuid(*s);
  if (!parsed) return std::nullopt;
  NodeId id;
  id.bytes = parsed->bytes;
  // The round trip rejects other spellings of the same id. An upper-case UUID parses, but
  // to_string gives lower-case text that differs from the input, so the comparison `id(n) = value`
  // could not hold and no id is returned.
  if (id.to_string() != *s) return std::nullopt;
  return id;
}

// The two layers differ in meaning: an empty optional is a lookup that finds no node, while an
// error ends the query.
Result<std::optional<NodeId>, QueryError> node_by_id_target(const plan::NodeById& lookup,
                                                            const RuntimeValue& value) {
  // No node has a null id.
  if (value.is_null()) return std::optional<NodeId>{};
  if (lookup.exact) return node_id_equal_to(value);
  return std::optional<NodeId>(KORVEL_TRY(node_id_from_value(value, lookup.id.span)));
}

namespace {

// Dispatches on the operator's type. Operators with a simple input run it to completion through
// execute_plan, so the input gets its own deadline and row cap checks.
Result<Rows, QueryError> run_operator(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                      const Row* outer) {
  using namespace plan;
  if (const auto* p = plan.get_if<NodeScan>()) return execute_node_scan(*p, ctx);
  if (const auto* p = plan.get_if<NodeById>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return node_by_id_rows(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<NodeByPropertyValue>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return node_by_property_rows(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<Expand>()) return execute_expand_plan(*p, ctx, outer);
  if (const auto* p = plan.get_if<Aggregate>()) {
    // From here to the general execute_aggregate, the shortcuts are tried in order and the first
    // that applies gives the answer. An empty result means that the shape does not fit and the
    // next is tried; an error is returned at once and does not fall through.
    auto fast = KORVEL_TRY(count_fast_path(*p, ctx));
    if (fast) return std::move(*fast);
    auto counted = KORVEL_TRY(algo_count_fast_path(*p, ctx));
    if (counted) return std::move(*counted);
    auto matched = KORVEL_TRY(count_scan_matches(*p, ctx));
    if (matched) return std::move(*matched);
    if (auto semi = KORVEL_TRY(count_semi_join_matches(*p, ctx))) return std::move(*semi);
    if (auto counted = KORVEL_TRY(count_hop_by_degrees(*p, ctx))) return std::move(*counted);
    // aggregate_by_source is tried only for an Expand directly below the Aggregate for which
    // keyed_end finds an end.
    if (const auto* e = p->input->get_if<Expand>(); e != nullptr && keyed_end(*p, *e) != nullptr) {
      auto folded = KORVEL_TRY(aggregate_by_source(*p, *e, ctx));
      if (folded) return std::move(*folded);
    }
    if (auto chained = KORVEL_TRY(aggregate_over_two_hops(*p, ctx, outer))) return std::move(*chained);
    // count_optional_hop is not passed the outer row, so it is tried only where there is none.
    if (outer == nullptr) {
      if (auto counted = KORVEL_TRY(count_optional_hop(*p, ctx))) return std::move(*counted);
    }
    if (auto counted = KORVEL_TRY(count_distinct_far_by_source(*p, ctx, outer))) return std::move(*counted);
    // Once an expand can be fused this choice is final: an error from the fused run is returned,
    // and the later forms are not tried.
    if (const FusableExpand fused = fusable_expand(*p, ctx); fused.expand != nullptr)
      return execute_aggregate_over_expand(*p, fused, ctx, outer);
    if (outer == nullptr) {
      if (auto rows = KORVEL_TRY(aggregate_over_edges(*p, ctx))) return std::move(*rows);
    }
    return execute_aggregate(*p, ctx, outer, false);
  }
  if (const auto* p = plan.get_if<TopN>()) return execute_top_n(*p, ctx, outer);
  if (const auto* p = plan.get_if<Distinct>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return distinct_rows(std::move(in));
  }
  // Writes are refused when the walk reaches them, as this entry has only a snapshot to work on.
  if (plan.is<Create>() || plan.is<Merge>() || plan.is<Set>() || plan.is<Remove>() ||
      plan.is<Delete>() || plan.is<Foreach>())
    return unexpected(QueryError::runtime(kWriteOperatorMessage));
  if (plan.is<MultiwayJoin>()) return unexpected(QueryError::runtime(kMultiwayWalkerMessage));
  if (const auto* p = plan.get_if<EdgeTypeCount>()) return edge_type_count(*p, ctx);
  if (const auto* p = plan.get_if<VectorSearch>()) return execute_vector_search(*p, ctx);
  return execute_row_operator(plan, ctx, outer);
}

}  // namespace

Result<Rows, QueryError> execute_plan(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                      const Row* outer) {
  // Tested before the operator starts, so an expired deadline stops the recursion at the next node
  // down instead of starting more work.
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  Rows rows = KORVEL_TRY(run_operator(plan, ctx, outer));
  // The cap sees the finished list, so it limits what is handed to the parent, not what the
  // operator holds while it runs.
  KORVEL_TRY(limits::row_cap_ok(ctx.read, rows.size()));
  return rows;
}

}  // namespace walker
}  // namespace korvel
