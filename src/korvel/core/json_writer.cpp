/*
 * Appends JSON tokens to the end of a caller's string, keeping what is already there. Strings are
 * scanned against an escape table built at compile time, integers are formatted backwards in a
 * stack buffer two digits at a time, and finite floats are passed on to float_text.
 */
#include "korvel/core/json_writer.h"

#include <array>
#include <cmath>
#include <cstring>

#include "korvel/core/float_text.h"

namespace korvel::json {

namespace {

// 0 = copy, 'u' = \u00xx, otherwise the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // These entries overwrite the 'u' set by the loop, so they must come after it.
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char e = kEscape[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    // Flushes the plain bytes before this one: for a"b, the a is copied, then \" is written, and b
    // goes out with the final append.
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += e;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_u64(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits. 12345 is stored as 45, then 23, then 1, from the buffer's
  // end towards its start.
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  while (v >= 100) {
    unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  out.append(p, end);
}

void append_i64(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    // Negating in unsigned arithmetic keeps the smallest int64_t well defined: its magnitude,
    // 2^63, does not fit in int64_t.
    append_u64(out, ~static_cast<uint64_t>(v) + 1);
  } else {
    append_u64(out, static_cast<uint64_t>(v));
  }
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    append_null(out);
    return;
  }
  float_text::append_f64_json(out, v);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    append_null(out);
    return;
  }
  float_text::append_f32_json(out, v);
}

}  // namespace korvel::json
