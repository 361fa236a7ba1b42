// Reading node SSTs held in memory: the schema check, round trips of every
// property type, scans with pruning and projection, row groups, ordinals and
// sparse reads, and the equality of every row selection with a full read.
#include "korvel/storage/sst/nodes/reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>

#include <random>

#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/row_selection.h"
#include "korvel/storage/sst/nodes/scan_plan.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"
#include "storage/sst/nodes/reader_fixture.h"

namespace korvel {
namespace {

// Writes small node SSTs, reads them back through the reader and compares decoded records, node
// ids or row group numbers with values worked out by hand. The label built here, with one property
// of each type used, serves the round-trip test, while most later tests share the TenGroups file
// of 100 rows. In that file the node id equals the row number, so ids, ordinals and row groups
// convert by simple division by ten. Several tests compare error texts literally, so rewording
// those messages breaks them.
LabelDef every_type() {
  return testing::label(
      "Every", {prop("b", type_of(K::Bool)), prop("i32", type_of(K::Int32)), prop("i64", type_of(K::Int64)),
                prop("f32", type_of(K::Float32)), prop("f64", type_of(K::Float64)), prop("s", type_of(K::Utf8)),
                prop("ls", type_of(K::LargeUtf8)), prop("bin", type_of(K::Binary)), prop("d", type_of(K::Date32)),
                prop("ts", type_of(K::TimestampMicrosUtc)), prop("fv", DataType::float_vector(3)),
                prop("qv", DataType::int8_vector(2)), prop("j", type_of(K::Json))});
}

TEST(NodeSstReader, EveryPropertyTypeRoundTrips) {
  const LabelDef def = every_type();
  // The values sit at edges: the smallest 32-bit integer, negative zero, non-ASCII text, bytes 0
  // and 255, and a day before the epoch. Values for Int32 and Float32 columns are held as int64
  // and double, and 0.25 survives the narrowing exactly. The last two names are undeclared, one of
  // them with a Null value.
  PropertyMap full{
      {"b", true},
      {"i32", int64_t{-2147483648}},
      {"i64", int64_t{-5}},
      {"f32", 0.25},
      {"f64", -0.0},
      {"s", "héllo"},
      {"ls", "large"},
      {"bin", ByteString{0, 255, 7}},
      {"d", Date{-3}},
      {"ts", DateTime{1700000000123456}},
      {"fv", std::vector<float>{1.5f, -2.0f, 0.0f}},
      {"qv", VecI8{{-127, 5}, 0.125f}},
      {"j", PropertyMap{{"k", PropertyList{int64_t{1}, "x"}}}},
      {"undeclared", PropertyList{Date{1}, DateTime{2}}},
      {"zz", PropertyValue()},
  };
  // The arguments are id, LSN, properties, label ids and schema version. The rows cover a full
  // record, a sparse one without labels, a tombstone, and one with an explicit Null in a declared
  // column.
  std::vector<NodeSstRow> rows{
      live_row(node_id(1), 10, full, {2, 0, 2}, 4),
      live_row(node_id(2), 11, {{"s", "only"}}, {}, 5),
      tombstone_row(node_id(3), 12),
      live_row(node_id(4), 13, {{"i64", PropertyValue()}, {"x", "overflow"}}, {1}, 6),
  };
  // Two rows per row group, so the four rows span two groups.
  const NodeSstOutput out = testing::write_sst(def, rows, 2, 3);
  const NodeVersionMap versions = fold(read_all(open(def, out.bytes)), def);
  ASSERT_EQ(versions.size(), 4u);

  const NodeVersion& first = versions.at(node_id(1));
  ASSERT_TRUE(first.live);
  PropertyMap expected = full;
  // Null values are not stored in declared columns; an undeclared Null stays
  // in the overflow object.
  EXPECT_TRUE(testing::same_map(first.record->properties, expected));
  // The ids {2, 0, 2} are repeated and unordered, yet give a set of two names.
  EXPECT_EQ(first.record->labels, (LabelSet{"Person", "Robot"}));
  EXPECT_EQ(first.record->lsn, 10u);
  EXPECT_EQ(first.record->schema_version, 4u);
  EXPECT_EQ(first.record->id, node_id(1));

  const NodeVersion& second = versions.at(node_id(2));
  EXPECT_TRUE(testing::same_map(second.record->properties, {{"s", "only"}}));
  EXPECT_EQ(second.record->labels, (LabelSet{"Every"}));  // no labels: the fallback

  const NodeVersion& third = versions.at(node_id(3));
  // A tombstone still has an entry with its LSN, but no record.
  EXPECT_FALSE(third.live);
  EXPECT_EQ(third.lsn, 12u);
  EXPECT_FALSE(third.record.has_value());

  const NodeVersion& fourth = versions.at(node_id(4));
  // The declared "i64" was Null and is simply absent after reading; "x" comes back from the
  // overflow.
  EXPECT_TRUE(testing::same_map(fourth.record->properties, {{"x", "overflow"}}));
  EXPECT_EQ(fourth.record->labels, (LabelSet{"City"}));
}

TEST(NodeSstReader, FloatVectorAndInt8VectorConversionsOnWrite) {
  const LabelDef def = testing::label("L", {prop("f", type_of(K::Float32)), prop("q", DataType::int8_vector(3))});
  const NodeSstOutput out = testing::write_sst(
      def, {live_row(node_id(1), 1, {{"f", 0.1}, {"q", std::vector<float>{1.0f, -0.5f, 0.0f}}})});
  const NodeVersionMap versions = fold(read_all(open(def, out.bytes)), def);
  const PropertyMap& p = versions.at(node_id(1)).record->properties;
  // The double 0.1 is narrowed to a 32-bit float on write, so what returns is that float widened
  // again, not 0.1.
  EXPECT_EQ(*p.at("f").get_if<double>(), double{0.1f});
  const VecI8& q = *p.at("q").get_if<VecI8>();
  // The largest magnitude, 1.0, maps to code 127, giving a scale of 1/127. Then -0.5 is -63.5
  // steps, stored as -64, and 0 stays 0.
  EXPECT_EQ(q.codes, (std::vector<int8_t>{127, -64, 0}));
  EXPECT_EQ(q.scale, 1.0f / 127.0f);
}

TEST(NodeSstReader, SchemaCheckAgainstTheLabel) {
  const LabelDef ab = testing::label("L", {prop("a", type_of(K::Int64)), prop("b", type_of(K::Utf8))});
  const NodeSstOutput out = testing::write_sst(ab, {live_row(node_id(1), 1, {{"a", int64_t{1}}})});

  // The file has six system columns and two properties, 8 in all; a third declared property makes
  // the label expect 9.
  auto more = nodes::open_and_check_schema(
      testing::label("L", {prop("a", type_of(K::Int64)), prop("b", type_of(K::Utf8)), prop("c", type_of(K::Bool))}),
      out.bytes);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().to_string(), "corrupted artefact at <in-memory>: node SST has 8 columns, expected 9");

