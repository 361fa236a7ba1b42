#include "korvel/core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

void layout(std::string& out, const Decimal& d, int fixed_lo, int fixed_hi, bool plus_sign) {
  if (d.negative) out += '-';
  if (d.exponent >= fixed_lo && d.exponent <= fixed_hi) {
    if (d.exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-d.exponent - 1), '0');
      out.append(d.digits, d.ndigits);
    } else {
      int int_digits = d.exponent + 1;
      if (d.ndigits <= int_digits) {
        out.append(d.digits, d.ndigits);
        out.append(static_cast<size_t>(int_digits - d.ndigits), '0');
        out += ".0";
      } else {
        out.append(d.digits, int_digits);
        out += '.';
        out.append(d.digits + int_digits, d.ndigits - int_digits);
      }
    }
    return;
  }
  out += d.digits[0];
  if (d.ndigits > 1) {
    out += '.';
    out.append(d.digits + 1, d.ndigits - 1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, d.exponent < 0 ? -d.exponent : d.exponent);
  out.append(buf, r.ptr);
}

template <class F>
void debug(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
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

}  // namespace korvel::float_text
