#include "korvel/query/exec/aggregate.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "korvel/core/overloaded.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"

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

// The exact total of runs of (value, repeat count) in row order. Integers
// add in 128 bits until the first Float, so only Floats need the rows one
// by one and a total back in range is exact whatever the order of the rows.
struct Total {
  __int128 integer = 0;
  double real = 0;
  bool is_float = false;
  bool overflow = false;  // past 128 bits: certainly out of the Integer range
};

Result<Total, QueryError> total_of(std::span<const WeightedValue> values) {
  Total t;
  for (const WeightedValue& run : values) {
    const RuntimeValue& v = *run.value;
    if (const int64_t* i = v.get_if<int64_t>()) {
      if (t.is_float) {
        for (uint64_t k = 0; k < run.weight; ++k) t.real += static_cast<double>(*i);
      } else {
        __int128 product = 0;
        t.overflow |= __builtin_mul_overflow(static_cast<__int128>(*i),
                                             static_cast<__int128>(run.weight), &product) ||
                      __builtin_add_overflow(t.integer, product, &t.integer);
      }
    } else if (const double* d = v.get_if<double>()) {
      if (!t.is_float) {
        t.real = static_cast<double>(t.integer);
        t.is_float = true;
      }
      for (uint64_t k = 0; k < run.weight; ++k) t.real += *d;
    } else {
      return unexpected(QueryError::runtime("sum/avg requires numeric values, got " +
                                            std::string(runtime_value_type_name(v))));
    }
  }
  return t;
}

// An Integer sum outside the 64-bit range is an error, never a wrapped
// value: a sum of positive numbers is never negative.
Result<RuntimeValue, QueryError> sum_runs(std::span<const WeightedValue> values) {
  if (values.empty()) return RuntimeValue{};
  const Total t = KORVEL_TRY(total_of(values));
  if (t.is_float) return RuntimeValue(t.real);
  if (t.overflow || t.integer > std::numeric_limits<int64_t>::max() ||
      t.integer < std::numeric_limits<int64_t>::min())
    return unexpected(QueryError::runtime("integer overflow in sum"));
  return RuntimeValue(static_cast<int64_t>(t.integer));
}

Result<RuntimeValue, QueryError> sum_of(const std::vector<RuntimeValue>& values) {
  std::vector<WeightedValue> runs;
  runs.reserve(values.size());
  for (const RuntimeValue& v : values) runs.push_back(WeightedValue{&v, 1});
  return sum_runs(runs);
}

// The mean of `count` values from their exact total: avg of Integers never
// overflows.
Result<RuntimeValue, QueryError> average_of(std::span<const WeightedValue> values, uint64_t count) {
  if (count == 0) return RuntimeValue{};
  const Total t = KORVEL_TRY(total_of(values));
  const double total = t.is_float ? t.real : static_cast<double>(t.integer);
  return RuntimeValue(total / static_cast<double>(count));
}

// One pass in row order: min keeps the first of its least values, max the
// last of its greatest. The comparison is partial (Incomparable kinds, NaN),
// so the pass itself is the rule, not a sort.
size_t extreme_index(size_t n, const std::function<const RuntimeValue&(size_t)>& at, bool max) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    const ValueCmp c = value_total_cmp(at(best), at(i));
    if (max ? c != ValueCmp::Greater : c == ValueCmp::Greater) best = i;
  }
  return best;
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
            std::vector<WeightedValue> runs;
            runs.reserve(vs.size());
            for (const RuntimeValue& v : vs) runs.push_back(WeightedValue{&v, 1});
            return average_of(runs, vs.size());
          },
          [&](const F::Min& m) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, m.argument, false, params));
            if (vs.empty()) return RuntimeValue{};
            return std::move(vs[extreme_index(vs.size(), [&](size_t i) -> const RuntimeValue& { return vs[i]; }, false)]);
          },
          [&](const F::Max& m) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, m.argument, false, params));
            if (vs.empty()) return RuntimeValue{};
            return std::move(vs[extreme_index(vs.size(), [&](size_t i) -> const RuntimeValue& { return vs[i]; }, true)]);
          },
          [&](const F::Collect& c) -> Result<RuntimeValue, QueryError> {
            auto vs = KORVEL_TRY(values_of(group, c.argument, c.distinct, params));
            return RuntimeValue(RuntimeList(std::make_move_iterator(vs.begin()),
                                            std::make_move_iterator(vs.end())));
          },
      },
      function.value);
}

Result<RuntimeValue, QueryError> fold_weighted_aggregate(std::span<const WeightedValue> values,
                                                         uint64_t rows,
                                                         const plan::AggregateFunction& function) {
  using F = plan::AggregateFunction;
  // The non-Null runs; under DISTINCT the first occurrence of each value
  // once, as a row-by-row pass keeps it.
  auto kept = [&](bool distinct) {
    std::vector<WeightedValue> out;
    std::set<std::string, std::less<>> seen;
    for (const WeightedValue& run : values) {
      if (run.value->is_null()) continue;
      if (distinct) {
        std::string key;
        value_sort_key(*run.value, key);
        if (!seen.insert(std::move(key)).second) continue;
        out.push_back(WeightedValue{run.value, 1});
      } else {
        out.push_back(run);
      }
    }
    return out;
  };
  auto weight_of = [](const std::vector<WeightedValue>& runs) {
    uint64_t n = 0;
    for (const WeightedValue& run : runs) n += run.weight;
    return n;
  };
  auto extreme = [&](bool max) -> Result<RuntimeValue, QueryError> {
    // A repeat of the value just taken leaves the pass where it was.
    std::vector<WeightedValue> vs = kept(false);
    if (vs.empty()) return RuntimeValue{};
    return *vs[extreme_index(vs.size(), [&](size_t i) -> const RuntimeValue& { return *vs[i].value; }, max)].value;
  };
  return std::visit(
      Overloaded{
          [&](const F::Count& c) -> Result<RuntimeValue, QueryError> {
            if (!c.argument) return RuntimeValue(static_cast<int64_t>(rows));
            return RuntimeValue(static_cast<int64_t>(weight_of(kept(c.distinct))));
          },
          [&](const F::Sum& s) -> Result<RuntimeValue, QueryError> { return sum_runs(kept(s.distinct)); },
          [&](const F::Avg& a) -> Result<RuntimeValue, QueryError> {
            std::vector<WeightedValue> vs = kept(a.distinct);
            return average_of(vs, weight_of(vs));
          },
          [&](const F::Min&) { return extreme(false); },
          [&](const F::Max&) { return extreme(true); },
          [&](const F::Collect& c) -> Result<RuntimeValue, QueryError> {
            RuntimeList out;
            for (const WeightedValue& run : kept(c.distinct))
              for (uint64_t k = 0; k < run.weight; ++k) out.push_back(*run.value);
            return RuntimeValue(std::move(out));
          },
      },
      function.value);
}

Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params, const ReadContext* read) {
  // std::less on strings compares unsigned bytes, prefixes first.
  std::map<std::string, Group> groups;
  const bool rows_only = counts_rows_only(items);
  uint64_t step = 0;
  for (Row& row : rows) {
    KORVEL_TRY(limits::deadline_ok_at(read, step++));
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
