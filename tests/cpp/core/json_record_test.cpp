/*
 * Pins down the record codec with exact texts: what a document reads to, what is written back, and
 * the message and column of each error. Most cases go through read_sample, which turns either
 * outcome into one string, so a table of inputs and expected strings is enough. The Holder cases
 * cover a tagged member that is buffered before it is read. The last test leaves records aside and
 * checks the codec for maps.
 */
#include "korvel/core/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/json_value.h"
#include "core/json_record_samples.h"

namespace korvel::json {
namespace {

// Each input is compared by the text written back, so different spellings of one record must meet
// in the same output. Key order, whitespace, escapes and unknown members leave no trace in it.
TEST(JsonRecord, ObjectAndPositionalForms) {
  // The shortest valid record with its defaults filled in: counts becomes an empty array, inner
  // null and color red, while digest has no key at all. An explicit null for digest gives the same
  // text.
  const std::string kA = "ok: {\"id\":1,\"name\":\"a\",\"counts\":[],\"inner\":null,\"color\":\"red\"}";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"id\":1,\"name\":\"a\"}", kA},
      {" {\"name\" : \"a\" , \"id\" : 1 }\n\t\r ", kA},
      {"{\"x\":{\"y\":[1,{\"z\":null}],\"w\":\"\\u0041\"},\"id\":1,\"name\":\"a\",\"inner\":null}", kA},
      {"{\"na\\u006De\":\"a\",\"id\":1}", kA},  // keys match after their escapes
      {"{\"color\":{\"green\":null},\"name\":\"b\",\"counts\":[3,4],\"id\":2,\"digest\":9,"
       "\"inner\":{\"tag\":\"t\",\"dim\":8}}",
       "ok: {\"id\":2,\"name\":\"b\",\"counts\":[3,4],\"inner\":{\"dim\":8,\"tag\":\"t\"},"
       "\"digest\":9,\"color\":\"green\"}"},
      {"{\"id\":1,\"name\":\"a\",\"digest\":null}", kA},
      {"[1,\"a\",[2],null]",
       "ok: {\"id\":1,\"name\":\"a\",\"counts\":[2],\"inner\":null,\"color\":\"red\"}"},
      {"[1,\"a\",[],[7],5,\"green\"]",
       "ok: {\"id\":1,\"name\":\"a\",\"counts\":[],\"inner\":{\"dim\":7,\"tag\":\"\"},\"digest\":5,"
       "\"color\":\"green\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.want) << c.text;
}

// Columns count from 1 and are part of what is tested. In {"id":1,"id":2} the second key ends at
// column 12, and the error stands there, before the colon. In the positional form [1,"a"] the
// absent counts has a default and is passed over, so the length reported is 3, the index of inner.
// An absent inner is thus an error in an array, though not in an object.
TEST(JsonRecord, Failures) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      // A repeated key fails before its value is looked at.
      {"{\"id\":1,\"id\":2}", "duplicate field `id` at line 1 column 12"},
      {"{\"id\":1,\"id\":x}", "duplicate field `id` at line 1 column 12"},
      {"{\"id\":1,\"id\" :2}", "duplicate field `id` at line 1 column 13"},
      // Missing fields: the first required one in field order, at the brace.
      {"{\"name\":\"a\"}", "missing field `id` at line 1 column 12"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{ }", "missing field `id` at line 1 column 3"},
      {"{\"id\":1}", "missing field `name` at line 1 column 8"},
      {"{\"id\":1,\"name\":\"a\",\"inner\":{\"tag\":\"x\"}}", "missing field `dim` at line 1 column 38"},
      // The positional form: the first absent value without a default.
      {"[1,\"a\"]", "invalid length 3, expected struct Sample with 6 elements at line 1 column 7"},
      {"[1]", "invalid length 1, expected struct Sample with 6 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {"[1,\"a\",[],null,null,\"red\",0]", "trailing characters at line 1 column 27"},
      {"[1,\"a\",[],[],null,\"red\"]",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 12"},
      // Other values.
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":1,\"name\":\"a\"} x", "trailing characters at line 1 column 21"},
      // Field values.
      {"{\"id\":-1,\"name\":\"a\"}", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"{\"id\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {"{\"id\":1,\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {"{\"id\":1,\"name\":\"a\",\"counts\":{}}",
       "invalid type: map, expected a sequence at line 1 column 28"},
      {"{\"id\":1,\"name\":\"a\",\"counts\":[1,-2]}",
       "invalid value: integer `-2`, expected u32 at line 1 column 33"},
      {"{\"id\":1,\"name\":\"a\",\"inner\":5}",
       "invalid type: integer `5`, expected struct Inner at line 1 column 28"},
      // Enumerations.
      {"{\"id\":1,\"name\":\"a\",\"color\":\"Green\"}",
       "unknown variant `Green`, expected `red` or `green` at line 1 column 34"},
      {"{\"id\":1,\"name\":\"a\",\"color\":7}",
       "invalid type: integer `7`, expected enum Color at line 1 column 28"},
      {"{\"id\":1,\"name\":\"a\",\"color\":{\"red\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 35"},
      {"{\"id\":1,\"name\":\"a\",\"color\":{\"red\":null,\"x\":1}}", "expected value at line 1 column 38"},
      {"{\"id\":1,\"name\":\"a\",\"color\":{}}", "expected value at line 1 column 29"},
      {"{\"id\":1,\"name\":\"a\",\"color\":{\"blue\":null}}",
       "unknown variant `blue`, expected `red` or `green` at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.want) << c.text;
}

// Uses the largest values of both integer widths, and a name with a quote and a newline that need
// escapes. digest is left unset, so its key must be missing from the output.
TEST(JsonRecord, WritesEveryKeyInFieldOrder) {
  Sample s;
  s.id = 18446744073709551615u;
  s.name = "q\"\n";
  s.counts = {0, 4294967295u};
  s.inner = Inner{3, "x"};
  std::string out;
  write_record(out, s, kSampleRecord);
  EXPECT_EQ(out,
            "{\"id\":18446744073709551615,\"name\":\"q\\\"\\n\",\"counts\":[0,4294967295],"
            "\"inner\":{\"dim\":3,\"tag\":\"x\"},\"color\":\"red\"}");
  // The written text must also be a fixed point: reading it and writing it again changes nothing.
  EXPECT_EQ(read_sample(out), "ok: " + out);
}

// Finds the nesting limit from both sides: the record and 126 arrays make 127 levels and pass, one
// array more makes 128 and fails.
TEST(JsonRecord, RecordSpendsOneNestingLevel) {
  // The record takes one level; a skipped value may use the rest.
  auto doc = [](int extra) {
    // The unknown key x has its value skipped, so these brackets test the depth check of skipping,
    // not of a field's codec.
    return "{\"id\":1,\"name\":\"a\",\"x\":" + std::string(extra, '[') + std::string(extra, ']') + "}";
  };
  // Only the prefix is compared, as this test is about acceptance and not about the fields written
  // back.
  EXPECT_EQ(read_sample(doc(126)).substr(0, 3), "ok:");
  // The text before the brackets is 23 characters long, so column 150 is the 127th opening
  // bracket, the first one over the limit.
  EXPECT_EQ(read_sample(doc(127)), "recursion limit exceeded at line 1 column 150");
}

// The tag may come first, last or as the first array element, and w and h must read the same each
// time. The error columns show where a failure was noticed. A missing kind is found while the
// object itself is read, at its own brace in column 16. A missing h is found only afterwards, in
// the buffered members: it lands on the outer brace in column 31, or on the inner one in column 30
// when a comma follows.
TEST(JsonRecord, BufferedValuesReadAsInPlace) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"{\"shape\":{\"h\":2,\"w\":1,\"kind\":\"rect\"}}", "ok 1 2"},
      {"{\"shape\":{\"kind\":\"rect\",\"w\":1,\"h\":2,\"z\":[{}]}}", "ok 1 2"},
      {"{\"shape\":[\"rect\",1,2]}", "ok 1 2"},
      {"{\"shape\":{\"w\":1}}", "missing field `kind` at line 1 column 16"},
      {"{\"shape\":{\"kind\":\"rect\",\"kind\":1}}", "duplicate field `kind` at line 1 column 30"},
      // Errors inside kept values have no place of their own: the enclosing
      // record places them where it stops.
      {"{\"shape\":{\"kind\":\"rect\",\"w\":1}}", "missing field `h` at line 1 column 31"},
      {"{\"shape\":{\"kind\":\"rect\",\"w\":1},\"n\":1}", "missing field `h` at line 1 column 30"},
      {"{\"shape\":{\"kind\":\"rect\",\"w\":1.5,\"h\":1}}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {"{\"shape\":[\"rect\",1]}",
       "invalid length 1, expected struct variant Shape::Rect with 2 elements at line 1 column 20"},
      // Kept arrays with more values than fields fail by length.
      {"{\"shape\":[\"rect\",1,2,3]}", "invalid length 3, expected 2 elements in sequence at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto h = record_from_slice(c.text, kHolderRecord);
    // w is printed before h whatever their order in the text, so {"h":2,"w":1,"kind":"rect"} gives
    // "ok 1 2".
    std::string got = h ? "ok " + std::to_string(h->shape.w) + " " + std::to_string(h->shape.h)
                        : h.error().to_string();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Unlike a record, which fails on a repeated key, a map keeps the last value: b is 1 at first and
// 3 in the end. The output starts with a because std::map iterates in key order, not in the order
// of the text.
TEST(JsonRecord, MapsReplaceRepeatedKeys) {
  using MapCodec = Codec<std::map<std::string, uint32_t>>;
  std::map<std::string, uint32_t> m;
  JsonReader r("{\"b\":1,\"a\":2,\"b\":3}");
  // Read straight from a JsonReader, without record_from_slice, because the map is the whole
  // document here and not a field of a record.
  ASSERT_TRUE(MapCodec::read(r, m).has_value());
  std::string out;
  MapCodec::write(out, m);
  EXPECT_EQ(out, "{\"a\":2,\"b\":3}");
}

}  // namespace
}  // namespace korvel::json