  // Columns are compared by position, so the same properties in another order fail at the first
  // one that differs.
  auto swapped = nodes::open_and_check_schema(
      testing::label("L", {prop("b", type_of(K::Utf8)), prop("a", type_of(K::Int64))}), out.bytes);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().to_string(),
            "corrupted artefact at <in-memory>: node SST column mismatch: got prop_a: int64, want prop_b: string");

  auto retyped = nodes::open_and_check_schema(
      testing::label("L", {prop("a", type_of(K::Int32)), prop("b", type_of(K::Utf8))}), out.bytes);
  ASSERT_FALSE(retyped.has_value());
  EXPECT_TRUE(retyped.error().is<StorageError::Corrupted>());

  // Only the prefix is compared, since the rest of the message depends on the parse failure.
  auto garbage = nodes::open_and_check_schema(ab, Bytes(std::string("not a parquet file")));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().to_string().starts_with("corrupted artefact at <in-memory>: parquet open: ")) << garbage.error().to_string();
}

TEST(NodeSstReader, NullabilityAloneDoesNotFailTheCheck) {
  // A file whose prop_a column is declared not nullable.
  const LabelDef def = testing::label("L", {prop("a", type_of(K::Int64))});
  auto schema = nodes::node_sst_schema(def.properties);
  // Field 4 is prop_a, the first one after node_id, tombstone, lsn and __labels.
  schema = schema->SetField(4, schema->field(4)->WithNullable(false)).ValueOrDie();
  // One row, with the arrays in schema order. The node id text is exactly 16 characters long to
  // fill the fixed-size binary.
  auto table = arrow::Table::Make(
      schema, {testing::json_array(arrow::fixed_size_binary(16), R"(["0123456789abcdef"])"),
               testing::json_array(arrow::boolean(), "[false]"), testing::json_array(arrow::uint64(), "[1]"),
               testing::json_array(schema->field(3)->type(), "[[0]]"), testing::json_array(arrow::int64(), "[7]"),
               testing::json_array(arrow::utf8(), "[null]"), testing::json_array(arrow::uint64(), "[1]")});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // Turning off compliant nested types keeps the list child named "item", which the reader's
  // schema expects. store_schema embeds the Arrow schema in the file.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 10,
                                         parquet::default_writer_properties(),
                                         parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build())
                  .ok());
  auto buffer = sink->Finish().ValueOrDie();
  const Bytes bytes = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size()));
  const NodeSstReader reader = open(def, bytes);
  const NodeVersionMap versions = fold(read_all(reader), def);
  EXPECT_EQ(*versions.begin()->second.record->properties.at("a").get_if<int64_t>(), 7);

  // A list child under another name is another type.
  sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // The same table without that switch: Parquet's compliant naming calls the list child "element",
  // and the check rejects the file.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 10,
                                         parquet::default_writer_properties(),
                                         parquet::ArrowWriterProperties::Builder().store_schema()->build())
                  .ok());
  buffer = sink->Finish().ValueOrDie();
  auto element = nodes::open_and_check_schema(
      def, Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size())));
  ASSERT_FALSE(element.has_value());
  EXPECT_EQ(element.error().to_string(),
            "corrupted artefact at <in-memory>: node SST column mismatch: got __labels: list<element: uint32> not "
            "null, want __labels: list<item: uint32> not null");
}

