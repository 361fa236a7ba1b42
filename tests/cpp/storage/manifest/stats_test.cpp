/*
 * Checks the JSON form of column and per-label statistics and of the typed scalar bounds inside
 * them. Small helpers wrap the codec: the encoders append to a string, and the decoders run one
 * read function over a text through read_text. Tables pair a text with its expected value or with
 * the exact error message, while round trips feed encoded text back to the decoder. Scalars come
 * first, then the records that hold them, and last the scalar equality on which the value
 * comparisons rest.
 */
#include "korvel/storage/manifest/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

// The result has two layers: the Result reports a text that was refused, and the optional inside
// it is empty when the text was a valid null.
Result<std::optional<StatScalar>, JsonError> decode_scalar(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) { return manifest::decode_stat_scalar(r); });
}

// The encoder writes a whole field, key included, so the expected texts below begin with the key
// min and are not complete JSON documents.
std::string encode_scalar(const std::optional<StatScalar>& s) {
  std::string out;
  manifest::encode_stat_scalar_field(out, "min", s);
  return out;
}

// Reads an array of records, which is why the tests put brackets around a single encoded record
// before decoding it.
Result<std::vector<PropertyColumnStats>, JsonError> decode_columns(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) { return manifest::decode_property_column_stats(r); });
}

Result<std::vector<PerLabelPropertyStat>, JsonError> decode_per_label(std::string_view text) {
  return read_text(text,
                   [](json::JsonReader& r) { return manifest::decode_per_label_property_stats(r); });
}

TEST(StatScalarJson, WritesEachType) {
  // The Float32 0.1f must come out as 0.1, the short digits that read back to the same float, and
  // not as its widened value 0.10000000149011612. The strings with a line break expect it escaped,
  // as the raw literals show a backslash and an n.
  const std::pair<std::optional<StatScalar>, const char*> cases[] = {
      {std::nullopt, R"("min":null)"},
      {StatScalar::boolean(true), R"("min":{"type":"Bool","value":true})"},
      {StatScalar::int32(-7), R"("min":{"type":"Int32","value":-7})"},
      {StatScalar::int64(-3), R"("min":{"type":"Int64","value":-3})"},
      {StatScalar::float32(0.1f), R"("min":{"type":"Float32","value":0.1})"},
      {StatScalar::float64(2.5), R"("min":{"type":"Float64","value":2.5})"},
      {StatScalar::float64(1e16), R"("min":{"type":"Float64","value":1e+16})"},
      {StatScalar::utf8("Alpha"), R"("min":{"type":"Utf8","value":"Alpha"})"},
      {StatScalar::large_utf8("a\nb"), R"("min":{"type":"LargeUtf8","value":"a\nb"})"},
      {StatScalar::binary({0, 255, 16}), R"("min":{"type":"Binary","value":[0,255,16]})"},
      {StatScalar::binary({}), R"("min":{"type":"Binary","value":[]})"},
      {StatScalar::date32(19000), R"("min":{"type":"Date32","value":19000})"},
      {StatScalar::timestamp_micros_utc(-1), R"("min":{"type":"TimestampMicrosUtc","value":-1})"},
  };
  for (const auto& [scalar, text] : cases) {
    EXPECT_EQ(encode_scalar(scalar), text);
    // Skips the six characters of the key, its two quotes and the colon, so "min":null leaves null
    // for the decoder.
    std::string_view value = std::string_view(text).substr(6);
    auto back = decode_scalar(value);
    ASSERT_TRUE(back) << value << ": " << back.error().to_string();
    EXPECT_EQ(*back, scalar) << value;
  }
}

TEST(StatScalarJson, NonFiniteBoundsAreDroppedNotStored) {
  // Such a bound has no readable stored form; writing it as absent keeps the
  // manifest loadable.
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::nan("")}) {
    EXPECT_EQ(encode_scalar(StatScalar::float64(v)), R"("min":null)");
    // Narrowing an infinity or a NaN to float keeps it non-finite, so the same three inputs serve
    // both widths.
    EXPECT_EQ(encode_scalar(StatScalar::float32(static_cast<float>(v))), R"("min":null)");
    EXPECT_FALSE(StatScalar::float64(v).is_finite());
  }
  // Only the infinite bound is lost: min is written as null while the finite max next to it
  // survives as 3.0. The record then still decodes, with min absent.
  PropertyColumnStats s{"x", 0, StatScalar::float64(-INFINITY), StatScalar::float64(3.0), std::nullopt};
  std::string out;
  manifest::encode_property_column_stats(out, s);
  EXPECT_EQ(out, R"({"name":"x","null_count":0,"min":null,"max":{"type":"Float64","value":3.0},"ndv_estimate":null})");
  auto back = decode_columns("[" + out + "]");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_FALSE((*back)[0].min.has_value());
}

