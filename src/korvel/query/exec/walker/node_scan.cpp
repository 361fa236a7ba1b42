/*
 * Produces nodes for the leaves of a query plan: scans, scans under a filter, and lookups by id or
 * by property value. A filtered scan is first decided on columns holding the properties its
 * predicate reads; the passing nodes are then read as records, by id when few pass and by a record
 * scan otherwise. Column tests go from cheap to general: an integer comparison, a compiled cell
 * predicate, then the evaluator on one reused row. All this holds only while the predicate sees
 * the node through named properties, which reads_by_property_only establishes beforehand.
 * Positions tie the steps together: `passing` indexes the columns, and batched answers are matched
 * to their inputs by order.
 */
#include "korvel/query/exec/walker/node_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/overloaded.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/range_scan.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/cell_predicate.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/storage/read/nodes/label_rows.h"

namespace korvel::walker {
namespace {

// A binding the row already has under `variable` is replaced, and the record is consumed.
void bind_node(Row& row, const std::string& variable, NodeRecord record) {
  row.insert_or_assign(variable, RuntimeValue(value::property_map_to_runtime(std::move(record))));
}

}  // namespace

// Walks the expression and collects in `names` each property read directly from `variable`, in
// visiting order and with repeats: `n.age > 3 AND n.age < 9` gives true and {age, age}, so callers
// sort and deduplicate. A bare use such as `n = m` gives false, since it needs the whole node. On
// false, `names` may hold a partial list and must not be used.
bool reads_by_property_only(const cypher::Expr& e, const std::string& variable, std::vector<std::string>& names) {
  using namespace cypher;
  // An absent child reads nothing, so it passes: a slice without an upper bound or a CASE without
  // a subject is still acceptable.
  auto sub = [&](const ExprPtr& p) { return p == nullptr || reads_by_property_only(*p, variable, names); };
  auto all = [&](const std::vector<Expr>& items) {
    return std::all_of(items.begin(), items.end(),
                       [&](const Expr& i) { return reads_by_property_only(i, variable, names); });
  };
  // Expression kinds without a branch of their own reach the generic last one and answer false. A
  // newly added kind therefore loses the column path until it gets a branch here, rather than
  // having a read of the node go unnoticed.
  return std::visit(
      Overloaded{
          [](const Literal&) { return true; },
          [](const Parameter&) { return true; },
          [&](const Variable& v) { return v.name.name != variable; },
          [&](const PropertyAccess& a) {
            // The direct access has to be caught before recursing, because the recursion would
            // meet the bare variable and answer false. For `n.address.city` the outer access has
            // no variable as its base, so it recurses and the inner access records `address`.
            if (a.base != nullptr) {
              if (const auto* v = std::get_if<Variable>(&a.base->kind); v != nullptr && v->name.name == variable) {
                names.push_back(a.key.name);
                return true;
              }
            }
            return sub(a.base);
          },
          [&](const IndexExpr& x) { return sub(x.base) && sub(x.index); },
          [&](const SliceExpr& x) { return sub(x.base) && sub(x.from) && sub(x.to); },
          [&](const UnaryExpr& x) { return sub(x.operand); },
          [&](const BinaryExpr& x) { return sub(x.left) && sub(x.right); },
          [&](const InExpr& x) { return sub(x.left) && sub(x.right); },
          [&](const StringPredicate& x) { return sub(x.left) && sub(x.right); },
          [&](const IsNullExpr& x) { return sub(x.operand); },
          [&](const FunctionCall& c) { return all(c.args); },
          [&](const CaseExpr& c) {
            if (!sub(c.subject) || !sub(c.else_branch)) return false;
            return std::all_of(c.branches.begin(), c.branches.end(), [&](const CaseBranch& b) {
              return reads_by_property_only(b.when, variable, names) &&
                     reads_by_property_only(b.then, variable, names);
            });
          },
          [&](const ListExpr& l) { return all(l.items); },
          [](const auto&) { return false; },
      },
      e.kind);
}

namespace {

// `variable.name <op> number`, either side, for the comparison operators,
// the number a literal or a parameter: a stored Int64 decides it without
// building a row, as the evaluator would compare the two; every other
// stored value takes the evaluator. A float takes only the ordering
// operators and never NaN: against it the evaluator compares the integer
// as its nearest binary64.
struct IntComparison {
  // Points into the predicate's expression tree, which must outlive this struct.
  const std::string* name = nullptr;
  // Already turned so that the stored property is the left operand.
  cypher::BinaryOp op{};
  int64_t literal = 0;
  // When set, it is compared in place of `literal`, which int_comparison then leaves at 0.
  std::optional<double> float_literal;
};

// Gives none for whatever the fast path can't decide, which sends the test to the slower ones;
// none is not a verdict on the predicate.
std::optional<IntComparison> int_comparison(const cypher::Expr& e, const std::string& variable,
                                            const QueryParams& params) {
  using cypher::BinaryOp;
  const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind);
  if (b == nullptr || b->left == nullptr || b->right == nullptr) return std::nullopt;
  const BinaryOp op = b->op;
  if (op != BinaryOp::Eq && op != BinaryOp::NotEq && op != BinaryOp::Lt && op != BinaryOp::Gt &&
      op != BinaryOp::LtEq && op != BinaryOp::GtEq)
    return std::nullopt;
  const std::optional<PropertyComparison> c = property_comparison(*b, variable);
  // `_id` is answered from the node's identity, not from a stored property, so looking it up among
  // the stored values would test the wrong thing.
  if (!c || *c->name == "_id") return std::nullopt;
  const int64_t* value = nullptr;
  const double* real = nullptr;
  if (const auto* literal = std::get_if<cypher::Literal>(&c->other->kind)) {
    value = std::get_if<int64_t>(&literal->value);
    real = std::get_if<double>(&literal->value);
  } else if (const auto* param = std::get_if<cypher::Parameter>(&c->other->kind)) {
    // A parameter that was not supplied leaves both pointers null, so the comparison is declined
    // and the evaluator deals with the missing name.
    if (auto it = params.find(param->name); it != params.end()) {
      value = it->second.get_if<int64_t>();
      real = it->second.get_if<double>();
    }
  }
  if (value != nullptr) return IntComparison{c->name, c->op, *value, std::nullopt};
  // Testing `op` as written is enough, though the result carries the turned `c->op`:
  // property_comparison swaps just the four ordering operators, so Eq and NotEq are the same in
  // both.
  if (real == nullptr || std::isnan(*real) || op == BinaryOp::Eq || op == BinaryOp::NotEq) return std::nullopt;
  return IntComparison{c->name, c->op, 0, *real};
}

// Each conjunct of `e` as such a comparison (a range reads as two); none
// when some conjunct is anything else.
bool int_conjuncts(const cypher::Expr& e, const std::string& variable, const QueryParams& params,
                   std::vector<IntComparison>& out) {
  // Both sides of an AND have to qualify. When the right one fails, the left one's comparisons are
  // already in `out`: `n.a > 1 AND n.b = 'x'` returns false with `n.a > 1` pushed, so the caller
  // has to discard the list.
  if (const auto* b = std::get_if<cypher::BinaryExpr>(&e.kind); b && b->op == cypher::BinaryOp::And) {
    return b->left && b->right && int_conjuncts(*b->left, variable, params, out) &&
           int_conjuncts(*b->right, variable, params, out);
  }
  std::optional<IntComparison> c = int_comparison(e, variable, params);
  if (c) out.push_back(*c);
  return c.has_value();
}

bool compare_ints(int64_t stored, const IntComparison& c) {
  // The cast can round above 2^53: a stored 9007199254740993 becomes 9007199254740992.0, so `>
  // 9007199254740992.0` is false for it. An exact comparison here would disagree with the
  // evaluator.
  if (c.float_literal) return compare_as(static_cast<double>(stored), c.op, *c.float_literal);
  return compare_as(stored, c.op, c.literal);
}

}  // namespace

