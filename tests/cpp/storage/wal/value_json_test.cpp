/*
 * Fixes the JSON form of property values with tables of exact texts: what the writer produces,
 * what the reader accepts, and the wording and column of its errors. Finite numbers, strings and
 * float vectors are plain JSON, while variants that JSON could not tell apart are wrapped in an
 * object with a single key starting with `$`. A property map at the top is a bare object, yet the
 * same map used as a value needs the `$map` tag. The reader takes more spellings than the writer
 * emits, so reading has a table of its own.
 */
#include "korvel/storage/wal/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "storage/value_testing.h"

namespace korvel::value_json {
namespace {

using testing::same_map;
using testing::same_value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts from an empty buffer on each call, so the result is the text of v alone.
std::string text_of(const PropertyValue& v) {
  std::string out;
  write_value(v, out);
  return out;
}

// These wrappers name the variant that a brace list builds: vec({}) is an empty float vector and
// list({}) an empty list, which the writer has to keep apart as `[]` and `{"$list":[]}`.
PropertyValue vec(std::vector<float> v) { return PropertyValue(std::move(v)); }
PropertyValue list(PropertyList l) { return PropertyValue(std::move(l)); }
PropertyValue map_value(PropertyMap m) { return PropertyValue(std::move(m)); }
// Takes the scale first, like the JSON pair `[scale,[codes]]`, whereas VecI8 itself is initialised
// with the codes first.
PropertyValue i8vec(float scale, std::vector<int8_t> codes) {
  return PropertyValue(VecI8{std::move(codes), scale});
}

TEST(ValueJson, WritesEachVariant) {
  struct Case {
    PropertyValue value;
    std::string want;
  } cases[] = {
      {PropertyValue(), "null"},
      {PropertyValue(true), "true"},
      {PropertyValue(false), "false"},
      {PropertyValue(int64_t{1}), "1"},
      {PropertyValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PropertyValue(1.0), "1.0"},
      {PropertyValue(-0.0), "-0.0"},
      {PropertyValue(1e16), "1e+16"},
      {PropertyValue(0.000001), "1e-6"},
      {PropertyValue(123.45), "123.45"},
      // JSON has no number for these.
      {PropertyValue(kInf), "{\"$f64\":\"Infinity\"}"},
      {PropertyValue(-kInf), "{\"$f64\":\"-Infinity\"}"},
      {PropertyValue(kNaN), "{\"$f64\":\"NaN\"}"},
      {PropertyValue(-kNaN), "{\"$f64\":\"NaN\"}"},
      {list({PropertyValue(kNaN), PropertyValue(0.5)}), "{\"$list\":[{\"$f64\":\"NaN\"},0.5]}"},
      {PropertyValue("a\tb\x01/\xc3\xa9\""), "\"a\\tb\\u0001/\xc3\xa9\\\"\""},
      {PropertyValue(ByteString{0, 16, 255}), "{\"$bytes\":[0,16,255]}"},
      {PropertyValue(ByteString{}), "{\"$bytes\":[]}"},
      {vec({}), "[]"},
      {vec({0.000001f, 1e13f, 1.0f, -2.5f, 0.1f}), "[0.000001,1e+13,1.0,-2.5,0.1]"},
      {i8vec(0.5f, {-128, 0, 127}), "{\"$i8vec\":[0.5,[-128,0,127]]}"},
      {i8vec(1.0f, {}), "{\"$i8vec\":[1.0,[]]}"},
      {PropertyValue(Date{-1}), "{\"$date\":-1}"},
      {PropertyValue(DateTime{std::numeric_limits<int64_t>::min()}),
       "{\"$datetime\":-9223372036854775808}"},
      {list({}), "{\"$list\":[]}"},
      {map_value({}), "{\"$map\":{}}"},
      {list({map_value({{"k", PropertyValue()}}), PropertyValue(int64_t{-5})}),
       "{\"$list\":[{\"$map\":{\"k\":null}},-5]}"},
      // Names in byte order: upper case before lower case.
      {map_value({{"b", PropertyValue(int64_t{1})}, {"B", PropertyValue(int64_t{2})},
                  {"a", PropertyValue("x")}}),
       "{\"$map\":{\"B\":2,\"a\":\"x\",\"b\":1}}"},
  };
  // Compares text rather than parsed JSON, because spacing, number spelling and key order are all
  // part of the format.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.want) << c.want;
}

TEST(ValueJson, WritesPropertyMapsPlain) {
  // The names are given out of order on purpose of the check: sorted by unsigned byte they start
  // with 0x41, 0x7a and 0xc3, so the non-ASCII name has to come last. With signed bytes it would
  // come first.
  PropertyMap m{{"zeta", PropertyValue(1.5)}, {"Alpha", map_value({})}, {"\xc3\xa9", PropertyValue()}};
  std::string out;
  write_property_map(m, out);
  EXPECT_EQ(out, "{\"Alpha\":{\"$map\":{}},\"zeta\":1.5,\"\xc3\xa9\":null}");
  // Emptied so that the exact comparison below holds whether the writer appends to the string or
  // replaces it.
  out.clear();
  write_property_map({}, out);
  EXPECT_EQ(out, "{}");
}

// A number without fraction or exponent becomes an int64 if it fits in 64 bits, signed or
// unsigned. Above 2^63 - 1 its bits are reinterpreted: 18446744073709551615 (2^64 - 1) gives -1,
// and 9223372036854775808 (2^63) gives the int64 minimum. One step beyond either end, at 2^64 or
// -2^63 - 1, the result is a double. -0 is a double too, since an integer cannot hold the sign.
TEST(ValueJson, ReadsEachForm) {
  // In the rounding rows, floats near 2^60 are 2^37 apart, so 2^36 is exactly half a step. The
  // nearest double drops the + 1 and leaves a tie, which rounds to even, 2^60; the direct
  // conversion still sees the + 1 and rounds up to 2^60 + 2^37. Other rows show that a bare `{}`
  // is null, so an empty map must be tagged, that a tag is matched after its escapes are decoded,
  // and that the last of two equal names wins.
  struct Case {
    std::string text;
    PropertyValue want;
  } cases[] = {
      {"null", PropertyValue()},
      {"true", PropertyValue(true)},
      {"1", PropertyValue(int64_t{1})},
      {"1.0", PropertyValue(1.0)},
      {"-0.0", PropertyValue(-0.0)},
      {"-0", PropertyValue(-0.0)},
      {"1e+16", PropertyValue(1e16)},
      {"18446744073709551615", PropertyValue(int64_t{-1})},
      {"9223372036854775808", PropertyValue(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775808", PropertyValue(std::numeric_limits<int64_t>::min())},
      {"18446744073709551616", PropertyValue(18446744073709551616.0)},
      {"-9223372036854775809", PropertyValue(-9223372036854775809.0)},
      {"\"\\u00e9\\ud83d\\ude00\"", PropertyValue("\xc3\xa9\xf0\x9f\x98\x80")},
      {"[]", vec({})},
      {"[1,2.5]", vec({1.0f, 2.5f})},
      {"[-0]", vec({-0.0f})},
      {"[1e39,-1e39]", vec({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})},
      // A Vec element goes through the nearest double; a scale given as an
      // integer converts directly (2^60 + 2^36 + 1 tells them apart).
      {"[1152921573326323713]", vec({1152921504606846976.0f})},
      {"{\"$i8vec\":[1152921573326323713,[]]}", i8vec(1152921642045800448.0f, {})},
      {"{\"$i8vec\":[2,[-128,127]]}", i8vec(2.0f, {-128, 127})},
      {"{\"$i8vec\":[0.1,[]]}", i8vec(0.1f, {})},
      {"{}", PropertyValue()},
      {" { } ", PropertyValue()},
      {"{\"$list\":[]}", list({})},
      {"{\"$map\":{}}", map_value({})},
      {"{\"$map\":{\"a\":1,\"a\":2}}", map_value({{"a", PropertyValue(int64_t{2})}})},
      {"{\"$list\":[{},[1],\"x\",{\"$date\":3}]}",
       list({PropertyValue(), vec({1.0f}), PropertyValue("x"), PropertyValue(Date{3})})},
      {"{\"$date\":-2147483648}", PropertyValue(Date{std::numeric_limits<int32_t>::min()})},
      {"{\"$datetime\":9223372036854775807}", PropertyValue(DateTime{std::numeric_limits<int64_t>::max()})},
      {"{\"$bytes\":[0,255]}", PropertyValue(ByteString{0, 255})},
      {"{\"$dat\\u0065\":5}", PropertyValue(Date{5})},
      {" {\n\"$date\" :\t5 }\r\n", PropertyValue(Date{5})},
      {"{\"$f64\":\"Infinity\"}", PropertyValue(kInf)},
      {"{\"$f64\":\"-Infinity\"}", PropertyValue(-kInf)},
      {"{\"$f64\":\"NaN\"}", PropertyValue(kNaN)},
      {"{\"$f64\":\"\\u004eaN\"}", PropertyValue(kNaN)},
      {"{\"$map\":{\"x\":{\"$f64\":\"-Infinity\"}}}", map_value({{"x", PropertyValue(-kInf)}})},
  };
  for (const auto& c : cases) {
    auto v = value_from_slice(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    // The NaN rows need a comparison in which NaN matches NaN, which == on doubles does not give.
    EXPECT_TRUE(same_value(*v, c.want)) << c.text;
  }
}

// The column tells how far the reader had got. In `{"$date":2147483648}` the number is read to its
// end, 9 + 10 = column 19, before the i32 range check fails. A bracket of the wrong kind is not
// consumed, so `[[1]]` reports column 1, and empty input reports column 0. Invalid UTF-8 is
// reported after the closing quote, and trailing text at its first extra byte.
TEST(ValueJson, ReadFailures) {
  // The messages are compared in full, so the order of the tags matters here as well as their
  // names.
  const std::string kTags = "one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`, `$f64`";
  // A second key is rejected as soon as its name has been read, before its value: the broken `[}`
  // after "x" is never parsed, and even a missing colon gives the same message. The comma alone is
  // not enough; `{"$date":1,}` is reported as a trailing comma.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[\"a\"]", "invalid type: string \"a\", expected f64 at line 1 column 4"},
      {"[null]", "invalid type: null, expected f64 at line 1 column 5"},
      {"[[1]]", "invalid type: sequence, expected f64 at line 1 column 1"},
      {"{\"name\":1}", "unknown field `name`, expected " + kTags + " at line 1 column 7"},
      {"{\"$DATE\":1}", "unknown field `$DATE`, expected " + kTags + " at line 1 column 8"},
      {"{\"a\":{\"b\":1}}", "unknown field `a`, expected " + kTags + " at line 1 column 4"},
      {"{\"$date\":1,\"$list\":[]}", "$date map must have exactly one key at line 1 column 18"},
      {"{\"$datetime\":1,\"x\":[}", "$datetime map must have exactly one key at line 1 column 18"},
      {"{\"$list\":[],\"a\":1}", "$list map must have exactly one key at line 1 column 15"},
      {"{\"$map\":{},\"a\":1}", "$map map must have exactly one key at line 1 column 14"},
      {"{\"$bytes\":[],\"a\":1}", "$bytes map must have exactly one key at line 1 column 16"},
      {"{\"$i8vec\":[1,[]],\"a\":1}", "$i8vec map must have exactly one key at line 1 column 20"},
      {"{\"$date\":1,\"x\"", "$date map must have exactly one key at line 1 column 14"},
      {"{\"$date\":1,}", "trailing comma at line 1 column 12"},
      {"{\"$date\":1 \"x\":2}", "expected `,` or `}` at line 1 column 12"},
      {"{\"$date\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"{\"$date\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {"{\"$date\":1.5}", "invalid type: floating point `1.5`, expected i32 at line 1 column 12"},
      {"{\"$date\":null}", "invalid type: null, expected i32 at line 1 column 13"},
      {"{\"$date\":[]}", "invalid type: sequence, expected i32 at line 1 column 9"},
      {"{\"$datetime\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {"{\"$datetime\":\"x\"}", "invalid type: string \"x\", expected i64 at line 1 column 16"},
      {"{\"$bytes\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"$bytes\":[-1]}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"$bytes\":[1.5]}", "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
      {"{\"$bytes\":\"AA==\"}", "invalid type: string \"AA==\", expected a sequence at line 1 column 16"},
      {"{\"$i8vec\":[0.5]}", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {"{\"$i8vec\":[]}", "invalid length 0, expected a tuple of size 2 at line 1 column 12"},
      {"{\"$i8vec\":[0.5,[1],2]}", "trailing characters at line 1 column 20"},
      {"{\"$i8vec\":[0.5,[1],]}", "trailing comma at line 1 column 20"},
      {"{\"$i8vec\":5}", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 11"},
      {"{\"$i8vec\":[0.5,[128]]}", "invalid value: integer `128`, expected i8 at line 1 column 19"},
      {"{\"$i8vec\":[0.5,[-129]]}", "invalid value: integer `-129`, expected i8 at line 1 column 20"},
      {"{\"$i8vec\":[0.5,[1.0]]}", "invalid type: floating point `1.0`, expected i8 at line 1 column 19"},
      {"{\"$i8vec\":[\"x\",[1]]}", "invalid type: string \"x\", expected f32 at line 1 column 14"},
      {"{\"$i8vec\":[null,[1]]}", "invalid type: null, expected f32 at line 1 column 15"},
      {"{\"$i8vec\":[0.5,5]}", "invalid type: integer `5`, expected a sequence at line 1 column 16"},
      {"{\"$f64\":\"nan\"}",
       "invalid value: string \"nan\", expected \"NaN\", \"Infinity\" or \"-Infinity\" at line 1 "
       "column 13"},
      {"{\"$f64\":\"1.5\"}",
       "invalid value: string \"1.5\", expected \"NaN\", \"Infinity\" or \"-Infinity\" at line 1 "
       "column 13"},
      {"{\"$f64\":1.5}", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {"{\"$f64\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"$f64\":\"NaN\",\"a\":1}", "$f64 map must have exactly one key at line 1 column 17"},
      {"{\"$list\":5}", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"{\"$list\":[{\"x\":1}]}", "unknown field `x`, expected " + kTags + " at line 1 column 14"},
      {"{\"$map\":[]}", "invalid type: sequence, expected a map at line 1 column 8"},
      {"{\"$map\":{\"a\":}}", "expected value at line 1 column 14"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = value_from_slice(c.text);
    // ASSERT leaves the test here, so error() below is reached only when there is an error to
    // read.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().to_string(), c.want) << c.text;
  }
}

// At the top `{}` is an empty map and null is refused, while inside the map the value `{}` reads
// as null. The repeated "a" keeps its later value, 2.
TEST(ValueJson, PropertyMapReads) {
  auto m = property_map_from_slice(" {\"a\":1,\"b\":{},\"a\":2} \n");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(same_map(*m, {{"a", PropertyValue(int64_t{2})}, {"b", PropertyValue()}}));
  auto empty = property_map_from_slice("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":{\"b\":1}}",
       "unknown field `b`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, "
       "`$i8vec`, `$f64` at line 1 column 9"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = property_map_from_slice(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.want) << c.text;
  }
}

// Each level of List or Map costs two units: the tag object and its body.
std::string nested_lists(int levels, std::string_view inner) {
  std::string s;
  // Each opener is ten characters long, so inner starts at column 10 * levels + 1.
  for (int i = 0; i < levels; ++i) s += "{\"$list\":[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

// The budget allows 127 units. 63 lists use 126, which leaves one for a plain array or for a tag
// object around a scalar; a further tagged list needs two and fails.
TEST(ValueJson, NestingBudget) {
  EXPECT_TRUE(value_from_slice(nested_lists(63, "[1]")).has_value());        // 127 levels
  EXPECT_TRUE(value_from_slice(nested_lists(63, "{\"$date\":1}")).has_value());
  EXPECT_TRUE(value_from_slice(nested_lists(63, "{\"$f64\":\"NaN\"}")).has_value());
  auto deep = value_from_slice(nested_lists(63, "{\"$list\":[]}"));          // 128 levels
  ASSERT_FALSE(deep.has_value());
  // 63 openers take 630 characters, and the limit is hit at the tenth character of the next one,
  // its `[`.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 640");
  // The array of `$bytes` costs a unit just like a list body, so this also reaches 128.
  auto deep_vec = value_from_slice(nested_lists(63, "{\"$bytes\":[]}"));
  ASSERT_FALSE(deep_vec.has_value());
  EXPECT_EQ(deep_vec.error().message, "recursion limit exceeded");
  std::string maps;
  // 64 maps at two units each come to 128, so the innermost map body is already too deep and the
  // scalar 1 plays no part.
  for (int i = 0; i < 64; ++i) maps += "{\"$map\":{\"k\":";
  maps += "1";
  for (int i = 0; i < 64; ++i) maps += "}}";
  auto deep_map = value_from_slice(maps);
  ASSERT_FALSE(deep_map.has_value());
  EXPECT_EQ(deep_map.error().message, "recursion limit exceeded");
}

// NaN and infinity are storable as doubles, which have the `$f64` form, but not as vector elements
// or as an int8 vector scale. A fault deep inside a value is reported under the outermost
// property: the bad vector sits at "x" within a list, yet the message names 'l'. A top-level name
// that is not UTF-8 is not echoed. The bytes ed a0 80 encode a surrogate, which UTF-8 forbids.
TEST(ValueJson, CheckStorable) {
  const float kNaNf = std::numeric_limits<float>::quiet_NaN();
  const float kInff = std::numeric_limits<float>::infinity();
  struct Case {
    PropertyMap map;
    const char* want;  // nullptr: storable
  } cases[] = {
      {{{"f", PropertyValue(kNaN)}, {"g", PropertyValue(kInf)}}, nullptr},
      {{{"emb", vec({1.0f, kNaNf})}}, "type error: property 'emb': vector element 1 is not finite"},
      {{{"emb", vec({-kInff})}}, "type error: property 'emb': vector element 0 is not finite"},
      {{{"q", i8vec(kInff, {1})}}, "type error: property 'q': int8 vector scale is not finite"},
      {{{"l", list({map_value({{"x", vec({kNaNf})}})})}},
       "type error: property 'l': vector element 0 is not finite"},
      {{{"s", PropertyValue("\xff")}}, "type error: property 's': text is not valid UTF-8"},
      {{{"\xc3", PropertyValue(int64_t{1})}}, "type error: property name is not valid UTF-8"},
      {{{"m", map_value({{"\xed\xa0\x80", PropertyValue()}})}},
       "type error: property 'm': property name is not valid UTF-8"},
      {{{"v", vec({1.0f, -0.0f, 3.4e38f})}, {"s", PropertyValue("\xc3\xa9")}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_storable(c.map);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      // A storable map has no error, so the checks of kind and text below must be skipped.
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Type);
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // A single value has no property name, so the message lacks that prefix; message() also omits
  // the "type error: " that to_string() adds.
  auto single = check_storable(vec({kNaNf}));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message(), "vector element 0 is not finite");
  EXPECT_TRUE(check_storable(PropertyValue(kNaN)).has_value());
}

}  // namespace
}  // namespace korvel::value_json