// Ten row groups of ten rows: prop_v holds the row number, with nulls in
// rows divisible by 10 from row group 5 on.
struct TenGroups {
  // Initialised before the constructor body runs, which passes it to write_sst.
  LabelDef def = testing::label(
      "L", {prop("v", type_of(K::Int64)), prop("s", type_of(K::Utf8)), prop("vec", DataType::float_vector(2))});
  NodeSstOutput out;
  TenGroups() {
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 100; ++i) {
      // Adding 100 keeps three digits throughout, so the strings sort like the row numbers: row 42
      // is "s142", in row group 4.
      PropertyMap p{{"s", "s" + std::to_string(100 + i)}, {"vec", std::vector<float>{1, 2}}};
      // Leaves "v" out of rows 50, 60, 70, 80 and 90, the first row of each of the last five
      // groups.
      if (!(i >= 50 && i % 10 == 0)) p["v"] = int64_t(i);
      rows.push_back(live_row(node_id(i), i + 1, std::move(p), {0}));
    }
    // Ten rows per row group, so row i lies in group i / 10.
    out = testing::write_sst(def, rows, 10, 33);
  }
};

// Returns the row groups that remain after pruning, without reading rows.
std::vector<int> plan_groups(const TenGroups& f, std::vector<PropertyPredicate> predicates) {
  return nodes::plan_scan(*nodes::open_parquet(f.out.bytes).value(), f.def.properties, predicates, std::nullopt)
      .row_groups;
}

