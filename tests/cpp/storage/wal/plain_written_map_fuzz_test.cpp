// is_plain_written_map lets a copier take a stored map's text as the text
// the map would be written as: whatever it accepts must read and write back
// to itself byte for byte, and what write_property_map makes of plain
// members it must accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

// Accepted text is the written form of the map it reads as.
void expect_round_trip_when_accepted(const std::string& text) {
  if (!value_json::is_plain_written_map(text)) return;
  auto map = value_json::property_map_from_slice(text);
  ASSERT_TRUE(map.has_value()) << text << ": " << map.error().to_string();
  std::string again;
  value_json::write_property_map(*map, again);
  ASSERT_EQ(again, text);
}

TEST(PlainWrittenMap, Cases) {
  struct Case {
    const char* text;
    bool plain;
  };
  const Case cases[] = {
      {"{}", true},
      {"{\"since\":2013}", true},
      {"{\"a\":null,\"b\":true,\"c\":false,\"d\":\"x y\",\"e\":-7,\"f\":0}", true},
      {"{\"$date\":5}", true},
      {"{\"a\":123456789012345678}", true},
      {"{\"\":1}", true},
      {"{\"a\":1234567890123456789}", false},  // 19 digits
      {"{\"a\":-0}", false},
      {"{\"a\":01}", false},
      {"{\"a\":1.5}", false},
      {"{\"a\":1e3}", false},
      {"{\"a\":-}", false},
      {"{\"a\":1,\"a\":2}", false},  // a repeat: the last value wins
      {"{\"b\":1,\"a\":2}", false},  // not in name order
      {"{\"a\":\"q\\\"\"}", false},
      {"{\"a\":\"\xc3\xa9\"}", false},
      {"{\"\xc3\xa9\":1}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\x7f\"}", false},
      {"{\"a\":[1]}", false},
      {"{\"a\":{\"$date\":1}}", false},
      {"{\"a\": 1}", false},
      {"{\"a\":1} ", false},
      {" {\"a\":1}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1", false},
      {"{\"a\":nul}", false},
      {"{\"a\":truex}", false},
      {"{\"a\"1}", false},
      {"{", false},
      {"", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_json::is_plain_written_map(c.text), c.plain) << c.text;
    expect_round_trip_when_accepted(c.text);
  }
}

// Texts assembled from plain tokens and near misses: those made of plain
// tokens only, names ascending, are accepted; every accepted one reads and
// writes back to itself; a byte changed, dropped or cut keeps that true.
TEST(PlainWrittenMapFuzz, AssembledTextsRoundTripWhenAccepted) {
  static const char* kPlainNames[] = {"a", "b", "since", "w x", "$date", "", "Z", "~"};
  static const char* kOtherNames[] = {"\xc3\xa9", "q\\\"", "t\\u0041", "\x01"};
  static const char* kPlainValues[] = {"null", "true", "false", "0", "7", "-12", "123456789012345678",
                                       "-123456789012345678", "\"s\"", "\"\"", "\"x y!~\""};
  static const char* kOtherValues[] = {"nul", "-0", "01", "1234567890123456789", "-9223372036854775808",
                                       "1.5", "1e3", "\"a\\\"b\"", "\"\xc3\xa9\"", "\"\x01\"", "[1]",
                                       "{\"$date\":3}", " 5", "5 ", "\"\x7f\"", "True", "-"};
  testing::RandomValues gen(20261216);
  for (int round = 0; round < 40000; ++round) {
    const size_t members = gen.below(5);
    std::vector<std::string> names;
    bool plain = true;
    for (size_t i = 0; i < members; ++i) {
      if (gen.below(8) == 0) {
        names.push_back(kOtherNames[gen.below(std::size(kOtherNames))]);
        plain = false;
      } else {
        names.push_back(kPlainNames[gen.below(std::size(kPlainNames))]);
      }
    }
    if (gen.below(4) != 0) std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); ++i) plain = plain && names[i - 1] < names[i];
    std::string text = "{";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += gen.below(30) == 0 ? ", " : ",";
      text += "\"" + names[i] + "\":";
      if (gen.below(8) == 0) {
        text += kOtherValues[gen.below(std::size(kOtherValues))];
        plain = false;
      } else {
        text += kPlainValues[gen.below(std::size(kPlainValues))];
      }
    }
    text += "}";
    if (text.find(", ") != std::string::npos) plain = false;
    if (plain) {
      ASSERT_TRUE(value_json::is_plain_written_map(text)) << text;
    }
    expect_round_trip_when_accepted(text);
    if (text.empty()) continue;
    std::string changed = text;
    const size_t at = gen.below(changed.size());
    switch (gen.below(4)) {
      case 0: changed[at] = static_cast<char>(gen.next()); break;
      case 1: changed.erase(at, 1); break;
      case 2: changed.resize(at); break;
      default: changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), "\"{}:,-0 \\"[gen.below(9)]);
    }
    expect_round_trip_when_accepted(changed);
    if (::testing::Test::HasFailure()) return;
  }
}

// Random maps of every kind of value as written: accepted or not, an
// accepted text is its own written form.
TEST(PlainWrittenMapFuzz, WrittenRandomMapsRoundTripWhenAccepted) {
  testing::RandomValues gen(77);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    value_json::write_property_map(gen.map(static_cast<int>(gen.below(3))), text);
    expect_round_trip_when_accepted(text);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvel
