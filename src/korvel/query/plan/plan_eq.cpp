/*
 * Compares and deep-copies plan trees by walking lists of fields. eq and clone each choose a
 * branch from the static type, recurse through pointers, optionals, vectors and variants, and turn
 * a record into a tuple of its fields through fields_of. Child plans lead back into plan_eq and
 * clone_plan, which closes the recursion. Equality also descends into expressions, using the
 * record_fields overloads, while copying hands an expression to clone_expr.
 */
#include "korvel/query/plan/plan_eq.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvel::plan {

namespace {

using namespace cypher;

// The fields of the syntax-tree records, in declaration order.
auto record_fields(const Ident& x) { return std::tie(x.name, x.span, x.quoted); }
// Spans are listed like other members, so eq requires them to match at nested levels too, not just
// at the root of an expression.
auto record_fields(const Expr& x) { return std::tie(x.kind, x.span); }
auto record_fields(const Literal& x) { return std::tie(x.value); }
auto record_fields(const Variable& x) { return std::tie(x.name); }
auto record_fields(const cypher::Parameter& x) { return std::tie(x.name); }
auto record_fields(const PropertyAccess& x) { return std::tie(x.base, x.key, x.span); }
auto record_fields(const IndexExpr& x) { return std::tie(x.base, x.index); }
auto record_fields(const SliceExpr& x) { return std::tie(x.base, x.from, x.to); }
auto record_fields(const UnaryExpr& x) { return std::tie(x.op, x.operand); }
auto record_fields(const BinaryExpr& x) { return std::tie(x.op, x.left, x.right); }
auto record_fields(const InExpr& x) { return std::tie(x.left, x.right); }
auto record_fields(const StringPredicate& x) { return std::tie(x.op, x.left, x.right); }
auto record_fields(const IsNullExpr& x) { return std::tie(x.operand, x.negated); }
auto record_fields(const FunctionCall& x) {
  return std::tie(x.name, x.name_span, x.args, x.distinct);
}
auto record_fields(const CaseExpr& x) { return std::tie(x.subject, x.branches, x.else_branch); }
auto record_fields(const CaseBranch& x) { return std::tie(x.when, x.then, x.span); }
auto record_fields(const ExistsPattern& x) { return std::tie(x.pattern); }
auto record_fields(const ExistsSubquery& x) { return std::tie(x.match); }
auto record_fields(const ListExpr& x) { return std::tie(x.items); }
auto record_fields(const MapExpr& x) { return std::tie(x.entries); }
auto record_fields(const MapEntry& x) { return std::tie(x.key, x.value); }
auto record_fields(const ListComprehension& x) {
  return std::tie(x.variable, x.source, x.filter, x.projection);
}
auto record_fields(const PatternComprehension& x) {
  return std::tie(x.variable, x.pattern, x.filter, x.projection);
}
auto record_fields(const Quantifier& x) {
  return std::tie(x.kind, x.variable, x.source, x.predicate, x.span);
}
// An empty list is enough here: eq_tuple over no fields is true, so two Stars are equal.
auto record_fields(const Star&) { return std::tie(); }
auto record_fields(const LabelExpr& x) { return std::tie(x.labels, x.any_of); }
auto record_fields(const Properties& x) { return std::tie(x.value); }
auto record_fields(const Properties::Map& x) { return std::tie(x.entries, x.span); }
auto record_fields(const Properties::Parameter& x) { return std::tie(x.name, x.span); }
auto record_fields(const RangeBound& x) { return std::tie(x.value); }
auto record_fields(const RangeBound::Parameter& x) { return std::tie(x.name); }
auto record_fields(const VarLengthRange& x) { return std::tie(x.min, x.max); }
auto record_fields(const NodePattern& x) {
  return std::tie(x.variable, x.labels, x.properties, x.span);
}
auto record_fields(const RelPattern& x) {
  return std::tie(x.variable, x.types, x.range, x.properties, x.direction, x.span);
}
auto record_fields(const PatternLink& x) { return std::tie(x.rel, x.node); }
auto record_fields(const Pattern& x) { return std::tie(x.start, x.chain, x.span); }
auto record_fields(const PathPattern& x) {
  return std::tie(x.variable, x.pattern, x.shortest, x.span);
}
auto record_fields(const MatchClause& x) {
  return std::tie(x.patterns, x.where_clause, x.optional, x.span);
}

// These traits match the template itself, so eq and clone can open a container before they look
// for a field list.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T> struct IsUniquePtr : std::false_type {};
template <class T> struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T> struct IsTuple : std::false_type {};
template <class... T> struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
concept HasFields = requires(const T& t) { t.fields(); };
// An overload for a syntax-tree type has to stand above this concept. Those types live in another
// namespace, so argument-dependent lookup would not find one declared later, and eq would fall
// through to plain `==`.
template <class T>
concept HasRecordFields = requires(const T& t) { record_fields(t); };

// Counts the members of an aggregate, so that a `fields()` list that misses
// one fails to compile.
struct AnyField {
  // Declared but not defined: it is used only inside a requires-expression, where nothing is
  // evaluated, to stand for a member of whatever type is wanted.
  template <class T>
  constexpr operator T&&() const noexcept;
};
// Adds one AnyField initialiser at a time until brace initialisation is refused. VarLength accepts
// one to four and refuses a fifth, so its arity is 4; its static constant is not a member of the
// aggregate and is not counted.
template <class T, class... A>
constexpr size_t aggregate_arity() {
  if constexpr (requires { T{A{}..., AnyField{}}; }) {
    return aggregate_arity<T, A..., AnyField>();
  } else {
    return sizeof...(A);
  }
}

// Returns a tuple of references into `x`, so `x` must outlive the result. The assertions compare
// counts only and cannot see two members listed in the wrong order.
template <class T>
auto fields_of(const T& x) {
  if constexpr (HasFields<T>) {
    static_assert(std::tuple_size_v<decltype(x.fields())> == aggregate_arity<T>(),
                  "fields() must list every member");
    return x.fields();
  } else {
    static_assert(std::tuple_size_v<decltype(record_fields(x))> == aggregate_arity<T>(),
                  "record_fields() must list every member");
    return record_fields(x);
  }
}

// ---- equality ------------------------------------------------------------

template <class T>
bool eq(const T& a, const T& b);

// The fold stops at the first unequal field, so cheap fields listed early, such as flags, can
// spare the walk of a whole subtree.
template <class Tuple, size_t... I>
bool eq_tuple(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
  return (eq(std::get<I>(a), std::get<I>(b)) && ...);
}

template <class T>
bool eq(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, LogicalPlan>) {
    return plan_eq(a, b);
  } else if constexpr (IsUniquePtr<T>::value) {
    // Two null pointers are equal and a null differs from any node; past this line both can be
    // dereferenced.
    if (!a || !b) return !a && !b;
    return eq(*a, *b);
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    // Presence already matches here, so an empty `a` means that both are empty.
    return !a || eq(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    // Order counts: `rel_types` of {"A", "B"} and {"B", "A"} are unequal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!eq(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsVariant<T>::value) {
    // The index test must come first: it guarantees that get_if below finds the same alternative
    // in `b` and does not return null.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
          using Alt = std::remove_cvref_t<decltype(x)>;
          return eq(x, *std::get_if<Alt>(&b));
        },
        a);
  } else if constexpr (IsTuple<T>::value) {
    return eq_tuple(a, b, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (HasFields<T> || HasRecordFields<T>) {
    auto fa = fields_of(a);
    auto fb = fields_of(b);
    return eq_tuple(fa, fb, std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
  } else {
    // Texts, numbers, flags, enums, spans, scan predicates; doubles compare
    // as IEEE numbers.
    return a == b;
  }
}

// ---- copies --------------------------------------------------------------

template <class T>
T clone(const T& x);

// Braces fill members by position, so fields() must follow declaration order. Swapping `source`
// and `target` in a list would still compile, since both are strings, but each copy would have its
// ends exchanged.
template <class T, class Tuple, size_t... I>
T clone_from_fields(const Tuple& f, std::index_sequence<I...>) {
  return T{clone(std::get<I>(f))...};
}

template <class T>
T clone(const T& x) {
  // Expr needs its own branch because clone looks only for fields() and does not use the
  // record_fields overloads.
  if constexpr (std::is_same_v<T, Expr>) {
    return clone_expr(x);
  } else if constexpr (std::is_same_v<T, PlanPtr>) {
    // A moved-out child stays null in the copy, so a partly dismantled plan can be cloned too.
    return x ? std::make_unique<LogicalPlan>(clone_plan(*x)) : nullptr;
  } else if constexpr (IsOptional<T>::value) {
    if (!x) return T{};
    return T{clone(*x)};
  } else if constexpr (IsVector<T>::value) {
    T out;
    out.reserve(x.size());
    for (const auto& e : x) out.push_back(clone(e));
    return out;
  } else if constexpr (IsVariant<T>::value) {
    return std::visit(
        [](const auto& alt) -> T {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          // Naming the alternative keeps the variant index the same and leaves no choice to the
          // converting constructor.
          return T(std::in_place_type<Alt>, clone(alt));
        },
        x);
  } else if constexpr (HasFields<T>) {
    auto f = fields_of(x);
    return clone_from_fields<T>(f, std::make_index_sequence<std::tuple_size_v<decltype(f)>>{});
  } else {
    // Whatever gets here is copied by its own copy constructor. A field type that shares its
    // contents on copy would therefore tie the clone to the original, against the rule that plans
    // share nothing.
    static_assert(std::is_copy_constructible_v<T>);
    return x;
  }
}

}  // namespace

// The visitor sees the concrete operator, clones its fields and wraps the result in a new node, so
// either tree can then be rewritten or destroyed without touching the other.
LogicalPlan clone_plan(const LogicalPlan& plan) {
  return std::visit([](const auto& op) { return LogicalPlan(clone(op)); }, plan.op);
}

// `op` is the only member of a node, so this covers all of it. Where a double is NaN, a plan is
// unequal even to its own clone.
bool plan_eq(const LogicalPlan& a, const LogicalPlan& b) { return eq(a.op, b.op); }

// Spells out the two fields that eq would reach through record_fields. A member added to Expr has
// to be added here as well, because the count check in fields_of does not cover this function.
bool expr_eq(const Expr& a, const Expr& b) { return eq(a.kind, b.kind) && a.span == b.span; }

}  // namespace korvel::plan
