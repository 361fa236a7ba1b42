/*
 * Pins what the JSON reader accepts, the values it returns, and the exact wording and position of
 * its errors. Most tests are tables that give a fresh reader one text and compare the value or
 * message. Whole documents go through read_doc, while typed reads and skips drive the reader
 * directly, since a reader keeps its place from one call to the next. The last tests cover
 * JsonValue, the tree built from a reader, with its lookups, its writer and its limit on the
 * number of values.
 */
#include "korvel/core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "korvel/core/json_value.h"

namespace korvel::json {
namespace {

// Reads a whole document as a generic value; "ok" or the error text.
std::string read_doc(std::string_view text) {
  JsonReader r(text);
  auto v = JsonValue::read(r);
  if (!v) return r.locate(v.error()).to_string();
  // Reading a value stops right after it, so "1 2" succeeds up to here; finish is what reports the
  // second number as trailing characters.
  if (auto e = r.finish(); !e) return e.error().to_string();
  return "ok";
}

TEST(JsonReader, SyntaxMessagesWithPositions) {
  struct Case {
    // A std::string, because the out-of-range case with 400 zeros is put together at run time.
    std::string text;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"+1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xff\\x\"", "invalid escape at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\r\n\"a\":tru}", "expected ident at line 2 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_doc(c.text), c.want) << c.text;
}

TEST(JsonReader, AcceptsWellFormedDocuments) {
  const char* docs[] = {
      "null", " true ", "false\n", "0", "-0", "1.5e-3", "1E+2", "\"\"", "\"\\u00e9\\ud83d\\ude00/\"",
      "[]", "[ 1 , [ ] , { } ]", "{\"a\":{\"b\":[null,true]},\"\":\"\"}", "\t\r\n[1]\t\r\n",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\\u0000\"",
  };
  for (const char* d : docs) EXPECT_EQ(read_doc(d), "ok") << d;
}

TEST(JsonReader, StringsDecode) {
  struct Case {
    const char* text;
    // The wanted text may hold a zero byte, so it is a std::string; the "\0x" case passes its
    // length of 2, as a C string would end at the zero. The surrogate pair d83d de00 joins to
    // 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, four bytes in UTF-8.
    std::string want;
  } cases[] = {
      {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u20AC\"", "A\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\u0000x\"", std::string("\0x", 2)},
      {"\"caf\xc3\xa9 \x7f\"", "caf\xc3\xa9 \x7f"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto s = r.read_string();
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST(JsonReader, KeysAreViewsUntilAnEscape) {
  std::string scratch;
  // Kept in a named string because the key is a view into these bytes, and the pointer check below
  // needs their address.
  std::string text = "\"plain\"";
  JsonReader r(text);
  auto k = r.read_key(scratch);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, "plain");
  // One past the start skips the opening quote.
  EXPECT_EQ(k->data(), text.data() + 1);  // no copy

  // The escape turns eleven bytes between the quotes into the six of "schema", so this key cannot
  // be a view of the input and needs the scratch string.
  JsonReader r2("\"sch\\u0065ma\"");
  auto k2 = r2.read_key(scratch);
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(*k2, "schema");
}

TEST(JsonReader, NumbersAreClassified) {
  using K = Number::Kind;
  // Only the field that belongs to kind is compared; the other two are filler. A whole number
  // without a sign is U64 as long as it fits, a negative one is I64 down to INT64_MIN, and
  // everything else is F64. A fraction or exponent forces F64 even for whole values such as 1e2.
  struct Case {
    const char* text;
    K kind;
    uint64_t u;
    int64_t i;
    double f;
  } cases[] = {
      {"0", K::U64, 0, 0, 0},
      {"18446744073709551615", K::U64, UINT64_MAX, 0, 0},
      {"18446744073709551616", K::F64, 0, 0, 18446744073709551616.0},
      {"-1", K::I64, 0, -1, 0},
      {"-9223372036854775808", K::I64, 0, INT64_MIN, 0},
      {"-9223372036854775809", K::F64, 0, 0, -9223372036854775809.0},
      {"-18446744073709551615", K::F64, 0, 0, -18446744073709551615.0},
      {"1.0", K::F64, 0, 0, 1.0},
      {"1e2", K::F64, 0, 0, 100.0},
      {"0.1", K::F64, 0, 0, 0.1},
      {"2.5E-3", K::F64, 0, 0, 0.0025},
      {"1e-400", K::F64, 0, 0, 0.0},
      {"5e-324", K::F64, 0, 0, 5e-324},
      {"2.4703282292062328e-324", K::F64, 0, 0, 5e-324},
      {"2.4703282292062327e-324", K::F64, 0, 0, 0.0},
      {"1.7976931348623157e308", K::F64, 0, 0, 1.7976931348623157e308},
      {"0e999999999999999999999", K::F64, 0, 0, 0.0},
      // Halfway cases round to even; one digit further decides upward.
      {"9007199254740993.0", K::F64, 0, 0, 9007199254740992.0},
      {"1.00000000000000011102230246251565404236316680908203125", K::F64, 0, 0, 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", K::F64, 0, 0,
       1.0000000000000002},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error().to_string();
    EXPECT_EQ(n->kind, c.kind) << c.text;
    if (c.kind == K::U64) {
      EXPECT_EQ(n->u, c.u) << c.text;
    } else if (c.kind == K::I64) {
      EXPECT_EQ(n->i, c.i) << c.text;
    } else {
      // Compared exactly, not within a tolerance, so the conversion must round correctly to the
      // last bit. 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to the even
      // one below. 2.4703282292062328e-324 is just over half the smallest subnormal and rounds up
      // to it; with a final 7 it is just under and gives zero.
      EXPECT_EQ(n->f, c.f) << c.text;
    }
    // Proves that the whole number was consumed, not just a prefix that happens to have the right
    // value.
    EXPECT_TRUE(r.finish().has_value()) << c.text;
  }
}

TEST(JsonReader, NegativeZeroAndUnderflowKeepTheSign) {
  // An integer kind has no negative zero, so even "-0" must come back as F64. Underflow gives a
  // signed zero instead of an error, unlike overflow.
  for (const char* text : {"-0", "-0.0", "-1e-400"}) {
    JsonReader r(text);
    auto n = r.read_number();
    ASSERT_TRUE(n.has_value()) << text;
    EXPECT_EQ(n->kind, Number::Kind::F64) << text;
    EXPECT_EQ(n->f, 0.0) << text;
    // The comparison with 0.0 also holds for -0.0, so only the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(n->f)) << text;
  }
}

TEST(JsonReader, FloatConversions) {
  // The value lies midway between the floats 16777216 and 16777218 and rounds to the even one.
  JsonReader a("16777217");  // 2^24 + 1: an integer converts straight to f32
  EXPECT_EQ(*a.read_f32(), 16777216.0f);
  // Fits a double but lies beyond the largest float, about 3.4e38. The result is infinity, not an
  // error.
  JsonReader b("1e39");
  EXPECT_TRUE(std::isinf(*b.read_f32()));
  JsonReader c("0.1");
  EXPECT_EQ(*c.read_f32(), 0.1f);
  JsonReader d("-5");
  EXPECT_EQ(*d.read_f64(), -5.0);
}

// Typed reads word what they met in the common way.
TEST(JsonReader, TypedReadMessages) {
  // A number of the right kind but outside the range is an invalid value; anything else is an
  // invalid type, and that includes "-0", which is read as a float. Scalars are consumed before
  // the error, so "256" reports column 3. Lists and objects are refused before their bracket is
  // consumed, so "[1]" reports column 0. Floats are shown in the layout of append_f64_shortest,
  // with 1e15 written out and 1e16 not.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"1e16", "invalid type: floating point `1e16`, expected u8 at line 1 column 4"},
      {"0.0000001", "invalid type: floating point `1e-7`, expected u8 at line 1 column 9"},
      {"1e15", "invalid type: floating point `1000000000000000.0`, expected u8 at line 1 column 4"},
      {"0.00001", "invalid type: floating point `0.00001`, expected u8 at line 1 column 7"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"1.5e300", "invalid type: floating point `1.5e300`, expected u8 at line 1 column 7"},
      {"\"a\"", "invalid type: string \"a\", expected u8 at line 1 column 3"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected u8 at line 1 column 5"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u8 at line 1 column 0"},
      {" {}", "invalid type: map, expected u8 at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"}", "expected value at line 1 column 1"},
      {"nil", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto v = r.read_u8();
    ASSERT_FALSE(v.has_value()) << c.text;
    // Printed without a call to locate, unlike in read_doc: a typed read must already put the
    // position in its error.
    EXPECT_EQ(v.error().to_string(), c.want) << c.text;
  }
}

TEST(JsonReader, IntegerRanges) {
  EXPECT_EQ(*JsonReader("255").read_u8(), 255);
  EXPECT_EQ(*JsonReader("4294967295").read_u32(), 4294967295u);
  // The message field holds the wording alone; the position appears only in to_string.
  EXPECT_EQ(JsonReader("4294967296").read_u32().error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*JsonReader("-128").read_i8(), -128);
  EXPECT_EQ(JsonReader("128").read_i8().error().message, "invalid value: integer `128`, expected i8");
  EXPECT_EQ(JsonReader("-129").read_i8().error().message, "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(*JsonReader("-2147483648").read_i32(), INT32_MIN);
  EXPECT_EQ(JsonReader("2147483648").read_i32().error().message,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*JsonReader("9223372036854775807").read_i64(), INT64_MAX);
  // One above INT64_MAX still fits U64, so it is read as an integer and its exact digits appear in
  // the message.
  EXPECT_EQ(JsonReader("9223372036854775808").read_i64().error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*JsonReader("18446744073709551615").read_u64(), UINT64_MAX);
  // One above UINT64_MAX is already classified as a float, so the complaint is about the type and
  // the digits are the rounded ones.
  EXPECT_EQ(JsonReader("18446744073709551616").read_u64().error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

TEST(JsonReader, NestingBudget) {
  // 127 levels are allowed and the 128th opening is refused. With lists that is byte 128. Each
  // object level spends five bytes on the brace, the key and the colon, so the 128th brace is byte
  // 127 * 5 + 1 = 636.
  for (int depth : {127, 128}) {
    std::string doc = std::string(depth, '[') + std::string(depth, ']');
    std::string want = depth == 127 ? "ok" : "recursion limit exceeded at line 1 column 128";
    EXPECT_EQ(read_doc(doc), want) << depth;
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    std::string want_obj = depth == 127 ? "ok" : "recursion limit exceeded at line 1 column 636";
    EXPECT_EQ(read_doc(objects), want_obj) << depth;
  }
  // Leaving a level gives its unit back: siblings never add up.
  std::string wide = "[" + std::string(126, '[') + std::string(126, ']') + "," +
                     std::string(126, '[') + std::string(126, ']') + "]";
  // The text opens 253 lists but is never deeper than 1 + 126 = 127. It would fail in the second
  // half if closed lists still counted.
  EXPECT_EQ(read_doc(wide), "ok");
}

// Skipping builds no value but still checks structure, string encoding and depth. Number syntax is
// checked too, but not range: 1e999 may be skipped, though reading 1e400 as a value is an error.
TEST(JsonReader, SkipValue) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"{\"a\":[1,{\"b\":null}],\"c\":\"\\u0041\"} 7", "ok"},
      {"[[], {}, [[1e5]], -0.5, true, false, null, \"\"] 7", "ok"},
      {"1e999 7", "ok"},  // only the syntax of a skipped number counts
      {"[1,] 7", "trailing comma at line 1 column 4"},
      {"{\"a\" 1} 7", "expected `:` at line 1 column 6"},
      {"{\"a\":1,} 7", "trailing comma at line 1 column 8"},
      {"[1 2] 7", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2} 7", "expected `,` or `}` at line 1 column 8"},
      {"{3:1} 7", "key must be a string at line 1 column 2"},
      {"[\"\xff\"] 7", "invalid unicode code point at line 1 column 4"},
      {"[01] 7", "invalid number at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {std::string(128, '[') + std::string(128, ']') + " 7",
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto e = r.skip_value();
    std::string got = "ok";
    if (!e) {
      got = e.error().to_string();
    } else {
      // The 7 after the skipped value marks where the skip must end. Stopping early or running
      // past it would make this read fail or give another number.
      auto n = r.read_u64();
      if (!n || *n != 7) got = "skip ended in the wrong place";
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The deepest text that may be skipped, one level less than the refused case in the table, so
  // skipping and reading share the same limit.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  JsonReader r(ok);
  EXPECT_TRUE(r.skip_value().has_value());
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonReader, MessageHelpers) {
  // The wording depends on how many names are expected: one stands alone, two are joined by "or",
  // three become a "one of" list, and an empty list has its own sentence.
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_field_error("x", one).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_error("x", two).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_error("x", three).message,
            "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field_error("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant_error("x", three).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(missing_field_error("kind").message, "missing field `kind`");
  EXPECT_EQ(duplicate_field_error("kind").message, "duplicate field `kind`");
  EXPECT_EQ(invalid_length_error(2, "a tuple of size 2").message,
            "invalid length 2, expected a tuple of size 2");
  // A helper that makes an error knows no position, so the error starts without one.
  EXPECT_FALSE(is_located(custom_error("x")));
  EXPECT_EQ(Unexpected::of_kind(Unexpected::Kind::UnitVariant).describe(), "unit variant");
}

TEST(JsonValue, ReadsAndWritesEveryKind) {
  // Written exactly as the writer prints it, since the output is compared byte for byte: no
  // spaces, a plus in 1e+300, and "-0.0" with its fraction. A spelling such as 1e300 would be read
  // just as well but come back changed.
  const char* text =
      "{\"n\":null,\"b\":true,\"u\":18446744073709551615,\"i\":-3,\"f\":-0.0,\"g\":1e+300,"
      "\"s\":\"a\\\"\\u0001\",\"a\":[[],{}],\"o\":{\"k\":1,\"k\":2}}";
  JsonReader r(text);
  auto v = JsonValue::read(r);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  // Members are kept in a sequence in the order of the text, which is what lets the checks below
  // use indexes and the round trip keep its order.
  const auto& members = std::get<JsonValue::Object>(v->v);
  ASSERT_EQ(members.size(), 9u);
  EXPECT_EQ(members[2].second.kind(), JsonValue::Kind::U64);
  EXPECT_EQ(members[3].second.kind(), JsonValue::Kind::I64);
  EXPECT_EQ(members[4].second.kind(), JsonValue::Kind::F64);
  EXPECT_EQ(std::get<JsonValue::Object>(members[8].second.v).size(), 2u);  // repeats kept
  std::string out;
  v->write(out);
  EXPECT_EQ(out, text);
}

TEST(JsonValue, FindsMembersItemsAndTexts) {
  auto v = value_from_slice(
      R"({"k":"\u00e9\ud83d\ude00","n":17,"m":-2,"f":1.5,"t":true,"z":null,"r":"1","r":"2","a":[1,"x"]})", 100);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->find("k")->text(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->find("n")->text(), "17");
  EXPECT_EQ(v->find("m")->text(), "-2");
  // Only strings and integers have a text; floats, booleans and null give none.
  EXPECT_EQ(v->find("f")->text(), std::nullopt);
  EXPECT_EQ(v->find("t")->text(), std::nullopt);
  EXPECT_EQ(v->find("z")->text(), std::nullopt);
  // A repeated key stays in the tree twice, so this lookup has to choose.
  EXPECT_EQ(v->member_text("r"), "2") << "a repeated key gives its last value";
  EXPECT_EQ(v->member_text("absent"), std::nullopt);
  ASSERT_EQ(v->find("a")->items().size(), 2u);
  EXPECT_EQ(v->find("a")->items()[1].text(), "x");
  EXPECT_TRUE(v->find("k")->items().empty());
  // find returns a null pointer for a missing key, which a caller must test before going on, while
  // member_text gives an empty optional.
  EXPECT_EQ(v->find("absent"), nullptr);
  EXPECT_EQ(v->find("a")->find("x"), nullptr) << "an array has no members";
}

TEST(JsonValue, ValueBudgetCountsEveryValue) {
  // "[1,[2,3]]" holds five values: two arrays and three numbers.
  EXPECT_TRUE(value_from_slice("[1,[2,3]]", 5).has_value());
  // The fifth value is the 3 at byte 7, and the error points at it. In the next case the inner
  // object is the second value, at byte 6; the key before it costs nothing.
  EXPECT_EQ(value_from_slice("[1,[2,3]]", 4).error().to_string(), "too many values at line 1 column 7");
  EXPECT_EQ(value_from_slice("{\"a\":{}}", 1).error().to_string(), "too many values at line 1 column 6");
  EXPECT_EQ(value_from_slice("{} x", 5).error().to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(value_from_slice("", 5).error().to_string(), "EOF while parsing a value at line 1 column 0");
  // The budget is passed by reference and counts down: the outer list, the inner list and the
  // object use up all three. Ending at exactly zero is allowed; only a further value would be an
  // error.
  size_t budget = 3;
  JsonReader r("[[],{}] ");
  ASSERT_TRUE(JsonValue::read(r, budget).has_value());
  EXPECT_EQ(budget, 0u);
}

}  // namespace
}  // namespace korvel::json
