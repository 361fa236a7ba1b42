// Node record decoding: typed cells, labels, single-id and batched decoding
// with their error texts, the projection helpers and edge declared
// properties.
#include "korvel/storage/sst/nodes/decode.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/sst/edges/declared_properties.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::json_array;
using testing::node_id;
using K = DataType::Kind;

// Builds a fixed-width binary id column, copying at most 16 bytes of each id into a zeroed cell.
// At width 8 an id is cut to its first half; at width 17 a zero byte follows it. The width cases
// in the error tests rely on both. The cell buffer is reused between ids, which leaves nothing
// behind because each copy overwrites the same prefix.
std::shared_ptr<arrow::Array> ids_array(std::vector<NodeId> ids, int width = 16) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(width));
  std::vector<uint8_t> cell(static_cast<size_t>(width), 0);
  for (const NodeId& id : ids) {
    std::memcpy(cell.data(), id.bytes.data(), std::min<size_t>(16, cell.size()));
    EXPECT_TRUE(b.Append(cell.data()).ok());
  }
  return b.Finish().ValueOrDie();
}

// The decoder's result has two layers: the outer one is a decode failure, the inner optional is a
// null cell. A failure is reported here with its text and then returned as nullopt, so a bare
// nullopt check in a caller relies on the expectation in this helper to tell the two apart.
std::optional<PropertyValue> cell(const std::shared_ptr<arrow::Array>& column, int64_t row, DataType type) {
  auto v = nodes::decode_property_value(*column, row, type);
  EXPECT_TRUE(v.has_value()) << v.error().to_string();
  return v.value_or(std::nullopt);
}

// Returns a marker string on success, so a cell that decodes unexpectedly shows up as a plain text
// mismatch rather than a read of a missing error.
std::string cell_error(const std::shared_ptr<arrow::Array>& column, DataType type) {
  auto v = nodes::decode_property_value(*column, 0, type);
  return v.has_value() ? "<decoded>" : v.error().to_string();
}

