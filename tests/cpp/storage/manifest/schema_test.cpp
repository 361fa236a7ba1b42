/*
 * Pins the JSON form of a catalog schema: the exact text written, the looser forms that are read,
 * and the error message for each refused input. The tests go through the local encode and decode
 * helpers, which wrap the manifest functions. Reading accepts more than writing produces, so the
 * lenient cases decode a text and compare what encode then writes. Expected texts are compared
 * byte for byte, so a change in key order, defaults or wording shows up here.
 */
#include "korvel/storage/manifest/schema.h"

#include <gtest/gtest.h>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

// Runs the schema decoder over the text through the shared read_text helper, so a failure comes
// back as a JsonError with message and line, not as a test failure.
Result<Schema, JsonError> decode(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) { return manifest::decode_schema(r); });
}

// encode_schema writes into a string the caller owns, so each call starts from an empty one.
std::string encode(const Schema& s) {
  std::string out;
  manifest::encode_schema(out, s);
  return out;
}

TEST(SchemaJson, WritesTheDocumentedForm) {
  Schema s;
  s.version = 3;
  // The three flags are nullable, unique and indexed, in that order: title has false, true, false
  // and is written as "nullable":false,"unique":true,"indexed":false.
  s.labels["Note"] = LabelDef{"Note",
                              {{"title", DataType::of(DataType::Kind::Utf8), false, true, false},
                               {"embedding", DataType::float_vector(4), true, false, false}}};
  s.edge_types["LINKS_TO"] = EdgeTypeDef{"LINKS_TO", "Note", "Note", {}};
  s.constraints = {Constraint{"uniq_Note_title", "Note", {"title"}, ConstraintKind::Unique}};
  EXPECT_EQ(encode(s),
            R"({"version":3,"labels":{"Note":{"name":"Note","properties":[{"name":"title","data_type":"Utf8","nullable":false,"unique":true,"indexed":false},{"name":"embedding","data_type":{"FloatVector":{"dim":4}},"nullable":true,"unique":false,"indexed":false}]}},"edge_types":{"LINKS_TO":{"name":"LINKS_TO","src_label":"Note","dst_label":"Note","properties":[]}},"constraints":[{"name":"uniq_Note_title","label":"Note","properties":["title"],"kind":"Unique"}]})");
  // An empty schema still writes all four keys. A reader refuses a schema object without version,
  // labels or edge_types, so empty maps must not be left out.
  EXPECT_EQ(encode(Schema{}), R"({"version":0,"labels":{},"edge_types":{},"constraints":[]})");
}

TEST(SchemaJson, RoundTripsEveryDataType) {
  Schema s = testing::sample_schema();
  // Walks the kinds by number from 0 up to Json, so the test covers a new kind only if its value
  // lies in that range.
  for (int k = 0; k <= static_cast<int>(DataType::Kind::Json); ++k) {
    auto kind = static_cast<DataType::Kind>(k);
    // The two vector kinds carry a dimension and need their own factories. 4294967295 is the
    // largest u32, the last dimension before the refusal tested below for 4294967296.
    DataType t = kind == DataType::Kind::FloatVector   ? DataType::float_vector(7)
                 : kind == DataType::Kind::Int8Vector ? DataType::int8_vector(4294967295u)
                                                      : DataType::of(kind);
    s.labels["All"].name = "All";
    // Each kind gets a property name of its own, p0, p1 and so on. Nullable is true for even k and
    // false for odd k, so both values of that flag make the trip.
    s.labels["All"].properties.push_back({"p" + std::to_string(k), t, k % 2 == 0, false, true});
  }
  const std::string text = encode(s);
  auto back = decode(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->eq(s));
  // Comparing the text as well as the value shows that a second write gives the same bytes as the
  // first.
  EXPECT_EQ(encode(*back), text);
}

TEST(SchemaJson, LabelsAreWrittenInByteOrder) {
  Schema s;
  // Inserted as b, B, a and expected as B, a, b, because the bytes are 0x42, 0x61 and 0x62.
  // Neither insertion order nor an order that ignores case would give this text.
  for (const char* n : {"b", "B", "a"}) s.labels[n] = LabelDef{n, {}};
  EXPECT_EQ(encode(s),
            R"({"version":0,"labels":{"B":{"name":"B","properties":[]},"a":{"name":"a","properties":[]},"b":{"name":"b","properties":[]}},"edge_types":{},"constraints":[]})");
}

// One accepted input and its normal form. The two texts differ wherever the reader filled in a
// default, dropped an unknown key or took another spelling of a value.
struct ReadCase {
  const char* name;
  const char* text;
  const char* rewritten;  // the text written back
};

// Shows what a reader must go on accepting. Absent constraints, edge type properties and property
// flags take defaults, and unknown keys are skipped even when their values are nested.
TEST(SchemaJson, LenientReads) {
  // In the positional case, [2,{..},{..}] gives version, labels and edge types, with constraints
  // left empty. The property ["x","Bool"] stops after two values, so its three flags become false,
  // and the edge type ["E","A","A"] gets no properties. The reserved names lsn and __x pass in a
  // constraint, because the name rules apply to property definitions and not to the names a
  // constraint refers to.
  const ReadCase cases[] = {
      {"no constraints", R"({"version":1,"labels":{},"edge_types":{}})",
       R"({"version":1,"labels":{},"edge_types":{},"constraints":[]})"},
      {"edge type without properties",
       R"({"version":1,"labels":{},"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B"}}})",
       R"({"version":1,"labels":{},"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B","properties":[]}},"constraints":[]})"},
      {"flags default to false",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"data_type":"Int64","name":"x"}]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"Int64","nullable":false,"unique":false,"indexed":false}]}},"edge_types":{},"constraints":[]})"},
      {"repeated label key: the later wins",
       R"({"version":1,"labels":{"A":{"name":"first","properties":[]},"A":{"name":"second","properties":[]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"second","properties":[]}},"edge_types":{},"constraints":[]})"},
      {"key and name may differ",
       R"({"version":1,"labels":{"A":{"name":"B","properties":[]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"B","properties":[]}},"edge_types":{},"constraints":[]})"},
      {"unit variant as an object",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":{"Int64":null}}]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"Int64","nullable":false,"unique":false,"indexed":false}]}},"edge_types":{},"constraints":[]})"},
      {"vector dim positional and with extra keys",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":{"FloatVector":[8]}},{"name":"y","data_type":{"Int8Vector":{"dim":8,"x":1}}}]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":{"FloatVector":{"dim":8}},"nullable":false,"unique":false,"indexed":false},{"name":"y","data_type":{"Int8Vector":{"dim":8}},"nullable":false,"unique":false,"indexed":false}]}},"edge_types":{},"constraints":[]})"},
      {"constraint kind as an object, reserved names in a constraint",
       R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"A","properties":["lsn","__x"],"kind":{"Unique":null}}]})",
       R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"A","properties":["lsn","__x"],"kind":"Unique"}]})"},
      {"positional forms",
       R"([2,{"A":["A",[["x","Bool"]]]},{"E":["E","A","A"]}])",
       R"({"version":2,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"Bool","nullable":false,"unique":false,"indexed":false}]}},"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"A","properties":[]}},"constraints":[]})"},
      {"unknown keys at every level",
       R"({"x":{"a":[1,{}]},"version":1,"labels":{"A":{"name":"A","properties":[],"y":[]}},"edge_types":{}})",
       R"({"version":1,"labels":{"A":{"name":"A","properties":[]}},"edge_types":{},"constraints":[]})"},
  };
  for (const auto& c : cases) {
    auto s = decode(c.text);
    // Stops the test on a failed decode, since the next line dereferences the result. A mere
    // difference in text lets the remaining cases run.
    ASSERT_TRUE(s) << c.name << ": " << s.error().to_string();
    EXPECT_EQ(encode(*s), c.rewritten) << c.name;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;  // without the position
};

// Fixes the exact wording of refusals, so rewording an error in the decoder means changing this
// table as well.
TEST(SchemaJson, Refusals) {
  // A repeated struct field such as version is an error, while a repeated key in the labels map is
  // accepted above and the later one wins. A property name must not be empty, start with __ or
  // prop_, or equal an engine column such as tombstone; the prop_a case shows that edge types
  // follow the same rule. The array [1,{}] fails at length 2 because edge_types is required,
  // though the message names all 4 elements.
  const ErrorCase cases[] = {
      {R"({"labels":{},"edge_types":{}})", "missing field `version`"},
      {R"({"version":1,"edge_types":{}})", "missing field `labels`"},
      {R"({"version":1,"labels":{}})", "missing field `edge_types`"},
      {R"({"version":1,"version":2,"labels":{},"edge_types":{}})", "duplicate field `version`"},
      {R"({"version":1,"labels":{"A":{"name":"A"}},"edge_types":{}})",
       "missing field `properties`"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"data_type":"Bool"}]}},"edge_types":{}})",
       "missing field `name`"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"Int16"}]}},"edge_types":{}})",
       "unknown variant `Int16`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
       "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, "
       "`Int8Vector`, `Json`"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"FloatVector"}]}},"edge_types":{}})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":{"FloatVector":{}}}]}},"edge_types":{}})",
       "missing field `dim`"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":{"FloatVector":{"dim":4294967296}}}]}},"edge_types":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"","data_type":"Bool"}]}},"edge_types":{}})",
       "schema error: property name must be non-empty"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"__x","data_type":"Bool"}]}},"edge_types":{}})",
       "schema error: property name '__x' uses the reserved '__' prefix"},
      {R"({"version":1,"labels":{},"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B","properties":[{"name":"prop_a","data_type":"Bool"}]}}})",
       "schema error: property name 'prop_a' uses the reserved 'prop_' prefix"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"tombstone","data_type":"Bool"}]}},"edge_types":{}})",
       "schema error: property name 'tombstone' collides with an engine-managed column"},
      {R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"A","properties":[],"kind":"Primary"}]})",
       "unknown variant `Primary`, expected `Unique`"},
      {R"({"version":1,"labels":[],"edge_types":{}})", "invalid type: sequence, expected a map"},
      {R"({"version":-1,"labels":{},"edge_types":{}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":1,"labels":{"A":{"name":"A","properties":[{"name":"x","data_type":"Bool","nullable":1}]}},"edge_types":{}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([1,{}])", "invalid length 2, expected struct Schema with 4 elements"},
  };
  for (const auto& c : cases) {
    auto s = decode(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.message) << c.text;
    // The message is compared without its position, so this checks apart from it that a line was
    // recorded, for schema errors as well as for syntax and type errors.
    EXPECT_NE(s.error().line, 0u) << c.text;
  }
}

}  // namespace
}  // namespace korvel
