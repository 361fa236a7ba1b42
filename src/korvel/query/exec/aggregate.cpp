#include "korvel/query/exec/aggregate.h"

#include <algorithm>
#include <map>
#include <set>

#include "korvel/core/overloaded.h"
#include "korvel/query/eval/ordering.h"

namespace korvel::walker {
namespace {

struct Group {
  std::vector<RuntimeValue> key_values;
  Rows rows;
  uint64_t row_count = 0;
};

// count(*) alone needs only how many rows each group has, so the rows need
// not be kept until every group is complete.
bool counts_rows_only(const std::vector<plan::AggregateItem>& items) {
  return std::all_of(items.begin(), items.end(), [](const plan::AggregateItem& item) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    return count != nullptr && !count->argument;
  });
}

// The non-Null values of `argument` over the group, first occurrences only
// under DISTINCT.
Result<std::vector<RuntimeValue>, QueryError> values_of(const Rows& rows,
                                                        const cypher::Expr& argument,
                                                        bool distinct, const QueryParams& params) {
  std::vector<RuntimeValue> out;
  std::set<std::string, std::less<>> seen;
  for (const Row& row : rows) {
    auto v = evaluate(argument, row, params);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    if (v->is_null()) continue;
    if (distinct) {
      std::string key;
      value_sort_key(*v, key);
      if (!seen.insert(std::move(key)).second) continue;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

// The number of non-Null values of `argument` over the group (distinct ones
// under DISTINCT). A bound variable is read in place: a node's properties
// are not copied just to be counted.
Result<uint64_t, QueryError> count_of(const Rows& rows, const cypher::Expr& argument, bool distinct,
                                      const QueryParams& params) {
  const auto* variable = std::get_if<cypher::Variable>(&argument.kind);
  uint64_t n = 0;
  std::set<std::string, std::less<>> seen;
  for (const Row& row : rows) {
    std::optional<RuntimeValue> owned;
    const RuntimeValue* v = nullptr;
    if (variable != nullptr) {
      if (auto it = row.find(variable->name.name); it != row.end()) v = &it->second;
    }
    if (v == nullptr) {
      auto evaluated = evaluate(argument, row, params);
      if (!evaluated) return unexpected(QueryError(std::move(evaluated).error()));
      owned = std::move(*evaluated);
      v = &*owned;
    }
    if (v->is_null()) continue;
    if (distinct) {
      std::string key;
      value_sort_key(*v, key);
      if (!seen.insert(std::move(key)).second) continue;
    }
    ++n;
  }
  return n;
}

Result<RuntimeValue, QueryError> sum_of(const std::vector<RuntimeValue>& values) {
  if (values.empty()) return RuntimeValue{};
  uint64_t isum = 0;
  double fsum = 0;
  bool is_float = false;
  for (const RuntimeValue& v : values) {
    if (const int64_t* i = v.get_if<int64_t>()) {
      if (is_float) {
        fsum += static_cast<double>(*i);
      } else {
        isum += static_cast<uint64_t>(*i);
      }
    } else if (const double* d = v.get_if<double>()) {
      if (!is_float) {
        fsum = static_cast<double>(static_cast<int64_t>(isum));
        is_float = true;
      }
      fsum += *d;
    } else {
      return unexpected(QueryError::runtime("sum/avg requires numeric values, got " +
                                            std::string(runtime_value_type_name(v))));
    }
  }
  if (is_float) return RuntimeValue(fsum);
  return RuntimeValue(static_cast<int64_t>(isum));
}

}  // namespace

Result<RuntimeValue, QueryError> evaluate_aggregate(const Rows& group,
                                                    const plan::AggregateFunction& function,
                                                    const QueryParams& params) {
  using F = plan::AggregateFunction;
  return std::visit(
      Overloaded{
          [&](const F::Count& c) -> Result<RuntimeValue, QueryError> {
            if (!c.argument) return RuntimeValue(static_cast<int64_t>(group.size()));
            return RuntimeValue(static_cast<int64_t>(KORVEL_TRY(count_of(group, *c.argument, c.distinct, params))));
          },
          [&](const F::Sum& s) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, s.argument, s.distinct, params));
            return sum_of(vs);
          },
          [&](const F::Avg& a) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, a.argument, a.distinct, params));
            if (vs.empty()) return RuntimeValue{};
            RuntimeValue sum = KORVEL_TRY(sum_of(vs));
            double total = sum.get_if<double>() ? *sum.get_if<double>()
                                                : static_cast<double>(*sum.get_if<int64_t>());
            return RuntimeValue(total / static_cast<double>(vs.size()));
          },
          [&](const F::Min& m) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, m.argument, false, params));
            if (vs.empty()) return RuntimeValue{};
            size_t best = 0;
            for (size_t i = 1; i < vs.size(); ++i)
              if (value_total_cmp(vs[best], vs[i]) == ValueCmp::Greater) best = i;
            return std::move(vs[best]);
          },
          [&](const F::Max& m) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, m.argument, false, params));
            if (vs.empty()) return RuntimeValue{};
            size_t best = 0;
            for (size_t i = 1; i < vs.size(); ++i)
              if (value_total_cmp(vs[best], vs[i]) != ValueCmp::Greater) best = i;
            return std::move(vs[best]);
          },
          [&](const F::Collect& c) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, c.argument, c.distinct, params));
            return RuntimeValue(RuntimeList(std::make_move_iterator(vs.begin()),
                                            std::make_move_iterator(vs.end())));
          },
      },
      function.value);
}

Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params) {
  // std::less on strings compares unsigned bytes, prefixes first.
  std::map<std::string, Group> groups;
  const bool rows_only = counts_rows_only(items);
  for (Row& row : rows) {
    std::vector<RuntimeValue> values;
    values.reserve(keys.size());
    std::string composite;
    for (const plan::GroupKey& key : keys) {
      auto v = evaluate(key.expr, row, params);
      if (!v) return unexpected(QueryError(std::move(v).error()));
      value_sort_key(*v, composite);
      composite.push_back('|');
      values.push_back(std::move(*v));
    }
    auto [it, fresh] = groups.try_emplace(std::move(composite));
    if (fresh) it->second.key_values = std::move(values);
    ++it->second.row_count;
    if (!rows_only) it->second.rows.push_back(std::move(row));
  }
  Rows out;
  if (groups.empty() && keys.empty()) groups.try_emplace(std::string());
  for (auto& [composite, group] : groups) {
    Row row;
    for (size_t i = 0; i < keys.size(); ++i) row.insert_or_assign(keys[i].alias, group.key_values[i]);
    for (const plan::AggregateItem& item : items) {
      RuntimeValue v = rows_only ? RuntimeValue(static_cast<int64_t>(group.row_count))
                                 : KORVEL_TRY(evaluate_aggregate(group.rows, item.function, params));
      row.insert_or_assign(item.alias, std::move(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace korvel::walker
