/*
 * Pins the JSON text of node and edge write records, what their readers accept, and the exact
 * error for what they refuse. Most decoding tests go through read_node or read_edge, which reduce
 * a result to one string: the decoded record encoded again, or the error text. The expected text
 * is therefore the writer's form and not the input, and a field missing from the input appears
 * with its default. The last test ties check_storable to the depth at which reading a written
 * record fails.
 */
#include "korvel/storage/wal/write_record.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::same_map;
using testing::same_value;

// Encodes the record again, so an accepted input is compared with all three fields in the writer's
// order. The "ok " prefix keeps a success from matching an error text.
std::string describe(const NodeWriteRecord& r) {
  std::string s = r.to_json().to_string();
  return "ok " + s;
}

std::string read_node(std::string_view text) {
  auto r = NodeWriteRecord::from_json(text);
  return r ? describe(*r) : r.error().to_string();
}

std::string read_edge(std::string_view text) {
  auto r = EdgeWriteRecord::from_json(text);
  return r ? "ok " + r->to_json().to_string() : r.error().to_string();
}

TEST(WriteRecord, Encodes) {
  EXPECT_EQ(NodeWriteRecord{}.to_json().to_string(), "{\"properties\":{},\"schema_version\":0,\"labels\":[]}");
  EXPECT_EQ(EdgeWriteRecord{}.to_json().to_string(), "{\"properties\":{},\"schema_version\":0}");

  NodeWriteRecord n;
  // Given out of order on purpose: the text lists the keys by byte value, so "Born" comes first,
  // upper case sorting before lower case. A float vector is a bare array while a list is wrapped
  // in "$list", which lets the reader tell the two apart.
  n.properties = {{"name", PropertyValue("Ada")},
                  {"Born", PropertyValue(Date{-47482})},
                  {"emb", PropertyValue(std::vector<float>{0.5f, -1.0f})},
                  {"tags", PropertyValue(PropertyList{PropertyValue("x")})}};
  // The largest 64-bit and 32-bit values must come through digit for digit; a reader going through
  // double would lose the low digits of the first.
  n.schema_version = 18446744073709551615u;
  n.labels = {0, 7, 4294967295u};
  EXPECT_EQ(n.to_json().to_string(),
            "{\"properties\":{\"Born\":{\"$date\":-47482},\"emb\":[0.5,-1.0],\"name\":\"Ada\","
            "\"tags\":{\"$list\":[\"x\"]}},\"schema_version\":18446744073709551615,"
            "\"labels\":[0,7,4294967295]}");
  auto back = NodeWriteRecord::from_json(n.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same_map(back->properties, n.properties));
  EXPECT_EQ(back->schema_version, n.schema_version);
  EXPECT_EQ(back->labels, n.labels);

  // An edge record has no labels field, not even an empty one.
  EdgeWriteRecord e;
  e.properties = {{"w", PropertyValue(0.25)}};
  e.schema_version = 3;
  EXPECT_EQ(e.to_json().to_string(), "{\"properties\":{\"w\":0.25},\"schema_version\":3}");
}

