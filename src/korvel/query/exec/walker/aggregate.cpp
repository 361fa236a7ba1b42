/*
 * Groups rows by the text of their key values and folds aggregates into one running state per
 * group and item, so a group's rows need not be kept. A row reaches its group through a hashed
 * index over an ordered map, its arguments fold into the states, and finish moves the results out
 * in map order. Over a plain node scan, execute_aggregate first tries column shortcuts that fold
 * counted classes or cells; a shortcut that declines must leave the Aggregator untouched, because
 * the next route starts from the first row. Errors of single items are held until finish, while
 * key errors end the work at once.
 */
#include "korvel/query/exec/walker/aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvel/core/overloaded.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/row_stream.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/node_scan.h"

namespace korvel::walker {

// The pointer leads into `f` itself, so it is good only while the plan that owns the function
// lives.
const cypher::Expr* aggregate_argument(const plan::AggregateFunction& f) {
  using F = plan::AggregateFunction;
  return std::visit(Overloaded{
                        [](const F::Count& c) { return c.argument ? &*c.argument : nullptr; },
                        [](const auto& x) -> const cypher::Expr* { return &x.argument; },
                    },
                    f.value);
}

// Sets kind_ and the matching alternative of state_ together. Later code picks the alternative by
// kind_ through std::get, which throws when the two disagree. Both forms of count keep the default
// Counted.
AggregateState::AggregateState(const plan::AggregateFunction& function) {
  using F = plan::AggregateFunction;
  bool distinct = false;
  std::visit(Overloaded{
                 [&](const F::Count& c) {
                   kind_ = c.argument ? Kind::Count : Kind::CountRows;
                   // DISTINCT has no argument to compare in count(*), so it is dropped there and
                   // no set is made.
                   distinct = c.distinct && c.argument;
                 },
                 [&](const F::Sum& s) {
                   kind_ = Kind::Sum;
                   distinct = s.distinct;
                   state_ = Summed{};
                 },
                 [&](const F::Avg& a) {
                   kind_ = Kind::Avg;
                   distinct = a.distinct;
                   state_ = Summed{};
                 },
                 // min and max take every value: DISTINCT cannot change them.
                 [&](const F::Min&) {
                   kind_ = Kind::Min;
                   state_ = Extreme{};
                 },
                 [&](const F::Max&) {
                   kind_ = Kind::Max;
                   state_ = Extreme{};
                 },
                 [&](const F::Collect& c) {
                   kind_ = Kind::Collect;
                   distinct = c.distinct;
                   state_ = Collected{};
                 },
             },
             function.value);
  // The presence of seen_ is itself the DISTINCT flag that fold, add_plain and absorb test.
  if (distinct) seen_ = std::make_unique<std::unordered_set<std::string, KeyedHash, std::equal_to<>>>();
}

// Asking also records the value, so fold may ask only once per value. Two values are the same when
// value_sort_key writes the same text for both.
bool AggregateState::first_sight(const RuntimeValue& value) {
  if (!seen_) return true;
  std::string key;
  value_sort_key(value, key);
  return seen_->insert(std::move(key)).second;
}

// While the total is still exact, the whole run is added as one product; once a Float has come,
// the Integer is converted and added like one.
void AggregateState::add_integer(Total& t, int64_t i, uint64_t weight) {
  if (t.is_float) {
    // Added one at a time so that a run rounds as its separate rows would.
    for (uint64_t k = 0; k < weight; ++k) t.real += static_cast<double>(i);
    return;
  }
  __int128 product = 0;
  // A 64-bit value times a 64-bit weight fits in 128 bits, so it is the running addition that can
  // overflow. The flag is or-ed in and therefore stays set once raised.
  t.overflow |= __builtin_mul_overflow(static_cast<__int128>(i), static_cast<__int128>(weight), &product) ||
                __builtin_add_overflow(t.integer, product, &t.integer);
}

// The first Float turns the total into a double for good. For 1, 2, 0.5, 4 the exact 3 becomes
// 3.0, then 3.5, and the later Integer 4 makes it 7.5.
void AggregateState::add_float(Total& t, double d, uint64_t weight) {
  if (!t.is_float) {
    t.real = static_cast<double>(t.integer);
    t.is_float = true;
  }
  // Repeated addition and a product can round differently: ten additions of 0.1 to zero give
  // 0.9999999999999999, whereas 10 * 0.1 gives 1.0. The loop keeps the result of row-by-row
  // folding.
  for (uint64_t k = 0; k < weight; ++k) t.real += d;
}

// The common body of both add overloads; V decides whether min, max and collect copy the value
// they keep or move it. The weight must be at least 1, because those three take the value once
// without looking at the weight.
template <class V>
Result<void, QueryError> AggregateState::fold(V&& value, uint64_t weight) {
  // Nulls leave before the DISTINCT set is touched, so they are neither counted nor remembered.
  if (value.is_null()) return {};
  if (seen_) {
    if (!first_sight(value)) return {};
    // A run of equal values is one value under DISTINCT, whatever its length.
    weight = 1;
  }
  switch (kind_) {
    case Kind::CountRows:
    case Kind::Count:
      std::get<Counted>(state_).n += weight;
      return {};
    case Kind::Sum:
    case Kind::Avg: {
      Summed& s = std::get<Summed>(state_);
      // The Integer test comes first, so Integers stay in the exact 128-bit total for as long as
      // no Float has arrived.
      if (const int64_t* i = value.template get_if<int64_t>()) {
        add_integer(s.total, *i, weight);
      } else if (const double* d = value.template get_if<double>()) {
        add_float(s.total, *d, weight);
      } else {
        return unexpected(QueryError::runtime("sum/avg requires numeric values, got " +
                                              std::string(runtime_value_type_name(value))));
      }
      // Counts the values added, nulls excluded, and is the divisor that avg uses.
      s.n += weight;
      return {};
    }
    case Kind::Min:
    case Kind::Max: {
      // One pass in row order: min keeps the first of its least values, max
      // the last of its greatest. The comparison is partial (kinds that do
      // not compare, NaN), so the pass itself is the rule, not a sort.
      std::optional<RuntimeValue>& best = std::get<Extreme>(state_).best;
      bool take = !best;
      if (!take) {
        const ValueCmp c = value_order_cmp(*best, value);
        // Max also replaces on equal or incomparable values, min only when the held value is
        // strictly greater. Over 3, 5, 5 max ends with the second 5; over 5, 3, 3 min keeps the
        // first 3.
        take = kind_ == Kind::Max ? c != ValueCmp::Greater : c == ValueCmp::Greater;
      }
      if (take) best = std::forward<V>(value);
      return {};
    }
    case Kind::Collect: {
      RuntimeList& items = std::get<Collected>(state_).items;
      // Pushes weight - 1 copies and leaves the last one for the forward below, so a run of one
      // moves its value without any copy.
      for (uint64_t k = 1; k < weight; ++k) items.push_back(value);
      items.push_back(std::forward<V>(value));
      return {};
    }
  }
  return {};
}

// Each false return comes before any change to the state, so the caller can build the value and
// pass it to add without counting the row twice.
bool AggregateState::add_plain(const ColumnCell& c) {
  using K = ColumnCell::Kind;
  // DISTINCT needs the value's key text, which is written from a RuntimeValue, not from a cell.
  if (seen_) return false;
  // A missing cell is a null argument, which fold would skip, so nothing is left to do.
  if (c.kind == K::Missing) return true;
  switch (kind_) {
    case Kind::CountRows:
    case Kind::Count:
      // What a boxed cell holds is not looked at here; the built value goes through fold, whose
      // null test decides whether it counts.
      if (c.kind == K::Boxed) return false;
      std::get<Counted>(state_).n += 1;
      return true;
    case Kind::Sum:
    case Kind::Avg: {
      // Anything but a number goes to fold, which either skips it or words the error.
      if (c.kind != K::Int && c.kind != K::Float) return false;
      Summed& s = std::get<Summed>(state_);
      if (c.kind == K::Int) {
        add_integer(s.total, c.i, 1);
      } else {
        add_float(s.total, c.f, 1);
      }
      s.n += 1;
      return true;
    }
    case Kind::Min:
    case Kind::Max: {
      // Only values of one kind with a plain order: NaN and zeros (whose
      // signs the order may tell apart) take the general comparison.
      std::optional<RuntimeValue>& best = std::get<Extreme>(state_).best;
      if (c.kind == K::Int) {
        const int64_t* b = best ? best->get_if<int64_t>() : nullptr;
        // The held best may be of another kind, left there by the general path; comparing across
        // kinds is value_order_cmp's business.
        if (best && b == nullptr) return false;
        // Ties fall as in fold: max takes the equal later value, min keeps the earlier one.
        if (!best || (kind_ == Kind::Max ? *b <= c.i : c.i < *b)) best = RuntimeValue(c.i);
        return true;
      }
      if (c.kind == K::Float) {
        if (std::isnan(c.f) || c.f == 0.0) return false;
        const double* b = best ? best->get_if<double>() : nullptr;
        // The held best has to meet the same conditions as the cell: a Float that is neither NaN
        // nor zero.
        if (best && (b == nullptr || std::isnan(*b) || *b == 0.0)) return false;
        if (!best || (kind_ == Kind::Max ? *b <= c.f : c.f < *b)) best = RuntimeValue(c.f);
        return true;
      }
      return false;
    }
    case Kind::Collect: return false;
  }
  return false;
}

Result<void, QueryError> AggregateState::add(const RuntimeValue& value, uint64_t weight) {
  return fold(value, weight);
}

Result<void, QueryError> AggregateState::add(RuntimeValue&& value, uint64_t weight) {
  return fold(std::move(value), weight);
}

// The range of an Integer sum is checked only here, so a total may leave 64 bits on the way and
// come back. The largest Integer plus 1 minus 1 still gives the largest Integer.
Result<RuntimeValue, QueryError> AggregateState::finish() {
  switch (kind_) {
    case Kind::CountRows:
    case Kind::Count:
      return RuntimeValue(static_cast<int64_t>(std::get<Counted>(state_).n));
    case Kind::Sum: {
      // A sum over no values is 0, as openCypher has it.
      const Total& t = std::get<Summed>(state_).total;
      if (t.is_float) return RuntimeValue(t.real);
      // An Integer sum outside the 64-bit range is an error, never a
      // wrapped value: a sum of positive numbers is never negative.
      if (t.overflow || t.integer > std::numeric_limits<int64_t>::max() ||
          t.integer < std::numeric_limits<int64_t>::min())
        return unexpected(QueryError::runtime("integer overflow in sum"));
      return RuntimeValue(static_cast<int64_t>(t.integer));
    }
    case Kind::Avg: {
      // The mean from the exact total: avg of Integers never overflows.
      const Summed& s = std::get<Summed>(state_);
      // No value came in, or nulls alone: the answer is an empty value rather than a division by
      // zero.
      if (s.n == 0) return RuntimeValue{};
      // Two of the largest Integer total about 1.8e19, which would be an error in sum, but here
      // divides back to about 9.2e18.
      const double total = s.total.is_float ? s.total.real : static_cast<double>(s.total.integer);
      return RuntimeValue(total / static_cast<double>(s.n));
    }
    case Kind::Min:
    case Kind::Max: {
      std::optional<RuntimeValue>& best = std::get<Extreme>(state_).best;
      return best ? std::move(*best) : RuntimeValue{};
    }
    case Kind::Collect:
      return RuntimeValue(std::move(std::get<Collected>(state_).items));
  }
  return RuntimeValue{};
}

// Both states must come from the same function, since kind_ of this one selects the alternative
// read from both.
bool AggregateState::absorb(AggregateState&& later) {
  switch (kind_) {
    case Kind::CountRows:
    case Kind::Count: {
      uint64_t& n = std::get<Counted>(state_).n;
      if (seen_) {
        for (auto it = later.seen_->begin(); it != later.seen_->end();) {
          // The iterator moves on before its node is extracted, as extraction invalidates it.
          // Nodes pass between the sets without copying their key texts, and just those new to
          // this set raise the count: {a, b} taking in {b, c} goes from 2 to 3.
          auto node = later.seen_->extract(it++);
          n += seen_->insert(std::move(node)).inserted ? 1 : 0;
        }
        return true;
      }
      n += std::get<Counted>(later.state_).n;
      return true;
    }
    case Kind::Sum:
    case Kind::Avg: {
      // Integers add exactly in any grouping; Floats round in row order.
      Summed& s = std::get<Summed>(state_);
      const Summed& t = std::get<Summed>(later.state_);
      // Under DISTINCT the later total may already include values seen here, and they cannot be
      // told apart from the sum alone.
      if (seen_ || s.total.is_float || t.total.is_float) return false;
      s.total.overflow |=
          t.total.overflow || __builtin_add_overflow(s.total.integer, t.total.integer, &s.total.integer);
      s.n += t.n;
      return true;
    }
    case Kind::Min:
    case Kind::Max: {
      std::optional<RuntimeValue>& best = std::get<Extreme>(state_).best;
      std::optional<RuntimeValue>& other = std::get<Extreme>(later.state_).best;
      // An empty side contributes nothing: without a later best this one stands, and without one
      // here the later best is taken whole.
      if (!other) return true;
      if (!best) {
        best = std::move(other);
        return true;
      }
      // One kind of totally ordered values: the pass over both runs keeps
      // what the comparison of the two bests keeps.
      const bool alike = (best->get_if<int64_t>() && other->get_if<int64_t>()) ||
                         (best->get_if<std::string>() && other->get_if<std::string>()) ||
                         (best->get_if<bool>() && other->get_if<bool>());
      if (!alike) return false;
      const ValueCmp c = value_order_cmp(*best, *other);
      // The same tie rule as fold, with `other` as the later value: max prefers it when equal, min
      // does not.
      if (kind_ == Kind::Max ? c != ValueCmp::Greater : c == ValueCmp::Greater) best = std::move(other);
      return true;
    }
    case Kind::Collect: {
      RuntimeList& items = std::get<Collected>(state_).items;
      // Later items are appended in their own order, after the ones already here; under DISTINCT
      // those whose key text this side has seen are passed over.
      for (RuntimeValue& v : std::get<Collected>(later.state_).items) {
        if (seen_) {
          std::string key;
          value_sort_key(v, key);
          if (!seen_->insert(std::move(key)).second) continue;
        }
        items.push_back(std::move(v));
      }
      return true;
    }
  }
  return false;
}

bool Aggregator::absorb(Aggregator&& later) {
  // Held errors are not merged, so either side having one declines before any group is touched.
  if (!errors_.empty() || !later.errors_.empty()) return false;
  for (auto& [composite, group] : later.groups_) {
    auto [at, fresh] = groups_.try_emplace(composite);
    if (fresh) {
      // A group unknown here moves over whole. It is not entered in group_index_; group_for finds
      // it through the map and indexes it when a row first asks for it.
      at->second = std::move(group);
      continue;
    }
    // The key values of the earlier group stay, as they come from its first row; only the states
    // are joined.
    for (size_t k = 0; k < items_.size(); ++k)
      if (!at->second.states[k].absorb(std::move(group.states[k]))) return false;
  }
  return true;
}

// Keeps references to the keys, items and parameters, and pointers into the item expressions, so
// all of them must outlive the Aggregator.
Aggregator::Aggregator(const std::vector<plan::GroupKey>& keys,
                       const std::vector<plan::AggregateItem>& items, const QueryParams& params,
                       const DeletedEntities* deleted)
    : keys_(keys), items_(items), params_(params), deleted_(deleted) {
  using F = plan::AggregateFunction;
  for (const plan::AggregateItem& item : items) {
    const cypher::Expr* argument =
        std::visit(Overloaded{
                       [](const F::Count& c) { return c.argument ? &*c.argument : nullptr; },
                       [](const auto& x) -> const cypher::Expr* { return &x.argument; },
                   },
                   item.function.value);
    arguments_.push_back(argument);
    // A bare variable is noted by name so that add can read its value from the row without
    // evaluating, and so without a copy.
    const auto* variable = argument == nullptr ? nullptr : std::get_if<cypher::Variable>(&argument->kind);
    variables_.push_back(variable == nullptr ? nullptr : &variable->name.name);
  }
}

// Makes one state per item, in item order, which lets index k address the item, its argument, its
// state and its failure mark alike. The failure marks stay empty until hold needs them.
Aggregator::Group& Aggregator::fresh_group(Groups::iterator at, std::vector<RuntimeValue> key_values) {
  Group& g = at->second;
  g.key_values = std::move(key_values);
  g.states.reserve(items_.size());
  for (const plan::AggregateItem& item : items_) g.states.emplace_back(item.function);
  return g;
}

// Keeps one error per group and item. A later argument error replaces a value error, both in the
// mark and in errors_; the callers see to it that the reverse does not happen.
void Aggregator::hold(const std::string& composite, size_t item, QueryError error, uint8_t kind, Group& group) {
  if (group.failed.empty()) group.failed.assign(items_.size(), 0);
  group.failed[item] = kind;
  errors_.insert_or_assign(std::pair(composite, item), std::move(error));
}

// Writes the key texts one after another, each closed by "|", into a reused buffer, and looks the
// group up by that text. Without keys the text is empty and all rows meet in one group. A key that
// fails to evaluate returns before any group is made.
Result<Aggregator::Groups::iterator, QueryError> Aggregator::group_for(const Row& row) {
  composite_.clear();
  key_values_.clear();
  for (const plan::GroupKey& key : keys_) {
    auto v = evaluate(key.expr, row, params_, deleted_);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    value_sort_key(*v, composite_);
    composite_.push_back('|');
    key_values_.push_back(std::move(*v));
  }
  if (auto found = group_index_.find(std::string_view(composite_)); found != group_index_.end()) return found->second;
  // The map may already hold the group although the index does not, after absorb; then its states
  // must be kept, so only a fresh entry is set up.
  auto [at, fresh] = groups_.try_emplace(composite_);
  if (fresh) fresh_group(at, std::move(key_values_));
  // The index key is a view of the map node's own string, not of composite_, which the next row
  // overwrites. Map nodes stay in place, so the view and the iterator remain good.
  group_index_.emplace(std::string_view(at->first), at);
  return at;
}

// Also true when there are no items at all; add_rows_of then just makes the group.
bool Aggregator::counts_rows_only() const {
  return std::all_of(arguments_.begin(), arguments_.end(), [](const cypher::Expr* a) { return a == nullptr; });
}

Result<void, QueryError> Aggregator::add_rows_of(const Row& row, uint64_t n) {
  const Groups::iterator at = KORVEL_TRY(group_for(row));
  // add_rows reaches for the Counted alternative directly, which throws for sums, extremes and
  // lists: hence the counts_rows_only precondition.
  for (AggregateState& state : at->second.states) state.add_rows(n);
  return {};
}

// The only error returned is that of a grouping key. Item errors are held, and the other items of
// the row go on folding.
Result<void, QueryError> Aggregator::add(const Row& row) {
  const Groups::iterator at = KORVEL_TRY(group_for(row));
  Group& group = at->second;
  for (size_t k = 0; k < items_.size(); ++k) {
    const uint8_t failed = group.failed.empty() ? 0 : group.failed[k];
    // An argument error held is the item's answer; a value error held
    // still yields to a later row's argument error.
    if (failed == 2) continue;
    AggregateState& state = group.states[k];
    if (arguments_[k] == nullptr) {
      state.add_rows(1);
      continue;
    }
    Result<void, QueryError> added;
    const RuntimeValue* bound = nullptr;
    if (variables_[k] != nullptr) {
      if (auto it = row.find(*variables_[k]); it != row.end()) bound = &it->second;
    }
    if (bound != nullptr) {
      // Reading a bound variable cannot fail, so a held value error has nothing to yield to in
      // this row.
      if (failed != 0) continue;
      added = state.add(*bound, 1);
    } else {
      // Evaluated even when a value error is held, because a failure here outranks it. If row 1
      // gives sum a text and row 3's argument fails to evaluate, the error of row 3 is the one
      // reported.
      auto v = evaluate(*arguments_[k], row, params_, deleted_);
      if (!v) {
        hold(at->first, k, QueryError(std::move(v).error()), 2, group);
        continue;
      }
      if (failed != 0) continue;
      added = state.add(std::move(*v), 1);
    }
    if (!added) hold(at->first, k, std::move(added).error(), 1, group);
  }
  return {};
}

Result<Aggregator::GroupHandle, QueryError> Aggregator::group_of_keys(const Row& row) { return group_for(row); }

void Aggregator::add_arguments(GroupHandle at, std::span<RuntimeValue> arguments) { add_cells(at, {}, arguments); }

// Moves out of `arguments` wherever no cell is given, so a caller that reuses the span must refill
// those entries before the next row.
void Aggregator::add_cells(GroupHandle at, std::span<const ColumnCell* const> cells,
                           std::span<RuntimeValue> arguments) {
  Group& group = at->second;
  for (size_t k = 0; k < items_.size(); ++k) {
    // Given values have no argument error to come: any error held stands.
    if (!group.failed.empty() && group.failed[k] != 0) continue;
    AggregateState& state = group.states[k];
    if (arguments_[k] == nullptr) {
      state.add_rows(1);
      continue;
    }
    const ColumnCell* cell = k < cells.size() ? cells[k] : nullptr;
    // A refused cell has changed nothing, so the same row goes on to the general path below.
    if (cell != nullptr && state.add_plain(*cell)) continue;
    RuntimeValue value = cell != nullptr ? cell_value(*cell) : std::move(arguments[k]);
    if (auto added = state.add(std::move(value), 1); !added) hold(at->first, k, std::move(added).error(), 1, group);
  }
}

Result<void, QueryError> Aggregator::add_all(Rows& rows) {
  for (const Row& row : rows) KORVEL_TRY(add(row));
  return {};
}

// Moves the key values and results out of the groups, so it can be called just once.
Result<Rows, QueryError> Aggregator::finish() {
  // With no keys and no rows a single empty group is made, which gives count 0, sum 0 and an empty
  // avg. With keys, no input means no rows out.
  if (groups_.empty() && keys_.empty()) fresh_group(groups_.try_emplace(std::string()).first, {});
  Rows out;
  out.reserve(groups_.size());
  for (auto& [composite, group] : groups_) {
    Row row;
    for (size_t i = 0; i < keys_.size(); ++i) row.insert_or_assign(keys_[i].alias, std::move(group.key_values[i]));
    for (size_t k = 0; k < items_.size(); ++k) {
      // An error held for this item comes in its place, before any error
      // a later group or item holds.
      if (!group.failed.empty() && group.failed[k] != 0)
        return unexpected(std::move(errors_.at(std::pair(composite, k))));
      row.insert_or_assign(items_[k].alias, KORVEL_TRY(group.states[k].finish()));
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<Rows, QueryError> aggregate_operator(Rows rows, const std::vector<plan::GroupKey>& keys,
                                            const std::vector<plan::AggregateItem>& items,
                                            const QueryParams& params, const ReadContext* read,
                                            const DeletedEntities* deleted) {
  Aggregator aggregator(keys, items, params, deleted);
  uint64_t step = 0;
  for (const Row& row : rows) {
    KORVEL_TRY(limits::deadline_ok_at(read, step++));
    KORVEL_TRY(aggregator.add(row));
  }
  return aggregator.finish();
}

namespace {

// count(*) grouped by plain properties: the passing rows are counted per
// distinct tuple of their key cells, and each tuple's first row is given to
// `aggregator` once with its count, so the keys are evaluated per tuple
// rather than per row. Tuples whose values are equal still meet in one
// group there. False (nothing added) where cell_classes declines.
Result<bool, QueryError> count_cell_classes(const plan::Aggregate& aggregate, const ScannedColumns& scanned, Row& row,
                                            NodeValue& node, const std::vector<const std::vector<ColumnCell>*>& cells,
                                            const ExecContext& ctx, Aggregator& aggregator) {
  std::vector<const cypher::Expr*> keys;
  for (const plan::GroupKey& key : aggregate.group_keys) keys.push_back(&key.expr);
  const auto classes = KORVEL_TRY(cell_classes(scanned, keys, ctx));
  // Declining comes before the first add_rows_of, so the caller can still try another route.
  if (!classes) return false;
  for (const CellClass& c : *classes) {
    // `node` lives inside `row`, so refilling it from the class's first row changes what the key
    // expressions read in the next line.
    set_node_cells(node, scanned.columns, scanned.names, cells, c.first);
    KORVEL_TRY(aggregator.add_rows_of(row, c.rows));
  }
  return true;
}

// Keys and arguments that are all plain properties of the scanned node:
// the passing rows are told apart by their key cells, each class's group
// is found once from its first row, and the arguments fold straight from
// the cells, in row order, with no row built per node. False (nothing
// added) where a key or argument is anything else or a key cell is boxed.
Result<bool, QueryError> fold_scanned_cells(const plan::Aggregate& aggregate, const ScannedColumns& scanned, Row& row,
                                            NodeValue& node, const std::vector<const std::vector<ColumnCell>*>& cells,
                                            const ExecContext& ctx, Aggregator& aggregator) {
  // Gives the column when the expression is a plain property of the scanned node, else null.
  const auto column_of = [&](const cypher::Expr& e) {
    return plain_property_column(e, *scanned.variable, scanned.columns);
  };
  std::vector<const std::vector<ColumnCell>*> arguments;
  // Arguments computed from the node's properties: each is evaluated once
  // per distinct tuple of the cells it reads, which give it one value.
  struct Derived {
    size_t item;
    std::vector<RuntimeValue> values;  // per class
    std::vector<uint32_t> class_of;    // per passing row
  };
  std::vector<Derived> derived;
  for (size_t k = 0; k < aggregate.aggregates.size(); ++k) {
    const cypher::Expr* argument = aggregate_argument(aggregate.aggregates[k].function);
    // A null entry stands both for count(*) and for an argument that has to be derived; the test
    // below separates them.
    arguments.push_back(argument == nullptr ? nullptr : column_of(*argument));
    if (argument == nullptr || arguments.back() != nullptr) continue;
    std::vector<std::string> names;
    if (!reads_only(*argument, *scanned.variable) ||
        !reads_by_property_only(*argument, *scanned.variable, names))
      return false;
    // An argument may name a property several times; sorted and made unique, each cell is read
    // once and `read` runs parallel to `names`.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<const std::vector<ColumnCell>*> read;
    for (const std::string& name : names) {
      // An argument that reads "_id" is not served from the columns here and declines, as does a
      // property without a column.
      read.push_back(name == "_id" ? nullptr : scanned.columns.column(name));
      if (read.back() == nullptr) return false;
    }
    Derived d{k, {}, {}};
    auto firsts = KORVEL_TRY(column_classes(scanned, read, ctx, &d.class_of));
    if (!firsts) return false;
    // An argument that fails leaves the rows to report it in their order.
    Row one;
    NodeValue& first = *one.insert_or_assign(*scanned.variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
    for (const CellClass& c : *firsts) {
      set_node_cells(first, scanned.columns, names, read, c.first);
      auto v = evaluate(*argument, one, ctx.params, ctx.deleted);
      // No group exists yet at this point, so giving up costs only the work done; the row-by-row
      // route then meets the failure and holds it under its own group.
      if (!v) return false;
      d.values.push_back(std::move(*v));
    }
    derived.push_back(std::move(d));
  }
  std::vector<const cypher::Expr*> keys;
  for (const plan::GroupKey& key : aggregate.group_keys) keys.push_back(&key.expr);
  std::vector<uint32_t> class_of;
  std::vector<CellClass> classes;
  if (keys.empty()) {
    // Without keys all passing rows form one class. With none passing no group is made, and finish
    // supplies the empty one.
    if (!scanned.passing.empty()) classes.push_back(CellClass{scanned.passing[0], scanned.passing.size()});
  } else {
    auto found = KORVEL_TRY(cell_classes(scanned, keys, ctx, &class_of));
    if (!found) return false;
    classes = std::move(*found);
  }
  std::vector<Aggregator::GroupHandle> groups;
  groups.reserve(classes.size());
  for (const CellClass& c : classes) {
    set_node_cells(node, scanned.columns, scanned.names, cells, c.first);
    // The handles are kept by class number, so a row finds its group by index alone. Two classes
    // may share a handle when their key values write the same text.
    groups.push_back(KORVEL_TRY(aggregator.group_of_keys(row)));
  }
  std::vector<RuntimeValue> values(arguments.size());
  std::vector<const ColumnCell*> row_cells(arguments.size(), nullptr);
  for (size_t i = 0; i < scanned.passing.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    const uint32_t r = scanned.passing[i];
    for (size_t k = 0; k < arguments.size(); ++k)
      if (arguments[k] != nullptr) row_cells[k] = &(*arguments[k])[r];
    // Copied rather than moved, since other rows of the class need the value too, and refilled for
    // each row because add_cells moves it out.
    for (const Derived& d : derived) values[d.item] = d.values[d.class_of[i]];
    // Cells are addressed by the scanned row r, classes by the position i among the passing rows.
    // With passing rows 2, 5, 9 and i = 1, the cells come from row 5 and the class from
    // class_of[1]. An empty class_of means the single class of a query without keys.
    aggregator.add_cells(groups[class_of.empty() ? 0 : class_of[i]], row_cells, values);
  }
  return true;
}

// An Aggregate straight over a node scan, or a filter over one, whose keys
// and arguments read the node only by its properties: the scan is read as
// columns and each passing node feeds `aggregator` as a row whose node
// holds just those properties, so no record is built per node. False
// (nothing read) when the plan is of another shape.
Result<bool, QueryError> aggregate_scanned_columns(const plan::Aggregate& aggregate, const ExecContext& ctx,
                                                   Aggregator& aggregator) {
  const plan::LogicalPlan& input = past_passing_projects(*aggregate.input);
  const auto* filter = input.get_if<plan::Filter>();
  const auto* scan = (filter != nullptr ? *filter->input : input).get_if<plan::NodeScan>();
  if (scan == nullptr) return false;
  std::vector<std::string> names;
  // Besides testing the shape, these calls gather in `names` the properties that the scan has to
  // read.
  for (const plan::GroupKey& key : aggregate.group_keys)
    if (!reads_by_property_only(key.expr, scan->variable, names)) return false;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const cypher::Expr* argument = aggregate_argument(item.function);
    if (argument != nullptr && !reads_by_property_only(*argument, scan->variable, names)) return false;
  }
  auto scanned = KORVEL_TRY(scanned_input_columns(input, ctx, names));
  if (!scanned) return false;
  // Here the scan hands back nodes instead of columns; they become rows and fold in the ordinary
  // way, which completes the input.
  if (scanned->narrowed) {
    Rows rows = node_rows(std::move(*scanned->narrowed), scan->variable);
    KORVEL_TRY(aggregator.add_all(rows));
    return true;
  }
  Row row;
  // One row serves the whole scan: `node` refers to the value inside it and is refilled for each
  // class or passing row.
  NodeValue& node = *row.insert_or_assign(scan->variable, RuntimeValue(NodeValue{})).first->second.get_if<NodeValue>();
  std::vector<const std::vector<ColumnCell>*> cells;
  for (const std::string& name : scanned->names) cells.push_back(scanned->columns.column(name));
  // The routes go from least work to most: counts per class, then cells per row, then a refilled
  // row per node. The first two decline without adding anything, so the next can begin at the
  // first passing row.
  if (aggregator.counts_rows_only() && KORVEL_TRY(count_cell_classes(aggregate, *scanned, row, node, cells, ctx, aggregator)))
    return true;
  if (KORVEL_TRY(fold_scanned_cells(aggregate, *scanned, row, node, cells, ctx, aggregator))) return true;
  for (size_t i = 0; i < scanned->passing.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    set_node_cells(node, scanned->columns, scanned->names, cells, scanned->passing[i]);
    KORVEL_TRY(aggregator.add(row));
  }
  return true;
}

}  // namespace

Result<Rows, QueryError> execute_aggregate(const plan::Aggregate& aggregate, const ExecContext& ctx,
                                           const Row* outer, bool factorize) {
  Aggregator aggregator(aggregate.group_keys, aggregate.aggregates, ctx.params, ctx.deleted);
  // The scan route is tried only without an outer row. If it reports false nothing was added, and
  // the streamed input below fills the same Aggregator from the start.
  if (outer == nullptr && KORVEL_TRY(aggregate_scanned_columns(aggregate, ctx, aggregator)))
    return aggregator.finish();
  KORVEL_TRY(stream_plan(*aggregate.input, ctx, outer, factorize,
                         [&](Rows& batch) { return aggregator.add_all(batch); }));
  return aggregator.finish();
}

// For runs 5 three times, null twice and 7 once over 6 rows, count(*) gives 6 from `rows` alone,
// count 4, sum 22 and avg 5.5. Unlike in Aggregator, a value that cannot be added ends the fold at
// once.
Result<RuntimeValue, QueryError> fold_weighted_aggregate(std::span<const WeightedValue> values,
                                                         uint64_t rows,
                                                         const plan::AggregateFunction& function) {
  AggregateState state(function);
  const auto* count = std::get_if<plan::AggregateFunction::Count>(&function.value);
  if (count != nullptr && !count->argument) {
    state.add_rows(rows);
  } else {
    for (const WeightedValue& run : values) KORVEL_TRY(state.add(*run.value, run.weight));
  }
  return state.finish();
}

}  // namespace korvel::walker