namespace {

// The records that pass the filter's predicate, in their order, evaluated
// as the walker's Filter evaluates it over the scan's rows; `names` are the
// properties the predicate reads (sorted, distinct).
Result<std::vector<NodeRecord>, QueryError> keep_passing(const plan::Filter& filter, const std::string& variable,
                                                         const std::vector<std::string>& names,
                                                         std::vector<NodeRecord> records, const ExecContext& ctx) {
  // One row, its node carrying the identity and the properties the
  // predicate reads, refilled per record: nothing else of it is observable.
  Row row;
  // A reference to the node inside the row, so that the refills below are seen by evaluate()
  // without binding the variable again.
  NodeValue& node = *row.insert_or_assign(variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
  std::vector<IntComparison> ints;
  // A failed walk can leave some conjuncts behind, and deciding records on those alone would
  // ignore the rest of the predicate.
  if (!int_conjuncts(filter.predicate, variable, ctx.params, ints)) ints.clear();
  // Whether every integer comparison holds; none unless each reads a stored
  // Int64. Integers compare alike in any order, and AND over booleans has
  // no error to raise first.
  auto int_verdict = [&](const NodeRecord& record) -> std::optional<bool> {
    bool pass = true;
    for (const IntComparison& c : ints) {
      auto it = record.properties.find(*c.name);
      const int64_t* stored = it == record.properties.end() ? nullptr : std::get_if<int64_t>(&it->second.v);
      // One missing or non-integer value hands the whole record to the evaluator, even when an
      // earlier comparison has failed, so that null and mixed types follow its rules.
      if (stored == nullptr) return std::nullopt;
      pass = pass && compare_ints(*stored, c);
    }
    return pass;
  };
  // Survivors are packed to the front in place. `kept` never passes `i`, so a move overwrites only
  // slots already dealt with: if records 1 and 3 of five pass, they move to 0 and 1 and the list
  // is cut to two.
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    NodeRecord& record = records[i];
    if (!ints.empty()) {
      if (const std::optional<bool> pass = int_verdict(record)) {
        if (!*pass) continue;
        // Until the first record fails, `kept` equals `i`, and moving a record onto itself could
        // empty it.
        if (kept != i) records[kept] = std::move(record);
        ++kept;
        continue;
      }
    }
    node.id = record.id;
    for (const std::string& name : names) {
      auto it = record.properties.find(name);
      if (it == record.properties.end()) {
        // The node still holds the previous record's values. Without the erase, a record lacking
        // this property would be tested against its predecessor's.
        node.properties.erase(name);
      } else {
        node.properties.insert_or_assign(name, value::property_value_to_runtime(it->second));
      }
    }
    auto v = evaluate(filter.predicate, row, ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    // Null and any other non-boolean result drop the record just as false does; only an evaluation
    // error ends the scan.
    const bool* pass = v->get_if<bool>();
    if (pass == nullptr || !*pass) continue;
    if (kept != i) records[kept] = std::move(record);
    ++kept;
  }
  records.resize(kept);
  // The cap is applied to the survivors, so records the predicate rejects don't count here.
  KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
  return records;
}

// A filtered scan that keeps at most 1/kRecordLookupShare of its nodes reads
// the records of those by id instead of a record for every node.
constexpr size_t kRecordLookupShare = 16;

// The nodes of `scan` that pass `filter`, whose predicate reads the node
// only as the properties `names` (sorted, distinct), read as columns with
// `also_decode` beside them; the records a range index lists instead where
// it can, as filter_input_records reads them.
Result<ScannedColumns, QueryError> filter_scan_columns(const plan::Filter& filter, const plan::NodeScan& scan,
                                                       const std::vector<std::string>& names,
                                                       std::span<const std::string> also_decode,
                                                       const ExecContext& ctx) {
  ScannedColumns out;
  // Borrowed from the plan, which has to outlive the returned columns.
  out.variable = &scan.variable;
  // The checks filtered_scan_records makes, in its order.
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  // The index's records still go through the whole predicate. In this case `columns` and `passing`
  // stay empty, so callers have to look at `narrowed` before reading either of them.
  if (auto narrowed = KORVEL_TRY(range_scan_records(scan, filter.predicate, ctx))) {
    KORVEL_TRY(limits::row_cap_ok(ctx.read, narrowed->size()));
    out.narrowed = KORVEL_TRY(keep_passing(filter, scan.variable, names, std::move(*narrowed), ctx));
    return out;
  }
  // The scan decodes the union of what is tested and what the caller wants: names {age} with
  // also_decode {name, age} become {age, name}.
  out.names = names;
  out.names.insert(out.names.end(), also_decode.begin(), also_decode.end());
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  out.columns = KORVEL_TRY(node_scan_columns(scan, ctx, out.names));
  const NodeColumns& columns = out.columns;
  KORVEL_TRY(limits::row_cap_ok(ctx.read, columns.size()));
  // `passing` stores row numbers as 32-bit values, so a larger scan is refused before any cast
  // below could wrap.
  if (columns.size() > std::numeric_limits<uint32_t>::max())
    return unexpected(QueryError::runtime("node scan outnumbers its row numbers"));
  // One row whose node carries the identity and the tested properties,
  // refilled per node, as keep_passing evaluates the predicate.
  Row row;
  NodeValue& node = *row.insert_or_assign(scan.variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
  // Takes a single comparison only. A range such as `n.age > 3 AND n.age < 9` yields none here and
  // is left to the cell predicate or the evaluator.
  const std::optional<IntComparison> ints = int_comparison(filter.predicate, scan.variable, ctx.params);
  const std::vector<ColumnCell>* int_column = ints ? columns.column(*ints->name) : nullptr;
  // The cell filter decides the same; this one test alone is cheaper.
  const std::optional<CellPredicate> decided = CellPredicate::compile(filter.predicate, scan.variable, ctx.params, columns);
  // Looked up once and kept parallel to `names`, because set_node_cells pairs the two by position.
  std::vector<const std::vector<ColumnCell>*> cells;
  for (const std::string& name : names) cells.push_back(columns.column(name));
  for (size_t i = 0; i < columns.size(); ++i) {
    // The kind is checked per row, since one column can mix kinds: a row whose cell is missing, a
    // float or text falls through to the tests below.
    if (int_column != nullptr && (*int_column)[i].kind == ColumnCell::Kind::Int) {
      if (compare_ints((*int_column)[i].i, *ints)) out.passing.push_back(static_cast<uint32_t>(i));
      continue;
    }
    if (decided) {
      // Undecided is neither true nor false. Treating it as a rejection would lose rows that the
      // evaluator accepts.
      if (const CellVerdict v = decided->eval(i); v != CellVerdict::Undecided) {
        if (v == CellVerdict::True) out.passing.push_back(static_cast<uint32_t>(i));
        continue;
      }
    }
    set_node_cells(node, columns, names, cells, i);
    auto v = evaluate(filter.predicate, row, ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    const bool* pass = v->get_if<bool>();
    if (pass != nullptr && *pass) out.passing.push_back(static_cast<uint32_t>(i));
  }
  KORVEL_TRY(limits::row_cap_ok(ctx.read, out.passing.size()));
  return out;
}

}  // namespace

// Gives candidates, not the filter's answer: the predicate serves to pick an index range and is
// not evaluated on the records here, so the caller still has to apply it.
Result<std::vector<NodeRecord>, QueryError> filter_input_records(const plan::NodeScan& scan,
                                                                 const cypher::Expr& predicate,
                                                                 const ExecContext& ctx) {
  if (auto narrowed = KORVEL_TRY(range_scan_records(scan, predicate, ctx))) return std::move(*narrowed);
  return node_scan_records(scan, ctx);
}

Result<std::vector<NodeRecord>, QueryError> scan_records_by_id(const plan::NodeScan& scan,
                                                            std::span<const NodeId> ids, const ExecContext& ctx) {
  const std::string label = scan.label.value_or(std::string());
  auto found = scan.properties ? KORVEL_TRY(batch_lookup_nodes_projected(ctx, label, ids, *scan.properties))
                               : KORVEL_TRY(batch_lookup_nodes(ctx, label, ids));
  std::vector<NodeRecord> records;
  records.reserve(found.size());
  for (std::optional<NodeRecord>& r : found) {
    // The result has one record per id, in the order of `ids`. A missing node fails the query
    // instead of silently shortening the result.
    if (!r) return unexpected(QueryError::runtime("a scanned node is missing from its own snapshot"));
    records.push_back(std::move(*r));
  }
  return records;
}

// None means that the plan is not a filter directly over a node scan, or that its predicate needs
// the whole node; the caller then has to run the filter another way. A filter that nothing passes
// gives an empty list instead.
Result<std::optional<std::vector<NodeRecord>>, QueryError> filtered_scan_records(const plan::Filter& filter,
                                                                                 const ExecContext& ctx) {
  const auto* scan = filter.input->get_if<plan::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  std::vector<std::string> names;
  if (!reads_by_property_only(filter.predicate, scan->variable, names)) return std::nullopt;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Which nodes pass is read as columns (with the properties the records
  // keep, so that the row groups cached serve the record scan too); when
  // few pass, only theirs are read as records.
  std::vector<std::string> kept;
  if (scan->properties) kept = *scan->properties;
  ScannedColumns scanned = KORVEL_TRY(filter_scan_columns(filter, *scan, names, kept, ctx));
  // These records came from the index and have been through keep_passing already, so they are the
  // final answer.
  if (scanned.narrowed) return std::move(scanned.narrowed);
  // Predicates the scan applies itself leave fewer columns than nodes
  // scanned; the label's stored rows are what a record scan decodes.
  uint64_t scanned_rows = scanned.columns.size();
  // Suppose a label has 16000 stored rows, the scan's own predicates leave 100 columns and 50 of
  // them pass. Measured against 16000 the limit is 1000 and the 50 are read by id; measured
  // against 100 it would be 6, and a full record scan would run for 50 nodes.
  if (scan->label) scanned_rows = std::max<uint64_t>(scanned_rows, read::label_row_bound(ctx.snapshot, *scan->label));
  // The division rounds down, so below 16 rows the limit is 0 and lookup by id is chosen only when
  // nothing passed.
  if (scanned.passing.size() <= scanned_rows / kRecordLookupShare) {
    return std::optional<std::vector<NodeRecord>>(KORVEL_TRY(scan_records_by_id(*scan, scanned.ids(), ctx)));
  }
  std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(*scan, ctx));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
  // The record scan keeps the nodes the column scan kept, in its order: the
  // rows that passed are taken as they are, without testing them again.
  const bool aligned = records.size() == scanned.columns.size() &&
                       std::all_of(scanned.passing.begin(), scanned.passing.end(),
                                   [&](uint32_t r) { return records[r].id == scanned.columns.ids[r]; });
  // The row numbers are usable only if both scans list the same nodes at the same positions. Equal
  // sizes keep the indices in range, and ids are compared just for the rows about to be taken. On
  // a mismatch the predicate is run again on the records themselves.
  if (!aligned) {
    return std::optional<std::vector<NodeRecord>>(
        KORVEL_TRY(keep_passing(filter, scan->variable, names, std::move(records), ctx)));
  }
  std::vector<NodeRecord> passing;
  passing.reserve(scanned.passing.size());
  // `passing` is ascending, so the scan's order is kept and each record is moved from once.
  for (uint32_t r : scanned.passing) passing.push_back(std::move(records[r]));
  return std::optional<std::vector<NodeRecord>>(std::move(passing));
}

Result<std::optional<ScannedInput>, QueryError> scanned_input_records(const plan::LogicalPlan& input,
                                                                    const ExecContext& ctx) {
  if (const auto* scan = input.get_if<plan::NodeScan>()) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(*scan, ctx));
    KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
    return std::optional<ScannedInput>(ScannedInput{std::move(records), &scan->variable});
  }
  if (const auto* filter = input.get_if<plan::Filter>()) {
    auto records = KORVEL_TRY(filtered_scan_records(*filter, ctx));
    if (!records) return std::nullopt;
    // The input is known to be a node scan at this point, because filtered_scan_records returns
    // none for any other input; that makes the unchecked pointer valid.
    return std::optional<ScannedInput>(
        ScannedInput{std::move(*records), &filter->input->get_if<plan::NodeScan>()->variable});
  }
  return std::nullopt;
}

// Skips projections that hand variables on under their own names, so a scan beneath them can still
// be recognised. `n AS n` is skipped; `n AS m`, `n.age AS age` and DISTINCT stop the walk, since
// they change names, values or the number of rows.
const plan::LogicalPlan& past_passing_projects(const plan::LogicalPlan& plan) {
  const plan::LogicalPlan* at = &plan;
  while (const auto* p = at->get_if<plan::Project>()) {
    if (p->distinct || p->items.empty() || !p->input) break;
    const bool passing = std::all_of(p->items.begin(), p->items.end(), [](const plan::ProjectionItem& i) {
      const auto* v = std::get_if<cypher::Variable>(&i.expr.kind);
      return v != nullptr && v->name.name == i.alias;
    });
    if (!passing) break;
    at = p->input.get();
  }
  return *at;
}

Result<std::optional<ScannedColumns>, QueryError> scanned_input_columns(const plan::LogicalPlan& plan,
                                                                       const ExecContext& ctx,
                                                                       std::span<const std::string> also_decode) {
  using Out = std::optional<ScannedColumns>;
  const plan::LogicalPlan& input = past_passing_projects(plan);
  const auto sorted_names = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  if (const auto* scan = input.get_if<plan::NodeScan>()) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    ScannedColumns out;
    out.variable = &scan->variable;
    out.names = sorted_names({also_decode.begin(), also_decode.end()});
    out.columns = KORVEL_TRY(node_scan_columns(*scan, ctx, out.names));
    KORVEL_TRY(limits::row_cap_ok(ctx.read, out.columns.size()));
    if (out.columns.size() > std::numeric_limits<uint32_t>::max())
      return unexpected(QueryError::runtime("node scan outnumbers its row numbers"));
    // Without a filter every row passes, so `passing` is 0, 1, 2 and so on. Callers can then treat
    // filtered and unfiltered scans alike.
    out.passing.resize(out.columns.size());
    for (size_t i = 0; i < out.passing.size(); ++i) out.passing[i] = static_cast<uint32_t>(i);
    return Out(std::move(out));
  }
  const auto* filter = input.get_if<plan::Filter>();
  const auto* scan = filter == nullptr ? nullptr : filter->input->get_if<plan::NodeScan>();
  // None covers a plan that is no filter, and a filter over something other than a node scan.
  if (scan == nullptr) return Out();
  std::vector<std::string> names;
  if (!reads_by_property_only(filter->predicate, scan->variable, names)) return Out();
  return Out(KORVEL_TRY(filter_scan_columns(*filter, *scan, sorted_names(std::move(names)), also_decode, ctx)));
}

