// Binding node variables from the store: NodeScan, NodeById and
// NodeByPropertyValue on row lists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/node_record.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/nodes/node_columns.h"

namespace korvel::walker {

Result<Rows, QueryError> execute_node_scan(const plan::NodeScan& scan, const ExecContext& ctx);
// The records a NodeScan binds, in scan order, before they become rows.
Result<std::vector<NodeRecord>, QueryError> node_scan_records(const plan::NodeScan& scan,
                                                              const ExecContext& ctx);
// The nodes a NodeScan binds, in scan order, as columns of `names` (sorted,
// distinct) instead of records.
Result<NodeColumns, QueryError> node_scan_columns(const plan::NodeScan& scan, const ExecContext& ctx,
                                                  const std::vector<std::string>& names);
// The bytes of a stored cell (kind, then value) appended to `out`, so that
// equal bytes mean equal values; false for a boxed value (lists, dates...).
bool append_cell_bytes(const ColumnCell& c, std::string& out);
// What `n.name` evaluates to when the node's stored value is `cell`.
RuntimeValue cell_value(const ColumnCell& cell);
// Refills `node` with the id and the named cells of row `i` of `columns`
// (`cells[j]` is the column of `names[j]`), as a record holding only them.
void set_node_cells(NodeValue& node, const NodeColumns& columns, std::span<const std::string> names,
                    std::span<const std::vector<ColumnCell>* const> cells, size_t i);
// The same without the id, which the caller knows.
void set_cells(NodeValue& node, std::span<const std::string> names,
               std::span<const std::vector<ColumnCell>* const> cells, size_t i);
Result<Rows, QueryError> node_by_id_rows(Rows input, const plan::NodeById& lookup,
                                         const ExecContext& ctx);
Result<Rows, QueryError> node_by_property_rows(Rows input, const plan::NodeByPropertyValue& lookup,
                                               const ExecContext& ctx);

// The records a filter with `predicate` straight over `scan` tests: the
// scan's, or only those a range index can list for the predicate (every
// one that can pass is among them), in scan order.
Result<std::vector<NodeRecord>, QueryError> filter_input_records(const plan::NodeScan& scan,
                                                                 const cypher::Expr& predicate,
                                                                 const ExecContext& ctx);

// The records of the scan under `filter` whose rows pass its predicate, in
// scan order, with the errors, checks and order of the walker's Filter over
// the scan's rows; none (nothing read) unless the scan is the filter's input
// and the predicate reads its node only as `variable.name`.
Result<std::optional<std::vector<NodeRecord>>, QueryError> filtered_scan_records(const plan::Filter& filter,
                                                                                 const ExecContext& ctx);

// The records of `ids`, nodes `scan` keeps, as the scan gives them (with
// its projection), read by id.
Result<std::vector<NodeRecord>, QueryError> scan_records_by_id(const plan::NodeScan& scan,
                                                            std::span<const NodeId> ids, const ExecContext& ctx);

// A node scan's records, or those of a filter straight over one, as they
// would bind `*variable` in the rows execute_plan gives for `input`.
struct ScannedInput {
  std::vector<NodeRecord> records;
  const std::string* variable;
};
// None (nothing read) when `input` is neither, or filtered_scan_records
// declines.
Result<std::optional<ScannedInput>, QueryError> scanned_input_records(const plan::LogicalPlan& input,
                                                                    const ExecContext& ctx);

// The nodes scanned_input_records gives (for `input` past its passing
// projections), in its order and with its errors and checks, read as columns: no record per node. Either the records a
// range index listed and the filter passed (`narrowed`), or the scan's
// columns of `names` (the filter's properties and `also_decode`) with the
// rows that pass, in order.
struct ScannedColumns {
  const std::string* variable = nullptr;
  std::optional<std::vector<NodeRecord>> narrowed;
  NodeColumns columns;
  std::vector<std::string> names;  // sorted, distinct
  std::vector<uint32_t> passing;   // rows of `columns`