TEST(NodeDecode, TypedCells) {
  // Int32 cells widen to the one integer type a property value holds, hence get_if<int64_t>.
  EXPECT_EQ(*cell(json_array(arrow::int32(), "[-1]"), 0, DataType::of(K::Int32))->get_if<int64_t>(), -1);
  // Float32 widens to double without rounding back to the decimal, so the expected value is
  // double{0.1f}, which is not equal to 0.1.
  EXPECT_EQ(*cell(json_array(arrow::float32(), "[0.1]"), 0, DataType::of(K::Float32))->get_if<double>(),
            double{0.1f});
  EXPECT_FALSE(cell(json_array(arrow::int64(), "[null]"), 0, DataType::of(K::Int64)).has_value());
  EXPECT_EQ(cell(json_array(arrow::date32(), "[-7]"), 0, DataType::of(K::Date32))->get_if<Date>()->days, -7);
  // The zone on the column type neither blocks decoding nor shifts the value: 12 microseconds stay
  // 12. The unit does matter, as the millisecond case in CellErrors shows.
  EXPECT_EQ(cell(json_array(arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris"), "[12]"), 0,
                 DataType::of(K::TimestampMicrosUtc))
                ->get_if<DateTime>()
                ->micros,
            12);
  EXPECT_EQ(*cell(json_array(arrow::large_utf8(), R"(["big"])"), 0, DataType::of(K::LargeUtf8))->get_if<std::string>(),
            "big");
  // Json cells go through the tagged value encoding, so an object with the single key $date comes
  // back as a Date and not as a map.
  EXPECT_TRUE(testing::same_value(*cell(json_array(arrow::utf8(), R"(["{\"$date\":3}"])"), 0, DataType::of(K::Json)),
                                  PropertyValue(Date{3})));
  // A Json cell holding a string is that string's JSON text.
  EXPECT_EQ(*cell(json_array(arrow::utf8(), R"(["\"a\""])"), 0, DataType::of(K::Json))->get_if<std::string>(), "a");

  // A null row of a fixed-size list still takes up its two child slots, so the values of row 2
  // start at child index 2 * 2 = 4 even though row 1 is null.
  auto fv = json_array(arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 2),
                       "[[1, 2], null, [3.5, -1]]");
  EXPECT_EQ(*cell(fv, 2, DataType::float_vector(2))->get_if<std::vector<float>>(), (std::vector<float>{3.5f, -1.0f}));
  EXPECT_FALSE(cell(fv, 1, DataType::float_vector(2)).has_value());
  // After Slice(1), row 1 is row 2 of the original array. The decoder has to add the array's
  // offset before it computes the child position; without that it would land on the slots of the
  // null row.
  EXPECT_EQ(*cell(fv->Slice(1), 1, DataType::float_vector(2))->get_if<std::vector<float>>(),
            (std::vector<float>{3.5f, -1.0f}));

  // An int8 vector cell is a four-byte float scale followed by one signed byte per code, so three
  // codes need 4 + 3 = 7 bytes. The last code checks the lower end of the signed range.
  arrow::FixedSizeBinaryBuilder q(arrow::fixed_size_binary(7));
  const uint8_t bytes[7] = {0x00, 0x00, 0x00, 0x3F, 0x01, 0xFF, 0x80};
  ASSERT_TRUE(q.Append(bytes).ok());
  const VecI8 v = *cell(q.Finish().ValueOrDie(), 0, DataType::int8_vector(3))->get_if<VecI8>();
  EXPECT_EQ(v.scale, 0.5f);
  EXPECT_EQ(v.codes, (std::vector<int8_t>{1, -1, -128}));
}

// The column's physical type must match the declared type exactly. No widening is tried, not even
// between the 32-bit and 64-bit offset string types, which refuse each other in both directions
// below.
TEST(NodeDecode, CellErrors) {
  const auto i64 = json_array(arrow::int64(), "[1]");
  const auto utf8 = json_array(arrow::utf8(), R"(["x"])");
  // In the dimension and width messages, "expected" comes from the declared type and "got" from
  // the column: int8_vector(3) needs 3 + 4 = 7 bytes, and the id column was built 8 wide.
  const struct {
    std::shared_ptr<arrow::Array> column;
    DataType type;
    std::string message;
  } cases[] = {
      {i64, DataType::of(K::Bool), "expected BooleanArray"},
      {i64, DataType::of(K::Int32), "expected Int32Array"},
      {utf8, DataType::of(K::Int64), "expected Int64Array"},
      {i64, DataType::of(K::Float32), "expected Float32Array"},
      {i64, DataType::of(K::Float64), "expected Float64Array"},
      {json_array(arrow::large_utf8(), R"(["x"])"), DataType::of(K::Utf8), "expected StringArray"},
      {utf8, DataType::of(K::LargeUtf8), "expected LargeStringArray"},
      {utf8, DataType::of(K::Binary), "expected BinaryArray"},
      {i64, DataType::of(K::Date32), "expected Date32Array"},
      {json_array(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), "[1]"), DataType::of(K::TimestampMicrosUtc),
       "expected TimestampMicrosecondArray"},
      {i64, DataType::float_vector(1), "expected FixedSizeListArray"},
      {json_array(arrow::fixed_size_list(arrow::float64(), 1), "[[1]]"), DataType::float_vector(1),
       "expected inner Float32Array"},
      {json_array(arrow::fixed_size_list(arrow::float32(), 3), "[[1, 2, 3]]"), DataType::float_vector(4),
       "FloatVector dim mismatch: expected 4, got 3"},
      {i64, DataType::int8_vector(3), "expected FixedSizeBinaryArray"},
      {ids_array({node_id(1)}, 8), DataType::int8_vector(3), "Int8Vector byte width mismatch: expected 7, got 8"},
      {json_array(arrow::binary(), R"(["x"])"), DataType::of(K::Json), "expected StringArray for Json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_error(c.column, c.type), "invariant violation: " + c.message) << c.message;
  }
  // The column type is right here and only the text is broken, so the failure keeps its JsonError
  // type instead of becoming an invariant violation.
  auto bad_json = nodes::decode_property_value(*json_array(arrow::utf8(), R"(["{"])"), 0, DataType::of(K::Json));
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(bad_json.error().is<JsonError>());
}

// Label ids index the dictionary. Ids past its end are skipped, and the last argument is used as
// the label when no id resolves.
TEST(NodeDecode, LabelNames) {
  const std::vector<std::string> dict{"A", "B", "C", "D", "E"};
  // Id 7 is outside the five-entry dictionary and is dropped, while id 2 gives C. One resolved id
  // is enough to keep the fallback F out.
  EXPECT_EQ(nodes::label_names(std::vector<uint32_t>{7, 2, 7}, dict, "F"), LabelSet{"C"});
  // The result is a set, so the repeated id 4 gives a single E and the order of the ids does not
  // matter.
  EXPECT_EQ(nodes::label_names(std::vector<uint32_t>{4, 0, 4}, dict, "F"), (LabelSet{"A", "E"}));
  EXPECT_EQ(nodes::label_names(std::vector<uint32_t>{5, 9}, dict, "F"), LabelSet{"F"});
  EXPECT_EQ(nodes::label_names(std::vector<uint32_t>{5}, dict, ""), LabelSet{});
  EXPECT_EQ(nodes::label_names({}, {}, "F"), LabelSet{"F"});
}

TEST(NodeDecode, LabelsColumn) {
  const std::vector<std::string> dict{"A", "B", "C"};
  const auto list_type = arrow::list(arrow::field("item", arrow::uint32(), true));
  // The row count is fixed at four, so each JSON text passed in must hold four lists.
  const auto batch = [&](std::shared_ptr<arrow::DataType> type, const std::string& json) {
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("__labels", type)}), 4, {json_array(type, json)});
  };
  const auto labels = batch(list_type, "[[2, null, 0], null, [], [null]]");
  // The null item inside the list is skipped and its neighbours still resolve: 2 gives C and 0
  // gives A.
  EXPECT_EQ(nodes::decode_labels(*labels, 0, dict, "Z"), (LabelSet{"A", "C"}));
  // A null list, an empty list and a list holding just a null all count as having no labels and
  // take the fallback.
  for (int row : {1, 2, 3}) EXPECT_EQ(nodes::decode_labels(*labels, row, dict, "Z"), LabelSet{"Z"}) << row;
  EXPECT_EQ(nodes::decode_labels(*labels, 1, dict, ""), LabelSet{});
  // Labels are read leniently, unlike property cells: an item type other than uint32 leads to the
  // fallback and not to an error, and so does a missing column below.
  const auto wrong_items = batch(arrow::list(arrow::int32()), "[[1], [1], [1], [1]]");
  EXPECT_EQ(nodes::decode_labels(*wrong_items, 0, dict, "Z"), LabelSet{"Z"});
  const auto absent = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), 1,
                                               {json_array(arrow::int64(), "[1]")});
  EXPECT_EQ(nodes::decode_labels(*absent, 0, dict, "Z"), LabelSet{"Z"});
}

