// The node SST column set, the row-group size setting and the short id text.
#include "korvel/storage/sst/nodes/schema.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::prop;
using testing::type_of;
using K = DataType::Kind;

// Pins the Arrow layout of node SST files: column order, exact types, nullability and the absence
// of metadata, with and without declared properties. The schema is built by node_sst_schema, and
// its columns are compared by name and by position, so adding or moving a column shows up here.
// The remaining tests cover the strict type comparison, the parsing of the row-group size from
// text and from the environment, and the short form of an id.
std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

TEST(NodeSstSchema, FlushFilesHaveTheSixSystemColumns) {
  const auto schema = nodes::node_sst_schema({});
  EXPECT_EQ(names(*schema), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels",
                                                      "__overflow_json", "__schema_version"}));
  EXPECT_TRUE(schema->field(0)->type()->Equals(arrow::fixed_size_binary(16)));
  EXPECT_TRUE(schema->field(1)->type()->Equals(arrow::boolean()));
  EXPECT_TRUE(schema->field(2)->type()->Equals(arrow::uint64()));
  // The child field's name and nullability are part of the type, so both are spelled out.
  EXPECT_TRUE(schema->field(3)->type()->Equals(arrow::list(arrow::field("item", arrow::uint32(), true))));
  EXPECT_TRUE(schema->field(4)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(schema->field(5)->type()->Equals(arrow::uint64()));
  // Every system column but the overflow text at index 4 must hold a value in each row.
  for (int i : {0, 1, 2, 3, 5}) EXPECT_FALSE(schema->field(i)->nullable()) << i;
  EXPECT_TRUE(schema->field(4)->nullable());
  EXPECT_EQ(schema->metadata(), nullptr);
  for (const auto& f : schema->fields()) EXPECT_EQ(f->metadata(), nullptr);
}

TEST(NodeSstSchema, DeclaredPropertiesSitBetweenLabelsAndOverflow) {
  const std::vector<PropertyDef> props{prop("a", type_of(K::Int64)), prop("b", DataType::float_vector(3))};
  const auto schema = nodes::node_sst_schema(props);
  // Declared columns keep their order and gain the prefix prop_. They push the overflow column
  // from index 4 to 6 and the schema version from 5 to 7.
  EXPECT_EQ(names(*schema), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_a",
                                                      "prop_b", "__overflow_json", "__schema_version"}));
  EXPECT_TRUE(schema->field(4)->type()->Equals(arrow::int64()));
  // The elements of a vector may not be null, though the column as a whole may be, as checked
  // below.
  EXPECT_TRUE(schema->field(5)->type()->Equals(
      arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3)));
  EXPECT_TRUE(schema->field(4)->nullable());
  EXPECT_TRUE(schema->field(5)->nullable());
}

TEST(NodeSstSchema, ColumnTypeOfEveryDataType) {
  // Cases where the column type is not obvious: Json is stored as plain utf8, a float vector of
  // length 0 is still a list type, and an int8 vector of 8 takes 12 bytes, four more than its
  // elements.
  const struct {
    DataType type;
    std::shared_ptr<arrow::DataType> arrow;
  } cases[] = {
      {type_of(K::Bool), arrow::boolean()},
      {type_of(K::Int32), arrow::int32()},
      {type_of(K::Int64), arrow::int64()},
      {type_of(K::Float32), arrow::float32()},
      {type_of(K::Float64), arrow::float64()},
      {type_of(K::Utf8), arrow::utf8()},
      {type_of(K::LargeUtf8), arrow::large_utf8()},
      {type_of(K::Binary), arrow::binary()},
      {type_of(K::Date32), arrow::date32()},
      {type_of(K::TimestampMicrosUtc), arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")},
      {DataType::float_vector(0), arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 0)},
      {DataType::int8_vector(8), arrow::fixed_size_binary(12)},
      {type_of(K::Json), arrow::utf8()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(nodes::property_column_type(c.type)->Equals(*c.arrow)) << data_type_name(c.type.kind);
  }
}

TEST(NodeSstSchema, SameTypeComparesNestedFields) {
  const auto item = arrow::list(arrow::field("item", arrow::uint32(), true));
  EXPECT_TRUE(nodes::same_type(*item, *arrow::list(arrow::field("item", arrow::uint32(), true))));
  // Only the child's name differs here, only its nullability in the next check, and only the time
  // zone in the one after.
  EXPECT_FALSE(nodes::same_type(*item, *arrow::list(arrow::field("element", arrow::uint32(), true))));
  EXPECT_FALSE(nodes::same_type(*item, *arrow::list(arrow::field("item", arrow::uint32(), false))));
  EXPECT_FALSE(nodes::same_type(*arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                *arrow::timestamp(arrow::TimeUnit::MICRO)));
  const auto schema = nodes::node_sst_schema({});
  EXPECT_TRUE(nodes::same_schema(*schema, *nodes::node_sst_schema({})));
  // The child is nullable by default, so this type differs from the real label column in the
  // child's name alone.
  const auto element = arrow::list(arrow::field("element", arrow::uint32()));
  // SetField returns a changed copy, which leaves the schema on the left as it was.
  EXPECT_FALSE(nodes::same_schema(*schema, *schema->SetField(3, arrow::field("__labels", element, false)).ValueOrDie()));
}

TEST(NodeSstSchema, RowGroupRowsSetting) {
  // A valid value is an optional single plus sign followed by digits alone, above zero and within
  // 64 bits. Anything else gives the default of 131072: 18446744073709551615 is still accepted,
  // and one more falls back instead of wrapping.
  const struct {
    std::optional<std::string> value;
    uint64_t rows;
  } cases[] = {
      {std::nullopt, 131072}, {"", 131072},  {"0", 131072},   {"-5", 131072},
      {"12a", 131072},        {"+", 131072}, {" 64", 131072}, {"64 ", 131072},
      {"++64", 131072},       {"+64", 64},   {"64", 64},      {"100", 100},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 131072},      {"99999999999999999999", 131072},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodes::parse_row_group_rows(c.value), c.rows) << c.value.value_or("<unset>");
    // The same text goes through the environment variable. As the expected value changes from case
    // to case within one process, row_group_rows must read the variable on each call and not
    // remember the first answer.
    testing::ScopedEnv env("KORVEL_NODE_SST_ROW_GROUP_ROWS", c.value);
    EXPECT_EQ(nodes::row_group_rows(), c.rows) << c.value.value_or("<unset>");
  }
}

TEST(NodeSstSchema, ShortHexShowsTheFirstFourBytes) {
  NodeId id;
  // Gives 0A, 1B, 2C, 3D and so on, so each byte shown has its own digits. The last one, 0x0A +
  // 0xFF = 0x109, is cut to 09 by the cast.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0x0A + i * 0x11);
  // The three escaped bytes are the UTF-8 form of the ellipsis character that marks the id as
  // shortened.
  EXPECT_EQ(nodes::short_hex(id), "0a1b2c3d\xE2\x80\xA6");
  EXPECT_EQ(nodes::short_hex(NodeId{}), "00000000\xE2\x80\xA6");
}

}  // namespace
}  // namespace korvel
