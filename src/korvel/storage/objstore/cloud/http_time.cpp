/*
 * Converts between Unix times and fixed-layout date text, reading each field at a known position
 * and taking day and month names from its own tables. Formatting splits a second count with
 * to_civil and prints the fields. Parsing picks the fields out with digits, then from_civil checks
 * them and joins them into seconds, which the parsers scale to milliseconds. Text that strays from
 * the expected layout gives nullopt, and no state is kept between calls.
 */
#include "korvel/storage/objstore/cloud/http_time.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace korvel::cloud {
namespace {

// Index 0 is Sunday, as weekday::c_encoding() counts, so the order must stay.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month - 1, both when format_rfc1123 prints a name and when parse_rfc1123_ms looks one
// up.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, weekday;
};

Civil to_civil(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  // floor rounds toward the earlier day, which keeps the time of day non-negative before 1970: -1
  // becomes day -1 at 23:59:59, where truncation would pick day 0.
  const sys_days days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss hms{t - days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()), weekday{days}.c_encoding()};
}

std::optional<int64_t> from_civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  // ok() rejects dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum: 23:59:60 equals 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  // 30 Aug 2015 is day 16677, so 12:36:00 gives 16677 * 86400 + 45360 = 1440938160.
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// Reads exactly n digits at pos.
std::optional<unsigned> digits(std::string_view t, size_t pos, size_t n) {
  if (pos + n > t.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return v;
}

}  // namespace

std::string format_amz_datetime(int64_t unix_seconds) {
  const Civil c = to_civil(unix_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string format_rfc1123(int64_t unix_seconds) {
  const Civil c = to_civil(unix_seconds);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  return buf;
}

std::optional<int64_t> parse_rfc1123_ms(std::string_view t) {
  // "Sun, 30 Aug 2015 12:36:00 GMT"
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  // The checks above fix the length and separators, so these offsets are in range. The weekday
  // letters at 0 to 2 are not compared with the date.
  const auto day = digits(t, 5, 2);
  const auto year = digits(t, 12, 4);
  const auto hour = digits(t, 17, 2);
  const auto minute = digits(t, 20, 2);
  const auto second = digits(t, 23, 2);
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (t.substr(8, 3) == kMonths[i]) month = i + 1;
  if (!day || !year || !hour || !minute || !second || month == 0) return std::nullopt;
  const auto s = from_civil(static_cast<int>(*year), month, *day, *hour, *minute, *second);
  if (!s) return std::nullopt;
  return *s * 1000;
}

std::optional<int64_t> parse_iso8601_ms(std::string_view t) {
  // "2015-08-30T12:36:00[.fff...](Z|+hh:mm|-hh:mm)"
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The date and time fill positions 0 to 18; what follows is an optional fraction and then a
  // required zone.
  size_t pos = 19;
  int64_t ms = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Three digits count and later ones are dropped, not rounded: ".5" gives 500 and ".1239"
      // gives 100 + 20 + 3 = 123.
      if (n < 3) ms += (t[pos] - '0') * scale, scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const auto oh = digits(t, pos + 1, 2);
    const auto om = digits(t, pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 14:36:00+02:00 has offset 7200 and yields 12:36:00 UTC.
    offset = (t[pos] == '+' ? 1 : -1) * static_cast<int64_t>(*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (pos != t.size()) return std::nullopt;
  const auto s = from_civil(static_cast<int>(*year), *month, *day, *hour, *minute, *second);
  if (!s) return std::nullopt;
  return (*s - offset) * 1000 + ms;
}

int64_t unix_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace korvel::cloud
