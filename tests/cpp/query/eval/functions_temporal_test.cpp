/*
 * Checks the date and time functions: parsing text, passing through values that already have the
 * right type, refusing other input, and reading the clock when called without arguments. The
 * parsing tests are tables run by expect_calls, with dates expected as days and datetimes as
 * microseconds since 1970-01-01 UTC. The clock test cannot use fixed results, so it calls the
 * functions directly and compares them with readings taken before and after.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "query/eval/call_table.h"

namespace korvel {
namespace {

using testing::CallCase;
using testing::expect_calls;

TEST(TemporalFunctions, DateFromText) {
  const std::string usage = "error: date() takes no arguments or a single YYYY-MM-DD string";
  // The message quotes the input unchanged, including a leading space or an empty text, so each
  // failing row repeats its own argument.
  const auto unparsable = [](const char* text) {
    return std::string("error: date(): could not parse `") + text + "` as YYYY-MM-DD";
  };
  // Days before 1970 are negative, and year 0000 is accepted. The leap year rule is checked at
  // both century cases: 2000 has a February 29, 1900 has none. The text must be exactly
  // YYYY-MM-DD: missing zeros, spaces around it or a time after it make it unparsable. Input that
  // is not text, a date or null gets the usage error instead, and so do two nulls, since the count
  // is checked before null is.
  const CallCase cases[] = {
      {"date", "'1970-01-01'", "Date(0)"},
      {"date", "'1969-12-31'", "Date(-1)"},
      {"date", "'2024-02-29'", "Date(19782)"},
      {"date", "'2000-02-29'", "Date(11016)"},
      {"date", "'0000-01-01'", "Date(-719528)"},
      {"date", "'9999-12-31'", "Date(2932896)"},
      {"date", "date(12)", "Date(12)"},
      {"date", "null", "Null"},
      {"date", "'2023-02-29'", unparsable("2023-02-29")},
      {"date", "'1900-02-29'", unparsable("1900-02-29")},
      {"date", "'2024-02-29x'", unparsable("2024-02-29x")},
      {"date", "' 2024-02-29'", unparsable(" 2024-02-29")},
      {"date", "'2024-13-01'", unparsable("2024-13-01")},
      {"date", "'2024-00-10'", unparsable("2024-00-10")},
      {"date", "'2024-01-00'", unparsable("2024-01-00")},
      {"date", "'2024-1-2'", unparsable("2024-1-2")},
      {"date", "'24-01-02'", unparsable("24-01-02")},
      {"date", "'2024-01-02T00:00:00'", unparsable("2024-01-02T00:00:00")},
      {"date", "''", unparsable("")},
      {"date", "datetime(0)", usage},
      {"date", "1", usage},
      {"date", "'2024-01-01', '2024-01-01'", usage},
      {"date", "null, null", usage},
  };
  expect_calls(cases);
}

TEST(TemporalFunctions, DateTimeFromText) {
  const auto unparsable = [](const char* text) {
    return std::string("error: datetime(): could not parse `") + text +
           "` as an ISO-8601 datetime";
  };
  // 2024-01-02T03:04:05Z
  const std::string instant = "DateTime(1704164645000000)";
  // An offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05, and 23:34:05-03:30 on
  // January 1 is 03:04:05 on January 2. Text without an offset is read as UTC, and a bare date as
  // its midnight. Digits past the microsecond are cut, not rounded, so .1234567 ends in 123456. A
  // fraction without an offset is refused, although the same text with Z parses.
  const CallCase cases[] = {
      {"datetime", "'2024-01-02T03:04:05Z'", instant},
      {"datetime", "'2024-01-02t03:04:05z'", instant},
      {"datetime", "'2024-01-02 03:04:05Z'", instant},
      {"datetime", "'2024-01-02 03:04:05'", instant},
      {"datetime", "'2024-01-02T03:04:05'", instant},
      {"datetime", "'2024-01-02T05:04:05+02:00'", instant},
      {"datetime", "'2024-01-01T23:34:05-03:30'", instant},
      {"datetime", "'2024-01-02T03:04:05+00:00'", instant},
      {"localdatetime", "'2024-01-02T03:04:05Z'", instant},
      {"datetime", "'2024-01-02T03:04:05.1234567Z'", "DateTime(1704164645123456)"},
      {"datetime", "'2024-01-02T03:04:05.5Z'", "DateTime(1704164645500000)"},
      {"datetime", "'2024-01-02T03:04:05.000001+01:00'", "DateTime(1704161045000001)"},
      {"datetime", "'2024-01-02'", "DateTime(1704153600000000)"},
      {"localdatetime", "'2024-01-02'", "DateTime(1704153600000000)"},
      {"datetime", "'1970-01-01T00:00:00Z'", "DateTime(0)"},
      {"datetime", "'1969-12-31T23:59:59.999999Z'", "DateTime(-1)"},
      // Second 60 is second 0 of the next minute, in every form.
      {"datetime", "'2016-12-31T23:59:60Z'", "DateTime(1483228800000000)"},
      {"datetime", "'2016-12-31 23:59:60'", "DateTime(1483228800000000)"},
      {"datetime", "'2017-01-01T00:00:00Z'", "DateTime(1483228800000000)"},
      {"datetime", "'2016-12-31T23:59:60.5Z'", "DateTime(1483228800500000)"},
      {"datetime", "datetime(77)", "DateTime(77)"},
      {"datetime", "null", "Null"},
      {"localdatetime", "null", "Null"},
      {"datetime", "'2024-01-02T03:04:05.5'", unparsable("2024-01-02T03:04:05.5")},
      {"datetime", "'2024-01-02T03:04'", unparsable("2024-01-02T03:04")},
      {"datetime", "'2024-01-02T24:00:00Z'", unparsable("2024-01-02T24:00:00Z")},
      {"datetime", "'2024-01-02T03:60:00Z'", unparsable("2024-01-02T03:60:00Z")},
      {"datetime", "'2024-01-02T03:04:61Z'", unparsable("2024-01-02T03:04:61Z")},
      {"datetime", "'2024-01-02T03:04:05.Z'", unparsable("2024-01-02T03:04:05.Z")},
      {"datetime", "'2024-01-02T03:04:05+0200'", unparsable("2024-01-02T03:04:05+0200")},
      {"datetime", "'2024-01-02T03:04:05+24:00'", unparsable("2024-01-02T03:04:05+24:00")},
      {"datetime", "'2024-01-02T03:04:05 UTC'", unparsable("2024-01-02T03:04:05 UTC")},
      {"datetime", "'2024-02-30T00:00:00Z'", unparsable("2024-02-30T00:00:00Z")},
      {"datetime", "'2024-01-02x'", unparsable("2024-01-02x")},
      {"localdatetime", "'x'", unparsable("x")},
      {"datetime", "1", "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"localdatetime", "1",
       "error: localdatetime() takes no arguments or a single ISO-8601 string"},
      {"datetime", "date(0)", "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"datetime", "'a', 'b'", "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"timestamp", "null", "error: timestamp() takes no arguments"},
      {"timestamp", "1", "error: timestamp() takes no arguments"},
  };
  // Only the text forms convert between kinds: a Date value passed to datetime() is a usage error,
  // just as a DateTime is for date(). timestamp() takes no argument at all, so even null is
  // refused rather than answered with Null.
  expect_calls(cases);
}

// The no-argument forms read the UTC clock, truncated to their unit.
TEST(TemporalFunctions, ClockReadings) {
  using namespace std::chrono;
  const auto micros_now = [] {
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  };
  // The two readings enclose all four calls, so the checks hold however long the calls take, as
  // long as the system clock is not set back in between.
  const int64_t before = micros_now();
  auto date = call_builtin_function("date", {}, {});
  auto datetime = call_builtin_function("datetime", {}, {});
  auto local = call_builtin_function("localdatetime", {}, {});
  auto timestamp = call_builtin_function("timestamp", {}, {});
  const int64_t after = micros_now();
  // The results are dereferenced below, so a failed call has to stop the test here.
  ASSERT_TRUE(date && datetime && local && timestamp);
  const int32_t days = date->get_if<Date>()->days;
  // Both bounds are turned into whole days, so the check still holds when midnight passes between
  // the readings. The division truncates, which matches whole days for a clock after 1970.
  EXPECT_GE(days, before / 86'400'000'000);
  EXPECT_LE(days, after / 86'400'000'000);
  for (const auto* v : {&*datetime, &*local}) {
    EXPECT_GE(v->get_if<DateTime>()->micros, before);
    EXPECT_LE(v->get_if<DateTime>()->micros, after);
  }
  // timestamp() counts milliseconds, so the microsecond bounds are divided by 1000 and truncated
  // the same way.
  EXPECT_GE(*timestamp->get_if<int64_t>(), before / 1000);
  EXPECT_LE(*timestamp->get_if<int64_t>(), after / 1000);
}

}  // namespace
}  // namespace korvel
