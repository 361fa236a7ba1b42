/*
 * Runs read-plan operators over whole row lists: execute_row_operator tests which operator the
 * plan node is, gets the input rows from execute_plan on the child plans and passes them to a
 * helper. Some operators first try a shortcut over a scan or over edges; an empty optional from it
 * means the shape does not fit and the general path runs. Joins build a JoinKey per row, whose
 * text finds a bucket in a JoinTable and whose values settle the match. Apply, SemiApply and
 * PatternList run a subquery per row, passing that row as `outer`, which an Argument leaf turns
 * into a one-row input.
 */
#include "korvel/query/exec/walker/row_operators.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/int_text.h"
#include "korvel/core/keyed_hash.h"
#include "korvel/core/saturating.h"
#include "korvel/query/eval/functions.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/row_stream.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/edge_rows.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/procedures/execute_procedure.h"

namespace korvel::walker {
// Rewraps a failed evaluation as a QueryError, so that callers can pass it straight on with
// KORVEL_TRY.
Result<RuntimeValue, QueryError> eval(const cypher::Expr& e, const Row& row,
                                      const QueryParams& params, const DeletedEntities* deleted) {
  auto v = evaluate(e, row, params, deleted);
  if (!v) return unexpected(QueryError(std::move(v).error()));
  return std::move(*v);
}

// Null and values that are not Booleans count as false here and raise no error, so a predicate
// that yields null drops its row.
bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// On a shared name the value from `add` replaces the one in `base`, so the argument order decides
// which side of a join wins.
void merge_row(Row& base, const Row& add) {
  for (const auto& [name, value] : add) base.insert_or_assign(name, value);
}

// Items are evaluated against the input row, never against `built`, so an item does not see an
// alias set by an earlier one: over x = 1, the items x + 1 AS x and x AS y give x = 2, y = 1. Of
// two items with one alias the later stays.
Result<Rows, QueryError> project_rows(const Rows& rows,
                                      const std::vector<plan::ProjectionItem>& items,
                                      bool items_only, const QueryParams& params,
                                      const ReadContext* read, const DeletedEntities* deleted) {
  Rows out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    KORVEL_TRY(limits::deadline_ok_at(read, out.size()));
    Row built = items_only ? Row{} : row;
    for (const plan::ProjectionItem& item : items) {
      RuntimeValue v = KORVEL_TRY(eval(item.expr, row, params, deleted));
      built.insert_or_assign(item.alias, std::move(v));
    }
    out.push_back(std::move(built));
  }
  return out;
}

namespace {

// `node` as property_map_to_runtime would build it from `record`, keeping
// the map entries both hold.
void hold_record_in_node(NodeValue& node, NodeRecord record) {
  // The labels are rebuilt, while the property map is edited in place by a merge walk. With the
  // node holding a, c, d and the record b, c: a is erased, b goes in before c, c is overwritten,
  // and d falls to the erase after the loop.
  node.id = record.id;
  node.labels.clear();
  for (const std::string& label : record.labels) node.labels.push_back(label);
  auto at = node.properties.begin();
  for (auto& [name, value] : record.properties) {
    while (at != node.properties.end() && at->first < name) at = node.properties.erase(at);
    if (at != node.properties.end() && at->first == name) {
      at->second = value::property_value_to_runtime(std::move(value));
      ++at;
    } else {
      node.properties.emplace_hint(at, name, value::property_value_to_runtime(std::move(value)));
    }
  }
  // What is left from `at` on belongs to the previous node. A record without properties skips the
  // loop and clears the whole map here.
  node.properties.erase(at, node.properties.end());
}

}  // namespace

