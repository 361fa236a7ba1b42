#include "korvel/core/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "korvel/core/shortest_f32.h"

namespace korvel::float_text {

namespace {

// "00" to "99": two digits per division when writing a number.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// The shortest digits of a value and the power of ten of the first. Vectors
// write thousands of numbers per record, so the text is built with fixed
// 32-byte copies (no library call per piece): every digit has 32 readable
// bytes after it in `buf`, and the text has kSlack bytes of room.
struct Decimal {
  char buf[64];
  int first;  // index of the first digit in buf
  int ndigits;
  int exponent;
  bool negative;
};

// The longest text is 25 bytes ("-0.0000" and 17 digits, or a sign, 17
// digits, a point and "e+308"); a 32-byte copy may start near its end.
constexpr size_t kSlack = 64;

void decompose(double v, Decimal& d) {
  d.negative = std::signbit(v);
  const double a = std::fabs(v);
  if (a == 0) {
    d.buf[0] = '0';
    d.first = 0;
    d.ndigits = 1;
    d.exponent = 0;
    return;
  }
  // "d.ddde+XX" written one byte in, so that moving the first digit over
  // the point leaves the digits side by side.
  char* text = d.buf + 1;
  const auto r = std::to_chars(text, d.buf + sizeof d.buf, a, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<size_t>(r.ptr - text)));
  if (text[1] == '.') {
    text[1] = text[0];
    d.first = 2;
  } else {
    d.first = 1;
  }
  d.ndigits = static_cast<int>(e - (d.buf + d.first));
  int exponent = 0;
  for (const char* p = e + 2; p < r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  d.exponent = e[1] == '-' ? -exponent : exponent;
}

void decompose(float v, Decimal& d) {
  d.negative = std::signbit(v);
  const ShortestF32 s = shortest_f32(v);
  // At most 9 digits, ending at buf + 16.
  char* const end = d.buf + 16;
  char* p = end;
  uint32_t n = s.digits;
  for (; n >= 100; n /= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (n % 100)], 2);
  }
  if (n >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * n], 2);
  } else {
    *--p = static_cast<char>('0' + n);
  }
  d.first = static_cast<int>(p - d.buf);
  d.ndigits = static_cast<int>(end - p);
  d.exponent = s.exponent + d.ndigits - 1;
}

// Writes the text at `p` and returns its end.
char* layout(char* p, const Decimal& d, int fixed_lo, int fixed_hi, bool plus_sign) {
  const char* digits = d.buf + d.first;
  const size_t ndigits = static_cast<size_t>(d.ndigits);
  if (d.negative) *p++ = '-';
  if (d.exponent >= fixed_lo && d.exponent <= fixed_hi) {
    if (d.exponent < 0) {
      std::memcpy(p, "0.", 2);
      std::memset(p + 2, '0', 32);
      p += 2 + (-d.exponent - 1);
      std::memcpy(p, digits, 32);
      return p + ndigits;
    }
    const size_t int_digits = static_cast<size_t>(d.exponent + 1);
    std::memcpy(p, digits, 32);
    if (ndigits <= int_digits) {
      p += ndigits;
      std::memset(p, '0', 32);
      p += int_digits - ndigits;
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
    p += int_digits;
    *p++ = '.';
    std::memcpy(p, digits + int_digits, 32);
    return p + (ndigits - int_digits);
  }
  *p++ = digits[0];
  if (ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, 32);
    p += ndigits - 1;
  }
  *p++ = 'e';
  if (d.exponent < 0) {
    *p++ = '-';
  } else if (plus_sign) {
    *p++ = '+';
  }
  int e = d.exponent < 0 ? -d.exponent : d.exponent;
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    e %= 100;
    std::memcpy(p, &kDigitPairs[2 * e], 2);
    return p + 2;
  }
  if (e >= 10) {
    std::memcpy(p, &kDigitPairs[2 * e], 2);
    return p + 2;
  }
  *p++ = static_cast<char>('0' + e);
  return p;
}

template <class F>
void append(std::string& out, F v, int fixed_lo, int fixed_hi, bool plus_sign) {
  Decimal d;
  decompose(v, d);
  const size_t old = out.size();
  out.resize_and_overwrite(old + kSlack, [&](char* p, size_t) {
    return static_cast<size_t>(layout(p + old, d, fixed_lo, fixed_hi, plus_sign) - p);
  });
}

// Zero falls in the fixed range as well: "0.0".
template <class F>
void debug(std::string& out, F v) {
  if (append_non_finite(out, v)) return;
  append(out, v, -4, 15, false);
}

}  // namespace

void append_f64_json(std::string& out, double v) { append(out, v, -5, 15, true); }
void append_f32_json(std::string& out, float v) { append(out, v, -6, 12, true); }
void append_f64_shortest(std::string& out, double v) { append(out, v, -5, 15, false); }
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