  size_t size() const { return narrowed ? narrowed->size() : passing.size(); }
  std::vector<NodeId> ids() const& {
    std::vector<NodeId> out;
    out.reserve(size());
    if (narrowed) {
      for (const NodeRecord& r : *narrowed) out.push_back(r.id);
    } else {
      for (uint32_t r : passing) out.push_back(columns.ids[r]);
    }
    return out;
  }
  // The same, taking the scan's ids when every row passes.
  std::vector<NodeId> ids() && {
    if (!narrowed && passing.size() == columns.size()) return std::move(columns.ids);
    return static_cast<const ScannedColumns&>(*this).ids();
  }
};

// The passing rows of `scanned` told apart by the cells of `exprs`, each a
// plain property of its node: per distinct tuple of cells, in order of
// first sight, its first row and its number of rows. Equal cells are equal
// values (equal values may still differ in cells: 1 and 1.0), except NaN:
// a row holding one is a class alone. None when an expression is anything
// else or a cell is boxed. With `class_of`, it also gets each passing row's
// class, in passing order.
struct CellClass {
  uint32_t first = 0;
  uint64_t rows = 0;
};
Result<std::optional<std::vector<CellClass>>, QueryError> cell_classes(const ScannedColumns& scanned,
                                                                       std::span<const cypher::Expr* const> exprs,
                                                                       const ExecContext& ctx,
                                                                       std::vector<uint32_t>* class_of = nullptr);
// cell_classes over the cells of `columns` (of the scan's).
Result<std::optional<std::vector<CellClass>>, QueryError> column_classes(
    const ScannedColumns& scanned, std::span<const std::vector<ColumnCell>* const> columns, const ExecContext& ctx,
    std::vector<uint32_t>* class_of);
// `plan` without the projections on top that only pass values on under
// their own names (`WITH n`), which change no row.
const plan::LogicalPlan& past_passing_projects(const plan::LogicalPlan& plan);

Result<std::optional<ScannedColumns>, QueryError> scanned_input_columns(const plan::LogicalPlan& input,
                                                                       const ExecContext& ctx,
                                                                       std::span<const std::string> also_decode);

// The ids of scanned_input_columns' nodes. A filtered scan also decodes
// `also_decode` (properties a later scan of the same query reads), so that
// the row groups it caches serve that scan too.
Result<std::optional<std::vector<NodeId>>, QueryError> scanned_input_ids(
    const plan::LogicalPlan& input, const ExecContext& ctx, std::span<const std::string> also_decode = {});

// One row per record, binding `variable`.
Rows node_rows(std::vector<NodeRecord> records, const std::string& variable);
Row node_row(NodeRecord record, const std::string& variable);

// Whether `e` reads `variable` only as the base of property accesses, whose
// names it adds to `names`; scoped variables and patterns do not qualify.
bool reads_by_property_only(const cypher::Expr& e, const std::string& variable, std::vector<std::string>& names);

// The property name when `e` is just `variable.name`; null otherwise.
const std::string* plain_property(const cypher::Expr& e, const std::string& variable);
// Whether `e` is the variable `name` itself.
bool is_variable(const cypher::Expr& e, const std::string& name);
// The column of `columns` that `e`, a plain property of `variable` other
// than the id, reads; null for anything else or a property not asked.
const std::vector<ColumnCell>* plain_property_column(const cypher::Expr& e, const std::string& variable,
                                                     const NodeColumns& columns);

// A comparison `variable.name op other` with the property on the left:
// `5 > n.x` reads as `n.x < 5`.
struct PropertyComparison {
  const std::string* name = nullptr;
  cypher::BinaryOp op{};
  const cypher::Expr* other = nullptr;
};
// When `b` compares a plain property of `variable` with something (either
// way round): that property, the operator as seen from it, and the other
// operand; nothing otherwise.
std::optional<PropertyComparison> property_comparison(const cypher::BinaryExpr& b, const std::string& variable);
// What `n.name` evaluates to with `n` bound to the node of `record`
// ("_id" names the identity), converting only that value.
RuntimeValue node_property_value(const NodeRecord& record, const std::string& name);

struct PropertyLookupPair {
  Row row;
  RuntimeValue value;
};
Result<std::vector<PropertyLookupPair>, QueryError> collect_property_lookup(
    Rows rows, const cypher::Expr& value, const QueryParams& params);
std::vector<std::string> collect_string_values(const std::vector<PropertyLookupPair>& pairs);

inline constexpr const char* kAlignmentLost = "batch property lookup result alignment was lost";
std::string batch_count_mismatch(size_t results, size_t values);

}  // namespace korvel::walker
