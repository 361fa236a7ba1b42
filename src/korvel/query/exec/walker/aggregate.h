// Grouping and the aggregates count, sum, avg, min, max and collect, folded
// as the rows arrive: a group keeps its key values and one running state
// per aggregate, never its rows, so memory grows with the groups (and with
// collect's lists and the values DISTINCT has seen), not with the input.
// Groups come out in byte order of their composite keys (key texts joined
// by "|").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/nodes/node_columns.h"

namespace korvel::walker {

// One aggregate's running state over one group's rows, in row order.
class AggregateState {
 public:
  explicit AggregateState(const plan::AggregateFunction& function);

  // `weight` consecutive rows, for count(*).
  void add_rows(uint64_t weight) { std::get<Counted>(state_).n += weight; }
  // `weight` consecutive rows whose argument is `value`. Null is skipped,
  // and under DISTINCT a value seen before; a value sum or avg cannot add
  // is an error, after which the state takes nothing more.
  Result<void, QueryError> add(const RuntimeValue& value, uint64_t weight);
  Result<void, QueryError> add(RuntimeValue&& value, uint64_t weight);
  // add(cell_value(c), 1) for a scanned cell, folded in place where that
  // plainly gives the same (Integers and ordinary Floats, no DISTINCT);
  // false, with nothing done, where the caller must build the value.
  bool add_plain(const ColumnCell& c);
  // The aggregate's value; the state is spent.
  Result<RuntimeValue, QueryError> finish();
  // Takes in the state of rows that came after this one's, as if they had
  // come here; false where that could differ from one pass in row order (a
  // Float in a sum or average, a DISTINCT sum or average, extremes of kinds
  // that do not order alike). Both states are spent on false.
  bool absorb(AggregateState&& later);

 private:
  // Value-initialised ({}): members without initialisers keep the variant
  // default-constructible inside the enclosing class.
  // The exact total of the values so far: Integers add in 128 bits until
  // the first Float, so a total back in range is exact whatever the order.
  struct Total {
    __int128 integer;
    double real;
    bool is_float;
    bool overflow;  // past 128 bits: certainly out of the Integer range
  };
  struct Counted {
    uint64_t n;
  };
  struct Summed {
    Total total;
    uint64_t n;
  };
  struct Extreme {
    std::optional<RuntimeValue> best;
  };
  struct Collected {
    RuntimeList items;
  };
  enum class Kind : uint8_t { CountRows, Count, Sum, Avg, Min, Max, Collect };

  template <class V>
  Result<void, QueryError> fold(V&& value, uint64_t weight);
  // `weight` copies of a number added to a sum's total.
  static void add_integer(Total& t, int64_t i, uint64_t weight);
  static void add_float(Total& t, double d, uint64_t weight);
  // Whether `value` is new to a DISTINCT aggregate (always, without one).
  bool first_sight(const RuntimeValue& value);

  Kind kind_;
  std::variant<Counted, Summed, Extreme, Collected> state_{Counted{}};
  std::unique_ptr<std::unordered_set<std::string, KeyedHash, std::equal_to<>>> seen_;  // key texts, DISTINCT only
};

// Groups rows as they arrive and folds each aggregate into its group. The
// errors are those of holding every row first: a grouping key's error ends
// the aggregation at once (add returns it), while an aggregate's error is
// kept until finish, which reports the first group's in key order, then the
// first item's, an argument's evaluation error before a value sum or avg
// cannot add.
// The argument of an aggregate function; null for count(*).
const cypher::Expr* aggregate_argument(const plan::AggregateFunction& f);

class Aggregator {
  struct Group {
    std::vector<RuntimeValue> key_values;
    std::vector<AggregateState> states;
    std::vector<uint8_t> failed;  // per item: 0, or 1 a value error held, 2 an argument error held
  };
  using Groups = std::map<std::string, Group>;  // std::less: unsigned bytes, prefixes first