Result<std::optional<std::vector<NodeId>>, QueryError> scanned_input_ids(const plan::LogicalPlan& input,
                                                                         const ExecContext& ctx,
                                                                         std::span<const std::string> also_decode) {
  using Out = std::optional<std::vector<NodeId>>;
  // A scan without a filter decodes nothing for its ids.
  const bool filtered = past_passing_projects(input).is<plan::Filter>();
  auto scanned = KORVEL_TRY(scanned_input_columns(input, ctx, filtered ? also_decode : std::span<const std::string>{}));
  if (!scanned) return Out();
  return Out(std::move(*scanned).ids());
}

std::string batch_count_mismatch(size_t results, size_t values) {
  return "batch property lookup returned " + std::to_string(results) + " results for " +
         std::to_string(values) + " values";
}

Row node_row(NodeRecord record, const std::string& variable) {
  Row row;
  bind_node(row, variable, std::move(record));
  return row;
}

bool is_variable(const cypher::Expr& e, const std::string& name) {
  const auto* v = std::get_if<cypher::Variable>(&e.kind);
  return v != nullptr && v->name.name == name;
}

// Returns a pointer into `e`, or null unless the access sits directly on `variable`: `n.age` gives
// `age`, while `n.address.city` gives null because its base is itself an access.
const std::string* plain_property(const cypher::Expr& e, const std::string& variable) {
  const auto* access = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (access == nullptr || access->base == nullptr) return nullptr;
  const auto* base = std::get_if<cypher::Variable>(&access->base->kind);
  if (base == nullptr || base->name.name != variable) return nullptr;
  return &access->key.name;
}

