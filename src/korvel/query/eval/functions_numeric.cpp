// Numeric and conversion members of the built-in catalogue. All are lenient:
// a kind they do not handle, Null included, gives Null, never an error (an
// Integer result out of range is one: abs of the smallest Integer).
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "korvel/query/eval/builtin_functions.h"
#include "korvel/query/eval/operators.h"

namespace korvel::builtin {

namespace {

constexpr int64_t kMaxInteger = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInteger = std::numeric_limits<int64_t>::min();

std::optional<double> numeric(const RuntimeValue& v) {
  if (auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto* d = v.get_if<double>()) return *d;
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Truncation toward zero, saturating at the Integer range; NaN gives 0.
// (Casting an out-of-range float is undefined behaviour.)
int64_t saturating_integer(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return kMaxInteger;
  if (d < -kTwo63) return kMinInteger;
  return static_cast<int64_t>(d);
}

// An optional sign and ASCII digits, within the Integer range.
std::optional<int64_t> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  for (size_t i = text.front() == '-' ? 1 : 0; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  int64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal literal (digits, optional fraction, optional exponent; digits
// on at least one side of the point) or inf, infinity, nan in any case,
// each after an optional sign.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Validate the shape here; from_chars alone would also take forms such
  // as "nan(1)" and hex floats.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                           std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small zero: decide by the decimal
    // exponent of the first significant digit.
    int64_t exponent = 0;
    if (mantissa_end < text.size()) {
      std::string_view e = text.substr(mantissa_end + 1);
      bool e_negative = false;
      if (e.front() == '+' || e.front() == '-') {
        e_negative = e.front() == '-';
        e.remove_prefix(1);
      }
      for (char c : e) {
        exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
      }
      if (e_negative) exponent = -exponent;
    }
    const std::string_view mantissa = text.substr(0, mantissa_end);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) {
      value = 0;
    } else {
      const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                                         : -static_cast<int64_t>(first - point);
      value = exponent + lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

Value abs(RuntimeValue arg, const Call& call) {
  if (auto* i = arg.get_if<int64_t>()) {
    // The smallest Integer has no positive counterpart in range.
    if (*i == kMinInteger) return unexpected(integer_overflow(call.span));
    return RuntimeValue(*i < 0 ? -*i : *i);
  }
  if (auto* d = arg.get_if<double>()) return RuntimeValue(std::fabs(*d));
  return RuntimeValue();
}

Value ceil(RuntimeValue arg, const Call&) {
  if (auto d = numeric(arg)) return RuntimeValue(std::ceil(*d));
  return RuntimeValue();
}

Value floor(RuntimeValue arg, const Call&) {
  if (auto d = numeric(arg)) return RuntimeValue(std::floor(*d));
  return RuntimeValue();
}

Value round(RuntimeValue arg, const Call&) {
  // std::round rounds halfway cases away from zero.
  if (auto d = numeric(arg)) return RuntimeValue(std::round(*d));
  return RuntimeValue();
}

Value sign(RuntimeValue arg, const Call&) {
  if (auto* i = arg.get_if<int64_t>()) return RuntimeValue(int64_t{(*i > 0) - (*i < 0)});
  if (auto* d = arg.get_if<double>()) return RuntimeValue(int64_t{(*d > 0) - (*d < 0)});
  return RuntimeValue();
}

Value sqrt(RuntimeValue arg, const Call&) {
  if (auto d = numeric(arg)) return RuntimeValue(std::sqrt(*d));
  return RuntimeValue();
}

Value to_integer(RuntimeValue arg, const Call&) {
  if (auto* b = arg.get_if<bool>()) return RuntimeValue(int64_t{*b ? 1 : 0});
  if (arg.get_if<int64_t>()) return arg;
  if (auto* d = arg.get_if<double>()) return RuntimeValue(saturating_integer(*d));
  if (auto* s = arg.get_if<std::string>()) {
    if (auto i = parse_integer(strip_white_space(*s))) return RuntimeValue(*i);
  }
  return RuntimeValue();
}

Value to_float(RuntimeValue arg, const Call&) {
  if (auto* i = arg.get_if<int64_t>()) return RuntimeValue(static_cast<double>(*i));
  if (arg.get_if<double>()) return arg;
  if (auto* s = arg.get_if<std::string>()) {
    if (auto d = parse_float(strip_white_space(*s))) return RuntimeValue(*d);
  }
  return RuntimeValue();
}

Value to_boolean(RuntimeValue arg, const Call&) {
  if (arg.get_if<bool>()) return arg;
  if (auto* i = arg.get_if<int64_t>()) {
    if (*i == 0) return RuntimeValue(false);
    if (*i == 1) return RuntimeValue(true);
    return RuntimeValue();
  }
  if (auto* s = arg.get_if<std::string>()) {
    const std::string_view text = strip_white_space(*s);
    if (equals_ignoring_ascii_case(text, "true")) return RuntimeValue(true);
    if (equals_ignoring_ascii_case(text, "false")) return RuntimeValue(false);
  }
  return RuntimeValue();
}

Value to_string(RuntimeValue arg, const Call&) {
  if (arg.is_null() || arg.get_if<std::string>()) return arg;
  return RuntimeValue(runtime_value_to_text(arg));
}

}  // namespace korvel::builtin
