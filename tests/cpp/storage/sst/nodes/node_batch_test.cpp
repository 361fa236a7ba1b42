// The node SST batch builder: cell contents per declared type, the overflow
// object, tombstones, and every refusal text.
#include "korvel/storage/sst/nodes/node_batch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>

#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using testing::tombstone_row;
using K = DataType::Kind;

// Schema and rows are built from the same property list, which must agree. A refusal is reported
// with its text and becomes a null batch, so callers check for null before they read columns.
std::shared_ptr<arrow::RecordBatch> build(const std::vector<PropertyDef>& props, const std::vector<NodeSstRow>& rows) {
  auto batch = flush::build_node_batch(nodes::node_sst_schema(props), props, rows);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  return batch.value_or(nullptr);
}

// Stores the value under the declared name, so it must go through that column's type check; under
// another name it would land in the overflow object. The marker string makes an unexpected success
// visible in the comparison.
std::string refusal(const PropertyDef& def, PropertyValue value) {
  const std::vector<PropertyDef> props{def};
  auto batch = flush::build_node_batch(nodes::node_sst_schema(props), props,
                                       std::vector<NodeSstRow>{live_row(node_id(1), 1, {{def.name, std::move(value)}})});
  return batch.has_value() ? "<built>" : batch.error().to_string();
}