const std::vector<ColumnCell>* plain_property_column(const cypher::Expr& e, const std::string& variable,
                                                     const NodeColumns& columns) {
  const std::string* name = plain_property(e, variable);
  // The identity is held in `columns.ids` rather than in a property column, so `_id` has to be
  // declined here.
  return name == nullptr || *name == "_id" ? nullptr : columns.column(*name);
}

// Puts the property on the left, turning the operator when the sides swap: `30 < n.age` becomes
// `n.age > 30`. If both sides are properties of the node, the left one is taken and the right
// becomes `other`. Operators other than the orderings come back unchanged and unchecked, so a
// caller has to filter them itself, as int_comparison does; a subtraction would otherwise come out
// with its sides reversed.
std::optional<PropertyComparison> property_comparison(const cypher::BinaryExpr& b, const std::string& variable) {
  using cypher::BinaryOp;
  if (!b.left || !b.right) return std::nullopt;
  if (const std::string* name = plain_property(*b.left, variable)) return PropertyComparison{name, b.op, b.right.get()};
  const std::string* name = plain_property(*b.right, variable);
  if (name == nullptr) return std::nullopt;
  BinaryOp op = b.op;
  switch (op) {
    case BinaryOp::Lt: op = BinaryOp::Gt; break;
    case BinaryOp::Gt: op = BinaryOp::Lt; break;
    case BinaryOp::LtEq: op = BinaryOp::GtEq; break;
    case BinaryOp::GtEq: op = BinaryOp::LtEq; break;
    default: break;
  }
  return PropertyComparison{name, op, b.left.get()};
}

