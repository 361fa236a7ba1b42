#include "korvel/core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace korvel::float_text {

namespace {

struct Decimal {
  bool negative;
  char digits[32];
  int ndigits;
  int exponent;  // power of ten of the first digit
};

template <class F>
Decimal decompose(F v) {
  Decimal d{};
  d.negative = std::signbit(v);
  F a = std::fabs(v);
  if (a == 0) {
    d.digits[0] = '0';
    d.ndigits = 1;
    d.exponent = 0;
    return d;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', r.ptr - buf));
  for (; p < e; ++p)
    if (*p != '.') d.digits[d.ndigits++] = *p;
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp);
  d.exponent = exp;
  return d;
}

// The text is put together on the stack and appended once: vectors write
// thousands of numbers per record, and growing the string a character at a
// time cost more than finding the digits. 64 bytes hold the longest form
// (a sign, "0.", five zeros and 17 digits; or 17 digits, "e+" and 3 more).
class Text {
 public:
  void put(char c) { buf_[n_++] = c; }
  void put(const char* s, size_t k) {
    std::memcpy(buf_ + n_, s, k);
    n_ += k;
  }
  void fill(size_t k, char c) {
    std::memset(buf_ + n_, c, k);
    n_ += k;
  }
  void append_to(std::string& out) const { out.append(buf_, n_); }

 private:
  char buf_[64];
  size_t n_ = 0;
};

void layout(std::string& out, const Decimal& d, int fixed_lo, int fixed_hi, bool plus_sign) {
  Text t;
  if (d.negative) t.put('-');
  const size_t ndigits = static_cast<size_t>(d.ndigits);
  if (d.exponent >= fixed_lo && d.exponent <= fixed_hi) {
    if (d.exponent < 0) {
      t.put("0.", 2);
      t.fill(static_cast<size_t>(-d.exponent - 1), '0');
      t.put(d.digits, ndigits);
    } else {
      const size_t int_digits = static_cast<size_t>(d.exponent + 1);
      if (ndigits <= int_digits) {
        t.put(d.digits, ndigits);
        t.fill(int_digits - ndigits, '0');
        t.put(".0", 2);
      } else {
        t.put(d.digits, int_digits);
        t.put('.');
        t.put(d.digits + int_digits, ndigits - int_digits);
      }
    }
    t.append_to(out);
    return;
  }
  t.put(d.digits[0]);
  if (ndigits > 1) {
    t.put('.');
    t.put(d.digits + 1, ndigits - 1);
  }
  t.put('e');
  if (d.exponent < 0) {
    t.put('-');
  } else if (plus_sign) {
    t.put('+');
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, d.exponent < 0 ? -d.exponent : d.exponent);
  t.put(buf, static_cast<size_t>(r.ptr - buf));
  t.append_to(out);
}

template <class F>
void debug(std::string& out, F v) {
  if (append_non_finite(out, v)) return;
  Decimal d = decompose(v);
  if (v == 0) {
    layout(out, d, 0, 0, false);
    return;
  }
  layout(out, d, -4, 15, false);
}

}  // namespace

void append_f64_json(std::string& out, double v) { layout(out, decompose(v), -5, 15, true); }
void append_f32_json(std::string& out, float v) { layout(out, decompose(v), -6, 12, true); }
void append_f64_shortest(std::string& out, double v) { layout(out, decompose(v), -5, 15, false); }
void append_f64_debug(std::string& out, double v) { debug(out, v); }

void append_f64_fixed(std::string& out, double v) {
  // The longest text is a subnormal: "-0." then 323 zeros and 17 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}
void append_f32_debug(std::string& out, float v) { debug(out, v); }

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace korvel::float_text

namespace korvel::float_text {

bool magnitude_overflows(std::string_view text) {
  size_t i = 0;
  if (text[i] == '-') ++i;
  int64_t int_digits = 0, lead = -1, index = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    if (lead < 0 && text[i] != '0') lead = index;
    ++index;
  }
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return int_digits - 1 - lead + exp > 0;
}

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits, an optional point with more digits, an optional exponent; at
// least one digit before the exponent.
bool is_decimal_syntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!is_decimal_syntax(text)) return std::nullopt;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                             std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      value = magnitude_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace korvel::float_text