// Missing fields take their defaults, and an array is read by position as properties, schema
// version, labels. Unknown fields are skipped whatever they hold. As a property value, {} is null
// while {"$map":{}} is an empty map. A property key given twice keeps the last value, unlike a
// repeated record field, which is an error.
TEST(WriteRecord, DecodesNodes) {
  const std::string kEmpty = "ok {\"properties\":{},\"schema_version\":0,\"labels\":[]}";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{}", kEmpty},
      {"[]", kEmpty},
      {" \n{ }\t\r\n ", kEmpty},
      {"{\"labels\":[2],\"properties\":{}}", "ok {\"properties\":{},\"schema_version\":0,\"labels\":[2]}"},
      {"{\"schema_version\":5,\"x\":{\"$date\":[1,{\"a\":null}]},\"y\":\"\\u0041\"}",
       "ok {\"properties\":{},\"schema_version\":5,\"labels\":[]}"},
      {"[{\"a\":1},7,[3,1]]", "ok {\"properties\":{\"a\":1},\"schema_version\":7,\"labels\":[3,1]}"},
      {"[{\"a\":1}]", "ok {\"properties\":{\"a\":1},\"schema_version\":0,\"labels\":[]}"},
      {"{\"properties\":{\"a\":{},\"b\":{\"$map\":{}}}}",
       "ok {\"properties\":{\"a\":null,\"b\":{\"$map\":{}}},\"schema_version\":0,\"labels\":[]}"},
      {"{\"properties\":{\"a\":1,\"a\":2}}", "ok {\"properties\":{\"a\":2},\"schema_version\":0,\"labels\":[]}"},
      {"{\"schema_version\":18446744073709551615,\"labels\":[4294967295]}",
       "ok {\"properties\":{},\"schema_version\":18446744073709551615,\"labels\":[4294967295]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_node(c.text), c.want) << c.text;
}

// Columns count from 1. A bad number is reported at its last character: in {"schema_version":-1}
// the value fills columns 19 and 20, so 20. An array or object of the wrong kind is reported just
// before it opens: in {"labels":{}} that is the colon at 10. A repeated field fails at the closing
// quote of its second key, before its value is read, which is why the invalid x in the second case
// goes unmentioned.
TEST(WriteRecord, DecodeFailures) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"{\"schema_version\":1,\"schema_version\":2}",
       "duplicate field `schema_version` at line 1 column 36"},
      {"{\"labels\":[],\"labels\":x}", "duplicate field `labels` at line 1 column 21"},
      {"{\"properties\":{},\"properties\":[]}", "duplicate field `properties` at line 1 column 29"},
      {"{\"schema_version\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"{\"schema_version\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {"{\"schema_version\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 21"},
      {"{\"labels\":[4294967296]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"labels\":[-1]}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"labels\":{}}", "invalid type: map, expected a sequence at line 1 column 10"},
      {"{\"properties\":[]}", "invalid type: sequence, expected a map at line 1 column 14"},
      {"{\"properties\":null}", "invalid type: null, expected a map at line 1 column 18"},
      {"[{},0,[],1]", "trailing characters at line 1 column 10"},
      {"\"x\"", "invalid type: string \"x\", expected struct NodeWriteRecord at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct NodeWriteRecord at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct NodeWriteRecord at line 1 column 4"},
      {"null", "invalid type: null, expected struct NodeWriteRecord at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"properties\":{\"a\":\"\xff\"}}", "invalid unicode code point at line 1 column 22"},
      {"{\"properties\":{\"a\":{\"b\":1}}}",
       "unknown field `b`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, "
       "`$i8vec`, `$f64` at line 1 column 23"},
      {"{\"properties\":{}", "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_node(c.text), c.want) << c.text;
}

// By position an edge has only two fields, so a third element is an error at its first character,
// column 7, although the same data under a "labels" key is skipped.
TEST(WriteRecord, DecodesEdges) {
  const std::string kEmpty = "ok {\"properties\":{},\"schema_version\":0}";
  EXPECT_EQ(read_edge("{}"), kEmpty);
  EXPECT_EQ(read_edge("[]"), kEmpty);
  EXPECT_EQ(read_edge("{\"labels\":[1,\"x\",{}]}"), kEmpty);  // not an edge field: skipped
  EXPECT_EQ(read_edge("[{\"w\":1.5},2]"), "ok {\"properties\":{\"w\":1.5},\"schema_version\":2}");
  EXPECT_EQ(read_edge("[{},0,[]]"), "trailing characters at line 1 column 7");
  EXPECT_EQ(read_edge("null"), "invalid type: null, expected struct EdgeWriteRecord at line 1 column 4");
  EXPECT_EQ(read_edge("{\"schema_version\":0,\"schema_version\":0}"),
            "duplicate field `schema_version` at line 1 column 36");
}

// check_storable admits exactly the values whose records read back: one
// level more and the record's reader fails.
TEST(WriteRecord, StorableNestingMatchesTheReader) {
  // Each list or map level adds two JSON levels, as in {"$list":[...]}, and the record and its
  // properties object add two more. A scalar under 62 lists is 62 * 2 + 2 = 126 deep and reads
  // back; under 63 it is 128 and fails. A Vec adds one array, so 62 gives 127, which still passes.
  // An empty List adds two, so it already reaches 128 at 62 and its limit is 61.
  struct Innermost {
    const char* name;
    PropertyValue value;
    int deepest;  // List levels around it that still read back
  } cases[] = {
      {"scalar", PropertyValue(int64_t{1}), 62},
      {"Vec", PropertyValue(std::vector<float>{1.0f}), 62},
      {"Date", PropertyValue(Date{1}), 62},
      {"DateTime", PropertyValue(DateTime{1}), 62},
      {"Bytes", PropertyValue(ByteString{1}), 61},
      {"VecI8", PropertyValue(VecI8{{1}, 1.0f}), 61},
      {"empty List", PropertyValue(PropertyList{}), 61},
      {"empty Map", PropertyValue(PropertyMap{}), 61},
  };
  // Puts the value inside the given number of one-element lists or maps, innermost first. Both
  // kinds cost the same depth when written, so one limit per case serves for both.
  auto wrap = [](PropertyValue v, int levels, bool maps) {
    for (int i = 0; i < levels; ++i) {
      if (maps) {
        v = PropertyValue(PropertyMap{{"k", std::move(v)}});
      } else {
        v = PropertyValue(PropertyList{std::move(v)});
      }
    }
    return v;
  };
  for (const auto& c : cases) {
    for (bool maps : {false, true}) {
      // Tests both sides of the limit: the deepest level that must pass and the first that must
      // fail.
      for (int levels : {c.deepest, c.deepest + 1}) {
        NodeWriteRecord rec;
        rec.properties = {{"p", wrap(c.value, levels, maps)}};
        bool storable = value_json::check_storable(rec.properties).has_value();
        EXPECT_EQ(storable, levels == c.deepest) << c.name << " " << levels;
        // to_json also writes a record that check_storable refuses; the excess depth shows only
        // when the text is read.
        auto back = NodeWriteRecord::from_json(rec.to_json());
        if (storable) {
          ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().to_string();
          EXPECT_TRUE(same_map(back->properties, rec.properties)) << c.name;
        } else {
          ASSERT_FALSE(back.has_value()) << c.name;
          // Compares the message alone, without the line and column that to_string adds and that
          // differ from case to case.
          EXPECT_EQ(back.error().message, "recursion limit exceeded") << c.name;
          // The error names the top-level property, not the key "k" of a map nested inside it.
          EXPECT_EQ(value_json::check_storable(rec.properties).error().to_string(),
                    "type error: property 'p': value is nested too deeply to be stored");
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel
