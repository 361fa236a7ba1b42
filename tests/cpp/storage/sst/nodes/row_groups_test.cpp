// Row groups of node SSTs: pruning by node_id statistics, single-node
// reads, and cutting decoded batches back into row groups (a trailing empty
// row group included).
#include "korvel/storage/sst/nodes/row_groups.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>

#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::tombstone_row;

// Checks how row groups are chosen from the footer alone, and how rows decoded from chosen groups
// are handed back group by group. Files come either from the node SST writer, with a small row
// limit so that group borders are known, or from a bare Parquet writer for shapes the tests want
// to force, such as an empty group or absent statistics. Both end as in-memory bytes; open_parquet
// turns them into a footer, which the selection and split functions then consult. Single-node
// reads run the whole path, from selection to a record, a tombstone or a not-found answer.
const std::vector<std::string> kDictionary{"Person"};

// Two row groups: ids 10..19 and 30..39 (by tens of the last byte).
NodeSstOutput two_groups() {
  std::vector<NodeSstRow> rows;
  // The id doubles as the lsn and as property n, so a test can tell from any one of them which row
  // it got. The label token 0 stands for the first entry of kDictionary.
  for (uint64_t i = 10; i < 20; ++i) rows.push_back(live_row(node_id(i), i, {{"n", int64_t(i)}}, {0}));
  for (uint64_t i = 30; i < 40; ++i) {
    // The tombstone sits inside the second group's range, and its lsn of 99 cannot be mistaken for
    // its id.
    rows.push_back(i == 35 ? tombstone_row(node_id(i), 99) : live_row(node_id(i), i, {{"n", int64_t(i)}}, {0}));
  }
  // The limit of 10 rows puts the first ten rows in group 0 and the other ten in group 1, leaving
  // a gap from 20 to 29 that belongs to neither.
  return testing::write_sst(testing::label(""), rows, 10);
}

// Takes the footer by reference, unlike the shared_ptr call tested further down. A failed
// selection is reported here and then becomes an empty list, so the caller's comparison still runs
// instead of reading a missing value.
std::vector<uint64_t> groups_for(const parquet::FileMetaData& md, std::vector<NodeId> ids) {
  auto groups = nodes::row_groups_for_ids(md, ids);
  EXPECT_TRUE(groups.has_value()) << groups.error().to_string();
  return groups.value_or(std::vector<uint64_t>{});
}

TEST(NodeSstRowGroups, SelectionByNodeIdStatistics) {
  const NodeSstOutput out = two_groups();
  const auto md = nodes::open_parquet(out.bytes).value();
  using V = std::vector<uint64_t>;
  // No ids means no group can match as long as the statistics give bounds. V{} is an empty list,
  // while V{0} below is a list holding group index 0.
  EXPECT_EQ(groups_for(*md, {}), V{});
  EXPECT_EQ(groups_for(*md, {node_id(5)}), V{});
  EXPECT_EQ(groups_for(*md, {node_id(50)}), V{});
  EXPECT_EQ(groups_for(*md, {node_id(10)}), V{0});
  // 19 is the largest id of group 0 and 30 the smallest of group 1: both ends of a range count as
  // inside.
  EXPECT_EQ(groups_for(*md, {node_id(19)}), V{0});
  EXPECT_EQ(groups_for(*md, {node_id(30)}), V{1});
  // 25 is above group 0's maximum of 19 and below group 1's minimum of 30, so a check against the
  // file's overall range would wrongly let it through.
  EXPECT_EQ(groups_for(*md, {node_id(25)}), V{});
  // Ids around both ranges but inside neither.
  EXPECT_EQ(groups_for(*md, {node_id(5), node_id(25), node_id(50)}), V{});
  // Each id admits a different group, and the answer lists the groups in file order.
  EXPECT_EQ(groups_for(*md, {node_id(12), node_id(39)}), (V{0, 1}));
}

