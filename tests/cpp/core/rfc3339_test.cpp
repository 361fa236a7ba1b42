/*
 * Checks the conversion between UtcInstant and RFC 3339 text in both directions. An instant is
 * whole seconds from 1970 plus nanos counted forward, and nanos of 1'000'000'000 or more mark a
 * leap second. The formatter writes one canonical form, while the parser takes several looser
 * spellings and reports failures through four fixed messages.
 */
#include "korvel/core/rfc3339.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::rfc3339 {
namespace {

// Seconds since 1970-01-01T00:00:00Z. The first is 20090 days of 86400 seconds plus 11045, which
// is 03:04:05. The year -1 and year 0 values lie 31536000 apart, a year of 365 days.
constexpr int64_t k20250102T030405 = 1735787045;
constexpr int64_t k20161231T235959 = 1483228799;
constexpr int64_t kYear0 = -62167219200;
constexpr int64_t kYearMinus1 = -62198755200;
constexpr int64_t kYear10000 = 253402300800;

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 1'500'000 nanos
// need six, giving .001500. Because nanos count forward, {-1, 500'000'000} is half a second before
// 1970. Years outside 0 to 9999 carry a sign.
TEST(Rfc3339, Format) {
  struct Case {
    UtcInstant t;
    std::string_view text;
  } cases[] = {
      {{k20250102T030405, 0}, "2025-01-02T03:04:05Z"},
      {{k20250102T030405, 1'500'000}, "2025-01-02T03:04:05.001500Z"},
      {{k20250102T030405, 120'000'000}, "2025-01-02T03:04:05.120Z"},
      {{k20250102T030405, 100}, "2025-01-02T03:04:05.000000100Z"},
      {{k20250102T030405, 999'999'999}, "2025-01-02T03:04:05.999999999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{951825600, 0}, "2000-02-29T12:00:00Z"},
      {{k20161231T235959, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{k20161231T235959, 1'250'000'000}, "2016-12-31T23:59:60.250Z"},
      {{kYear0, 0}, "0000-01-01T00:00:00Z"},
      {{kYearMinus1, 0}, "-0001-01-01T00:00:00Z"},
      {{kYear10000 - 1, 0}, "9999-12-31T23:59:59Z"},
      {{kYear10000, 0}, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.t), c.text);
}

// The offset is subtracted to reach UTC, so +02:00 takes 7200 seconds off. For 00:59:60.25+01:00
// the result is the second 23:59:59 of the day before, with 1'250'000'000 nanos. The literal with
// the Unicode minus is split because a hex escape takes every hex digit that follows, and \x92
// would swallow the 01.
TEST(Rfc3339, ParseRelaxedForms) {
  struct Case {
    std::string_view text;
    UtcInstant want;
  } cases[] = {
      {"2025-01-02T03:04:05Z", {k20250102T030405, 0}},
      {"2025-01-02t03:04:05z", {k20250102T030405, 0}},
      {"2025-01-02 03:04:05+02:00", {k20250102T030405 - 7200, 0}},
      {"2025-01-02T03:04:05-01:30", {k20250102T030405 + 5400, 0}},
      {"2025-01-02T03:04:05+0200", {k20250102T030405 - 7200, 0}},
      {"2025-01-02T03:04:05\xE2\x88\x92" "01:00", {k20250102T030405 + 3600, 0}},
      {"2025-01-02T03:04:05UTC", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05 utc", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05+00:00", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05.5Z", {k20250102T030405, 500'000'000}},
      {"2025-01-02T03:04:05.000000100Z", {k20250102T030405, 100}},
      {"2025-01-02T03:04:05.1234567891234Z", {k20250102T030405, 123'456'789}},
      {"2025-1-2T3:4:5Z", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05Z  ", {k20250102T030405, 0}},
      {"2016-12-31T23:59:60Z", {k20161231T235959, 1'000'000'000}},
      {"2017-01-01T00:59:60.25+01:00", {k20161231T235959, 1'250'000'000}},
      {"0000-01-01T00:00:00Z", {kYear0, 0}},
      {"-0001-01-01T00:00:00Z", {kYearMinus1, 0}},
      {"+10000-01-01T00:00:00Z", {kYear10000, 0}},
      {"1970-01-01T00:00:00+23:59", {-86340, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Trailing text is reported ahead of a bad offset: +24:00 alone is out of range, but +24:00x is
// trailing input. Years too long for an integer are out of range, not invalid. The last second of
// year 262143 at -01:00 fails because its UTC time falls in year 262144.
TEST(Rfc3339, ParseErrors) {
  constexpr std::string_view kOut = "input is out of range";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kTrailing = "trailing input";
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"", kShort},
      {"2025-01-02", kShort},
      {"2025-01-02T03:04:05", kShort},
      {"2025-01-02T03:04:05+02", kShort},
      {"2025-01-02T03:04:05+2", kShort},
      {"2025-01-02X03:04:05Z", kInvalid},
      {"abcd-01-02T03:04:05Z", kInvalid},
      {"2025/01/02T03:04:05Z", kInvalid},
      {"2025-01-02T03:04:05.Z", kInvalid},
      {"2025-01-02T03:04:05+ab:00", kInvalid},
      {"2025-01-02T03:04:05 EST", kInvalid},
      {"2025-01-02T03:04:05Zjunk", kTrailing},
      {"2025-01-02T03:04:05+24:00x", kTrailing},
      {"2025-13-02T03:04:05Z", kOut},
      {"2025-00-02T03:04:05Z", kOut},
      {"2025-02-30T03:04:05Z", kOut},
      {"2023-02-29T03:04:05Z", kOut},
      {"2025-01-32T03:04:05Z", kOut},
      {"2025-01-02T24:00:00Z", kOut},
      {"2025-01-02T03:60:05Z", kOut},
      {"2025-01-02T03:04:61Z", kOut},
      {"2025-01-02T03:04:05+24:00", kOut},
      {"2025-01-02T03:04:05+02:60", kOut},
      {"+262144-01-01T00:00:00Z", kOut},
      {"+262143-12-31T23:59:59-01:00", kOut},
      {"+99999999999-01-01T00:00:00Z", kOut},
      {"-99999999999999999999-01-01T00:00:00Z", kOut},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(Rfc3339, NowIsCurrentAndRoundTrips) {
  UtcInstant t = UtcInstant::now();
  EXPECT_GT(t.seconds, k20250102T030405);
  // The clock is expected to give ordinary seconds, without the leap second form.
  EXPECT_LT(t.nanos, 1'000'000'000u);
  EXPECT_EQ(parse(format(t)).value(), t);
}

}  // namespace
}  // namespace korvel::rfc3339
