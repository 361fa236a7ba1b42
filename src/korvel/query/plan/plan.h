// LogicalPlan: the tree of logical operators that lowering builds from one
// parsed statement, that the optimiser rewrites and that the executors run.
// A plan is a pure value: every node owns its children, expressions, texts
// and lists; nothing is shared and nothing points back to a parent.
//
// `Operator` lists the 30 operators in the order of their stable numbers
// (variant index = operator number). Expressions are syntax-tree
// expressions copied out of the statement. Every struct lists its fields in
// `fields()`, in declaration order; copying and equality walk that list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvel/query/parser/ast.h"
#include "korvel/storage/sst/scan_predicate.h"

namespace korvel {

// Binding names in byte order, without duplicates.
using NameSet = std::set<std::string, std::less<>>;

}  // namespace korvel

namespace korvel::plan {

using cypher::Direction;
using cypher::Expr;
using cypher::Span;

struct LogicalPlan;
// A child operator: owned, never absent in a finished plan.
using PlanPtr = std::unique_ptr<LogicalPlan>;

// ---- supporting types ----------------------------------------------------

enum class LookupKind : uint8_t { Unique = 0, Indexed = 1 };
// The `shortest` byte of Expand.
enum class PathSearch : uint8_t { Plain = 0, Shortest = 1, AllShortest = 2 };

struct VarLength {
  static constexpr uint32_t kUnbounded = 4294967295u;
  uint32_t min = 1;
  uint32_t max = kUnbounded;
  std::optional<std::string> min_param;
  std::optional<std::string> max_param;
  auto fields() const { return std::tie(min, max, min_param, max_param); }
};

// A row count given in the query, or the name of the parameter that
// supplies it at execution.
struct CountSpec {
  static constexpr uint64_t kNoLimit = 18446744073709551615ull;
  struct Parameter {
    std::string name;
    auto fields() const { return std::tie(name); }
  };
  std::variant<uint64_t, Parameter> value;