// The kept bounds of one footer never answer for another: footers of
// different SSTs are opened and dropped in turn (a later one may take an
// earlier one's address), and each must select as its own statistics say.
TEST(NodeSstRowGroups, KeptBoundsBelongToTheirFooter) {
  using V = std::vector<uint64_t>;
  for (int round = 0; round < 40; ++round) {
    // The base runs through 10, 30, 50 and 70, so the ids of neighbouring rounds never overlap.
    // Bounds left over from the round before would therefore give a visibly wrong selection.
    const uint64_t base = 10 + static_cast<uint64_t>(round % 4) * 20;
    std::vector<NodeSstRow> rows;
    for (uint64_t i = base; i < base + 10; ++i) rows.push_back(live_row(node_id(i), i, {{"n", int64_t(i)}}, {0}));
    // Ten rows at five per group: group 0 holds base to base + 4, group 1 holds base + 5 to base +
    // 9.
    const NodeSstOutput out = testing::write_sst(testing::label(""), rows, 5);
    // Declared inside the loop so that this round's handle on the footer goes away before the next
    // footer is opened.
    const std::shared_ptr<parquet::FileMetaData> md = nodes::open_parquet(out.bytes).value();
    for (int ask = 0; ask < 2; ++ask) {  // the second ask reads the kept bounds
      // In turn: an id in group 0, one in group 1, one just past the last row and one just before
      // the first.
      for (const std::vector<NodeId>& ids : {std::vector<NodeId>{node_id(base)}, std::vector<NodeId>{node_id(base + 7)},
                                             std::vector<NodeId>{node_id(base + 10)}, std::vector<NodeId>{node_id(base - 1)}}) {
        auto kept = nodes::row_groups_for_ids(md, ids);
        ASSERT_TRUE(kept) << kept.error().to_string();
        // The call by reference serves as the yardstick: passing the shared_ptr must not change
        // the answer, on the first ask or the second.
        EXPECT_EQ(*kept, groups_for(*md, ids)) << "round " << round;
      }
      EXPECT_EQ(nodes::row_groups_for_ids(md, std::vector<NodeId>{node_id(base + 2), node_id(base + 8)}).value(),
                (V{0, 1}));
    }
  }
}

TEST(NodeSstRowGroups, IdAgainstStatisticsOfOtherLengths) {
  const NodeId id = node_id(0x0102, 0x05);
  // The length is given explicitly because an id may contain zero bytes, which would end a C
  // string early.
  const std::string same(reinterpret_cast<const char*>(id.bytes.data()), 16);
  EXPECT_EQ(nodes::compare_id_with_stat(id, same), 0);
  // The statistic is a prefix of the id; when all shared bytes are equal, the longer side is the
  // greater. The next check is the same rule seen from the other side.
  EXPECT_GT(nodes::compare_id_with_stat(id, same.substr(0, 3)), 0);
  EXPECT_LT(nodes::compare_id_with_stat(id, same + "x"), 0);
  // The statistic is shorter yet greater: the first byte already differs, and length counts only
  // when the shared bytes are equal.
  EXPECT_LT(nodes::compare_id_with_stat(id, "\x06"), 0);
  EXPECT_GT(nodes::compare_id_with_stat(id, ""), 0);
}