RuntimeValue node_property_value(const NodeRecord& record, const std::string& name) {
  // Tested before the stored properties, so the identity wins over a stored property that is also
  // called `_id`.
  if (name == "_id") return RuntimeValue(record.id.to_string());
  auto it = record.properties.find(name);
  return it == record.properties.end() ? RuntimeValue() : value::property_value_to_runtime(it->second);
}

Rows node_rows(std::vector<NodeRecord> records, const std::string& variable) {
  Rows out;
  out.reserve(records.size());
  for (NodeRecord& r : records) out.push_back(node_row(std::move(r), variable));
  return out;
}

Result<std::vector<NodeRecord>, QueryError> node_scan_records(const plan::NodeScan& scan,
                                                              const ExecContext& ctx) {
  // The scan's own predicates and projection are handed down to the read, so the records returned
  // can be fewer, and carry fewer properties, than the label stores.
  if (scan.label) return scan_label(ctx, *scan.label, scan.predicates, scan.properties);
  return scan_nodes_outer(ctx, scan.predicates, scan.properties);
}

Result<NodeColumns, QueryError> node_scan_columns(const plan::NodeScan& scan, const ExecContext& ctx,
                                                  const std::vector<std::string>& names) {
  // A scan without a label passes an empty list, which restricts nothing.
  std::vector<std::string> labels;
  if (scan.label) labels.push_back(*scan.label);
  return scan_node_columns(ctx, labels, scan.predicates, names);
}

