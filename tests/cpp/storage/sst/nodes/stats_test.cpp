// Per-property statistics of a finished node SST, from its footer.
#include "korvel/storage/sst/nodes/stats.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using K = DataType::Kind;

// Checks that the footer statistics of a file's row groups are merged into one entry per declared
// property. Entries follow the order of the declarations and carry the stored column name, a null
// count and, where the type and the values allow, bounds and a distinct-count estimate. One test
// goes through the SST writer, which returns the entries with its output; the others call
// collect_sst_stats directly on bytes.
TEST(NodeSstStats, NoDeclaredPropertiesReadsNothing) {
  auto stats = nodes::collect_sst_stats({}, Bytes(std::string("not parquet")), {});
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->empty());
  const std::vector<PropertyDef> one{prop("a", DataType::of(K::Int64))};
  // The same bytes fail as soon as one property is declared, since only then is the file opened.
  auto bad = nodes::collect_sst_stats(one, Bytes(std::string("not parquet")), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("invariant violation: parquet open for stats: "));
}

TEST(NodeSstStats, EntriesOfTheWrittenFile) {
  const LabelDef def = testing::label(
      "L", {prop("n", DataType::of(K::Int64)), prop("none", DataType::of(K::Utf8)), prop("vec", DataType::float_vector(2)),
            prop("j", DataType::of(K::Json)), prop("d", DataType::of(K::Date32)), prop("s", DataType::of(K::Utf8))});
  // Neither the smallest nor the largest value comes first, and they share the second group: 9, 5,
  // 7 and then 12, 3, 8.
  const std::vector<int64_t> values{9, 5, 7, 12, 3, 8};
  std::vector<NodeSstRow> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    // The property "none" is declared but never set, so its column is null in all six rows.
    rows.push_back(live_row(node_id(i), i + 1,
                            {{"n", values[i]},
                             {"vec", std::vector<float>{1, 2}},
                             {"j", int64_t(i)},
                             {"d", Date{static_cast<int32_t>(-int(i))}},
                             {"s", i == 4 ? PropertyValue() : PropertyValue("s" + std::to_string(i))}}));
  }
  // Row groups of 3: minima 5 and 3, maxima 9 and 12.
  const NodeSstOutput out = testing::write_sst(def, rows, 3);
  ASSERT_EQ(out.property_stats.size(), 6u);
  const PropertyColumnStats& n = out.property_stats[0];
  EXPECT_EQ(n.name, "prop_n");
  EXPECT_EQ(n.null_count, 0u);
  // The smaller of the minima 5 and 3, and the larger of the maxima 9 and 12.
  EXPECT_EQ(n.min, StatScalar::int64(3));
  EXPECT_EQ(n.max, StatScalar::int64(12));
  // Only the presence of the estimate is checked, not its value.
  EXPECT_TRUE(n.ndv_estimate.has_value());

  const PropertyColumnStats& none = out.property_stats[1];
  EXPECT_EQ(none.null_count, 6u);
  // A column with nothing but nulls has no value to bound or to count.
  EXPECT_FALSE(none.min || none.max || none.ndv_estimate);

  const PropertyColumnStats& vec = out.property_stats[2];
  EXPECT_EQ(vec.name, "prop_vec");
  // A vector column still gets its null count, but neither bounds nor an estimate.
  EXPECT_EQ(vec.null_count, 0u);
  EXPECT_FALSE(vec.min || vec.max || vec.ndv_estimate);

  const PropertyColumnStats& j = out.property_stats[3];
  // Json values are bounded by the bytes of their stored text, so the number 0 appears as the
  // character '0', and as a binary scalar even though the column is utf8.
  EXPECT_EQ(j.min, StatScalar::binary({'0'}));
  EXPECT_EQ(j.max, StatScalar::binary({'5'}));
  EXPECT_FALSE(j.ndv_estimate.has_value());

  // The days run from 0 down to -5, so the minimum comes from the last row and the maximum from
  // the first.
  EXPECT_EQ(out.property_stats[4].min, StatScalar::date32(-5));
  EXPECT_EQ(out.property_stats[4].max, StatScalar::date32(0));
  // Row 4 has no s. It adds to the null count and leaves the bounds at s0 and s5.
  EXPECT_EQ(out.property_stats[5].null_count, 1u);
  EXPECT_EQ(out.property_stats[5].min, StatScalar::utf8("s0"));
  EXPECT_EQ(out.property_stats[5].max, StatScalar::utf8("s5"));
}

TEST(NodeSstStats, InvalidUtf8BoundsAreLeftOut) {
  // Two row groups of one Utf8 column each; the first one's only value is
  // not UTF-8, so the bounds come from the second.
  const std::vector<PropertyDef> props{prop("s", DataType::of(K::Utf8)), prop("b", DataType::of(K::Binary))};
  // The file is written without the SST writer, so the column names must carry the prop_ prefix
  // themselves.
  const auto schema = arrow::schema({arrow::field("prop_s", arrow::utf8()), arrow::field("prop_b", arrow::binary())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                 parquet::default_writer_properties(),
                                                 parquet::default_arrow_writer_properties())
                    .ValueOrDie();
  for (const std::string& text : {std::string("\xFF\xFE"), std::string("ok")}) {
    arrow::StringBuilder s;
    ASSERT_TRUE(s.Append(text).ok());
    arrow::BinaryBuilder b;
    ASSERT_TRUE(b.Append(text).ok());
    // A group for each text makes that text both the minimum and the maximum of its group.
    ASSERT_TRUE(writer->NewRowGroup().ok());
    ASSERT_TRUE(writer->WriteColumnChunk(*s.Finish().ValueOrDie()).ok());
    ASSERT_TRUE(writer->WriteColumnChunk(*b.Finish().ValueOrDie()).ok());
  }
  ASSERT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  const Bytes bytes = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size()));
  auto stats = nodes::collect_sst_stats(props, bytes, {});
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  // The first group's bounds are dropped without failing the call or losing the second group's.
  EXPECT_EQ((*stats)[0].min, StatScalar::utf8("ok"));
  EXPECT_EQ((*stats)[0].max, StatScalar::utf8("ok"));
  // The binary column holds the same bytes and keeps both groups. Bytes compare as unsigned: 'o'
  // is 0x6F and so below 0xFF, which makes "ok" the minimum.
  EXPECT_EQ((*stats)[1].min, StatScalar::binary({'o', 'k'}));
  EXPECT_EQ((*stats)[1].max, StatScalar::binary({0xFF, 0xFE}));
}

}  // namespace
}  // namespace korvel
