/*
 * Evaluates a binary operator on two finished operand values by sorting the cases in a fixed
 * order. The logical operators come first, because they can have an answer despite a Null; after
 * them a Null on either side ends the evaluation with Null. Arithmetic then tries two integers,
 * next any mix of numbers as floats, and for `+` finally texts and lists. Failures come back as
 * errors carrying the operator's span, while comparisons without an order give Null. List
 * membership and the text predicates are separate entry points that cannot fail.
 */
#include "korvel/query/eval/operators.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/query/eval/ordering.h"

namespace korvel {

namespace {

constexpr int64_t kMinInteger = std::numeric_limits<int64_t>::min();

EvalError cannot_apply(BinaryOp op, const RuntimeValue& left, const RuntimeValue& right,
                       Span span) {
  std::string message = "cannot apply `";
  message += cypher::binary_op_text(op);
  message += "` between ";
  message += runtime_value_type_name(left);
  message += " and ";
  message += runtime_value_type_name(right);
  return EvalError{std::move(message), span};
}

EvalError division_by_zero(Span span) { return EvalError{"integer division by zero", span}; }

// Truth of a logical operand: Bool true or false, anything else unknown.
enum class Truth { False, True, Unknown };

// Non-Bool operands are not rejected: `5 AND true` is Null and `5 AND false` is false.
Truth truth(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  if (b == nullptr) return Truth::Unknown;
  return *b ? Truth::True : Truth::False;
}

RuntimeValue from_truth(Truth t) {
  if (t == Truth::Unknown) return RuntimeValue();
  return RuntimeValue(t == Truth::True);
}

// Bool does not count as a number. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> as_float(const RuntimeValue& v) {
  if (auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

// Integer +, - and *: a result outside the 64-bit range is an error, never
// a wrapped value of the other sign.
Result<RuntimeValue, EvalError> checked(BinaryOp op, int64_t a, int64_t b, Span span) {
  int64_t out = 0;
  bool overflow = false;
  switch (op) {
    case BinaryOp::Add: overflow = __builtin_add_overflow(a, b, &out); break;
    case BinaryOp::Sub: overflow = __builtin_sub_overflow(a, b, &out); break;
    // Everything but Add and Sub is multiplied, so arithmetic() has to deal with Div before
    // calling.
    default: overflow = __builtin_mul_overflow(a, b, &out); break;
  }
  if (overflow) return unexpected(integer_overflow(span));
  return RuntimeValue(out);
}

double float_arith(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    default: return a / b;
  }
}

Result<RuntimeValue, EvalError> add(const RuntimeValue& left, const RuntimeValue& right,
                                    Span span) {
  const auto* ls = left.get_if<std::string>();
  const auto* rs = right.get_if<std::string>();
  // One text is enough, and it is tested before lists, so a text plus a list gives text. Null
  // operands never get here, because apply_binary_operator has already answered them.
  if (ls != nullptr || rs != nullptr) {
    std::string out;
    append_runtime_value_text(out, left);
    append_runtime_value_text(out, right);
    return RuntimeValue(std::move(out));
  }
  if (const auto* ll = left.get_if<RuntimeList>()) {
    if (const auto* rl = right.get_if<RuntimeList>()) {
      RuntimeList out;
      out.reserve(ll->size() + rl->size());
      out.insert(out.end(), ll->begin(), ll->end());
      out.insert(out.end(), rl->begin(), rl->end());
      return RuntimeValue(std::move(out));
    }
  }
  return unexpected(cannot_apply(BinaryOp::Add, left, right, span));
}

Result<RuntimeValue, EvalError> arithmetic(BinaryOp op, const RuntimeValue& left,
                                           const RuntimeValue& right, Span span) {
  const auto* li = left.get_if<int64_t>();
  const auto* ri = right.get_if<int64_t>();
  // Two integers stay integers, without a detour through floats: 7 / 2 is 3 and -7 / 2 is -3,
  // while 7 / 2.0 is 3.5.
  if (li != nullptr && ri != nullptr) {
    if (op == BinaryOp::Div) {
      // Only integer division fails on zero; a float on either side
      // divides as floats do (infinity or NaN).
      if (*ri == 0) return unexpected(division_by_zero(span));
      // The one quotient outside the range.
      if (*li == kMinInteger && *ri == -1) return unexpected(integer_overflow(span));
      return RuntimeValue(*li / *ri);
    }
    return checked(op, *li, *ri, span);
  }
  auto lf = as_float(left);
  auto rf = as_float(right);
  if (lf && rf) return RuntimeValue(float_arith(op, *lf, *rf));
  // Only `+` has a meaning beyond numbers; the other operators fail here and name both types.
  if (op == BinaryOp::Add) return add(left, right, span);
  return unexpected(cannot_apply(op, left, right, span));
}

Result<RuntimeValue, EvalError> remainder(const RuntimeValue& left, const RuntimeValue& right,
                                          Span span) {
  const auto* li = left.get_if<int64_t>();
  const auto* ri = right.get_if<int64_t>();
  if (li != nullptr && ri != nullptr) {
    const int64_t a = *li;
    const int64_t b = *ri;
    if (b == 0) return unexpected(division_by_zero(span));
    // The remainder takes the dividend's sign, as the float one does. MIN %
    // -1 is 0, but the machine division behind it would trap.
    if (b == -1) return RuntimeValue(int64_t{0});
    // The sign follows the dividend: -7 % 3 is -1 and 7 % -3 is 1.
    return RuntimeValue(a % b);
  }
  auto lf = as_float(left);
  auto rf = as_float(right);
  // A zero divisor gives NaN here instead of an error.
  if (lf && rf) return RuntimeValue(std::fmod(*lf, *rf));
  return unexpected(cannot_apply(BinaryOp::Mod, left, right, span));
}

// Whether `part` occurs in `text`, in time linear in both lengths: short
// parts by the library's scan, longer ones by Knuth-Morris-Pratt, so that a
// long near-miss part cannot make the search quadratic.
bool contains(std::string_view text, std::string_view part) {
  // An empty part takes this path and is found in every text.
  if (part.size() <= 16) return text.find(part) != std::string_view::npos;
  if (part.size() > text.size()) return false;
  // border[i] is the length of the longest proper prefix of `part` that also ends at position i.
  // For "abab" the table is 0, 0, 1, 2.
  std::vector<size_t> border(part.size(), 0);
  for (size_t i = 1, k = 0; i < part.size(); ++i) {
    while (k > 0 && part[i] != part[k]) k = border[k - 1];
    if (part[i] == part[k]) ++k;
    border[i] = k;
  }
  // `k` is how much of `part` matches up to the current byte. After a mismatch it falls back
  // through the borders while `i` never moves back, which keeps the scan linear.
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != part[k]) k = border[k - 1];
    if (text[i] == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

RuntimeValue ordering(BinaryOp op, const RuntimeValue& left, const RuntimeValue& right) {
  const ValueCmp c = value_total_cmp(left, right);
  // Kinds without a common order, such as a text and an integer, and any comparison with NaN give
  // Null, not false.
  if (c == ValueCmp::Incomparable) return RuntimeValue();
  switch (op) {
    case BinaryOp::Lt: return RuntimeValue(c == ValueCmp::Less);
    case BinaryOp::Gt: return RuntimeValue(c == ValueCmp::Greater);
    case BinaryOp::LtEq: return RuntimeValue(c != ValueCmp::Greater);
    default: return RuntimeValue(c != ValueCmp::Less);
  }
}

}  // namespace

EvalError integer_overflow(Span span) { return EvalError{"integer overflow", span}; }

Result<RuntimeValue, EvalError> apply_binary_operator(BinaryOp op, const RuntimeValue& left,
                                                      const RuntimeValue& right, Span span) {
  const Truth l = truth(left);
  const Truth r = truth(right);
  switch (op) {
    case BinaryOp::And:
      // A single false decides AND even beside a Null, so this has to run before the Null check
      // further down. OR does the same with true.
      if (l == Truth::False || r == Truth::False) return RuntimeValue(false);
      return from_truth(l == Truth::True && r == Truth::True ? Truth::True : Truth::Unknown);
    case BinaryOp::Or:
      if (l == Truth::True || r == Truth::True) return RuntimeValue(true);
      return from_truth(l == Truth::False && r == Truth::False ? Truth::False : Truth::Unknown);
    case BinaryOp::Xor:
      // XOR depends on both sides, so one unknown side leaves the result unknown.
      if (l == Truth::Unknown || r == Truth::Unknown) return RuntimeValue();
      return RuntimeValue(l != r);
    default:
      break;
  }
  // Applies to equality too: comparing Null with Null gives Null, not true.
  if (left.is_null() || right.is_null()) return RuntimeValue();
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
      return arithmetic(op, left, right, span);
    case BinaryOp::Mod:
      return remainder(left, right, span);
    case BinaryOp::Pow: {
      auto lf = as_float(left);
      auto rf = as_float(right);
      // The result is a float even for two integers: 2 to the power 3 is 8.0. Overflow becomes
      // infinity rather than an error.
      if (lf && rf) return RuntimeValue(std::pow(*lf, *rf));
      return unexpected(cannot_apply(op, left, right, span));
    }
    case BinaryOp::Eq:
      // Different kinds compare as unequal without an error: 1 = "a" is false. NotEq is the exact
      // negation, so NaN <> NaN is true.
      return RuntimeValue(runtime_value_eq(left, right));
    case BinaryOp::NotEq:
      return RuntimeValue(!runtime_value_eq(left, right));
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::LtEq:
    case BinaryOp::GtEq:
      return ordering(op, left, right);
    case BinaryOp::RegexMatch:
      return pattern_full_match(left, right, span);
    default:
      return RuntimeValue();
  }
}

RuntimeValue in_list(const RuntimeValue& left, const RuntimeValue& right) {
  if (left.is_null()) return RuntimeValue();
  const auto* list = right.get_if<RuntimeList>();
  if (list == nullptr) return RuntimeValue();
  bool saw_null = false;
  // A Null element matters only if no match follows: 2 IN [1, null, 2] is true, 3 IN [1, null] is
  // Null, and 3 IN [] is false.
  for (const auto& element : *list) {
    if (element.is_null()) {
      saw_null = true;
    } else if (runtime_value_eq(left, element)) {
      return RuntimeValue(true);
    }
  }
  return saw_null ? RuntimeValue() : RuntimeValue(false);
}

RuntimeValue string_predicate(StringOp op, const RuntimeValue& left, const RuntimeValue& right) {
  const auto* text = left.get_if<std::string>();
  const auto* part = right.get_if<std::string>();
  if (text == nullptr || part == nullptr) return RuntimeValue();
  // A view over the left operand's bytes, so no text is copied. An empty `part` makes all three
  // predicates true.
  const std::string_view t(*text);
  switch (op) {
    case StringOp::StartsWith: return RuntimeValue(t.starts_with(*part));
    case StringOp::EndsWith: return RuntimeValue(t.ends_with(*part));
    case StringOp::Contains: return RuntimeValue(contains(t, *part));
  }
  return RuntimeValue();
}

}  // namespace korvel