// A node SST batch of the given declared properties, built column by column.
struct BatchBuilder {
  // Parallel to arrays: fields[i] names and types arrays[i], so the two must grow together, which
  // add() takes care of.
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  // The field is made from the array's type before the pointer is moved away; swapping the two
  // pushes would read a moved-from pointer.
  BatchBuilder& add(const std::string& name, std::shared_ptr<arrow::Array> array) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(std::move(array));
    return *this;
  }
  // Returns a new builder and leaves this one as it was, so one full batch can serve many error
  // cases. The arrays are shared by pointer, not copied.
  BatchBuilder without(const std::string& name) const {
    BatchBuilder out;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i]->name() != name) out.add(fields[i]->name(), arrays[i]);
    }
    return out;
  }
  std::shared_ptr<arrow::RecordBatch> build() const {
    // The row count is taken from the first column, so the added arrays must all have the same
    // length.
    const int64_t n = arrays.empty() ? 0 : arrays[0]->length();
    return arrow::RecordBatch::Make(arrow::schema(fields), n, arrays);
  }
};

// Rows: id 1 live (lsn 5), id 2 tombstone (lsn 6), id 1 again live (lsn 5).
BatchBuilder sample_batch() {
  BatchBuilder b;
  // The two rows of id 1 differ in label, prop_a and schema version (3 and 4), which lets a test
  // tell which one was picked. The overflow of row 0 names "a" as well, so it collides with the 10
  // in prop_a.
  b.add("node_id", ids_array({node_id(1), node_id(2), node_id(1)}))
      .add("tombstone", json_array(arrow::boolean(), "[false, true, false]"))
      .add("lsn", json_array(arrow::uint64(), "[5, 6, 5]"))
      .add("__labels", json_array(arrow::list(arrow::field("item", arrow::uint32(), true)), "[[0], [], [1]]"))
      .add("prop_a", json_array(arrow::int64(), "[10, null, 11]"))
      .add("__overflow_json", json_array(arrow::utf8(), R"(["{\"a\":\"over\",\"x\":1}", null, null])"))
      .add("__schema_version", json_array(arrow::uint64(), "[3, 0, 4]"));
  return b;
}

// The declared name "a" maps to the column prop_a; the prefix belongs to the column name alone.
const std::vector<PropertyDef> kA{testing::prop("a", DataType::of(K::Int64))};
const std::vector<std::string> kDict{"P", "Q"};

TEST(NodeDecode, DecodeNodeRow) {
  const auto batch = sample_batch().build();
  const RecordBatchList batches{batch};
  // A successful lookup yields one of three outcomes: a live record, a tombstone or not found. The
  // error side is kept for batches that cannot be read, so an unknown id or an empty batch list is
  // not an error.
  auto found = nodes::decode_node_row(batches, kA, node_id(1), kDict, "");
  ASSERT_TRUE(found.has_value());
  const NodeRecord& r = std::get<NodeRecord>(*found);
  // The first row of the id wins; the overflow entry replaces the declared one.
  EXPECT_TRUE(testing::same_map(r.properties, {{"a", "over"}, {"x", int64_t{1}}}));
  EXPECT_EQ(r.lsn, 5u);
  EXPECT_EQ(r.schema_version, 3u);
  EXPECT_EQ(r.labels, LabelSet{"P"});
  // The tombstone carries its own LSN, which lets a caller weigh the deletion against versions
  // found elsewhere.
  EXPECT_EQ(std::get<NodeTombstone>(*nodes::decode_node_row(batches, kA, node_id(2), kDict, "")).lsn, 6u);
  EXPECT_TRUE(std::holds_alternative<NodeNotFound>(*nodes::decode_node_row(batches, kA, node_id(3), kDict, "")));
  EXPECT_TRUE(std::holds_alternative<NodeNotFound>(*nodes::decode_node_row({}, kA, node_id(1), kDict, "")));
  // A tombstone never looks at the other columns.
  const RecordBatchList bare{sample_batch().without("__schema_version").without("__overflow_json").build()};
  EXPECT_TRUE(std::holds_alternative<NodeTombstone>(*nodes::decode_node_row(bare, kA, node_id(2), kDict, "")));
}

TEST(NodeDecode, DecodeNodeRowErrors) {
  const BatchBuilder full = sample_batch();
  // Looks up id 1, whose first row is live, so the lookup needs the overflow and schema version
  // columns that a tombstone would get by without.
  const auto error = [&](const BatchBuilder& b, const std::vector<PropertyDef>& props) {
    auto r = nodes::decode_node_row(RecordBatchList{b.build()}, props, node_id(1), kDict, "");
    return r.has_value() ? "<decoded>" : r.error().to_string();
  };
  EXPECT_EQ(error(full.without("node_id"), kA), "invariant violation: node_id column missing");
  EXPECT_EQ(error(full.without("tombstone"), kA), "invariant violation: tombstone column missing");
  EXPECT_EQ(error(full.without("lsn"), kA), "invariant violation: lsn column missing");
  EXPECT_EQ(error(full, {testing::prop("b", DataType::of(K::Int64))}), "invariant violation: missing column prop_b");
  EXPECT_EQ(error(full.without("__overflow_json"), kA), "invariant violation: __overflow_json column missing");
  EXPECT_EQ(error(full.without("__schema_version"), kA), "invariant violation: __schema_version column missing");
  // Removing and re-adding node_id moves it to the end of the schema, and the width error still
  // appears, so columns are found by name and not by position.
  BatchBuilder wide = full.without("node_id");
  wide.add("node_id", ids_array({node_id(1), node_id(2), node_id(3)}, 17));
  EXPECT_EQ(error(wide, kA), "invariant violation: node_id row length != 16");
  // The text "[1]" is valid JSON but not an object. An overflow cell must be an object, and
  // anything else is reported as a JsonError.
  BatchBuilder bad_overflow = full.without("__overflow_json");
  bad_overflow.add("__overflow_json", json_array(arrow::utf8(), R"(["[1]", null, null])"));
  auto json = nodes::decode_node_row(RecordBatchList{bad_overflow.build()}, kA, node_id(1), kDict, "");
  ASSERT_FALSE(json.has_value());
  EXPECT_TRUE(json.error().is<JsonError>());
}

TEST(NodeDecode, BatchRecordsKeepTheNewestVersion) {
  NodeVersionMap versions;
  const RecordBatchList batches{sample_batch().build()};
  // An empty wanted set means no filter, so both ids are decoded. The three rows leave two map
  // entries because id 1 occurs twice.
  ASSERT_TRUE(nodes::decode_batch_records(batches, kA, kDict, "", {}, versions));
  ASSERT_EQ(versions.size(), 2u);
  // LSN 5 twice: the first row stays.
  EXPECT_EQ(versions.at(node_id(1)).record->schema_version, 3u);
  EXPECT_FALSE(versions.at(node_id(2)).live);

  // A newer tombstone replaces a live entry.
  BatchBuilder later;
  // This batch has neither labels nor prop_a although "a" is declared; its one row is a tombstone,
  // which needs neither of them.
  later.add("node_id", ids_array({node_id(1)}))
      .add("tombstone", json_array(arrow::boolean(), "[true]"))
      .add("lsn", json_array(arrow::uint64(), "[6]"))
      .add("__overflow_json", json_array(arrow::utf8(), "[null]"))
      .add("__schema_version", json_array(arrow::uint64(), "[0]"));
  // Passing the same map merges across calls. LSN 6 beats the stored 5, and the entry stays in the
  // map with live false and its old record cleared, instead of being erased.
  ASSERT_TRUE(nodes::decode_batch_records(RecordBatchList{later.build()}, kA, kDict, "", {}, versions));
  EXPECT_FALSE(versions.at(node_id(1)).live);
  EXPECT_FALSE(versions.at(node_id(1)).record.has_value());
  EXPECT_EQ(versions.at(node_id(1)).lsn, 6u);

  // Only wanted ids are decoded: the row of id 1 would fail (no prop_b) but
  // is never looked at.
  NodeVersionMap only;
  const NodeIdSet wanted{node_id(2)};
  const std::vector<PropertyDef> b{testing::prop("b", DataType::of(K::Int64))};
  ASSERT_TRUE(nodes::decode_batch_records(batches, b, kDict, "", wanted, only));
  EXPECT_EQ(only.size(), 1u);
}

TEST(NodeDecode, BatchRecordsCheckTheSystemColumnsFirst) {
  const BatchBuilder full = sample_batch();
  const auto error = [&](const BatchBuilder& b) {
    NodeVersionMap versions;
    // The zero-row slice keeps the schema, so these errors can come just from a check made before
    // the row loop. Here a missing overflow or schema version column fails whatever the rows hold.
    auto r = nodes::decode_batch_records(RecordBatchList{b.build()->Slice(0, 0)}, kA, kDict, "", {}, versions);
    return r.has_value() ? "<decoded>" : r.error().to_string();
  };
  EXPECT_EQ(error(full.without("node_id")), "invariant violation: node_id column missing");
  EXPECT_EQ(error(full.without("tombstone")), "invariant violation: tombstone column missing");
  EXPECT_EQ(error(full.without("lsn")), "invariant violation: lsn column missing");
  EXPECT_EQ(error(full.without("__overflow_json")), "invariant violation: __overflow_json column missing");
  EXPECT_EQ(error(full.without("__schema_version")), "invariant violation: __schema_version column missing");
  EXPECT_EQ(error(full), "<decoded>");
}

TEST(NodeDecode, ProjectionHelpers) {
  const PropertyNameSet wanted{"a", "c"};
  PropertyMap source{{"a", int64_t{1}}, {"b", int64_t{2}}, {"c", int64_t{3}}};
  PropertyMap dest{{"a", int64_t{9}}, {"z", int64_t{0}}};
  // Wanted entries overwrite those in dest, so "a" goes from 9 to 1. The unwanted "b" is dropped,
  // and "z" survives because dest itself is not filtered.
  nodes::project_properties(std::move(source), wanted, dest);
  EXPECT_TRUE(testing::same_map(dest, {{"a", int64_t{1}}, {"c", int64_t{3}}, {"z", int64_t{0}}}));
  PropertyMap untouched{{"q", int64_t{1}}};
  // An empty name set copies nothing. That is the opposite of the empty id set in
  // decode_batch_records, which selects every id.
  nodes::project_properties(PropertyMap{{"q", int64_t{2}}}, {}, untouched);
  EXPECT_EQ(*untouched.at("q").get_if<int64_t>(), 1);

  // The name "ab" starts with the wanted "a" and sorts between "a" and "c", so it goes away only
  // if names are compared whole.
  PropertyMap m{{"a", int64_t{1}}, {"ab", int64_t{2}}, {"c", int64_t{3}}};
  nodes::retain_properties(m, wanted);
  EXPECT_TRUE(testing::same_map(m, {{"a", int64_t{1}}, {"c", int64_t{3}}}));
}

TEST(EdgeDecode, DeclaredPropertiesOverTheOverflowObject) {
  // Each cell is the JSON text of one row's value, or nullopt. The column "short" has a single
  // cell, so rows 1 and 2 lie past its end and count as having no value.
  const std::vector<edges::DeclaredColumnCells> columns{
      {"w", {R"(1.5)", std::nullopt, R"("x")"}},
      {"short", {R"(true)"}},
  };
  // The declared cell wins here: "w" becomes 1.5 and the overflow's "over" is lost. Node rows go
  // the other way, with the overflow replacing the declared value.
  auto row0 = edges::decode_declared_properties(columns, R"({"w":"over","o":1})", 0);
  ASSERT_TRUE(row0.has_value());
  EXPECT_TRUE(testing::same_map(*row0, {{"o", int64_t{1}}, {"short", true}, {"w", 1.5}}));
  auto row1 = edges::decode_declared_properties(columns, std::nullopt, 1);
  EXPECT_TRUE(row1->empty());
  auto row2 = edges::decode_declared_properties(columns, std::nullopt, 2);
  EXPECT_TRUE(testing::same_map(*row2, {{"w", "x"}}));

  auto bad_overflow = edges::decode_declared_properties(columns, "[", 0);
  ASSERT_FALSE(bad_overflow.has_value());
  EXPECT_TRUE(bad_overflow.error().is<JsonError>());
  // A broken cell is wrapped in an invariant violation that names the property and the row,
  // whereas a broken overflow object stays a JsonError. Only the prefix is compared, since the
  // parser's own text follows it.
  const std::vector<edges::DeclaredColumnCells> bad{{"w", {"{oops"}}};
  auto bad_cell = edges::decode_declared_properties(bad, std::nullopt, 0);
  ASSERT_FALSE(bad_cell.has_value());
  EXPECT_TRUE(bad_cell.error().to_string().starts_with("invariant violation: edge declared property 'w' decode at idx 0: "))
      << bad_cell.error().to_string();
}

}  // namespace
}  // namespace korvel