TEST(NodeBatch, TombstoneAndLiveRows) {
  const std::vector<PropertyDef> props{prop("a", DataType::of(K::Int64))};
  // The three rows cover a tombstone, a live row with just the declared property, and a live row
  // whose declared property is an explicit Null. The last one leaves labels and schema version to
  // the helper's defaults.
  const auto batch = build(props, {tombstone_row(node_id(1), 7),
                                   live_row(node_id(2), 8, {{"a", int64_t{1}}}, {3, 1, 3}, 9),
                                   live_row(node_id(3), 9, {{"b", PropertyValue()}, {"B", int64_t{2}}, {"a", PropertyValue()}})});
  // Stops the test here, because the lines below dereference the batch.
  ASSERT_NE(batch, nullptr);
  // The flag makes the comparison include schema metadata. It also pins the column types, which
  // the text comparisons below do not show.
  ASSERT_TRUE(batch->schema()->Equals(*nodes::node_sst_schema(props), true));
  EXPECT_EQ(batch->GetColumnByName("tombstone")->ToString(), testing::json_array(arrow::boolean(), "[true, false, false]")->ToString());
  EXPECT_EQ(batch->GetColumnByName("lsn")->ToString(), testing::json_array(arrow::uint64(), "[7, 8, 9]")->ToString());
  const auto labels = std::static_pointer_cast<arrow::ListArray>(batch->GetColumnByName("__labels"));
  // A tombstone gets an empty label list and not a null one, so the column holds no nulls.
  EXPECT_EQ(labels->null_count(), 0);
  EXPECT_EQ(labels->value_length(0), 0);
  // The writer keeps label ids in the given order with their repeats; duplicates fold away when
  // the ids are decoded into a set.
  EXPECT_EQ(labels->value_slice(1)->ToString(), testing::json_array(arrow::uint32(), "[3, 1, 3]")->ToString());
  // The tombstone and the explicit Null both give a null cell. A declared Null does not also
  // appear in the overflow, unlike the undeclared "b", and a live row without undeclared names
  // gets a null overflow instead of an empty object.
  EXPECT_EQ(batch->GetColumnByName("prop_a")->ToString(), testing::json_array(arrow::int64(), "[null, 1, null]")->ToString());
  // Undeclared names in byte order, Null values kept.
  EXPECT_EQ(batch->GetColumnByName("__overflow_json")->ToString(),
            testing::json_array(arrow::utf8(), R"([null, null, "{\"B\":2,\"b\":null}"])")->ToString());
  // The tombstone stores schema version 0; the 1 of the third row is the default of live_row.
  EXPECT_EQ(batch->GetColumnByName("__schema_version")->ToString(),
            testing::json_array(arrow::uint64(), "[0, 9, 1]")->ToString());
}

TEST(NodeBatch, AcceptedConversions) {
  // The declared "ab" is given no value, while the first row sets the undeclared "abc". Names must
  // match whole, so "abc" goes to the overflow and does not fill prop_ab.
  const std::vector<PropertyDef> props{
      prop("i32", DataType::of(K::Int32)),       prop("f32", DataType::of(K::Float32)),
      prop("d", DataType::of(K::Date32)),        prop("ts", DataType::of(K::TimestampMicrosUtc)),
      prop("q", DataType::int8_vector(4)),       prop("j", DataType::of(K::Json)),
      prop("fv", DataType::float_vector(2)),     prop("ab", DataType::of(K::Utf8)),
  };
  const auto batch =
      build(props, {live_row(node_id(1), 1,
                             {{"i32", int64_t{-2147483648}}, {"f32", 0.1}, {"d", int64_t{-5}}, {"ts", int64_t{77}},
                              {"q", std::vector<float>{0, 0, 0, 0}}, {"j", "a"}, {"fv", std::vector<float>{1, 2}},
                              {"abc", int64_t{1}}}),
                    live_row(node_id(2), 2,
                             {{"i32", int64_t{2147483647}}, {"f32", 1e-50}, {"d", Date{4}}, {"ts", DateTime{-1}},
                              {"j", PropertyList{}}})});
  ASSERT_NE(batch, nullptr);
  // Both ends of the 32-bit range are accepted; Refusals tries the values one step outside.
  EXPECT_EQ(batch->GetColumnByName("prop_i32")->ToString(),
            testing::json_array(arrow::int32(), "[-2147483648, 2147483647]")->ToString());
  // Narrowing to Float32 may lose precision: 0.1 rounds to 0.1f and 1e-50 underflows to zero.
  // Overflow is the case that is refused, as with 1e39 in Refusals.
  const auto f32 = std::static_pointer_cast<arrow::FloatArray>(batch->GetColumnByName("prop_f32"));
  EXPECT_EQ(f32->Value(0), 0.1f);
  EXPECT_EQ(f32->Value(1), 0.0f);
  // A date may be given as a plain day count or as a Date, and a timestamp likewise as an integer
  // or a DateTime.
  EXPECT_EQ(batch->GetColumnByName("prop_d")->ToString(), testing::json_array(arrow::date32(), "[-5, 4]")->ToString());
  // Each cell is 4 scale bytes plus 4 codes, 8 in total. An all-zero float vector quantizes to
  // zero codes with a zero scale. The null row's bytes are checked too: they are zeroed, so the
  // buffer contents do not depend on leftover memory.
  const auto q = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("prop_q"));
  EXPECT_EQ(q->GetView(0), std::string_view("\0\0\0\0\0\0\0\0", 8));
  EXPECT_TRUE(q->IsNull(1));
  EXPECT_EQ(q->GetView(1), std::string_view("\0\0\0\0\0\0\0\0", 8));
  // Json columns hold encoded text, so the string a is stored with its quotes and an empty list as
  // its tagged object.
  EXPECT_EQ(batch->GetColumnByName("prop_j")->ToString(),
            testing::json_array(arrow::utf8(), R"(["\"a\"", "{\"$list\":[]}"])")->ToString());
  // The null second row still needs its two child slots, giving 2 * 2 = 4 child values. They are
  // filled with non-null values, so the null is marked on the list and not on its items.
  const auto fv = std::static_pointer_cast<arrow::FixedSizeListArray>(batch->GetColumnByName("prop_fv"));
  EXPECT_TRUE(fv->IsNull(1));
  EXPECT_EQ(fv->values()->null_count(), 0);
  EXPECT_EQ(fv->values()->length(), 4);
  EXPECT_EQ(batch->GetColumnByName("__overflow_json")->ToString(),
            testing::json_array(arrow::utf8(), R"(["{\"abc\":1}", null])")->ToString());
}

TEST(NodeBatch, Refusals) {
  // The table pairs near misses with their texts. An integer is refused for Bool and Float64, and
  // a Date for Int64 and for timestamps, while a plain integer date fails just on range: 1 << 40
  // is 1099511627776.
  const struct {
    PropertyDef def;
    PropertyValue value;
    std::string message;
  } cases[] = {
      {prop("p", DataType::of(K::Bool)), int64_t{1}, "property 'p' value I64(1) does not match declared type Bool"},
      {prop("p", DataType::of(K::Int32)), int64_t{2147483648}, "property 'p' i64=2147483648 does not fit Int32"},
      {prop("p", DataType::of(K::Int32)), int64_t{-2147483649}, "property 'p' i64=-2147483649 does not fit Int32"},
      {prop("p", DataType::of(K::Int64)), Date{1}, "property 'p' value Date(Date { days: 1 }) does not match declared type Int64"},
      {prop("p", DataType::of(K::Float32)), 1e39,
       "property 'p' f64=1000000000000000000000000000000000000000 overflows Float32"},
      {prop("p", DataType::of(K::Float64)), int64_t{1}, "property 'p' value I64(1) does not match declared type Float64"},
      {prop("p", DataType::of(K::Binary)), "x", "property 'p' value Str(\"x\") does not match declared type Binary"},
      {prop("p", DataType::of(K::Date32)), int64_t{1} << 40, "property 'p' date i64=1099511627776 does not fit i32"},
      {prop("p", DataType::of(K::TimestampMicrosUtc)), Date{1},
       "property 'p' value Date(Date { days: 1 }) does not match declared type TimestampMicrosUtc"},
      {prop("p", DataType::float_vector(3)), std::vector<float>{1, 2},
       "property 'p' float vector dim=2 != declared 3"},
      {prop("p", DataType::float_vector(3)), VecI8{{1, 2, 3}, 1.0f},
       "property 'p' value VecI8(VecI8 { codes: [1, 2, 3], scale: 1.0 }) does not match declared type FloatVector"},
      {prop("p", DataType::int8_vector(3)), VecI8{{1}, 1.0f}, "property 'p' int8 vector dim=1 != declared 3"},
      {prop("p", DataType::int8_vector(3)), std::vector<float>{1}, "property 'p' vector dim=1 != declared int8 vector 3"},
  };
  for (const auto& c : cases) {
    // The value is passed by copy because its debug text is needed again below.
    const std::string got = refusal(c.def, c.value);
    if (c.message.find(" value ") != std::string::npos && c.message.find("does not match") != std::string::npos) {
      // The value's debug text is the value type's own; check around it.
      EXPECT_TRUE(got.starts_with("invariant violation: property 'p' value ")) << got;
      // The tail runs from " does not match" to the end of the message, so the declared type's
      // name is still compared exactly.
      EXPECT_TRUE(got.ends_with(c.message.substr(c.message.find(" does not match")))) << got;
      EXPECT_NE(got.find(c.value.debug_string()), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, "invariant violation: " + c.message);
    }
  }
  // The first declared property that refuses wins.
  const std::vector<PropertyDef> two{prop("x", DataType::of(K::Bool)), prop("y", DataType::of(K::Bool))};
  auto batch = flush::build_node_batch(nodes::node_sst_schema(two), two,
                                       std::vector<NodeSstRow>{live_row(node_id(1), 1, {{"y", int64_t{1}}, {"x", int64_t{2}}})});
  ASSERT_FALSE(batch.has_value());
  EXPECT_NE(batch.error().to_string().find("property 'x'"), std::string::npos);
}

TEST(NodeBatch, EmptyAndUndecodableInput) {
  const std::vector<PropertyDef> props{prop("v", DataType::float_vector(2))};
  const auto empty = build(props, {});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->num_rows(), 0);
  // Six system columns (node_id, tombstone, lsn, __labels, __overflow_json, __schema_version) plus
  // prop_v make seven, present even with no rows.
  EXPECT_EQ(empty->num_columns(), 7);
  // This row's payload is not JSON at all, and the parser's error comes through with its own type.
  auto bad = flush::build_node_batch(nodes::node_sst_schema(props), props,
                                     std::vector<NodeSstRow>{NodeSstRow{Bytes(std::string("{not json")), node_id(1), 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<JsonError>());
}

// Records a caller decoded give the batch the payloads give; a record list
// that does not match the rows is refused, not read past.
TEST(NodeBatch, DecodedRecordsBuildTheSameBatch) {
  const std::vector<PropertyDef> props{prop("a", DataType::of(K::Int64)), prop("v", DataType::float_vector(2))};
  // The third row has nothing declared and puts a nested map, a date and raw bytes in the
  // overflow, so both build paths must encode these kinds alike.
  const std::vector<NodeSstRow> rows{
      tombstone_row(node_id(1), 7),
      live_row(node_id(2), 8, {{"a", int64_t{1}}, {"v", std::vector<float>{0.5f, -1.0f}}, {"s", "x"}}, {3, 1}, 9),
      live_row(node_id(3), 9, {{"m", PropertyMap{{"k", std::vector<PropertyValue>{int64_t{1}, "y"}}}},
                              {"d", Date{-3}}, {"b", ByteString{0, 255}}}, {0}, 1)};
  // Matched to rows by index. A tombstone has no payload and takes an empty optional, which keeps
  // the later records in step.
  std::vector<std::optional<NodeWriteRecord>> records;
  for (const NodeSstRow& row : rows) {
    if (!row.payload) {
      records.emplace_back();
      continue;
    }
    auto record = NodeWriteRecord::from_json(*row.payload);
    ASSERT_TRUE(record.has_value());
    records.emplace_back(std::move(*record));
  }
  const auto schema = nodes::node_sst_schema(props);
  const auto expected = build(props, rows);
  ASSERT_NE(expected, nullptr);
  // The second round declares nothing, so the values that filled prop_a and prop_v move to the
  // overflow. The same rows and records serve both rounds.
  for (const std::vector<PropertyDef>& declared : {props, std::vector<PropertyDef>{}}) {
    const auto s = nodes::node_sst_schema(declared);
    auto a = flush::build_node_batch(s, declared, rows);
    auto b = flush::build_node_batch_decoded(s, declared, rows, records);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE((*a)->Equals(**b)) << (*a)->ToString() << (*b)->ToString();
  }
  const std::span<const std::optional<NodeWriteRecord>> all(records);
  // Two records for three rows: the count is checked against the rows before anything is built.
  EXPECT_FALSE(flush::build_node_batch_decoded(schema, props, rows, all.first(2)).has_value());
  std::vector<std::optional<NodeWriteRecord>> missing = records;
  // Index 1 is a live row. Index 0 is empty as well, but it belongs to a tombstone, where an empty
  // record is the expected state.
  missing[1].reset();
  auto refused = flush::build_node_batch_decoded(schema, props, rows, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("a live row has no decoded record"), std::string::npos)
      << refused.error().to_string();
}

// A flush reads records without their vectors and keeps each payload's
// property text as the row's overflow: the batch is the one written from
// the whole record, for random records as the writer encodes them.
TEST(NodeBatch, KeptPropertyTextsBuildTheSameBatchAsWholeRecords) {
  // The fixed seed repeats the same rows on each run, so a failure can be reproduced.
  testing::RandomValues gen(20261214);
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 400; ++i) {
    if (gen.below(10) == 0) {
      rows.push_back(tombstone_row(node_id(i), i));
      continue;
    }
    // Empty property maps are mixed in on purpose: such a row must end up with the same overflow
    // cell whether it comes from the kept text or from the record.
    PropertyMap map = gen.below(8) == 0 ? PropertyMap{} : gen.map(3);
    // Some rows carry a float vector, the kind that the reduced read leaves out. Dividing by seven
    // gives long fractions, so the kept number text has to agree with what encoding the whole
    // record writes.
    if (gen.below(2) == 0) {
      std::vector<float> v(gen.below(5));
      for (float& x : v) x = static_cast<float>(gen.below(2000)) / 7.0f - 100.0f;
      map.insert_or_assign("vec", std::move(v));
    }
    // Confirms that the random map is one the writer accepts, and must run before the map is moved
    // into the row.
    ASSERT_TRUE(value_json::check_storable(map).has_value());
    rows.push_back(live_row(node_id(i), i, std::move(map), {static_cast<uint32_t>(gen.below(3))}, gen.below(5)));
  }
  std::vector<std::optional<NodeWriteRecord>> records(rows.size());
  // These are views and own no text, so rows must stay alive and unchanged until the last build
  // below.
  std::vector<std::string_view> texts(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A tombstone keeps an empty record and an empty text at its index.
    if (!rows[i].payload) continue;
    auto record = NodeWriteRecord::from_json_without_vectors(rows[i].payload->view(), texts[i]);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    // With no vector left in the records, the equality below can hold for rows with "vec" only if
    // the batch takes the overflow from the kept texts.
    for (const auto& [name, value] : record->properties) EXPECT_NE(value.kind(), PropertyKind::Vec) << name;
    records[i] = std::move(*record);
  }
  const auto schema = nodes::node_sst_schema({});
  // Parses each payload in full and encodes the overflow anew; the next call uses the reduced
  // records and the kept texts. Nothing is declared, so every property belongs in the overflow.
  auto whole = flush::build_node_batch(schema, {}, rows);
  auto kept = flush::build_node_batch_decoded(schema, {}, rows, records, texts);
  ASSERT_TRUE(whole.has_value() && kept.has_value());
  EXPECT_TRUE((*whole)->Equals(**kept)) << (*whole)->ToString() << (*kept)->ToString();
  // Texts stand for undeclared properties only, one per row.
  const std::vector<PropertyDef> props{prop("a", DataType::of(K::Int64))};
  EXPECT_FALSE(flush::build_node_batch_decoded(nodes::node_sst_schema(props), props, rows, records, texts).has_value());
  // Three texts for 400 rows are refused, the same kind of count check that the record list gets.
  EXPECT_FALSE(flush::build_node_batch_decoded(schema, {}, rows, records,
                                               std::span<const std::string_view>(texts).first(3)).has_value());
}

}  // namespace
}  // namespace korvel