TEST(StatScalarJson, LenientReads) {
  // Forms the reader takes although the encoder does not write them: value ahead of type, an
  // integer for a Float64, an unknown extra field, the type as a one-key object holding null, and
  // a two-element array of type and value.
  const std::pair<const char*, StatScalar> cases[] = {
      {R"({"value":7,"type":"Int32"})", StatScalar::int32(7)},
      {R"({"type":"Int64","value":3000000000})", StatScalar::int64(3000000000)},
      {R"({"type":"Float64","value":1})", StatScalar::float64(1.0)},
      {R"({"type":"Int64","value":1,"unit":"s"})", StatScalar::int64(1)},
      {R"({"type":{"Date32":null},"value":19000})", StatScalar::date32(19000)},
      {R"({"value":[1,2],"type":"Binary"})", StatScalar::binary({1, 2})},
      {R"(["Utf8","x"])", StatScalar::utf8("x")},
      {R"( { "type" : "Bool" , "value" : false } )", StatScalar::boolean(false)},
  };
  for (const auto& [text, expected] : cases) {
    auto s = decode_scalar(text);
    ASSERT_TRUE(s) << text << ": " << s.error().to_string();
    ASSERT_TRUE(s->has_value()) << text;
    EXPECT_EQ(**s, expected) << text;
  }
  std::string out;
  // Encoding the decoded scalar restores the usual order, type before value, whatever order was
  // read. The decoded temporary lives until the end of the full expression, so dereferencing it in
  // the argument is valid.
  manifest::encode_stat_scalar_field(out, "max", *decode_scalar(R"({"value":7,"type":"Int32"})").value());
  EXPECT_EQ(out, R"("max":{"type":"Int32","value":7})");
}

TEST(StatScalarJson, Refusals) {
  // The first two cases hold the same out-of-range number in both field orders. 3000000000 exceeds
  // the Int32 maximum of 2147483647, and a value met before its type must end in the same message
  // as one met after it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"Int32","value":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"value":3000000000,"type":"Int32"})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"type":"Int64","value":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"Float64","value":null})", "invalid type: null, expected f64"},
      {R"({"type":"Binary","value":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"Binary","value":"AAE="})", "invalid type: string \"AAE=\", expected a sequence"},
      {R"({"type":"Int64"})", "missing field `value`"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"Int64","type":"Int64","value":1})", "duplicate field `type`"},
      {R"({"type":"Int64","value":1,"value":2})", "duplicate field `value`"},
      {R"({"type":"Json","value":"x"})",
       "unknown variant `Json`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
       "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
      {R"({"type":"FloatVector","value":[1]})",
       "unknown variant `FloatVector`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, "
       "`Float64`, `Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
      {R"(["Int64"])", "invalid length 1, expected adjacently tagged enum StatScalar"},
      {R"([])", "invalid length 0, expected adjacently tagged enum StatScalar"},
      {R"(["Int64",1,2])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum StatScalar"},
  };
  for (const auto& [text, message] : cases) {
    auto s = decode_scalar(text);
    ASSERT_FALSE(s) << text;
    // Messages are compared in full, so adding a scalar type or rewording an error means changing
    // this table too.
    EXPECT_EQ(s.error().message, message) << text;
    // Every refusal must name a line, including one such as a missing field, where no single token
    // is at fault.
    EXPECT_NE(s.error().line, 0u) << text;
  }
}