TEST(NodeSstReader, ScanPlanPrunesRowGroupsByStatistics) {
  const TenGroups f;
  using P = PropertyPredicate;
  using PK = PropertyPredicate::Kind;
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // In the first five groups, group g holds v from 10g to 10g + 9. Lt 20 therefore drops group 2,
  // whose minimum is 20, while Le 20 keeps it. Gt 88 keeps group 8, whose maximum is 89, and Gt 89
  // drops it.
  const struct {
    // Several predicates must all hold: v >= 30 and v < 50 leave groups 3 and 4.
    std::vector<PropertyPredicate> predicates;
    // An IN list prunes by its lowest and highest value, so {5, 33} also keeps groups 1 and 2 in
    // between. An empty list matches nothing, and a list of mixed types prunes nothing.
    // is_not_null keeps all groups because none consists of nulls alone.
    std::vector<int> groups;
  } cases[] = {
      {{}, all},
      {{P::compare(PK::Eq, "v", StatScalar::int64(25))}, {2}},
      {{P::compare(PK::Eq, "v", StatScalar::int64(1000))}, {}},
      {{P::compare(PK::Lt, "v", StatScalar::int64(20))}, {0, 1}},
      {{P::compare(PK::Le, "v", StatScalar::int64(20))}, {0, 1, 2}},
      {{P::compare(PK::Gt, "v", StatScalar::int64(88))}, {8, 9}},
      {{P::compare(PK::Gt, "v", StatScalar::int64(89))}, {9}},
      {{P::compare(PK::Ge, "v", StatScalar::int64(90))}, {9}},
      // An Int32 literal on an Int64 column is incomparable: nothing pruned.
      {{P::compare(PK::Eq, "v", StatScalar::int32(25))}, all},
      {{P::is_null("v")}, {5, 6, 7, 8, 9}},
      {{P::is_not_null("v")}, all},
      {{P::in("v", {})}, {}},
      {{P::in("v", {StatScalar::int64(5), StatScalar::int64(33)})}, {0, 1, 2, 3}},
      {{P::in("v", {StatScalar::int64(5), StatScalar::utf8("x")})}, all},
      {{P::compare(PK::Eq, "s", StatScalar::utf8("s142"))}, {4}},
      {{P::compare(PK::Eq, "s", StatScalar::large_utf8("s142"))}, all},
      // Undeclared and FloatVector properties never prune.
      {{P::compare(PK::Eq, "nope", StatScalar::int64(1))}, all},
      {{P::compare(PK::Eq, "vec", StatScalar::int64(1))}, all},
      {{P::compare(PK::Ge, "v", StatScalar::int64(30)), P::compare(PK::Lt, "v", StatScalar::int64(50))}, {3, 4}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index tells which row of the table failed.
    EXPECT_EQ(plan_groups(f, cases[i].predicates), cases[i].groups) << "case " << i;
  }
}

TEST(NodeSstReader, ScansReadThePlannedRowGroups) {
  const TenGroups f;
  const NodeSstReader reader = open(f.def, f.out.bytes);
  const std::vector<PropertyPredicate> ge{
      PropertyPredicate::compare(PropertyPredicate::Kind::Ge, "v", StatScalar::int64(90))};
  // Predicates drop whole row groups but do not filter rows: row 90 has a null v and is still
  // returned with the rest of group 9.
  const std::vector<NodeId> ids = ids_of(read_all(reader, ge));
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), node_id(90));
  EXPECT_EQ(ids.back(), node_id(99));
  for (const auto& b : read_all(reader)) EXPECT_LE(b->num_rows(), 1024);
  EXPECT_EQ(ids_of(read_all(reader)).size(), 100u);

  auto stream = reader.open_scan(ge, std::nullopt);
  ASSERT_TRUE(stream.has_value());
  int64_t rows = 0;
  // The stream ends with a null batch rather than an error, so each result is checked for failure
  // first and then for null.
  for (;;) {
    auto batch = stream->next();
    ASSERT_TRUE(batch.has_value());
    if (*batch == nullptr) break;
    rows += (*batch)->num_rows();
  }
  EXPECT_EQ(rows, 10);
}