// `cells` must run parallel to `names`, with non-null columns longer than `i`.
void set_node_cells(NodeValue& node, const NodeColumns& columns, std::span<const std::string> names,
                    std::span<const std::vector<ColumnCell>* const> cells, size_t i) {
  node.id = columns.ids[i];
  set_cells(node, names, cells, i);
}

void set_cells(NodeValue& node, std::span<const std::string> names,
               std::span<const std::vector<ColumnCell>* const> cells, size_t i) {
  for (size_t j = 0; j < names.size(); ++j) {
    const ColumnCell& c = (*cells[j])[i];
    if (c.kind == ColumnCell::Kind::Missing) {
      // The node is reused from row to row, so a missing cell has to remove the earlier value.
      // Properties outside `names` are left untouched, which is why callers pass the same names
      // for each row.
      node.properties.erase(names[j]);
    } else {
      node.properties.insert_or_assign(names[j], cell_value(c));
    }
  }
}

// Works only when each expression is a plain property with a decoded column; otherwise it returns
// none and leaves `class_of` as it was.
Result<std::optional<std::vector<CellClass>>, QueryError> cell_classes(const ScannedColumns& scanned,
                                                                       std::span<const cypher::Expr* const> exprs,
                                                                       const ExecContext& ctx,
                                                                       std::vector<uint32_t>* class_of) {
  std::vector<const std::vector<ColumnCell>*> columns;
  for (const cypher::Expr* e : exprs) {
    columns.push_back(plain_property_column(*e, *scanned.variable, scanned.columns));
    if (columns.back() == nullptr) return std::optional<std::vector<CellClass>>();
  }
  return column_classes(scanned, columns, ctx, class_of);
}

