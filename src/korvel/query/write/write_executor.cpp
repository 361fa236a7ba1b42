/*
 * Walks a write plan from its inputs upwards and applies its side effects to the writer session. A
 * subtree with neither a write nor a property lookup goes whole to the read executor; for the
 * rest, run_operator collects the input rows first and then hands them to the row operators or to
 * the walker's helpers. WriteRun is the state the steps share: the session, the counters, and the
 * changed and deleted entities that refresh_changed and expression evaluation consult. FOREACH
 * bodies and Apply branches that write go through execute_nested_write, which starts from one
 * outer row.
 */
#include "korvel/query/write/write_executor.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/plan/collect.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/query/write/storable_value.h"
#include "korvel/query/write/write_operators.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

namespace writer {

namespace {

using namespace plan;

// Declared ahead because the helpers below recurse through it. A false keep_rows lets an operator
// drop its result rows, but the writes beneath it still have to happen.
Result<Rows, QueryError> run(const LogicalPlan& plan, WriteRun& run, bool keep_rows);

// A fresh snapshot that sees the statement's staged writes; the read
// executor's context over it shares the caller's usage and limits.
struct StagedRead {
  // The snapshot is taken on construction, so a StagedRead has to be built after the inputs have
  // run; one built earlier would predate the writes those inputs stage.
  explicit StagedRead(const WriteRun& r)
      : snapshot(r.session.snapshot_with_staged()),
        ctx{snapshot, r.params, r.ctx.usage, r.ctx.read, r.deletions()} {}
  // Members are initialised in declaration order, so snapshot must stay above ctx, whose
  // initialiser uses it.
  Snapshot snapshot;
  ExecContext ctx;
};

Result<Rows, QueryError> read_subtree(const LogicalPlan& plan, const WriteRun& r) {
  StagedRead read(r);
  return walker::execute_plan(plan, read.ctx, nullptr);
}

Result<Rows, QueryError> eval_error(EvalError e) { return unexpected(QueryError(std::move(e))); }

Result<Rows, QueryError> run_filter(const Filter& f, WriteRun& r, bool keep_rows) {
  // The input rows are requested even when the result is not wanted, because the predicate must
  // still be evaluated for the errors it can raise.
  Rows in = KORVEL_TRY(run(*f.input, r, true));
  Rows out;
  out.reserve(in.size());
  for (Row& row : in) {
    auto v = evaluate(f.predicate, row, r.params, r.deletions());
    if (!v) return eval_error(std::move(v).error());
    // Only a boolean true keeps the row. Null and values of other types drop it without an error.
    const bool* b = v->get_if<bool>();
    if (b && *b && keep_rows) out.push_back(std::move(row));
  }
  return out;
}

Result<Rows, QueryError> run_top_n(const TopN& t, WriteRun& r, bool keep_rows) {
  // Both counts are resolved before the input runs, so a bad SKIP or LIMIT fails before this
  // subtree stages a write.
  const uint64_t skip = KORVEL_TRY(walker::resolve_count(t.skip, r.params, "SKIP"));
  const uint64_t limit = KORVEL_TRY(walker::resolve_count(t.limit, r.params, "LIMIT"));
  Rows in = KORVEL_TRY(run(*t.input, r, true));
  if (!t.sort_keys.empty()) in = KORVEL_TRY(walker::order_by_rows(std::move(in), t.sort_keys, r.params, r.deletions()));
  Rows out;
  if (!keep_rows || skip >= in.size()) return out;
  // The limit comes from the query and can be far larger than the row count, so the reservation is
  // capped.
  out.reserve(std::min<uint64_t>(limit, 64));
  // The loop ends at whichever comes first, the end of the input or the limit: SKIP 2 LIMIT 3 over
  // four rows returns the two at positions 2 and 3.
  for (uint64_t i = skip; i < in.size() && out.size() < limit; ++i) out.push_back(std::move(in[i]));
  return out;
}

Result<Rows, QueryError> run_unwind(const Unwind& u, WriteRun& r, bool keep_rows) {
  Rows in = KORVEL_TRY(run(*u.input, r, true));
  Rows out;
  for (const Row& row : in) {
    // The list is evaluated before the keep_rows test, so an expression that fails does so whether
    // or not rows are wanted.
    walker::UnwindItems items = KORVEL_TRY(walker::UnwindItems::of(u.list, row, r.params, r.deletions()));
    if (!keep_rows) continue;
    RuntimeValue element;
    while (items.next(element)) {
      Row copy = row;
      // The alias replaces a binding of the same name in the copy. The element is moved out here
      // and filled again by the next call in the loop condition.
      copy.insert_or_assign(u.alias, std::move(element));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

Result<Rows, QueryError> run_apply(const Apply& a, WriteRun& r, bool keep_rows) {
  Rows left = KORVEL_TRY(run(*a.left, r, true));
  if (!contains_write(a.right)) {
    // Without a write on the right side the whole left side is joined in one call. The snapshot is
    // taken after the left side ran, so the right side reads what it staged.
    StagedRead read(r);
    return walker::apply_rows(std::move(left), a, read.ctx);
  }
  Rows out;
  for (const Row& row : left) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // Each left row runs the right side to its end before the next row starts, and this happens
    // even if rows are not kept, since the writes are the point.
    Rows right = KORVEL_TRY(execute_nested_write(*a.right, r, row, keep_rows));
    if (!keep_rows) continue;
    for (const Row& add : right) {
      // Every right row gets its own copy of the left row, so one left row with three right rows
      // gives three results, and one with no right rows gives none.
      Row copy = row;
      walker::merge_row(copy, add);
      refresh_changed(copy, r);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Create, Set, Remove and Delete: one operator call per input row.
template <class Op>
Result<Rows, QueryError> per_row(const PlanPtr& input, WriteRun& r, bool keep_rows, Op&& op) {
  // The input is collected completely before the first operator call, so the reads beneath this
  // operator do not meet the writes it is about to make.
  Rows in = KORVEL_TRY(run(*input, r, true));
  Rows out;
  if (keep_rows) out.reserve(in.size());
  for (Row& row : in) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // An earlier row may have changed an entity that this row also binds. The row is refreshed
    // before the operator reads it and again afterwards, so the returned row shows the operator's
    // own changes.
    refresh_changed(row, r);
    Row next = KORVEL_TRY(op(std::move(row)));
    if (!keep_rows) continue;
    refresh_changed(next, r);
    out.push_back(std::move(next));
  }
  return out;
}

// The batched MERGE paths evaluate every row's pattern before the first row
// merges. When ON CREATE or ON MATCH may change a node or relationship that
// the pattern reads, a later row must see that change, so the rows merge
// one by one.
bool pattern_reads_what_merge_sets(const Merge& m, const Rows& in) {
  // With no SET items a merge leaves the properties of entities that already exist alone, so
  // evaluating the patterns early gives the same values.
  if (m.on_match.empty() && m.on_create.empty()) return false;
  NameSet names;
  for (const CreateElement& element : m.pattern) {
    std::visit(
        [&](const auto& e) {
          for (const PropertyEntry& p : e.properties) expr::collect_variables(p.value, names);
          if (e.properties_param) expr::collect_variables(*e.properties_param, names);
        },
        element.value);
  }
  if (names.empty()) return false;
  for (const Row& row : in) {
    for (const auto& [name, value] : row) {
      // Scalars in the row are fixed already; only a bound node or relationship can change under a
      // later row. For a pattern property such as n.k with n bound to a node this returns true,
      // and the rows merge singly.
      if (names.contains(name) && (value.get_if<NodeValue>() != nullptr ||
                                   value.get_if<RelValue>() != nullptr)) {
        return true;
      }
    }
  }
  return false;
}

Result<Rows, QueryError> run_merge(const Merge& m, WriteRun& r, bool keep_rows) {
  Rows in = KORVEL_TRY(run(*m.input, r, true));
  // All rows are refreshed up front because the batch functions evaluate their patterns from these
  // rows before merging the first one.
  for (Row& row : in) refresh_changed(row, r);
  if (r.batched_merge && !pattern_reads_what_merge_sets(m, in)) {
    // An empty optional means that the batch does not fit this pattern and has left the input
    // untouched, so the next path can still use it. A present but empty Rows counts as an answer.
    if (auto rows = KORVEL_TRY(merge_single_node_batch(m, in, r, keep_rows))) return std::move(*rows);
    if (auto rows = KORVEL_TRY(merge_bound_relationship_batch(m, in, r, keep_rows))) {
      return std::move(*rows);
    }
  }
  Rows out;
  if (keep_rows) out.reserve(std::max<size_t>(in.size(), 1));
  for (Row& row : in) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    refresh_changed(row, r);
    // One input row may give several output rows, one for each match, which is why the result is a
    // list here and a single row in per_row.
    Rows rows = KORVEL_TRY(execute_merge(m, std::move(row), r));
    if (!keep_rows) continue;
    for (Row& x : rows) {
      refresh_changed(x, r);
      out.push_back(std::move(x));
    }
  }
  return out;
}

Result<Rows, QueryError> run_foreach(const Foreach& f, WriteRun& r, bool keep_rows) {
  Rows in = KORVEL_TRY(run(*f.input, r, true));
  for (Row& row : in) {
    refresh_changed(row, r);
    // FOREACH adds no bindings to the outer row; the refresh that follows only picks up changes to
    // entities the row already holds.
    KORVEL_TRY(execute_foreach(f, row, r));
    refresh_changed(row, r);
  }
  if (!keep_rows) in.clear();
  return in;
}

// Whether a property lookup sits in the subtree: in a write plan it must
// see the unique keys this statement staged, so it runs here.
bool has_property_lookup(const LogicalPlan& plan) {
  if (plan.is<NodeByPropertyValue>()) return true;
  for (const LogicalPlan* child : children(plan)) {
    if (has_property_lookup(*child)) return true;
  }
  return false;
}

Result<Rows, QueryError> run_operator(const LogicalPlan& plan, WriteRun& r, bool keep_rows) {
  // A subtree without writes runs whole on the read executor, with its own
  // fast paths, over the statement's staged state.
  if (!is_write_plan(plan) && !has_property_lookup(plan)) {
    Rows rows = KORVEL_TRY(read_subtree(plan, r));
    // Dropping rows is allowed but not required when keep_rows is false, so other roots may still
    // return theirs.
    if (!keep_rows && (plan.is<DiscardResult>() || plan.is<Project>())) rows.clear();
    return rows;
  }
  if (const auto* p = plan.get_if<Create>()) {
    return per_row(p->input, r, keep_rows,
                   [&](Row row) { return execute_create(p->elements, std::move(row), r); });
  }
  if (const auto* p = plan.get_if<Set>()) {
    return per_row(p->input, r, keep_rows,
                   [&](Row row) { return execute_set(p->items, std::move(row), r); });
  }
  if (const auto* p = plan.get_if<Remove>()) {
    return per_row(p->input, r, keep_rows,
                   [&](Row row) { return execute_remove(p->items, std::move(row), r); });
  }
  if (const auto* p = plan.get_if<Delete>()) {
    return per_row(p->input, r, keep_rows, [&](Row row) -> Result<Row, QueryError> {
      KORVEL_TRY(execute_delete(p->targets, p->detach, row, r));
      // The row passes through unchanged and keeps its binding to whatever was deleted, so later
      // operators still find the variable.
      return row;
    });
  }
  if (const auto* p = plan.get_if<Merge>()) return run_merge(*p, r, keep_rows);
  if (const auto* p = plan.get_if<Foreach>()) return run_foreach(*p, r, keep_rows);
  if (const auto* p = plan.get_if<NodeById>()) {
    Rows in = KORVEL_TRY(run(*p->input, r, true));
    StagedRead read(r);
    return walker::node_by_id_rows(std::move(in), *p, read.ctx);
  }
  if (const auto* p = plan.get_if<NodeByPropertyValue>()) {
    Rows in = KORVEL_TRY(run(*p->input, r, true));
    return node_by_property_in_write(std::move(in), *p, r);
  }
  if (const auto* p = plan.get_if<Expand>(); p != nullptr && p->input) {
    Rows in = KORVEL_TRY(run(*p->input, r, true));
    auto range = KORVEL_TRY(walker::resolve_var_length_range(p->var_length, r.params));
    StagedRead read(r);
    EdgeFetch fetch = r.ctx.usage.relationship_mode(p->rel_variable, p->path_variable.has_value());
    return walker::execute_expand(std::move(in), *p, range, read.ctx, fetch, std::nullopt);
  }
  if (const auto* p = plan.get_if<Filter>()) return run_filter(*p, r, keep_rows);
  if (const auto* p = plan.get_if<Project>()) {
    Rows in = KORVEL_TRY(run(*p->input, r, true));
    Rows out = KORVEL_TRY(walker::project_rows(in, p->items, !p->keep_input, r.params, r.ctx.read,
                                                          r.deletions()));
    if (p->distinct) out = walker::distinct_rows(std::move(out));
    if (!keep_rows) out.clear();
    return out;
  }
  if (const auto* p = plan.get_if<DiscardResult>()) {
    // The input is told that its rows are not needed, so its writes run without building a result.
    KORVEL_TRY(run(*p->input, r, false));
    return Rows{};
  }
  if (const auto* p = plan.get_if<Aggregate>()) {
    Rows in = KORVEL_TRY(run(*p->input, r, true));
    Rows out = KORVEL_TRY(walker::aggregate_operator(std::move(in), p->group_keys, p->aggregates,
                                                                r.params, r.ctx.read, r.deletions()));
    if (!keep_rows) out.clear();
    return out;
  }
  if (const auto* p = plan.get_if<TopN>()) return run_top_n(*p, r, keep_rows);
  if (const auto* p = plan.get_if<Distinct>()) {
    Rows in = KORVEL_TRY(run(*p->input, r, keep_rows));
    if (!keep_rows) return Rows{};
    return walker::distinct_rows(std::move(in));
  }
  if (const auto* p = plan.get_if<Union>()) {
    Rows left = KORVEL_TRY(run(*p->left, r, keep_rows));
    // The right branch runs after the left one has finished, so its reads take place over the left
    // branch's staged writes. Both run even when no rows are kept.
    Rows right = KORVEL_TRY(run(*p->right, r, keep_rows));
    if (!keep_rows) return Rows{};
    for (Row& row : right) left.push_back(std::move(row));
    if (p->all) return left;
    return walker::distinct_rows(std::move(left));
  }
  if (const auto* p = plan.get_if<Unwind>()) return run_unwind(*p, r, keep_rows);
  if (const auto* p = plan.get_if<CrossProduct>()) {
    Rows left = KORVEL_TRY(run(*p->left, r, keep_rows));
    Rows right = KORVEL_TRY(run(*p->right, r, keep_rows));
    if (!keep_rows) return Rows{};
    return walker::combine_rows(std::move(left), std::move(right));
  }
  if (const auto* p = plan.get_if<Apply>()) return run_apply(*p, r, keep_rows);
  if (const auto* p = plan.get_if<SemiApply>()) {
    // A right side that writes is not handled here: the branch is left and the plan reaches the
    // read executor at the end of the function.
    if (!contains_write(p->right)) {
      Rows in = KORVEL_TRY(run(*p->left, r, true));
      StagedRead read(r);
      return walker::semi_apply_rows(std::move(in), *p->right, p->anti, read.ctx);
    }
  }
  if (const auto* p = plan.get_if<PatternList>()) {
    if (!contains_write(p->right)) {
      Rows in = KORVEL_TRY(run(*p->left, r, true));
      StagedRead read(r);
      return walker::pattern_list_rows(std::move(in), *p, read.ctx);
    }
  }
  if (const auto* p = plan.get_if<HashJoin>()) {
    if (p->optional) {
      // As the walker: the optional side only for rows that may join it.
      Rows right = KORVEL_TRY(run(*p->right, r, true));
      // The right side runs first in this case, unlike the plain join below, and when it yields no
      // rows the left side is not run at all.
      Rows left = right.empty() ? Rows{} : KORVEL_TRY(run(*p->left, r, true));
      return walker::hash_join_rows(std::move(left), std::move(right), *p, r.params, r.deletions());
    }
    Rows left = KORVEL_TRY(run(*p->left, r, true));
    Rows right = KORVEL_TRY(run(*p->right, r, true));
    return walker::hash_join_rows(std::move(left), std::move(right), *p, r.params, r.deletions());
  }
  // Anything else goes to the read executor, which refuses the writes it
  // holds with its own message.
  return read_subtree(plan, r);
}

Result<Rows, QueryError> run(const LogicalPlan& plan, WriteRun& r, bool keep_rows) {
  return run_operator(plan, r, keep_rows);
}

}  // namespace

// Replaces stale bindings with the newest values recorded in this run. Only values bound directly
// to a variable are looked at; a node held inside a list or path keeps the state it was read with.
void refresh_changed(Row& row, const WriteRun& r) {
  if (r.changed_nodes.empty() && r.changed_rels.empty()) return;
  for (auto& [name, value] : row) {
    if (const auto* n = value.get_if<NodeValue>()) {
      if (auto it = r.changed_nodes.find(n->id); it != r.changed_nodes.end()) value = it->second;
    } else if (auto* e = value.get_if<RelValue>()) {
      auto it = r.changed_rels.find(std::make_tuple(e->edge_type, e->src, e->dst));
      // Type and endpoints are the lookup key and therefore already equal, so just the properties
      // are replaced, whereas a node binding is replaced whole because its labels may have changed
      // too.
      if (it != r.changed_rels.end()) e->properties = it->second;
    }
  }
}

Result<Rows, QueryError> execute_write_node(const plan::LogicalPlan& plan, WriteRun& r,
                                            bool keep_rows) {
  return run(plan, r, keep_rows);
}

Result<Rows, QueryError> execute_nested_write(const plan::LogicalPlan& plan, WriteRun& r,
                                              const Row& outer, bool keep_rows) {
  using namespace plan;
  // The bottom of a nested plan yields the outer row itself. That single row is what the operators
  // above it start from.
  if (plan.is<Empty>() || plan.is<Argument>()) {
    Rows out;
    if (keep_rows) out.push_back(outer);
    return out;
  }
  // Finds the input of the six write operators accepted in a nested plan. For any other operator
  // the pointer stays null, which ends in the error below instead of running a read here.
  const PlanPtr* input = nullptr;
  if (const auto* p = plan.get_if<Create>()) input = &p->input;
  if (const auto* p = plan.get_if<Merge>()) input = &p->input;
  if (const auto* p = plan.get_if<Set>()) input = &p->input;
  if (const auto* p = plan.get_if<Remove>()) input = &p->input;
  if (const auto* p = plan.get_if<Delete>()) input = &p->input;
  if (const auto* p = plan.get_if<Foreach>()) input = &p->input;
  if (input == nullptr || !*input) {
    return unexpected(QueryError::runtime("operator `" + std::string(operator_name(plan)) +
                                          "` is not allowed in a FOREACH body"));
  }
  // Rows are kept on the way up whatever the caller asked for, because each of them drives one
  // call of the operator above.
  Rows in = KORVEL_TRY(execute_nested_write(**input, r, outer, true));
  Rows out;
  // Delete and Foreach hand on the rows they were given, so the whole list is moved at the end.
  // The remaining operators produce new rows and collect them one at a time.
  if (const auto* p = plan.get_if<Delete>()) {
    for (Row& row : in) {
      refresh_changed(row, r);
      KORVEL_TRY(execute_delete(p->targets, p->detach, row, r));
    }
    if (keep_rows) out = std::move(in);
    return out;
  }
  if (const auto* p = plan.get_if<Foreach>()) {
    for (Row& row : in) {
      refresh_changed(row, r);
      KORVEL_TRY(execute_foreach(*p, row, r));
      refresh_changed(row, r);
    }
    if (keep_rows) out = std::move(in);
    return out;
  }
  for (Row& row : in) {
    refresh_changed(row, r);
    if (const auto* p = plan.get_if<Create>()) {
      KORVEL_TRY(limits::deadline_ok(r.ctx.read));
      Row next = KORVEL_TRY(execute_create(p->elements, std::move(row), r));
      if (keep_rows) out.push_back(std::move(next));
    } else if (const auto* p = plan.get_if<Set>()) {
      Row next = KORVEL_TRY(execute_set(p->items, std::move(row), r));
      if (keep_rows) out.push_back(std::move(next));
    } else if (const auto* p = plan.get_if<Remove>()) {
      Row next = KORVEL_TRY(execute_remove(p->items, std::move(row), r));
      if (keep_rows) out.push_back(std::move(next));
    } else if (const auto* p = plan.get_if<Merge>()) {
      Rows rows = KORVEL_TRY(execute_merge(*p, std::move(row), r));
      if (keep_rows)
        for (Row& x : rows) out.push_back(std::move(x));
    }
  }
  return out;
}

Result<void, QueryError> execute_foreach(const plan::Foreach& f, const Row& row, WriteRun& r) {
  KORVEL_TRY(limits::deadline_ok(r.ctx.read));
  auto v = evaluate(f.list, row, r.params, r.deletions());
  if (!v) return unexpected(QueryError(std::move(v).error()));
  // A null list means no iterations, whereas any other value that is not a list is an error.
  if (v->is_null()) return {};
  auto* list = v->get_if<RuntimeList>();
  if (list == nullptr) {
    return unexpected(QueryError::runtime("FOREACH requires a list; got " +
                                          std::string(runtime_value_type_name(*v))));
  }
  // The working scope is a copy, so the caller's row stays as it was; what one element changes
  // travels to the next through this copy.
  Row scope = row;
  for (RuntimeValue& element : *list) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    Row iteration = scope;
    iteration.insert_or_assign(f.variable, std::move(element));
    // The body's rows are needed here even though FOREACH returns none, because the changed
    // bindings are read back from them.
    Rows body = KORVEL_TRY(execute_nested_write(*f.body, r, iteration, true));
    if (body.empty()) continue;
    // Changes the body made to the enclosing scope's bindings carry over to
    // the next element; its own new names do not.
    const Row& last = body.back();
    // Only the last body row is used. With n in the scope and a body that creates m, the new n is
    // copied back and m is dropped, since only names already in the scope are looked up.
    for (auto& [name, value] : scope) {
      auto it = last.find(name);
      if (it != last.end()) value = it->second;
    }
  }
  return {};
}

}  // namespace writer

Result<Rows, QueryError> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                       const QueryParams& params, StatementWriteState& state,
                                       const ExecContext& ctx, bool keep_rows) {
  // The records of changed and deleted entities start empty with each call, so nothing tracked for
  // one statement carries over to another.
  writer::WriteRun run{session, params, state, ctx, true, {}, {}, {}};
  return writer::execute_write_node(plan, run, keep_rows);
}

Result<Rows, QueryError> execute_write_statement(const plan::LogicalPlan& plan,
                                                 WriterSession& session, const QueryParams& params,
                                                 StatementWriteState& state,
                                                 const ReadContext* read) {
  VariableUsage usage = VariableUsage::of(plan);
  Snapshot snapshot = session.snapshot_with_staged();
  ExecContext ctx{snapshot, params, usage, read};
  return execute_write(plan, session, params, state, ctx, true);
}

}  // namespace korvel