TEST(NodeSstReader, ProjectionReadsTheSystemColumnsAndTheRequestedOnes) {
  const TenGroups f;
  const NodeSstReader reader = open(f.def, f.out.bytes);
  const auto columns = [&](std::vector<std::string> names) {
    std::vector<std::string> out;
    const RecordBatchList batches = read_all(reader, {}, names);
    for (const auto& field : batches.front()->schema()->fields()) out.push_back(field->name());
    return out;
  };
  // "zz" has no column of its own, so it adds none. The system columns, the overflow among them,
  // are present in any case.
  EXPECT_EQ(columns({"v", "zz"}), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_v",
                                                             "__overflow_json", "__schema_version"}));
  // A name requested twice yields one column.
  EXPECT_EQ(columns({"vec", "vec"}), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_vec",
                                                                "__overflow_json", "__schema_version"}));
  // A projected read decodes like a full one for the projected names.
  NodeVersionMap versions;
  // The definitions passed here hold only "s", matching the columns that were read.
  ASSERT_TRUE(nodes::decode_batch_records(read_all(reader, {}, std::vector<std::string>{"s"}),
                                          std::vector<PropertyDef>{f.def.properties[1]}, kDictionary, "", {},
                                          versions));
  EXPECT_TRUE(testing::same_map(versions.at(node_id(7)).record->properties, {{"s", "s107"}}));
}

TEST(NodeSstReader, RowGroupsInListOrder) {
  const TenGroups f;
  const NodeSstReader reader = open(f.def, f.out.bytes);
  // The list order is kept and a repeated group is read again, so the result has three entries.
  auto groups = reader.read_row_groups(reader.metadata(), std::vector<uint64_t>{2, 0, 2});
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].row_group, 2u);
  EXPECT_EQ((*groups)[1].row_group, 0u);
  EXPECT_EQ((*groups)[2].row_group, 2u);
  EXPECT_EQ(ids_of((*groups)[0].batches).front(), node_id(20));
  EXPECT_EQ(ids_of((*groups)[1].batches).size(), 10u);
  EXPECT_EQ(ids_of((*groups)[2].batches), ids_of((*groups)[0].batches));

  // Groups run from 0 to 9, so 10 is the first invalid index.
  auto beyond = reader.read_row_groups(reader.metadata(), std::vector<uint64_t>{10});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().to_string().starts_with("invariant violation: parquet build: "));
}

TEST(NodeSstReader, OrdinalsSelectEachRowOnce) {
  const TenGroups f;
  const NodeSstReader reader = open(f.def, f.out.bytes);
  // The ordinals are unsorted, contain 5 twice and touch groups 0, 1 and 9. The rows come back
  // once each, in ascending order.
  auto rows = reader.read_ordinals(reader.metadata(), std::vector<uint64_t>{5, 3, 5, 4, 17, 99});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{node_id(3), node_id(4), node_id(5), node_id(17), node_id(99)}));
  EXPECT_TRUE(reader.read_ordinals(reader.metadata(), {})->empty());
  // With 100 rows the last valid ordinal is 99.
  auto beyond = reader.read_ordinals(reader.metadata(), std::vector<uint64_t>{100});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().to_string(), "invariant violation: node locator row ordinal exceeds SST");
}