 public:
  using GroupHandle = Groups::iterator;

  Aggregator(const std::vector<plan::GroupKey>& keys, const std::vector<plan::AggregateItem>& items,
             const QueryParams& params, const DeletedEntities* deleted = nullptr);
  // A copy's group index would point into the original's groups; a move
  // keeps the groups' nodes and so the index.
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;
  Aggregator(Aggregator&&) = default;
  Aggregator& operator=(Aggregator&&) = default;

  Result<void, QueryError> add(const Row& row);
  // Whether every item is count(*), so that add_rows_of may stand for rows.
  bool counts_rows_only() const;
  // `n` rows whose keys evaluate as `row`'s do; only when counts_rows_only.
  Result<void, QueryError> add_rows_of(const Row& row, uint64_t n);
  Result<void, QueryError> add_all(Rows& rows);
  // For callers that evaluate the arguments themselves: the group of rows
  // whose keys evaluate as `row`'s (made when new), then add_arguments
  // folds one row of it whose item arguments were `arguments` (one per
  // item, in item order; count(*)'s is ignored), as add would.
  Result<GroupHandle, QueryError> group_of_keys(const Row& row);
  void add_arguments(GroupHandle group, std::span<RuntimeValue> arguments);
  // add_arguments for a row whose argument k is the cell cells[k] where
  // there is one (cells may be shorter) and it is not null, else
  // arguments[k].
  void add_cells(GroupHandle group, std::span<const ColumnCell* const> cells, std::span<RuntimeValue> arguments);
  // One row per group; with no keys, one row even over no input.
  Result<Rows, QueryError> finish();
  // Takes in an Aggregator of the same keys and items that was given the
  // rows after this one's; false (both spent) where the groups could differ
  // from one Aggregator given every row in order, or either holds an error.
  bool absorb(Aggregator&& later);

 private:
  // The group of the row's keys, made when new.
  Result<Groups::iterator, QueryError> group_for(const Row& row);
  Group& fresh_group(Groups::iterator at, std::vector<RuntimeValue> key_values);
  void hold(const std::string& composite, size_t item, QueryError error, uint8_t kind, Group& group);

  const std::vector<plan::GroupKey>& keys_;
  const std::vector<plan::AggregateItem>& items_;
  const QueryParams& params_;
  const DeletedEntities* deleted_;
  // Per item: its argument (null for count(*)) and the name when it is a
  // bare variable, read in place rather than copied.
  std::vector<const cypher::Expr*> arguments_;
  std::vector<const std::string*> variables_;
  Groups groups_;
  // The groups by composite key hashed: a row finds its group without a
  // descent of string comparisons through the ordered map.
  std::unordered_map<std::string_view, Groups::iterator, KeyedHash, std::equal_to<>> group_index_;
  std::string composite_;                // reused per row
  std::vector<RuntimeValue> key_values_;  // reused per row
  std::map<std::pair<std::string, size_t>, QueryError> errors_;
};

// The whole-list form: every row of `rows`, then the groups.
Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params,
                                            const ReadContext* read = nullptr,
                                            const DeletedEntities* deleted = nullptr);

// The Aggregate of a read plan past the fast paths: its input streams in
// batches into an Aggregator (see row_stream.h).
Result<Rows, QueryError> execute_aggregate(const plan::Aggregate& aggregate, const ExecContext& ctx,
                                           const Row* outer, bool factorize);

// One argument value and how many consecutive rows of the group gave it.
struct WeightedValue {
  const RuntimeValue* value;
  uint64_t weight;
};

// The aggregate over a group of `rows` rows whose argument values, in row
// order, are `values` (Nulls included; unused by count(*)). Consecutive
// repeats fold as the rows they stand for would.
Result<RuntimeValue, QueryError> fold_weighted_aggregate(std::span<const WeightedValue> values,
                                                         uint64_t rows,
                                                         const plan::AggregateFunction& function);

}  // namespace korvel::walker