// Groups the passing rows by the bytes of their cells. Classes appear in order of first
// occurrence, each with its first row and a row count, and `class_of` runs parallel to `passing`.
// Rows 2, 5 and 7 with cells A, B and A give the classes {2, 2} and {5, 1}, and `class_of` 0, 1,
// 0.
Result<std::optional<std::vector<CellClass>>, QueryError> column_classes(
    const ScannedColumns& scanned, std::span<const std::vector<ColumnCell>* const> columns, const ExecContext& ctx,
    std::vector<uint32_t>* class_of) {
  using Out = std::optional<std::vector<CellClass>>;
  std::unordered_map<std::string, size_t, KeyedHash, std::equal_to<>> index;
  std::vector<CellClass> classes;
  std::string tuple;
  if (class_of != nullptr) class_of->resize(scanned.passing.size());
  for (size_t i = 0; i < scanned.passing.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    const uint32_t r = scanned.passing[i];
    tuple.clear();
    bool self_unequal = false;
    for (const std::vector<ColumnCell>* column : columns) {
      const ColumnCell& c = (*column)[r];
      // A boxed cell has no byte form here, so the whole attempt is given up. `class_of` may be
      // partly filled by then and is meaningless when none is returned.
      if (!append_cell_bytes(c, tuple)) return Out();
      self_unequal |= c.kind == ColumnCell::Kind::Float && std::isnan(c.f);
    }
    // NaN is unequal to itself: its row is a class of its own, which
    // DISTINCT keeps apart and grouping still joins by key.
    if (self_unequal) {
      // The class is left out of `index`; otherwise a second NaN with the same bits would join it.
      if (class_of != nullptr) (*class_of)[i] = static_cast<uint32_t>(classes.size());
      classes.push_back(CellClass{r, 1});
      continue;
    }
    // The size of `classes` is the number the next class will get. For a tuple seen before,
    // try_emplace changes nothing and `at` leads to the earlier class, so a new class starts at
    // zero rows and the increment below serves both cases.
    auto [at, fresh] = index.try_emplace(tuple, classes.size());
    if (fresh) classes.push_back(CellClass{r, 0});
    ++classes[at->second].rows;
    if (class_of != nullptr) (*class_of)[i] = static_cast<uint32_t>(at->second);
  }
  return Out(std::move(classes));
}

bool append_cell_bytes(const ColumnCell& c, std::string& out) {
  // The kind comes first so that cells of different kinds can't produce equal bytes: Int 1 and
  // Float 1.0 make different tuples, and a missing cell differs from false.
  out.push_back(static_cast<char>(c.kind));
  switch (c.kind) {
    case ColumnCell::Kind::Missing: return true;
    case ColumnCell::Kind::Bool: out.push_back(c.b ? 1 : 0); return true;
    case ColumnCell::Kind::Int: out.append(reinterpret_cast<const char*>(&c.i), sizeof c.i); return true;
    case ColumnCell::Kind::Float: out.append(reinterpret_cast<const char*>(&c.f), sizeof c.f); return true;
    case ColumnCell::Kind::Text:
      // The length keeps neighbouring texts apart: without it, the cells "ab", "c" and "a", "bc"
      // would both append the same three characters.
      out.append(reinterpret_cast<const char*>(&c.size), sizeof c.size);
      out.append(c.view());
      return true;
    // The kind byte is already in `out` when this returns false, so the caller has to throw the
    // tuple away.
    case ColumnCell::Kind::Boxed: return false;
  }
  return false;
}

RuntimeValue cell_value(const ColumnCell& cell) {
  switch (cell.kind) {
    case ColumnCell::Kind::Missing: return RuntimeValue();
    case ColumnCell::Kind::Bool: return RuntimeValue(cell.b);
    case ColumnCell::Kind::Int: return RuntimeValue(cell.i);
    case ColumnCell::Kind::Float: return RuntimeValue(cell.f);
    // Copies the text, so the value doesn't depend on the column's storage.
    case ColumnCell::Kind::Text: return RuntimeValue(std::string(cell.view()));
    case ColumnCell::Kind::Boxed: return value::property_value_to_runtime(*cell.boxed);
  }
  return RuntimeValue();
}

Result<Rows, QueryError> execute_node_scan(const plan::NodeScan& scan, const ExecContext& ctx) {
  return node_rows(KORVEL_TRY(node_scan_records(scan, ctx)), scan.variable);
}

