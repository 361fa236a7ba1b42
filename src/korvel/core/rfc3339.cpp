#include "korvel/core/rfc3339.h"

#include <chrono>
#include <optional>

namespace korvel {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kDaysPer400Years = 146'097;
// Calendar range of accepted text, local and after the offset is applied.
constexpr int64_t kMinYear = -262'144;
constexpr int64_t kMaxYear = 262'143;

constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// std::chrono::year only spans -32767..32767, so dates are moved by whole
// 400-year cycles (after which the Gregorian calendar repeats exactly) into
// 1970..2369 before the calendar types see them.
Civil civil_from_days(int64_t days) {
  using namespace std::chrono;
  int64_t cycles = floor_div(days, kDaysPer400Years);
  int64_t in_cycle = days - cycles * kDaysPer400Years;
  year_month_day ymd{sys_days{std::chrono::days{in_cycle}}};
  return {static_cast<int>(ymd.year()) + cycles * 400, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

std::optional<int64_t> days_from_civil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  int64_t cycles = floor_div(y - 1970, 400);
  year_month_day ymd{year{static_cast<int>(y - cycles * 400)}, month{m}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count() + cycles * kDaysPer400Years;
}

void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

UtcInstant UtcInstant::now() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t s = floor_div(ns, kNanosPerSecond);
  return {s, static_cast<uint32_t>(ns - s * kNanosPerSecond)};
}

namespace rfc3339 {

std::string ParseError::to_string() const {
  switch (kind) {
    case Kind::OutOfRange: return "input is out of range";
    case Kind::Invalid: return "input contains invalid characters";
    case Kind::TooShort: return "premature end of input";
    case Kind::TooLong: return "trailing input";
  }
  return {};
}

void append(std::string& out, UtcInstant t) {
  int64_t seconds = t.seconds;
  int64_t nanos = t.nanos;
  // Keep at most one leap second in the fraction; more is not a valid
  // instant, so the surplus is carried into the seconds.
  if (nanos >= 2 * kNanosPerSecond) {
    seconds += nanos / kNanosPerSecond - 1;
    nanos = kNanosPerSecond + nanos % kNanosPerSecond;
  }
  int64_t days = floor_div(seconds, kSecondsPerDay);
  int64_t second_of_day = seconds - days * kSecondsPerDay;
  Civil c = civil_from_days(days);
  int64_t second = second_of_day % 60;
  if (nanos >= kNanosPerSecond) {
    second += 1;
    nanos -= kNanosPerSecond;
  }

  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    append_digits(out, c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : c.year, 4);
  }
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out += ':';
  append_digits(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<uint64_t>(second), 2);
  if (nanos != 0) {
    out += '.';
    if (nanos % 1'000'000 == 0) append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) append_digits(out, nanos / 1'000, 6);
    else append_digits(out, nanos, 9);
  }
  out += 'Z';
}

std::string format(UtcInstant t) {
  std::string out;
  out.reserve(32);
  append(out, t);
  return out;
}

namespace {

using Kind = ParseError::Kind;

// A cursor over the text; every step either advances or reports the fault.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::string_view rest() const { return s_; }
  bool empty() const { return s_.empty(); }

  // Skips Unicode white space (UTF-8).
  void skip_space() {
    while (size_t n = space_len()) s_.remove_prefix(n);
  }

  // 1 to max_digits decimal digits.
  Result<int64_t, ParseError> number(size_t max_digits) {
    if (s_.empty()) return unexpected(ParseError{Kind::TooShort});
    int64_t v = 0;
    size_t i = 0;
    for (; i < max_digits && i < s_.size(); ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') break;
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
        return unexpected(ParseError{Kind::OutOfRange});
    }
    if (i == 0) return unexpected(ParseError{Kind::Invalid});
    s_.remove_prefix(i);
    return v;
  }

  Result<void, ParseError> literal(char c) {
    if (s_.empty()) return unexpected(ParseError{Kind::TooShort});
    if (s_.front() != c) return unexpected(ParseError{Kind::Invalid});
    s_.remove_prefix(1);
    return {};
  }

  // A field bounded to [lo, hi], after optional leading white space.
  Result<int64_t, ParseError> field(size_t max_digits, int64_t lo, int64_t hi) {
    skip_space();
    int64_t v = KORVEL_TRY(number(max_digits));
    if (v < lo || v > hi) return unexpected(ParseError{Kind::OutOfRange});
    return v;
  }

  // Four digits, or a sign followed by any number of digits.
  Result<int64_t, ParseError> year() {
    skip_space();
    int64_t v;
    if (!s_.empty() && (s_.front() == '-' || s_.front() == '+')) {
      bool negative = s_.front() == '-';
      s_.remove_prefix(1);
      v = KORVEL_TRY(number(SIZE_MAX));
      if (negative) v = -v;
    } else {
      v = KORVEL_TRY(number(4));
    }
    if (v < INT32_MIN || v > INT32_MAX) return unexpected(ParseError{Kind::OutOfRange});
    return v;
  }

  // "." and 1 to 9 digits scaled to nanoseconds; further digits are dropped.
  Result<int64_t, ParseError> fraction() {
    if (s_.empty() || s_.front() != '.') return 0;
    s_.remove_prefix(1);
    size_t before = s_.size();
    int64_t v = KORVEL_TRY(number(9));
    for (size_t digits = before - s_.size(); digits < 9; ++digits) v *= 10;
    while (!s_.empty() && s_.front() >= '0' && s_.front() <= '9') s_.remove_prefix(1);
    return v;
  }

  // "UTC" (any case), "Z", "z", or a sign, two hour digits, optional colons
  // or white space, two minute digits. The sign may be "+", "-" or U+2212.
  // The range is checked by the caller once the whole text has been read.
  Result<int64_t, ParseError> offset_seconds() {
    if (s_.size() >= 3 && ascii_lower(s_[0]) == 'u' && ascii_lower(s_[1]) == 't' &&
        ascii_lower(s_[2]) == 'c') {
      s_.remove_prefix(3);
      return 0;
    }
    if (s_.empty()) return unexpected(ParseError{Kind::TooShort});
    if (s_.front() == 'Z' || s_.front() == 'z') {
      s_.remove_prefix(1);
      return 0;
    }
    bool negative;
    if (s_.front() == '+') {
      negative = false;
      s_.remove_prefix(1);
    } else if (s_.front() == '-') {
      negative = true;
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xE2\x88\x92")) {
      negative = true;
      s_.remove_prefix(3);
    } else {
      return unexpected(ParseError{Kind::Invalid});
    }
    if (s_.size() < 2) return unexpected(ParseError{Kind::TooShort});
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return unexpected(ParseError{Kind::Invalid});
    int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    while (!s_.empty()) {
      if (s_.front() == ':') s_.remove_prefix(1);
      else if (size_t n = space_len()) s_.remove_prefix(n);
      else break;
    }
    if (s_.size() < 2) return unexpected(ParseError{Kind::TooShort});
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return unexpected(ParseError{Kind::Invalid});
    if (s_[0] > '5') return unexpected(ParseError{Kind::OutOfRange});
    int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    int64_t total = hours * 3600 + minutes * 60;
    return negative ? -total : total;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

  // Byte length of the white-space character at the front, 0 if none.
  size_t space_len() const {
    if (s_.empty()) return 0;
    auto b = [&](size_t i) { return i < s_.size() ? static_cast<uint8_t>(s_[i]) : 0; };
    uint8_t c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (c0 == 0xE2 && b(1) == 0x80) {
      uint8_t c2 = b(2);
      if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  }

  std::string_view s_;
};

}  // namespace

Result<UtcInstant, ParseError> parse(std::string_view text) {
  Scanner sc(text);
  int64_t year = KORVEL_TRY(sc.year());
  sc.skip_space();
  KORVEL_TRY(sc.literal('-'));
  int64_t month = KORVEL_TRY(sc.field(2, 1, 12));
  sc.skip_space();
  KORVEL_TRY(sc.literal('-'));
  int64_t day = KORVEL_TRY(sc.field(2, 1, 31));

  if (sc.empty()) return unexpected(ParseError{Kind::TooShort});
  char sep = sc.rest().front();
  if (sep != 'T' && sep != 't' && sep != ' ') return unexpected(ParseError{Kind::Invalid});
  sc = Scanner(sc.rest().substr(1));

  int64_t hour = KORVEL_TRY(sc.field(2, 0, 23));
  sc.skip_space();
  KORVEL_TRY(sc.literal(':'));
  int64_t minute = KORVEL_TRY(sc.field(2, 0, 59));
  sc.skip_space();
  KORVEL_TRY(sc.literal(':'));
  int64_t second = KORVEL_TRY(sc.field(2, 0, 60));
  int64_t nanos = KORVEL_TRY(sc.fraction());
  sc.skip_space();
  int64_t offset = KORVEL_TRY(sc.offset_seconds());
  sc.skip_space();
  if (!sc.empty()) return unexpected(ParseError{Kind::TooLong});

  // An offset of a whole day or more is syntactically fine but no offset.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay)
    return unexpected(ParseError{Kind::OutOfRange});
  if (year < kMinYear || year > kMaxYear) return unexpected(ParseError{Kind::OutOfRange});
  auto days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!days) return unexpected(ParseError{Kind::OutOfRange});
  // Second 60 is a leap second: the instant of second 59 with the extra
  // second carried in the nanoseconds.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  int64_t utc = *days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  int64_t utc_year = civil_from_days(floor_div(utc, kSecondsPerDay)).year;
  if (utc_year < kMinYear || utc_year > kMaxYear) return unexpected(ParseError{Kind::OutOfRange});
  return UtcInstant{utc, static_cast<uint32_t>(nanos)};
}

}  // namespace rfc3339
}  // namespace korvel