TEST(NodeSstRowGroups, ReadNode) {
  const NodeSstOutput out = two_groups();
  const std::vector<PropertyDef> none;
  // No properties are declared, yet n must still come back on the record, as checked below.
  auto found = NodeSstReader::read_node(out.bytes, none, node_id(31), kDictionary, "");
  ASSERT_TRUE(found.has_value());
  const NodeRecord& record = std::get<NodeRecord>(*found);
  EXPECT_EQ(record.id, node_id(31));
  EXPECT_EQ(record.lsn, 31u);
  EXPECT_EQ(record.labels, LabelSet{"Person"});
  EXPECT_EQ(*record.properties.at("n").get_if<int64_t>(), 31);

  auto tomb = NodeSstReader::read_node(out.bytes, none, node_id(35), kDictionary, "");
  EXPECT_EQ(std::get<NodeTombstone>(*tomb).lsn, 99u);
  // One id below both ranges, one in the gap and one above. Absence is a successful result holding
  // NodeNotFound, not an error.
  for (uint64_t missing : {5, 25, 50}) {
    auto nothing = NodeSstReader::read_node(out.bytes, none, node_id(missing), kDictionary, "");
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(std::holds_alternative<NodeNotFound>(*nothing)) << missing;
  }
  // No row group admits the id, so no column data is decoded at all: even
  // a declared column the file lacks is never looked for.
  const std::vector<PropertyDef> missing_column{testing::prop("zz", DataType::of(DataType::Kind::Int64))};
  EXPECT_TRUE(std::holds_alternative<NodeNotFound>(
      *NodeSstReader::read_node(out.bytes, missing_column, node_id(25), kDictionary, "")));
  // Id 12 falls in group 0, so this time the read goes on to the columns and reports the declared
  // one that the file lacks.
  auto bad = NodeSstReader::read_node(out.bytes, missing_column, node_id(12), kDictionary, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invariant violation: missing column prop_zz");

  // The text begins with Parquet's magic bytes but has no footer. Only the start of the message is
  // compared, as the rest comes from the Parquet open itself.
  auto garbage = NodeSstReader::read_node(Bytes(std::string("PAR1 not really")), none, node_id(1), kDictionary, "");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().to_string().starts_with("corrupted artefact at <in-memory>: parquet open: "));
}

// A Parquet file with the node SST columns written by hand.
Bytes handmade(const std::function<void(parquet::arrow::FileWriter&, const std::shared_ptr<arrow::Schema>&)>& write,
               std::shared_ptr<arrow::Schema> schema = nodes::node_sst_schema({})) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // The batches written through here are far below 1000 rows, so group borders come from explicit
  // NewRowGroup calls and not from this limit.
  auto props = parquet::WriterProperties::Builder().max_row_group_length(1000)->build();
  // Storing the Arrow schema lets the exact column types be restored on reading. Turning off
  // compliant nested types keeps the list child named "item"; Parquet's own name, "element", would
  // make the label column a different type from the one in node_sst_schema.
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props,
                                                 parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build())
                    .ValueOrDie();
  write(*writer, schema);
  // Close writes the footer, so it has to come before the sink is finished; otherwise the bytes
  // are not a complete Parquet file.
  EXPECT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  return Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size()));
}

// Builds live rows for the schema without declared properties, with the id also used as lsn. For
// first = 10 and n = 2 the lsn text is "[10,11]" and the label text "[[0],[0]]"; n = 0 leaves "[]"
// and so gives columns of no rows.
std::shared_ptr<arrow::RecordBatch> system_batch(const std::shared_ptr<arrow::Schema>& schema, int first, int n) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  std::string flags = "[", lsns = "[", labels = "[", overflow = "[", versions = "[";
  for (int i = 0; i < n; ++i) {
    const char* sep = i == 0 ? "" : ",";
    EXPECT_TRUE(ids.Append(node_id(static_cast<uint64_t>(first + i)).bytes.data()).ok());
    flags += sep + std::string("false");
    lsns += sep + std::to_string(first + i);
    labels += sep + std::string("[0]");
    overflow += sep + std::string("null");
    versions += sep + std::string("1");
  }
  for (std::string* s : {&flags, &lsns, &labels, &overflow, &versions}) *s += "]";
  // The arrays must follow the schema's column order, since RecordBatch::Make does not check them
  // against it. The label type is taken from the schema so that its child field matches exactly.
  return arrow::RecordBatch::Make(
      schema, n,
      {ids.Finish().ValueOrDie(), testing::json_array(arrow::boolean(), flags),
       testing::json_array(arrow::uint64(), lsns), testing::json_array(schema->field(3)->type(), labels),
       testing::json_array(arrow::utf8(), overflow), testing::json_array(arrow::uint64(), versions)});
}