// Gives at most one row per input row. A row whose expression yields no id, or whose id finds no
// node, is dropped, while an evaluation error fails the whole call.
Result<Rows, QueryError> node_by_id_rows(Rows input, const plan::NodeById& lookup,
                                         const ExecContext& ctx) {
  Rows out;
  for (Row& row : input) {
    auto v = evaluate(lookup.id, row, ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    std::optional<NodeId> looked_up = KORVEL_TRY(node_by_id_target(lookup, *v));
    if (!looked_up) continue;
    const NodeId& id = *looked_up;
    std::optional<NodeRecord> found =
        lookup.label ? KORVEL_TRY(lookup_node(ctx, *lookup.label, id))
                     : KORVEL_TRY(lookup_node_by_id(ctx, id));
    if (!found) continue;
    bind_node(row, lookup.variable, std::move(*found));
    // The input row can be moved, not copied, because it matches one node at most.
    out.push_back(std::move(row));
  }
  return out;
}

// Evaluates the value for each row before any lookup starts, so the strings among them can be sent
// in one batch. Pairs keep the order of the input rows.
Result<std::vector<PropertyLookupPair>, QueryError> collect_property_lookup(
    Rows rows, const cypher::Expr& value, const QueryParams& params) {
  std::vector<PropertyLookupPair> pairs;
  pairs.reserve(rows.size());
  for (Row& row : rows) {
    auto v = evaluate(value, row, params);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    pairs.push_back(PropertyLookupPair{std::move(row), std::move(*v)});
  }
  return pairs;
}

// Keeps the order of the pairs but skips values that aren't strings. The values 'a', 3, 'b' give
// {a, b}, so a reader has to advance through the answers only at pairs holding a string.
std::vector<std::string> collect_string_values(const std::vector<PropertyLookupPair>& pairs) {
  std::vector<std::string> out;
  for (const PropertyLookupPair& p : pairs)
    if (const auto* s = p.value.get_if<std::string>()) out.push_back(*s);
  return out;
}

// Takes one of three routes. An indexed lookup with a label runs row by row and can match many
// nodes; a lookup of another kind batches its strings with one node at most for each; an indexed
// lookup without a label batches strings over any label, with a list of nodes for each.
Result<Rows, QueryError> node_by_property_rows(Rows input, const plan::NodeByPropertyValue& lookup,
                                               const ExecContext& ctx) {
  const bool non_unique = lookup.lookup_kind == plan::LookupKind::Indexed;
  Rows out;
  if (non_unique && !lookup.label.empty()) {
    for (Row& row : input) {
      auto v = evaluate(lookup.value, row, ctx.params, ctx.deleted);
      if (!v) return unexpected(QueryError(std::move(v).error()));
      auto nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, lookup.label, lookup.property, *v));
      for (NodeRecord& n : nodes) {
        // The row is copied because several nodes may match it, each needing a row of its own.
        Row copy = row;
        bind_node(copy, lookup.variable, std::move(n));
        out.push_back(std::move(copy));
      }
    }
    return out;
  }
  auto pairs = KORVEL_TRY(collect_property_lookup(std::move(input), lookup.value, ctx.params));
  std::vector<std::string> strings = collect_string_values(pairs);
  if (!non_unique) {
    std::vector<std::optional<NodeRecord>> hits;
    if (!strings.empty()) {
      hits = KORVEL_TRY(batch_lookup_nodes_by_property_outer(ctx, lookup.label, lookup.property, strings));
      // Answers are paired with rows purely by position, so a different count would bind nodes to
      // the wrong rows.
      if (hits.size() != strings.size())
        return unexpected(QueryError::runtime(batch_count_mismatch(hits.size(), strings.size())));
    }
    size_t cursor = 0;
    for (PropertyLookupPair& pair : pairs) {
      if (pair.value.get_if<std::string>()) {
        if (cursor >= hits.size()) return unexpected(QueryError::runtime(kAlignmentLost));
        std::optional<NodeRecord> found = std::move(hits[cursor++]);
        // A string without a match drops its row. The cursor has already moved past that answer,
        // which keeps the following strings in step.
        if (!found) continue;
        bind_node(pair.row, lookup.variable, std::move(*found));
        out.push_back(std::move(pair.row));
        continue;
      }
      // The batch takes strings only, so other values are looked up one at a time and leave the
      // cursor where it is.
      auto nodes = KORVEL_TRY(lookup_node_by_property(ctx, lookup.label, lookup.property, pair.value));
      for (NodeRecord& n : nodes) {
        Row copy = pair.row;
        bind_node(copy, lookup.variable, std::move(n));
        out.push_back(std::move(copy));
      }
    }
    return out;
  }
  std::vector<std::optional<std::vector<NodeRecord>>> hits;
  if (!strings.empty()) {
    hits = KORVEL_TRY(batch_lookup_nodes_by_property_any_label(ctx, lookup.property, strings));
    if (hits.size() != strings.size())
      return unexpected(QueryError::runtime(batch_count_mismatch(hits.size(), strings.size())));
  }
  size_t cursor = 0;
  for (PropertyLookupPair& pair : pairs) {
    // Null matches no node, and it was never among the batched strings, so skipping it doesn't
    // disturb the cursor.
    if (pair.value.is_null()) continue;
    std::vector<NodeRecord> nodes;
    if (pair.value.get_if<std::string>()) {
      // An absent entry is an error on this route, unlike the single-node batch above: a string
      // without matches is expected as an empty list.
      if (cursor >= hits.size() || !hits[cursor]) return unexpected(QueryError::runtime(kAlignmentLost));
      nodes = std::move(*hits[cursor++]);
    } else {
      nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, "", lookup.property, pair.value));
    }
    for (NodeRecord& n : nodes) {
      Row copy = pair.row;
      bind_node(copy, lookup.variable, std::move(n));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace korvel::walker