// Answers a projection straight from a node scan, with or without one filter over it. An empty
// result means the shape does not fit and the caller must take another path; an engaged but empty
// list is a real answer of no rows.
Result<std::optional<Rows>, QueryError> projected_scan_rows(const plan::Project& project, const ExecContext& ctx) {
  using Out = std::optional<Rows>;
  // With keep_input the output carries the whole input row, which a scan of just the named
  // properties could not supply.
  if (project.keep_input || !project.input) return Out();
  const plan::LogicalPlan& input = past_passing_projects(*project.input);
  const auto* filter = input.get_if<plan::Filter>();
  const auto* scan = (filter != nullptr ? *filter->input : input).get_if<plan::NodeScan>();
  if (scan == nullptr) return Out();
  std::vector<std::string> names;
  for (const plan::ProjectionItem& item : project.items)
    if (!reads_by_property_only(item.expr, scan->variable, names)) return Out();
  // `names` has gathered the properties that the items read, so the scan is asked for those
  // columns. It may still decline, which again sends the caller elsewhere.
  auto scanned = KORVEL_TRY(scanned_input_columns(input, ctx, names));
  if (!scanned) return Out();
  Rows out;
  if (scanned->narrowed) {
    // The items read the node's properties alone: one row holds each node
    // in turn, its entries reused from node to node.
    Row row;
    // The reference points into `row`, so nothing may be inserted into or erased from `row` during
    // the loop. The items are evaluated against `row` and their results go to `built`.
    NodeValue& node =
        *row.insert_or_assign(scan->variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
    std::vector<NodeRecord>& records = *scanned->narrowed;
    out.reserve(records.size());
    for (NodeRecord& r : records) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, out.size()));
      hold_record_in_node(node, std::move(r));
      Row built;
      for (const plan::ProjectionItem& item : project.items)
        built.insert_or_assign(item.alias, KORVEL_TRY(eval(item.expr, row, ctx.params, ctx.deleted)));
      out.push_back(std::move(built));
    }
  } else {
    Row row;
    NodeValue& node =
        *row.insert_or_assign(scan->variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
    // Parallel to scanned->names: cells[i] is the column of names[i]. set_node_cells takes both,
    // so the order must stay the same.
    std::vector<const std::vector<ColumnCell>*> cells;
    for (const std::string& name : scanned->names) cells.push_back(scanned->columns.column(name));
    // DISTINCT of plain properties: equal cells give equal rows, so the
    // first row of each distinct tuple of cells is all DISTINCT can keep.
    std::vector<uint32_t> firsts;
    if (project.distinct) {
      std::vector<const cypher::Expr*> exprs;
      for (const plan::ProjectionItem& item : project.items) exprs.push_back(&item.expr);
      if (auto classes = KORVEL_TRY(cell_classes(*scanned, exprs, ctx)))
        for (const CellClass& c : *classes) firsts.push_back(c.first);
    }
    // `firsts` is empty without DISTINCT and also when cell_classes gives no classes. Then every
    // passing row is built, and any duplicates are left to distinct_rows below.
    const std::vector<uint32_t>& built_rows = firsts.empty() ? scanned->passing : firsts;
    out.reserve(built_rows.size());
    for (uint32_t r : built_rows) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, out.size()));
      set_node_cells(node, scanned->columns, scanned->names, cells, r);
      Row built;
      for (const plan::ProjectionItem& item : project.items)
        built.insert_or_assign(item.alias, KORVEL_TRY(eval(item.expr, row, ctx.params, ctx.deleted)));
      out.push_back(std::move(built));
    }
  }
  // Still needed after the cell classes: the narrowed branch and the fallback to all passing rows
  // have removed no duplicates.
  if (project.distinct) out = distinct_rows(std::move(out));
  return Out(std::move(out));
}

// Tries the special forms in turn and takes the first that fits. An error from one ends the search
// instead of moving on to the next, and an empty optional from the last tells the caller to run
// the general projection.
Result<std::optional<Rows>, QueryError> projection_shortcut_rows(const plan::Project& project, const ExecContext& ctx) {
  if (auto rows = KORVEL_TRY(projected_scan_rows(project, ctx))) return rows;
  if (auto rows = KORVEL_TRY(distinct_over_expand(project, ctx))) return rows;
  return project_over_edges(project, ctx);
}

// Compacts the list in place and keeps its order. If rows 1 and 3 of four pass, row 1 moves to
// place 0, row 3 to place 1, and the list is cut to 2. After an error the list may hold moved-from
// rows, so the caller must drop it.
Result<void, QueryError> keep_passing_rows(Rows& rows, const cypher::Expr& predicate, const ExecContext& ctx) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    RuntimeValue v = KORVEL_TRY(eval(predicate, rows[i], ctx.params, ctx.deleted));
    if (!is_true(v)) continue;
    // While no row has been dropped yet, `kept` equals `i`, and moving a row onto itself could
    // lose its contents.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