  static CountSpec integer(uint64_t n) { return CountSpec{n}; }
  static CountSpec parameter(std::string name) { return CountSpec{Parameter{std::move(name)}}; }
  bool is_integer(uint64_t n) const {
    const uint64_t* v = std::get_if<uint64_t>(&value);
    return v && *v == n;
  }
  auto fields() const { return std::tie(value); }
};

struct ProjectionItem {
  Expr expr;
  std::string alias;
  auto fields() const { return std::tie(expr, alias); }
};

struct GroupKey {
  Expr expr;
  std::string alias;
  auto fields() const { return std::tie(expr, alias); }
};

// Alternatives carry no default member initialisers: a variant declared
// inside the enclosing struct could not see them and would lose its default
// constructor.
struct AggregateFunction {
  struct Count {
    bool distinct;
    std::optional<Expr> argument;  // absent for count(*) and count()
    auto fields() const { return std::tie(distinct, argument); }
  };
  struct Sum {
    bool distinct;
    Expr argument;
    auto fields() const { return std::tie(distinct, argument); }
  };
  struct Avg {
    bool distinct;
    Expr argument;
    auto fields() const { return std::tie(distinct, argument); }
  };
  struct Min {
    Expr argument;
    auto fields() const { return std::tie(argument); }
  };
  struct Max {
    Expr argument;
    auto fields() const { return std::tie(argument); }
  };
  struct Collect {
    bool distinct;
    Expr argument;
    auto fields() const { return std::tie(distinct, argument); }
  };
  std::variant<Count, Sum, Avg, Min, Max, Collect> value;
  auto fields() const { return std::tie(value); }
};

struct AggregateItem {
  std::string alias;
  AggregateFunction function;
  auto fields() const { return std::tie(alias, function); }
};

struct SortKey {
  Expr expr;
  bool descending = false;
  auto fields() const { return std::tie(expr, descending); }
};

// One equality of a hash join: `left` over left rows, `right` over right rows.
struct KeyPair {
  Expr left;
  Expr right;
  auto fields() const { return std::tie(left, right); }
};

struct PropertyEntry {
  std::string key;
  Expr value;
  auto fields() const { return std::tie(key, value); }
};

struct CreateElement {
  struct Node {
    std::string variable;
    std::vector<std::string> labels;
    std::vector<PropertyEntry> properties;
    std::optional<Expr> properties_param;  // the `$name` expression
    auto fields() const { return std::tie(variable, labels, properties, properties_param); }
  };
  // Runs from `source` to `target` for Outgoing, the other way for Incoming.
  struct Relationship {
    std::optional<std::string> variable;
    std::string rel_type;
    std::string source;
    std::string target;
    Direction direction;
    std::vector<PropertyEntry> properties;
    std::optional<Expr> properties_param;
    auto fields() const {
      return std::tie(variable, rel_type, source, target, direction, properties,
                      properties_param);
    }
  };
  std::variant<Node, Relationship> value;
  auto fields() const { return std::tie(value); }
};

struct SetItem {
  struct SetProperty {
    std::string variable;
    std::string property;
    Expr value;
    auto fields() const { return std::tie(variable, property, value); }
  };
  struct ReplaceProperties {
    std::string variable;
    Expr value;
    auto fields() const { return std::tie(variable, value); }
  };
  struct MergeProperties {
    std::string variable;
    Expr value;
    auto fields() const { return std::tie(variable, value); }
  };
  struct SetLabels {
    std::string variable;
    std::vector<std::string> labels;
    auto fields() const { return std::tie(variable, labels); }
  };
  std::variant<SetProperty, ReplaceProperties, MergeProperties, SetLabels> value;
  const std::string& variable() const {
    return std::visit([](const auto& i) -> const std::string& { return i.variable; }, value);
  }
  auto fields() const { return std::tie(value); }
};

struct RemoveItem {
  struct RemoveProperty {
    std::string variable;
    std::string property;
    auto fields() const { return std::tie(variable, property); }
  };
  struct RemoveLabels {
    std::string variable;
    std::vector<std::string> labels;
    auto fields() const { return std::tie(variable, labels); }
  };
  std::variant<RemoveProperty, RemoveLabels> value;
  const std::string& variable() const {
    return std::visit([](const auto& i) -> const std::string& { return i.variable; }, value);
  }
  auto fields() const { return std::tie(value); }
};

struct YieldItem {
  std::string name;
  std::string alias;
  auto fields() const { return std::tie(name, alias); }
};

struct JoinNode {
  std::string variable;
  std::optional<std::string> label;
  std::vector<ScanPredicate> predicates;
  auto fields() const { return std::tie(variable, label, predicates); }
};

struct JoinEdge {
  uint64_t from_idx = 0;
  uint64_t to_idx = 0;
  std::vector<std::string> rel_types;
  Direction direction = Direction::Outgoing;
  // Indexes into the join's `edges` of the edges this one may not coincide
  // with: relationships of one pattern never bind the same edge.
  std::vector<uint64_t> distinct_from;
  auto fields() const { return std::tie(from_idx, to_idx, rel_types, direction, distinct_from); }
};

// ---- operators -----------------------------------------------------------

struct NodeScan {
  std::optional<std::string> label;
  std::string variable;
  std::vector<ScanPredicate> predicates;
  std::optional<std::vector<std::string>> properties;  // absent: all properties
  auto fields() const { return std::tie(label, variable, predicates, properties); }
};

struct NodeById {
  PlanPtr input;
  std::optional<std::string> label;
  std::string variable;
  Expr id;
  // Found as `id(n) = id` finds it: only by the id's own text, and a value
  // of another kind (a number, a node) finds nothing rather than failing.
  bool exact = false;
  auto fields() const { return std::tie(input, label, variable, id, exact); }
};

struct NodeByPropertyValue {
  LookupKind lookup_kind = LookupKind::Unique;
  PlanPtr input;
  std::string label;  // "" when the lookup spans all labels
  std::string variable;
  std::string property;
  Expr value;
  auto fields() const { return std::tie(lookup_kind, input, label, variable, property, value); }
};

struct Expand {
  bool optional = false;
  bool target_bound = false;
  PlanPtr input;
  std::string source;
  std::optional<std::vector<std::string>> rel_types;  // absent: any type
  Direction direction = Direction::Outgoing;
  std::optional<std::string> rel_variable;
  std::string target;
  std::vector<std::string> target_labels;
  std::optional<VarLength> var_length;  // absent: one hop
  PathSearch shortest = PathSearch::Plain;
  std::optional<std::string> path_variable;
  // An optional single hop's WHERE tests, in the order a Filter stack would
  // run them (the first is innermost): per input row, only the hop's
  // matches that pass every test are kept, each test run only on the
  // matches the ones before it kept; a row none passes is kept once with
  // the hop's names null. Empty for any other Expand.
  std::vector<Expr> predicates;
  auto fields() const {
    return std::tie(optional, target_bound, input, source, rel_types, direction, rel_variable,
                    target, target_labels, var_length, shortest, path_variable, predicates);
  }
};

struct Filter {
  PlanPtr input;
  Expr predicate;
  auto fields() const { return std::tie(input, predicate); }
};

struct Project {
  bool distinct = false;
  bool keep_input = false;
  PlanPtr input;
  std::vector<ProjectionItem> items;
  auto fields() const { return std::tie(distinct, keep_input, input, items); }
};

struct DiscardResult {
  PlanPtr input;
  auto fields() const { return std::tie(input); }
};

struct Aggregate {
  PlanPtr input;
  std::vector<GroupKey> group_keys;
  std::vector<AggregateItem> aggregates;
  auto fields() const { return std::tie(input, group_keys, aggregates); }
};

struct TopN {
  PlanPtr input;
  std::vector<SortKey> sort_keys;
  CountSpec skip;
  CountSpec limit;
  auto fields() const { return std::tie(input, sort_keys, skip, limit); }
};

struct Distinct {
  PlanPtr input;
  auto fields() const { return std::tie(input); }
};

struct Union {
  bool all = false;
  PlanPtr left;
  PlanPtr right;
  auto fields() const { return std::tie(all, left, right); }
};

struct Unwind {
  PlanPtr input;
  Expr list;
  std::string alias;
  auto fields() const { return std::tie(input, list, alias); }
};

struct Empty {
  auto fields() const { return std::tie(); }
};

struct CrossProduct {
  PlanPtr left;
  PlanPtr right;
  auto fields() const { return std::tie(left, right); }
};

// With `optional` (an OPTIONAL MATCH joined by value), `left` is the
// optional side: a `right` row that no left row joins is kept once, with
// every name of `optional_names` bound to null, and the sides never swap.
struct HashJoin {
  PlanPtr left;
  PlanPtr right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  bool optional = false;
  std::vector<std::string> optional_names;
  auto fields() const { return std::tie(left, right, keys, residual, optional, optional_names); }
};

struct HashSemiJoin {
  bool anti = false;
  PlanPtr left;
  PlanPtr right;
  std::vector<KeyPair> keys;
  std::optional<Expr> residual;
  auto fields() const { return std::tie(anti, left, right, keys, residual); }
};

struct Argument {
  std::vector<std::string> variables;
  auto fields() const { return std::tie(variables); }
};

struct SemiApply {
  bool anti = false;
  PlanPtr left;
  PlanPtr right;
  auto fields() const { return std::tie(anti, left, right); }
};

// With `optional` (OPTIONAL MATCH), an input row whose sub-plan run yields
// nothing is kept once, with every name of `optional_names` bound to null.
struct Apply {
  PlanPtr left;
  PlanPtr right;
  bool optional = false;
  std::vector<std::string> optional_names;
  auto fields() const { return std::tie(left, right, optional, optional_names); }
};

struct PatternList {
  PlanPtr left;
  PlanPtr right;
  Expr expr;
  std::string alias;
  auto fields() const { return std::tie(left, right, expr, alias); }
};

struct Create {
  PlanPtr input;
  std::vector<CreateElement> elements;
  auto fields() const { return std::tie(input, elements); }
};

struct Merge {
  PlanPtr input;
  std::vector<CreateElement> pattern;
  std::vector<SetItem> on_match;
  std::vector<SetItem> on_create;
  auto fields() const { return std::tie(input, pattern, on_match, on_create); }
};

struct Set {
  PlanPtr input;
  std::vector<SetItem> items;
  auto fields() const { return std::tie(input, items); }
};

struct Remove {
  PlanPtr input;
  std::vector<RemoveItem> items;
  auto fields() const { return std::tie(input, items); }
};

struct Delete {
  bool detach = false;
  PlanPtr input;
  std::vector<Expr> targets;
  auto fields() const { return std::tie(detach, input, targets); }
};

struct Foreach {
  PlanPtr input;
  std::string variable;
  Expr list;
  PlanPtr body;
  auto fields() const { return std::tie(input, variable, list, body); }
};

struct MultiwayJoin {
  bool factorize_required = false;
  std::vector<JoinNode> nodes;
  std::vector<JoinEdge> edges;
  std::vector<uint64_t> order;  // indexes into `nodes`
  auto fields() const { return std::tie(factorize_required, nodes, edges, order); }
};

struct EdgeTypeCount {
  std::vector<std::string> edge_types;
  std::string alias;
  auto fields() const { return std::tie(edge_types, alias); }
};

struct VectorSearch {
  std::optional<std::string> label;
  std::string variable;
  std::string property;
  Expr query;
  CountSpec k;
  uint8_t metric = 0;  // 0 cosine, 1 dot product, 2 Euclidean
  std::string score_alias;
  std::optional<Expr> filter;
  auto fields() const {
    return std::tie(label, variable, property, query, k, metric, score_alias, filter);
  }
};

struct CallProcedure {
  std::optional<std::string> procedure_namespace;
  std::string procedure;
  std::vector<Expr> args;
  std::vector<YieldItem> yields;
  auto fields() const { return std::tie(procedure_namespace, procedure, args, yields); }
};

using Operator =
    std::variant<NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project, DiscardResult,
                 Aggregate, TopN, Distinct, Union, Unwind, Empty, CrossProduct, HashJoin,
                 HashSemiJoin, Argument, SemiApply, Apply, PatternList, Create, Merge, Set,
                 Remove, Delete, Foreach, MultiwayJoin, EdgeTypeCount, VectorSearch,
                 CallProcedure>;

struct LogicalPlan {
  Operator op;