TEST(PropertyStatsJson, ColumnStatistics) {
  // Only name and null_count are required in the keyed form. The three left out read as absent,
  // and encoding writes each of them as an explicit null.
  auto read = decode_columns(R"([{"name":"x","null_count":5}])");
  ASSERT_TRUE(read) << read.error().to_string();
  std::string out;
  manifest::encode_property_column_stats(out, (*read)[0]);
  EXPECT_EQ(out, R"({"name":"x","null_count":5,"min":null,"max":null,"ndv_estimate":null})");

  PropertyColumnStats full{"age", 2, StatScalar::int64(-3), StatScalar::int64(97), ByteString{72, 76, 76, 43}};
  // The encoder appends, so without this the second record would follow the first in the same
  // string.
  out.clear();
  manifest::encode_property_column_stats(out, full);
  EXPECT_EQ(out, R"({"name":"age","null_count":2,"min":{"type":"Int64","value":-3},"max":{"type":"Int64","value":97},"ndv_estimate":[72,76,76,43]})");
  auto back = decode_columns("[" + out + "]");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], full);

  // A negative count is refused and not wrapped to a large unsigned number. The positional form is
  // stricter than the keyed one: four elements are refused even though the missing fifth is an
  // optional field.
  const std::pair<const char*, const char*> refusals[] = {
      {R"([{"null_count":5}])", "missing field `name`"},
      {R"([{"name":"x"}])", "missing field `null_count`"},
      {R"([{"name":"x","null_count":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"name":"x","null_count":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"name":"x","null_count":1,"ndv_estimate":[-1]}])", "invalid value: integer `-1`, expected u8"},
      {R"([["x",5,null,null]])", "invalid length 4, expected struct PropertyColumnStats with 5 elements"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& [text, message] : refusals) {
    auto s = decode_columns(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, message) << text;
  }
  // Positional elements follow the field order name, null_count, min, max, ndv_estimate, so the
  // Bool in fourth place must arrive in max.
  auto positional = decode_columns(R"([["x",5,null,{"type":"Bool","value":true},null]])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ((*positional)[0].max, StatScalar::boolean(true));
}

TEST(PropertyStatsJson, PerLabelStatistics) {
  PerLabelPropertyStat s{0, "title", 0, StatScalar::utf8("Alpha"), StatScalar::utf8("Zeta"), std::nullopt};
  std::string out;
  manifest::encode_per_label_property_stats(out, s);
  EXPECT_EQ(out, R"({"label_id":0,"property":"title","null_count":0,"min":{"type":"Utf8","value":"Alpha"},"max":{"type":"Utf8","value":"Zeta"},"ndv_estimate":null})");
  auto back = decode_per_label("[" + out + "]");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], s);

  // Unlike a column record, this one may drop its last positional element: five of six are read
  // and the sketch stays absent. Four are refused below.
  auto five = decode_per_label(R"([[1,"p",2,null,null]])");
  ASSERT_TRUE(five) << five.error().to_string();
  EXPECT_EQ((*five)[0], (PerLabelPropertyStat{1, "p", 2, std::nullopt, std::nullopt, std::nullopt}));

  // 4294967296 is 2 to the 32nd, one more than a u32 label_id can hold, so it must fail and not
  // wrap to label 0.
  const std::pair<const char*, const char*> refusals[] = {
      {R"([{"label_id":4294967296,"property":"p","null_count":0}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"property":"p","null_count":0}])", "missing field `label_id`"},
      {R"([{"label_id":1,"null_count":0}])", "missing field `property`"},
      {R"([[1,"p",2,null]])", "invalid length 4, expected struct PerLabelPropertyStat with 6 elements"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = decode_per_label(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// The type is part of the value, so 5 as Int32 equals neither 5 as Int64 nor 5 as Date32, even
// where the stored number is the same. Floats compare as IEEE numbers: the two zeros are equal and
// a NaN does not equal itself.
TEST(StatScalarEq, FollowsValueRules) {
  EXPECT_EQ(StatScalar::float64(-0.0), StatScalar::float64(0.0));
  EXPECT_NE(StatScalar::int64(1), StatScalar::timestamp_micros_utc(1));
  EXPECT_NE(StatScalar::int32(5), StatScalar::int64(5));
  EXPECT_NE(StatScalar::int32(5), StatScalar::date32(5));
  EXPECT_NE(StatScalar::utf8("a"), StatScalar::large_utf8("a"));
  EXPECT_FALSE(StatScalar::float64(std::nan("")).eq(StatScalar::float64(std::nan(""))));
}

}  // namespace
}  // namespace korvel