// The left row varies slowest: left l1, l2 and right r1, r2 give l1r1, l1r2, l2r1, l2r2. The full
// product is built in memory, so the row cap has to be checked before the call, as
// execute_row_operator does.
Rows combine_rows(Rows left, Rows right) {
  Rows out;
  if (left.empty() || right.empty()) return out;
  out.reserve(left.size() * right.size());
  for (const Row& l : left) {
    for (const Row& r : right) {
      Row row = l;
      merge_row(row, r);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Sets up one of two modes. A call to range becomes a counter that makes its values on demand, so
// a long range never exists as a list; any other expression is evaluated and its list held.
Result<UnwindItems, QueryError> UnwindItems::of(const cypher::Expr& list, const Row& row,
                                                const QueryParams& params,
                                                const DeletedEntities* deleted) {
  UnwindItems items;
  const auto* call = std::get_if<cypher::FunctionCall>(&list.kind);
  if (call != nullptr && builtin_function_name(call->name) == "range") {
    // The arguments as evaluating the call would take them, in order.
    std::vector<RuntimeValue> args;
    args.reserve(call->args.size());
    for (const cypher::Expr& arg : call->args) args.push_back(KORVEL_TRY(eval(arg, row, params, deleted)));
    auto range = integer_range(std::move(args), list.span);
    if (!range) return unexpected(QueryError(std::move(range).error()));
    // Set for a null or empty range too, so that next and remaining look at done_ and not at the
    // list. Only a range with values clears done_.
    items.counted_ = true;
    if (*range && !(*range)->empty) {
      items.done_ = false;
      // The value and step are held unsigned so that adding a negative step is plain wraparound
      // arithmetic: a step of -2 is stored as 2^64 - 2, and 5 plus that is 3 modulo 2^64.
      items.value_ = static_cast<uint64_t>((*range)->first);
      items.step_ = static_cast<uint64_t>((*range)->step);
      items.steps_left_ = (*range)->steps;
    }
    return items;
  }
  RuntimeValue v = KORVEL_TRY(eval(list, row, params, deleted));
  // UNWIND of null gives no rows, just as an empty list does. Any other value that is not a list
  // is an error, not a list of one.
  if (v.is_null()) return items;
  auto* values = v.get_if<RuntimeList>();
  if (values == nullptr)
    return unexpected(QueryError::runtime("UNWIND requires a list; got " +
                                          std::string(runtime_value_type_name(v))));
  items.list_ = std::move(*values);
  return items;
}

// Returns false once the items are used up, leaving `out` as it was. List items are moved out, so
// each can be read once.
bool UnwindItems::next(RuntimeValue& out) {
  if (!counted_) {
    if (at_ == list_.size()) return false;
    out = std::move(list_[at_++]);
    return true;
  }
  if (done_) return false;
  // steps_left_ counts the values after this one. With value 1, step 2 and two steps left, the
  // calls give 1, 3 and 5; the third finds no steps left and sets done_ instead of stepping past
  // the end.
  out = RuntimeValue(static_cast<int64_t>(value_));
  // Every value lies between start and end: stepping never overflows.
  if (steps_left_ == 0) {
    done_ = true;
  } else {
    --steps_left_;
    value_ += step_;
  }
  return true;
}

// A live counter still owes the current value on top of steps_left_. The sum saturates because a
// range over all 64-bit integers has 2^64 - 1 steps, and adding 1 would wrap to 0.
uint64_t UnwindItems::remaining() const {
  if (!counted_) return list_.size() - at_;
  return done_ ? 0 : sat_add(steps_left_, 1);
}

// The list is evaluated anew for each row, and a row whose list is null or empty leaves no output.
Result<Rows, QueryError> unwind_rows(Rows rows, const cypher::Expr& list, const std::string& alias,
                                     const QueryParams& params, const ReadContext* read,
                                     const DeletedEntities* deleted) {
  Rows out;
  // Counts items across all input rows, so the position given to the deadline check keeps growing
  // even when each row has a short list.
  uint64_t step = 0;
  for (Row& row : rows) {
    UnwindItems items = KORVEL_TRY(UnwindItems::of(list, row, params, deleted));
    RuntimeValue item;
    while (items.next(item)) {
      KORVEL_TRY(limits::deadline_ok_at(read, step++));
      Row copy = row;
      copy.insert_or_assign(alias, std::move(item));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Gives no key when a key value is null or NaN, since such a row can equal no other. It stops at
// the first such value, so the later key expressions of that row are not evaluated and cannot
// raise an error.
Result<std::optional<JoinKey>, QueryError> join_key(const Row& row,
                                                    const std::vector<plan::KeyPair>& keys,
                                                    bool left_side, const QueryParams& params,
                                                    const DeletedEntities* deleted) {
  JoinKey key;
  key.values.reserve(keys.size());
  for (const plan::KeyPair& pair : keys) {
    RuntimeValue v = KORVEL_TRY(eval(left_side ? pair.left : pair.right, row, params, deleted));
    if (v.is_null()) return std::optional<JoinKey>{};
    const int64_t* i = v.get_if<int64_t>();
    const double* f = v.get_if<double>();
    if (i != nullptr || f != nullptr) {
      // `=` compares an integer with a float as the nearest binary64, so
      // numbers hash by that; integers beyond 2^53 that share it are told
      // apart by join_keys_match.
      double d = i != nullptr ? static_cast<double>(*i) : *f;
      if (std::isnan(d)) return std::optional<JoinKey>{};
      // -0.0 equals 0.0 but has a different sign bit, so without this the two would land in
      // different buckets and never meet.
      if (d == 0) d = 0.0;
      // Integer 1 and float 1.0 both write D, the sixteen hex digits of 0x3FF0000000000000 and a
      // semicolon. The fixed width and the end mark keep the parts of a several-column key apart.
      key.text += 'D';
      append_hex(key.text, std::bit_cast<uint64_t>(d), 16);
      key.text += ';';
    } else {
      value_sort_key(v, key.text);
    }
    key.values.push_back(std::move(v));
  }
  return std::optional<JoinKey>(std::move(key));
}

// Equal text only makes two keys candidates; this is the deciding test. 2^53 and 2^53 + 1 both
// round to 9007199254740992.0 and share a bucket, and comparing the values themselves separates
// them.
bool join_keys_match(const JoinKey& a, const JoinKey& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (!runtime_value_eq(a.values[i], b.values[i])) return false;
  }
  return true;
}

// Indexes the build rows by position and holds no row itself, so the caller must keep `built` in
// the same order for as long as the table is used. The left expression of each pair is the one
// evaluated here.
Result<JoinTable, QueryError> JoinTable::of(const Rows& built, const std::vector<plan::KeyPair>& keys,
                                            const QueryParams& params, const DeletedEntities* deleted) {
  JoinTable out;
  out.keys_.resize(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    auto key = KORVEL_TRY(join_key(built[i], keys, true, params, deleted));
    // A row without a key enters no bucket and leaves an empty JoinKey in its place, so keys_
    // stays aligned with `built`.
    if (!key) continue;
    // Has to come before the move below, which takes the text out of `key`. Positions are added in
    // ascending order, so matches come out in build order.
    out.buckets_[key->text].push_back(i);
    out.keys_[i] = std::move(*key);
  }
  return out;
}

// The result is a reference into the table, or to a shared empty list when nothing has this text.
// The rows it names still have to pass the key comparison.
const std::vector<size_t>& JoinTable::candidates(const JoinKey& probe) const {
  static const std::vector<size_t> kNone;
  auto it = buckets_.find(probe.text);
  return it == buckets_.end() ? kNone : it->second;
}

// Probes with one right row and appends its joined rows to `out`. `right` is merged into every
// match, so it must stay whole through the loop and is moved only when it is itself the output.
Result<void, QueryError> hash_join_row(const Rows& left, const JoinTable& table, Row right,
                                       const plan::HashJoin& join, const QueryParams& params,
                                       const DeletedEntities* deleted, Rows& out) {
  // `out` may already hold the rows of earlier probes, so growth since this point, not emptiness,
  // shows whether this row joined.
  const size_t before = out.size();
  if (auto key = KORVEL_TRY(join_key(right, join.keys, false, params, deleted))) {
    for (size_t li : table.candidates(*key)) {
      if (!table.equal(li, *key)) continue;
      Row merged = left[li];
      merge_row(merged, right);
      if (join.residual) {
        RuntimeValue keep = KORVEL_TRY(eval(*join.residual, merged, params, deleted));
        if (!is_true(keep)) continue;
      }
      out.push_back(std::move(merged));
    }
  }
  // Covers a row without a key, one without equal keys and one whose every match failed the
  // residual predicate. In each case it survives once, with the optional names set to null.
  if (join.optional && out.size() == before) {
    for (const std::string& name : join.optional_names) right.insert_or_assign(name, RuntimeValue{});
    out.push_back(std::move(right));
  }
  return {};
}

// Output follows the right rows, and for each of them the build order of the left rows.
Result<Rows, QueryError> hash_join_rows(const Rows& left, Rows right, const plan::HashJoin& join,
                                        const QueryParams& params,
                                        const DeletedEntities* deleted) {
  const JoinTable table = KORVEL_TRY(JoinTable::of(left, join.keys, params, deleted));
  Rows out;
  for (Row& r : right) KORVEL_TRY(hash_join_row(left, table, std::move(r), join, params, deleted, out));
  return out;
}

// Runs the left plan once per join node, without an outer row, and reuses the result for later
// probes. The cache key is the address of the plan node, so the plan must stay in place while this
// object is used. A failed run stores nothing.
Result<const BuiltJoins::Side*, QueryError> BuiltJoins::side(const plan::HashJoin& join, const ExecContext& ctx) {
  auto it = sides_.find(&join);
  if (it == sides_.end()) {
    Rows rows = KORVEL_TRY(execute_plan(*join.left, ctx, nullptr));
    JoinTable table = KORVEL_TRY(JoinTable::of(rows, join.keys, ctx.params, ctx.deleted));
    // Moving the rows after the table is built is fine because the table refers to them by
    // position, not by address.
    it = sides_.emplace(&join, Side{std::move(rows), std::move(table)}).first;
  }
  return &it->second;
}

// An existence test that ends at the first match. A row with a null or NaN key gives false, which
// means an anti join keeps it.
Result<bool, QueryError> semi_joins(const Rows& build, const JoinTable& table, const Row& row,
                                    const plan::HashSemiJoin& join, const QueryParams& params,
                                    const DeletedEntities* deleted) {
  auto key = KORVEL_TRY(join_key(row, join.keys, false, params, deleted));
  if (!key) return false;
  for (size_t bi : table.candidates(*key)) {
    if (!table.equal(bi, *key)) continue;
    if (!join.residual) return true;
    // The probing row is merged last, so on a shared name the residual predicate sees its value
    // and not the subquery's.
    Row merged = build[bi];
    merge_row(merged, row);
    if (is_true(KORVEL_TRY(eval(*join.residual, merged, params, deleted)))) return true;
  }
  return false;
}

namespace {

Result<Rows, QueryError> hash_semi_join_rows(Rows input, Rows build, const plan::HashSemiJoin& j,
                                             const QueryParams& params,
                                             const DeletedEntities* deleted) {
  // Pairs are (subquery side, input side): the plan keeps the build side's
  // expression on the left of each pair.
  const JoinTable table = KORVEL_TRY(JoinTable::of(build, j.keys, params, deleted));
  Rows out;
  // A plain semi join keeps the rows that match, an anti join those that do not. Each input row
  // appears at most once, however many build rows it meets.
  for (Row& row : input)
    if (KORVEL_TRY(semi_joins(build, table, row, j, params, deleted)) != j.anti) out.push_back(std::move(row));
  return out;
}

}  // namespace

// Runs the subquery once per input row, with that row as its outer row. Without `anti` a row stays
// when the subquery finds something, with `anti` when it finds nothing. Nothing from the subquery
// is added to the row.
Result<Rows, QueryError> semi_apply_rows(Rows input, const plan::LogicalPlan& subquery, bool anti,
                                         const ExecContext& ctx) {
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    Rows sub = KORVEL_TRY(execute_plan(subquery, ctx, &row));
    if (sub.empty() == anti) out.push_back(std::move(row));
  }
  return out;
}

struct ApplyState::Hop {
  // This pointer and those in `filters` lead into the plan, so the plan must outlive the Hop.
  const plan::Argument* argument;
  std::vector<const cypher::Expr*> filters;  // innermost first
  Expansion expansion;

  // The subquery's rows for `outer`, as the walker runs the subquery.
  Result<Rows, QueryError> rows(const Row& outer, const ExecContext& ctx) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    Rows sub;
    KORVEL_TRY(expansion.run(KORVEL_TRY(argument_rows(*argument, &outer)), sub, 0));
    // The cap applies to what the expansion produced, before the filters: a hop that exceeds it
    // fails even if the filters would leave few rows.
    KORVEL_TRY(limits::row_cap_ok(ctx.read, sub.size()));
    for (const cypher::Expr* predicate : filters) KORVEL_TRY(keep_passing_rows(sub, *predicate, ctx));
    return sub;
  }
};

// Defined here because Hop is complete only in this file, and destroying the pointer to it needs
// the complete type.
ApplyState::ApplyState() = default;
ApplyState::ApplyState(ApplyState&&) noexcept = default;
ApplyState::~ApplyState() = default;

namespace {

// The one-hop form of `subquery`, or null.
Result<std::unique_ptr<ApplyState::Hop>, QueryError> apply_hop(const plan::LogicalPlan& subquery,
                                                              const ExecContext& ctx) {
  // Accepts a chain of filters, possibly empty, over an Expand that reads an Argument directly;
  // any other shape gives null and the subquery runs through execute_plan.
  std::vector<const cypher::Expr*> filters;
  const plan::LogicalPlan* at = &subquery;
  while (const auto* f = at->get_if<plan::Filter>()) {
    filters.push_back(&f->predicate);
    at = f->input.get();
  }
  const auto* expand = at->get_if<plan::Expand>();
  const auto* argument = expand == nullptr || !expand->input ? nullptr : expand->input->get_if<plan::Argument>();
  if (argument == nullptr) return std::unique_ptr<ApplyState::Hop>();
  // The walk went from the outside in. Filter B over Filter A was gathered as B, A and must run as
  // A, B, so that B never evaluates a row that A would have dropped.
  std::reverse(filters.begin(), filters.end());
  auto range = KORVEL_TRY(resolve_var_length_range(expand->var_length, ctx.params));
  Expansion expansion = KORVEL_TRY(Expansion::open(*expand, range, ctx, expand_fetch(*expand, ctx)));
  return std::make_unique<ApplyState::Hop>(ApplyState::Hop{argument, std::move(filters), std::move(expansion)});
}

}  // namespace

// A caller that feeds its input in batches passes one `state` to every call, so the hop is opened
// and the join sides are built once for all batches. With a null `state` they last for this call
// only.
Result<Rows, QueryError> apply_rows(Rows input, const plan::Apply& apply, const ExecContext& ctx,
                                    ApplyState* state) {
  ApplyState local;
  if (state == nullptr) state = &local;
  // `examined` is separate from `hop` because a null hop is also a valid finding. Empty input
  // leaves it unset: nothing is opened, no error can arise, and the next batch looks again.
  if (!state->examined && !input.empty()) {
    state->hop = KORVEL_TRY(apply_hop(*apply.right, ctx));
    state->examined = true;
  }
  // The context is copied so that joins inside the subquery find the shared built sides, while the
  // caller's context stays unchanged.
  ExecContext per_row = ctx;
  per_row.built_joins = &state->built;
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    Rows sub = state->hop ? KORVEL_TRY(state->hop->rows(row, ctx))
                          : KORVEL_TRY(execute_plan(*apply.right, per_row, &row));
    // Without `optional` a row whose subquery is empty disappears. With it the row is kept once
    // and the names the subquery would have bound become null.
    if (sub.empty()) {
      if (apply.optional) {
        Row copy = row;
        for (const std::string& name : apply.optional_names) copy.insert_or_assign(name, RuntimeValue{});
        out.push_back(std::move(copy));
      }
      continue;
    }
    for (Row& s : sub) {
      Row merged = row;
      merge_row(merged, s);
      out.push_back(std::move(merged));
    }
  }
  return out;
}

// Gives one output row per input row. The subquery's rows become a list under the alias, an empty
// list when there are none.
Result<Rows, QueryError> pattern_list_rows(Rows input, const plan::PatternList& list,
                                           const ExecContext& ctx, ApplyState* state) {
  ApplyState local;
  ExecContext per_row = ctx;
  per_row.built_joins = state == nullptr ? &local.built : &state->built;
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    Rows sub = KORVEL_TRY(execute_plan(*list.right, per_row, &row));
    RuntimeList values;
    values.reserve(sub.size());
    // The expression sees the subquery's row alone, so a name from the input row is visible only
    // if the subquery carries it through.
    for (const Row& s : sub) values.push_back(KORVEL_TRY(eval(list.expr, s, ctx.params, ctx.deleted)));
    row.insert_or_assign(list.alias, RuntimeValue(std::move(values)));
    out.push_back(std::move(row));
  }
  return out;
}

// Gives exactly one row, cut down to the argument's variables. A variable that the outer row lacks
// is left out, not set to null. Running without an outer row is an error.
Result<Rows, QueryError> argument_rows(const plan::Argument& argument, const Row* outer) {
  if (outer == nullptr) return unexpected(QueryError::runtime(kArgumentMessage));
  Row row;
  for (const std::string& name : argument.variables) {
    auto it = outer->find(name);
    if (it != outer->end()) row.insert_or_assign(name, it->second);
  }
  Rows out;
  out.push_back(std::move(row));
  return out;
}

// Call this only when semi_join_hop accepts the join, because the optional is read without a
// check. If the matches cannot be decided from the hop, the subquery is run and hashed after all.
Result<Rows, QueryError> semi_join_hop_rows(Rows input, const plan::HashSemiJoin& join, const ExecContext& ctx,
                                            const Row* outer) {
  const std::optional<SemiJoinHop> hop = semi_join_hop(join);
  // One hop's far nodes decide each input node; no subquery rows.
  std::vector<const NodeValue*> nodes;
  // Parallel to `input`, with null where the name is missing or is not a node. The pointers lead
  // into the input rows, so those may be moved only after the matches are known.
  nodes.reserve(input.size());
  const std::string& name = hop->expand->source;
  for (const Row& row : input) {
    auto it = row.find(name);
    nodes.push_back(it == row.end() ? nullptr : it->second.get_if<NodeValue>());
  }
  if (auto matches = KORVEL_TRY(semi_join_hop_matches(*hop, nodes, ctx))) {
    Rows out;
    for (size_t i = 0; i < input.size(); ++i)
      if ((*matches)[i] != join.anti) out.push_back(std::move(input[i]));
    return out;
  }
  Rows build = KORVEL_TRY(execute_plan(*join.right, ctx, outer));
  for (const Row& row : build) KORVEL_TRY(join_key(row, join.keys, true, ctx.params, ctx.deleted));
  return hash_semi_join_rows(std::move(input), std::move(build), join, ctx.params, ctx.deleted);
}

Result<Rows, QueryError> call_procedure_rows(const plan::CallProcedure& call,
                                             const ExecContext& ctx) {
  return execute_procedure(call.procedure_namespace, call.procedure, call.args, call.yields,
                           ctx.snapshot, ctx.params, ctx.read, ctx.usage.search_node_properties);
}

Result<Rows, QueryError> execute_row_operator(const plan::LogicalPlan& plan,
                                              const ExecContext& ctx, const Row* outer) {
  using namespace plan;
  if (const auto* p = plan.get_if<Filter>()) {
    // Records come back only for a filter directly over a node scan; the unchecked get_if for the
    // variable name relies on that.
    if (auto records = KORVEL_TRY(filtered_scan_records(*p, ctx)))
      return node_rows(std::move(*records), p->input->get_if<NodeScan>()->variable);
    auto counted = KORVEL_TRY(counted_groups_passing(*p, ctx));
    Rows rows = counted ? std::move(*counted) : KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    // Also runs over the counted groups, so that shortcut may return groups that fail the
    // predicate.
    KORVEL_TRY(keep_passing_rows(rows, p->predicate, ctx));
    return rows;
  }
  if (const auto* p = plan.get_if<Project>()) {
    // The shortcuts take no outer row, so a projection inside a subquery goes the general way.
    if (outer == nullptr) {
      if (auto rows = KORVEL_TRY(projection_shortcut_rows(*p, ctx))) return std::move(*rows);
    }
    if (p->distinct) {
      // Streamed: only the distinct rows are held, not the whole input.
      DistinctRows distinct;
      KORVEL_TRY(stream_plan(*p->input, ctx, outer, false, [&](Rows& batch) -> Result<void, QueryError> {
        Rows out = KORVEL_TRY(project_rows(batch, p->items, !p->keep_input, ctx.params, ctx.read, ctx.deleted));
        distinct.add(out);
        return {};
      }));
      return std::move(distinct).finish();
    }
    Rows in = KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return project_rows(in, p->items, !p->keep_input, ctx.params, ctx.read, ctx.deleted);
  }
  if (const auto* p = plan.get_if<DiscardResult>()) {
    // The input still runs in full and its errors still count; just its rows are dropped.
    KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return Rows{};
  }
  if (const auto* p = plan.get_if<Unwind>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->input, ctx, outer));
    return unwind_rows(std::move(in), p->list, p->alias, ctx.params, ctx.read, ctx.deleted);
  }
  // One row without columns, not zero rows: an operator above it, such as a projection of
  // constants, then runs exactly once.
  if (plan.is<Empty>()) return Rows(1);
  if (const auto* p = plan.get_if<Union>()) {
    Rows left = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    Rows right = KORVEL_TRY(execute_plan(*p->right, ctx, outer));
    // Left rows come first, and distinct_rows keeps the first of equal rows, so a row found on
    // both sides stays in its left position.
    for (Row& r : right) left.push_back(std::move(r));
    if (!p->all) return distinct_rows(std::move(left));
    return left;
  }
  if (const auto* p = plan.get_if<CrossProduct>()) {
    Rows left = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    Rows right = KORVEL_TRY(execute_plan(*p->right, ctx, outer));
    if (auto cap = limits::row_cap(ctx.read)) {
      // Taken in 128 bits because two sides of 2^32 rows give 2^64, which would wrap to 0 in 64
      // bits and pass the cap. The test comes before any combined row is built.
      unsigned __int128 product = static_cast<unsigned __int128>(left.size()) * right.size();
      if (product > *cap) return unexpected(QueryError::row_cap(*cap));
    }
    return combine_rows(std::move(left), std::move(right));
  }
  if (const auto* p = plan.get_if<HashJoin>()) {
    if (outer != nullptr && ctx.built_joins != nullptr && !p->optional && p->right->is<Argument>()) {
      // The outer row probes a side that does not depend on it.
      const BuiltJoins::Side* side = KORVEL_TRY(ctx.built_joins->side(*p, ctx));
      Rows out;
      for (Row& r : KORVEL_TRY(argument_rows(*p->right->get_if<Argument>(), outer)))
        KORVEL_TRY(hash_join_row(side->rows, side->table, std::move(r), *p, ctx.params, ctx.deleted, out));
      return out;
    }
    if (p->optional) {
      // The optional side is read only when some row may join it, as the
      // OPTIONAL MATCH it comes from runs only for the rows it is given.
      Rows right = KORVEL_TRY(execute_plan(*p->right, ctx, outer));
      // With no right rows there is nothing to extend, so the left plan is skipped along with its
      // cost and any error it could raise.
      Rows left = right.empty() ? Rows{} : KORVEL_TRY(execute_plan(*p->left, ctx, outer));
      return hash_join_rows(std::move(left), std::move(right), *p, ctx.params, ctx.deleted);
    }
    Rows left = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    // Left keys are evaluated before the right input runs.
    for (const Row& row : left) KORVEL_TRY(join_key(row, p->keys, true, ctx.params, ctx.deleted));
    Rows right = KORVEL_TRY(execute_plan(*p->right, ctx, outer));
    return hash_join_rows(std::move(left), std::move(right), *p, ctx.params, ctx.deleted);
  }
  if (const auto* p = plan.get_if<HashSemiJoin>()) {
    if (semi_join_hop(*p)) return semi_join_hop_rows(KORVEL_TRY(execute_plan(*p->left, ctx, outer)), *p, ctx, outer);
    // `right` is the subquery (build) side, `left` the input.
    Rows build = KORVEL_TRY(execute_plan(*p->right, ctx, outer));
    // The keys are thrown away; the pass exists so that a failing build key is reported before the
    // input plan runs. The table evaluates them again.
    for (const Row& row : build) KORVEL_TRY(join_key(row, p->keys, true, ctx.params, ctx.deleted));
    Rows input = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    return hash_semi_join_rows(std::move(input), std::move(build), *p, ctx.params, ctx.deleted);
  }
  if (const auto* p = plan.get_if<Argument>()) return argument_rows(*p, outer);
  if (const auto* p = plan.get_if<SemiApply>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    return semi_apply_rows(std::move(in), *p->right, p->anti, ctx);
  }
  if (const auto* p = plan.get_if<Apply>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    return apply_rows(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<PatternList>()) {
    Rows in = KORVEL_TRY(execute_plan(*p->left, ctx, outer));
    return pattern_list_rows(std::move(in), *p, ctx);
  }
  if (const auto* p = plan.get_if<CallProcedure>()) return call_procedure_rows(*p, ctx);
  // Reached by operators that none of the tests above recognise; they fail with their name instead
  // of yielding no rows.
  return unexpected(QueryError::runtime("operator " + std::string(operator_name(plan)) +
                                        " cannot run in a read plan"));
}

}  // namespace korvel::walker
