#include "korvel/query/procedures/algo_count.h"

#include <algorithm>
#include <set>
#include <string>

#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "korvel/query/procedures/execute_procedure.h"
#include "korvel/query/procedures/procedure_args.h"

namespace korvel::walker {
namespace {

// The number of distinct values of one column, by the same sort keys as
// count(DISTINCT ...) over rows. No value of an algo column is Null.
uint64_t distinct_count(const AlgoTable& table, size_t column) {
  // Every projected node appears in one row at most.
  if (column == 0) return table.size();
  if (const auto* ints = std::get_if<std::vector<int64_t>>(&table.values[column - 1])) {
    std::vector<int64_t> sorted(*ints);
    std::sort(sorted.begin(), sorted.end());
    return static_cast<uint64_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  }
  std::set<std::string, std::less<>> seen;
  for (size_t r = 0; r < table.size(); ++r) {
    std::string key;
    value_sort_key(table.value(column, r), key);
    seen.insert(std::move(key));
  }
  return seen.size();
}

}  // namespace

Result<std::optional<Rows>, QueryError> algo_count_fast_path(const plan::Aggregate& aggregate,
                                                             const ExecContext& ctx) {
  if (!aggregate.group_keys.empty()) return std::optional<Rows>{};
  const auto* call = aggregate.input->get_if<plan::CallProcedure>();
  if (call == nullptr || (call->procedure_namespace && *call->procedure_namespace != "algo")) {
    return std::optional<Rows>{};
  }
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr) return std::optional<Rows>{};
    if (count->argument && !std::holds_alternative<cypher::Variable>(count->argument->kind)) {
      return std::optional<Rows>{};
    }
  }
  // The checks the executor makes around the call when it runs as rows.
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  const AlgoTable table = KORVEL_TRY(execute_algo_procedure(call->procedure, call->args, ctx.snapshot,
                                                            ctx.params, ctx.read, false));
  const auto picks = KORVEL_TRY(yield_picks(table.procedure, table.columns, call->yields));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, table.size()));

  Row row;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto& count = std::get<plan::AggregateFunction::Count>(item.function.value);
    uint64_t n = table.size();
    if (count.argument) {
      const std::string& name = std::get<cypher::Variable>(count.argument->kind).name.name;
      // A later item of the same binding replaces an earlier one's value.
      std::optional<size_t> column;
      for (const auto& [at, binding] : picks) {
        if (binding == name) column = at;
      }
      if (!column) {
        // A name the call does not bind: count over the rows as usual.
        Rows rows = KORVEL_TRY(algo_table_rows(table, call->yields));
        return std::optional<Rows>(
            KORVEL_TRY(aggregate_operator(std::move(rows), aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.read)));
      }
      if (count.distinct) n = distinct_count(table, *column);
    }
    row.insert_or_assign(item.alias, RuntimeValue(static_cast<int64_t>(n)));
  }
  Rows rows;
  rows.push_back(std::move(row));
  return std::optional<Rows>(std::move(rows));
}

}  // namespace korvel::walker