TEST(NodeSstReader, OrdinalRowSelection) {
  const std::vector<uint64_t> sorted = nodes::sorted_ordinals(std::vector<uint64_t>{5, 3, 5, 4});
  EXPECT_EQ(sorted, (std::vector<uint64_t>{3, 4, 5}));
  // Each run is a flag, true for rows to read, and a length: skip rows 0 to 2, then read 3 to 5.
  // The four unselected rows at the end get no run.
  EXPECT_EQ(nodes::ordinal_row_selection(10, sorted).value(), (RowSelection{{false, 3}, {true, 3}}));
  EXPECT_EQ(nodes::ordinal_row_selection(10, std::vector<uint64_t>{0, 1, 5, 9}).value(),
            (RowSelection{{true, 2}, {false, 3}, {true, 1}, {false, 3}, {true, 1}}));
  EXPECT_TRUE(nodes::ordinal_row_selection(10, {}).value().empty());
  auto beyond = nodes::ordinal_row_selection(10, std::vector<uint64_t>{10});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().to_string(), "invariant violation: node locator row ordinal exceeds SST");
  std::vector<uint64_t> many;
  // 7919 % 50 is 19, so the values run 0, 19, 38, 7, 26 and on: 40 different ordinals out of
  // order.
  for (uint64_t i = 0; i < 40; ++i) many.push_back((i * 7919) % 50);
  const std::vector<uint64_t> distinct = nodes::sorted_ordinals(many);
  EXPECT_TRUE(std::is_sorted(distinct.begin(), distinct.end()));
  // In a sorted list equal values are neighbours, so finding no equal pair proves the ordinals
  // distinct.
  EXPECT_EQ(std::adjacent_find(distinct.begin(), distinct.end()), distinct.end());
}

TEST(NodeSstReader, NodeIdFilter) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (uint64_t i : {1, 2, 3}) ASSERT_TRUE(b.Append(node_id(i).bytes.data()).ok());
  const auto ids = b.Finish().ValueOrDie();
  // The mask has one byte per row, 1 where the id is in the set. Id 9 is not in the column and has
  // no effect.
  EXPECT_EQ(nodes::node_id_filter_eval(*ids, NodeIdSet{node_id(2), node_id(9)}).value(),
            (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(nodes::node_id_filter_eval(*ids, NodeIdSet{}).value(), (std::vector<uint8_t>{0, 0, 0}));
  const auto narrow = testing::json_array(arrow::fixed_size_binary(2), R"(["ab", "cd"])");
  // Two-byte values cannot equal a 16-byte id, so they give zeros instead of an error; a column of
  // another Arrow type does fail.
  EXPECT_EQ(nodes::node_id_filter_eval(*narrow, NodeIdSet{node_id(2)}).value(), (std::vector<uint8_t>{0, 0}));
  auto wrong = nodes::node_id_filter_eval(*testing::json_array(arrow::utf8(), R"(["a"])"), NodeIdSet{node_id(1)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("node_id sparse predicate expected FixedSizeBinary(16)"),
            std::string::npos);
}

TEST(NodeSstReader, SparseReadsKeepTheRowsOfTheIds) {
  const TenGroups f;
  const NodeSstReader reader = open(f.def, f.out.bytes);
  // Ids 12, 15 and 16 lie in row group 1 and 77 in group 7, while 500 is not in the file. Group 9
  // is requested below but contributes no rows.
  auto ids = std::make_shared<NodeIdSet>(NodeIdSet{node_id(12), node_id(15), node_id(16), node_id(77), node_id(500)});
  auto rows = reader.read_sparse(reader.metadata(), std::vector<uint64_t>{1, 7, 9}, ids);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{node_id(12), node_id(15), node_id(16), node_id(77)}));
  // An empty id set gives no batches at all, not batches without rows.
  EXPECT_TRUE(reader.read_sparse(reader.metadata(), std::vector<uint64_t>{1, 2}, std::make_shared<NodeIdSet>())->empty());
  // The ids exist in the file, but not in groups 0 and 2, and the read does not look beyond the
  // groups it is given.
  EXPECT_TRUE(reader.read_sparse(reader.metadata(), std::vector<uint64_t>{0, 2}, ids)->empty());
}

}  // namespace
}  // namespace korvel
