#include "korvel/storage/objstore/cloud/http_time.h"

#include <gtest/gtest.h>

namespace korvel::cloud {
namespace {

TEST(HttpTime, FormatsSignatureAndHeaderDates) {
  EXPECT_EQ(format_amz_datetime(1369353600), "20130524T000000Z");
  EXPECT_EQ(format_amz_datetime(1440938160), "20150830T123600Z");
  EXPECT_EQ(format_rfc1123(1369353600), "Fri, 24 May 2013 00:00:00 GMT");
  EXPECT_EQ(format_rfc1123(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_rfc1123(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpTime, ParsesServiceTimes) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  const Case rfc1123[] = {
      {"Fri, 24 May 2013 00:00:00 GMT", 1369353600000},
      {"Sun, 30 Aug 2015 12:36:00 GMT", 1440938160000},
      {"Fri, 24 May 2013 00:00:00 UTC", std::nullopt},
      {"Fri, 31 Feb 2013 00:00:00 GMT", std::nullopt},
      {"Fri, 24 Foo 2013 00:00:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : rfc1123) EXPECT_EQ(parse_rfc1123_ms(c.text), c.ms) << c.text;
  const Case iso[] = {
      {"2013-05-24T00:00:00Z", 1369353600000},
      {"2013-05-24T00:00:00.123Z", 1369353600123},
      {"2013-05-24T00:00:00.1234567Z", 1369353600123},
      {"2013-05-24T02:00:00+02:00", 1369353600000},
      {"2013-05-23T22:30:00.5-01:30", 1369353600500},
      {"2013-05-24T00:00:00", std::nullopt},
      {"2013-05-24T00:00:00.Z", std::nullopt},
      {"2013-13-24T00:00:00Z", std::nullopt},
      {"2013-05-24T00:00:00Zjunk", std::nullopt},
  };
  for (const auto& c : iso) EXPECT_EQ(parse_iso8601_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace korvel::cloud