// Row groups of 3 rows, then an empty row group at the end of the file.
Bytes trailing_empty_group() {
  return handmade([](parquet::arrow::FileWriter& w, const std::shared_ptr<arrow::Schema>& schema) {
    // The first group gets ids 1, 2 and 3. The second is opened and given every column as well,
    // only with zero rows in each.
    for (int rows : {3, 0}) {
      const std::shared_ptr<arrow::RecordBatch> batch = system_batch(schema, 1, rows);
      EXPECT_TRUE(w.NewRowGroup().ok());
      for (int c = 0; c < batch->num_columns(); ++c) EXPECT_TRUE(w.WriteColumnChunk(*batch->column(c)).ok());
    }
  });
}

TEST(NodeSstRowGroups, SplitCutsBatchesAtTheFooterRowCounts) {
  const NodeSstOutput out = testing::write_sst(testing::label(""), [] {
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 25; ++i) rows.push_back(tombstone_row(node_id(i), i + 1));
    return rows;
  }(), 10);
  const auto md = nodes::open_parquet(out.bytes).value();
  const auto schema = nodes::node_sst_schema({});
  // These batches are not read from the file: the split needs only row counts from the footer, so
  // live rows can stand in for the tombstones written above.
  const auto batch = [&](int first, int n) { return system_batch(schema, first, n); };

  // One batch of 15 spans groups 1 and 2 (10 and 5 rows).
  auto split = nodes::split_row_group(std::vector<uint64_t>{1, 2}, *md, RecordBatchList{batch(10, 15)});
  ASSERT_TRUE(split.has_value()) << split.error().to_string();
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0].row_group, 1u);
  ASSERT_EQ((*split)[0].batches.size(), 1u);
  EXPECT_EQ((*split)[0].batches[0]->num_rows(), 10);
  EXPECT_EQ((*split)[1].batches[0]->num_rows(), 5);
  // Compares the lsn column: the batch starts at 10 and group 1 takes ten rows, so group 2 must
  // start at 20.
  EXPECT_EQ((*split)[1].batches[0]->column(2)->ToString(), batch(20, 5)->column(2)->ToString());

  // Empty batches are skipped; small batches fill a group in turn.
  split = nodes::split_row_group(std::vector<uint64_t>{0}, *md, RecordBatchList{batch(0, 4), batch(0, 0), batch(4, 6)});
  ASSERT_TRUE(split.has_value());
  // 4 and 6 rows make up the ten of group 0. They stay two batches and are not joined; the empty
  // one between them is gone.
  EXPECT_EQ((*split)[0].batches.size(), 2u);

  // Group 2 declares 5 rows and gets 6. In the next case groups 1 and 2 declare 15 together and
  // get 14.
  auto more = nodes::split_row_group(std::vector<uint64_t>{2}, *md, RecordBatchList{batch(20, 6)});
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().to_string(), "invariant violation: row-group split: decoded more rows than the footer declares");
  auto fewer = nodes::split_row_group(std::vector<uint64_t>{1, 2}, *md, RecordBatchList{batch(10, 14)});
  ASSERT_FALSE(fewer.has_value());
  EXPECT_EQ(fewer.error().to_string(),
            "invariant violation: row-group split: decoded fewer rows than the footer declares");
  auto none = nodes::split_row_group({}, *md, RecordBatchList{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // With no group selected the expected count is zero, so even a single row is too many.
  EXPECT_FALSE(nodes::split_row_group({}, *md, RecordBatchList{batch(0, 1)}).has_value());
}

TEST(NodeSstRowGroups, TrailingEmptyRowGroupReadsCorrectly) {
  const Bytes bytes = trailing_empty_group();
  const auto md = nodes::open_parquet(bytes).value();
  ASSERT_EQ(md->num_row_groups(), 2);
  ASSERT_EQ(md->RowGroup(1)->num_rows(), 0);

  const NodeSstReader reader = nodes::open_and_check_schema(testing::label(""), bytes).value();
  const RecordBatchList all = reader.read_all({}, std::nullopt).value();
  auto split = nodes::split_row_group(std::vector<uint64_t>{0, 1}, *md, all);
  ASSERT_TRUE(split.has_value()) << split.error().to_string();
  EXPECT_EQ((*split)[0].batches.size(), 1u);
  EXPECT_TRUE((*split)[1].batches.empty());
  // An empty group in the middle of a selection gets an empty list too.
  split = nodes::split_row_group(std::vector<uint64_t>{1, 0, 1}, *md, all);
  ASSERT_TRUE(split.has_value()) << split.error().to_string();
  EXPECT_TRUE((*split)[0].batches.empty());
  EXPECT_EQ((*split)[1].batches.size(), 1u);

  auto groups = reader.read_row_groups(md, std::vector<uint64_t>{0, 1});
  ASSERT_TRUE(groups.has_value()) << groups.error().to_string();
  // Either form of emptiness is accepted from the reader: no batches at all, or a first batch of
  // zero rows.
  EXPECT_TRUE((*groups)[1].batches.empty() || (*groups)[1].batches[0]->num_rows() == 0);
  auto candidates = nodes::row_groups_for_ids(*md, std::vector<NodeId>{node_id(2)});
  ASSERT_TRUE(candidates.has_value());
  NodeVersionMap versions;
  const std::vector<DecodedRowGroup> candidate_groups = reader.read_row_groups(md, *candidates).value();
  for (const DecodedRowGroup& g : candidate_groups) {
    ASSERT_TRUE(nodes::decode_batch_records(g.batches, {}, kDictionary, "", {}, versions));
  }
  // Only id 2 was asked for, but selection works by whole groups, so decoding yields all three ids
  // of group 0.
  EXPECT_EQ(versions.size(), 3u);
  EXPECT_EQ(reader.read_ordinals(md, std::vector<uint64_t>{2})->front()->num_rows(), 1);
}

TEST(NodeSstRowGroups, FileWithoutANodeIdLeaf) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64())});
  const Bytes bytes = handmade(
      [](parquet::arrow::FileWriter& w, const std::shared_ptr<arrow::Schema>& s) {
        EXPECT_TRUE(w.WriteRecordBatch(*arrow::RecordBatch::Make(s, 1, {testing::json_array(arrow::int64(), "[1]")}))
                        .ok());
      },
      schema);
  // Opening succeeds because the bytes are valid Parquet; the absent column shows only once the
  // selection looks for it.
  const auto md = nodes::open_parquet(bytes).value();
  auto groups = nodes::row_groups_for_ids(*md, std::vector<NodeId>{node_id(1)});
  ASSERT_FALSE(groups.has_value());
  EXPECT_EQ(groups.error().to_string(), "invariant violation: node_id column not in parquet schema");
  // The same error must reach the caller of read_node instead of turning into NodeNotFound.
  auto node = NodeSstReader::read_node(bytes, {}, node_id(1), kDictionary, "");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().to_string(), "invariant violation: node_id column not in parquet schema");
}

TEST(NodeSstRowGroups, RowGroupsWithoutStatisticsAreAlwaysSelected) {
  const auto schema = nodes::node_sst_schema({});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // Built here and not through handmade, whose writer properties leave statistics on.
  auto props = parquet::WriterProperties::Builder().disable_statistics()->build();
  auto writer = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props,
                                                 parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build())
                    .ValueOrDie();
  ASSERT_TRUE(writer->WriteRecordBatch(*system_batch(schema, 5, 2)).ok());
  ASSERT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  const Bytes bytes = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size()));
  const auto md = nodes::open_parquet(bytes).value();
  // The file holds ids 5 and 6 only, but without bounds nothing proves that 100 is absent, so the
  // group has to be read.
  EXPECT_EQ(groups_for(*md, {node_id(100)}), std::vector<uint64_t>{0});
  // Even an empty id list selects the group here, unlike the empty list against a file with
  // statistics.
  EXPECT_EQ(groups_for(*md, {}), std::vector<uint64_t>{0});
}

}  // namespace
}  // namespace korvel