  template <class Op>
    requires(!std::is_same_v<std::remove_cvref_t<Op>, LogicalPlan> &&
             std::is_constructible_v<Operator, Op &&>)
  LogicalPlan(Op&& o) : op(std::forward<Op>(o)) {}
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(LogicalPlan&&) noexcept = default;
  // Tears the subtree down with an explicit stack: a plan may be far deeper
  // than the call stack allows before lowering gets to refuse it.
  ~LogicalPlan();

  size_t index() const { return op.index(); }
  template <class T> bool is() const { return std::holds_alternative<T>(op); }
  template <class T> T* get_if() { return std::get_if<T>(&op); }
  template <class T> const T* get_if() const { return std::get_if<T>(&op); }
};

template <class Op>
PlanPtr make_plan(Op&& op) {
  return std::make_unique<LogicalPlan>(std::forward<Op>(op));
}

// The same single hop walked from its target: the ends swapped and the
// direction flipped, relationship variable and types kept; no input and
// no target labels yet.
Expand walked_back(const Expand& e);

// At most two children, in visiting order.
template <class T>
struct ChildList {
  std::array<T, 2> items{};
  size_t count = 0;
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const T& operator[](size_t i) const { return items[i]; }
};

// The printed name of the node alone: "Expand" or "OptionalExpand", ...
std::string_view operator_name(const LogicalPlan& plan);

// The children in visiting order: `input`; `left` then `right`; Foreach's
// `input` then `body`; none for leaves. Absent (moved-out) children are
// left out.
ChildList<const LogicalPlan*> children(const LogicalPlan& plan);
// The owning slots of the children, in the same order, for rewriting.
ChildList<PlanPtr*> child_slots(LogicalPlan& plan);

// True when the node or some node below it is Create, Merge, Set, Remove,
// Delete or Foreach.
bool is_write_plan(const LogicalPlan& plan);
bool contains_write(const PlanPtr& child);

// Operators on the longest root-to-leaf path; a lone leaf has depth 1.
// Iterative, so it is safe on plans of any depth.
size_t depth(const LogicalPlan& plan);

}  // namespace korvel::plan
