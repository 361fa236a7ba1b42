// The node SST writer: the Parquet settings of the written file, row-group
// cuts, running bounds and counts, the bloom filter, and its error texts.
#include "korvel/storage/sst/nodes/writer.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <random>

#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using testing::tombstone_row;
using testing::type_of;
using K = DataType::Kind;

// Two scalar and two vector properties. The test of a writer without rows counts on all four and
// expects prop_age first in the statistics, so a change to this list changes that test too.
LabelDef person() {
  return testing::label("Person", {prop("age", type_of(K::Int64)), prop("name", type_of(K::Utf8)),
                                   prop("emb", DataType::float_vector(2)), prop("q", DataType::int8_vector(4))});
}

// Builds n rows by a fixed pattern, with LSNs rising along with the ids. For n = 10, row 3 is a
// tombstone and rows 0 and 5 have no age. The null-count test repeats the two modulus conditions
// to work out its expected total, so they must change together.
std::vector<NodeSstRow> person_rows(uint64_t n) {
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 7 == 3) {
      rows.push_back(tombstone_row(node_id(i), 100 + i));
      continue;
    }
    PropertyMap p;
    if (i % 5 != 0) p["age"] = int64_t(i);
    p["name"] = "n" + std::to_string(i % 13);
    p["emb"] = std::vector<float>{float(i), -1.0f};
    // person() does not declare extra, so this value gets no column of its own and gives the
    // overflow column something to hold.
    p["extra"] = int64_t(i * 2);
    // The last argument is the schema version, which cycles through 1, 2 and 3.
    rows.push_back(live_row(node_id(i), 100 + i, std::move(p), {0}, 1 + i % 3));
  }
  return rows;
}

// gtest evaluates the streamed message only when the check fails, so md.error() is not called on a
// good result.
std::shared_ptr<parquet::FileMetaData> footer(const Bytes& bytes) {
  auto md = nodes::open_parquet(bytes);
  EXPECT_TRUE(md.has_value()) << md.error().to_string();
  return *md;
}

std::vector<int64_t> row_group_sizes(const parquet::FileMetaData& md) {
  std::vector<int64_t> out;
  for (int i = 0; i < md.num_row_groups(); ++i) out.push_back(md.RowGroup(i)->num_rows());
  return out;
}

// The batch size of 50 does not divide the row-group size of 64, so both cuts fall inside a batch:
// row 64 lies in the batch of rows 50 to 99, row 128 in the batch that starts at row 100.
TEST(NodeSstWriter, FileCarriesTheParquetSettings) {
  const NodeSstOutput out = testing::write_sst(person(), person_rows(129), 64, 50);
  const auto md = footer(out.bytes);
  EXPECT_EQ(row_group_sizes(*md), (std::vector<int64_t>{64, 64, 1}));
  EXPECT_NE(md->version(), parquet::ParquetVersion::PARQUET_1_0);

  ASSERT_NE(md->key_value_metadata(), nullptr);
  EXPECT_EQ(md->key_value_metadata()->keys(), std::vector<std::string>{"ARROW:schema"});

  for (int rg = 0; rg < md->num_row_groups(); ++rg) {
    auto group = md->RowGroup(rg);
    for (int c = 0; c < group->num_columns(); ++c) {
      auto chunk = group->ColumnChunk(c);
      const std::string where = "row group " + std::to_string(rg) + " column " + std::to_string(c);
      EXPECT_EQ(chunk->compression(), parquet::Compression::ZSTD) << where;
      // Both indexes are optional in Parquet, and the location is empty when none was written, so
      // this has to hold for the one-row last group as well.
      EXPECT_TRUE(chunk->GetColumnIndexLocation().has_value()) << where;
      EXPECT_TRUE(chunk->GetOffsetIndexLocation().has_value()) << where;
    }
  }
  // Data pages are version 2 pages.
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(out.bytes.data(), static_cast<int64_t>(out.bytes.size()))));
  for (int c = 0; c < md->num_columns(); ++c) {
    auto pages = file->RowGroup(0)->GetColumnPageReader(c);
    int data_pages = 0;
    while (std::shared_ptr<parquet::Page> page = pages->NextPage()) {
      // A dictionary page comes ahead of the data pages of its chunk and has a type of its own, so
      // it does not break the version check.
      if (page->type() == parquet::PageType::DICTIONARY_PAGE) continue;
      EXPECT_EQ(page->type(), parquet::PageType::DATA_PAGE_V2) << "column " << c;
      ++data_pages;
    }
    // Without this count, a chunk that gave no data pages would pass the loop unchecked.
    EXPECT_GT(data_pages, 0) << "column " << c;
  }
  // Rows come out in the order written, ids strictly ascending.
  EXPECT_EQ(out.row_count, 129u);
  EXPECT_EQ(out.min_key, node_id(0));
  EXPECT_EQ(out.max_key, node_id(128));
}

// The page limits hold for wide values too: a point or limited read
// decompresses one page and one dictionary per column, so a page of several
// megabytes (8192 kilobyte values before the writer's check) costs every
// such read.
TEST(NodeSstWriter, WideValuesKeepPagesAndDictionariesNearTheirLimit) {
  std::mt19937_64 rng(7);
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 6000; ++i) {
    // Lengths run from 1500 to 2499 bytes, about 2000 on average. Random letters make the values
    // distinct, so a dictionary cannot fold them and would grow with each row if nothing stopped
    // it.
    std::string text(1500 + rng() % 1000, 'x');
    for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
    rows.push_back(live_row(node_id(i), 1 + i, {{"name", text}, {"undeclared", text}}, {0}, 1));
  }
  // 6000 rows stay below the row-group limit of 131072, so row group 0 holds the whole file.
  const NodeSstOutput out = testing::write_sst(person(), rows, 131072, 16384);
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(out.bytes.data(), static_cast<int64_t>(out.bytes.size()))));
  const auto md = file->metadata();
  // 1 MiB, an eighth of it and 4096 more: 1048576 + 131072 + 4096 = 1183744 bytes. The slack
  // leaves room for a page to end somewhat past 1 MiB.
  constexpr int64_t kMost = 1048576 + 1048576 / 8 + 4096;
  for (const char* column : {"prop_name", "__overflow_json"}) {
    const int c = md->schema()->ColumnIndex(column);
    ASSERT_GE(c, 0) << column;
    auto pages = file->RowGroup(0)->GetColumnPageReader(c);
    int data_pages = 0;
    while (std::shared_ptr<parquet::Page> page = pages->NextPage()) {
      EXPECT_LE(page->size(), kMost) << column << " page " << data_pages;
      if (page->type() != parquet::PageType::DICTIONARY_PAGE) ++data_pages;
    }
    // About 12 million bytes at no more than 1183744 a page take at least 11 pages, so ten data
    // pages remain even if one page is the dictionary.
    EXPECT_GE(data_pages, 10) << column;
  }
  // Every row is still there, in order.
  EXPECT_EQ(testing::read_table(out.bytes)->num_rows(), 6000);
}

// Pruning on IsNull trusts a chunk's null count: every chunk must record it,
// and it must be exact.
TEST(NodeSstWriter, EveryChunkRecordsItsExactNullCount) {
  const std::vector<NodeSstRow> rows = person_rows(100);
  // The 100 rows are cut into groups of 32, 32, 32 and 4. Batches of 17 do not line up with those
  // cuts, and a batch that straddles one must still have each null counted once.
  const NodeSstOutput out = testing::write_sst(person(), rows, 32, 17);
  const auto md = footer(out.bytes);
  const int age_leaf = md->schema()->ColumnIndex("prop_age");
  ASSERT_GE(age_leaf, 0);
  uint64_t total_age_nulls = 0;
  for (int rg = 0; rg < md->num_row_groups(); ++rg) {
    for (int c = 0; c < md->num_columns(); ++c) {
      auto stats = md->RowGroup(rg)->ColumnChunk(c)->statistics();
      // statistics() gives a null pointer for a chunk without statistics, so this has to stop the
      // test before the calls below.
      ASSERT_NE(stats, nullptr) << rg << "/" << c;
      EXPECT_TRUE(stats->HasNullCount()) << rg << "/" << c;
    }
    total_age_nulls += md->RowGroup(rg)->ColumnChunk(age_leaf)->statistics()->null_count();
  }
  uint64_t expected = 0;
  // A tombstone has a null age, as has a live row whose index is a multiple of 5. Of 100 rows, 14
  // are tombstones and 20 are multiples of 5, with 10, 45 and 80 in both sets: 14 + 20 - 3 = 31.
  for (uint64_t i = 0; i < 100; ++i) expected += (i % 7 == 3 || i % 5 == 0) ? 1 : 0;
  EXPECT_EQ(total_age_nulls, expected);
}

// The first eight batches of 16384 fill a group of 131072 exactly, and the one row left over must
// open a second group for itself.
TEST(NodeSstWriter, RowGroupsAreCutAtExactlyRRowsWhateverTheBatches) {
  const LabelDef flush_label = testing::label("");
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 131073; ++i) rows.push_back(tombstone_row(node_id(i), i + 1));
  EXPECT_EQ(row_group_sizes(*footer(testing::write_sst(flush_label, rows, 131072, 16384).bytes)),
            (std::vector<int64_t>{131072, 1}));
  rows.resize(100);
  // Against groups of 10, these sizes cover one row at a time, a batch that straddles cuts, one
  // that matches a group, one that spans several groups, and the whole input at once.
  for (uint64_t batch : {1, 7, 10, 33, 100}) {
    // The parentheses in the expected value matter: vector(10, 10) is ten groups of 10 rows, where
    // braces would give a list of two.
    EXPECT_EQ(row_group_sizes(*footer(testing::write_sst(flush_label, rows, 10, batch).bytes)),
              std::vector<int64_t>(10, 10))
        << batch;
  }
}

// The LSNs 50, 20 and 90 do not follow the id order, so the smallest belongs to the middle row, a
// tombstone. LSN bounds must be tracked over all rows, while the key bounds are the ids of the
// first and last row.
TEST(NodeSstWriter, SummaryOfTheRowsWritten) {
  std::vector<NodeSstRow> rows;
  rows.push_back(live_row(node_id(3), 50, {{"x", int64_t(1)}}, {1}, 7));
  rows.push_back(tombstone_row(node_id(4), 20));
  rows.push_back(live_row(node_id(9), 90, {}, {1}, 4));
  const NodeSstOutput out = testing::write_sst(testing::label(""), rows);
  EXPECT_EQ(out.row_count, 3u);
  EXPECT_EQ(out.tombstone_count, 1u);
  EXPECT_EQ(out.min_key, node_id(3));
  EXPECT_EQ(out.max_key, node_id(9));
  EXPECT_EQ(out.min_lsn, 20u);
  EXPECT_EQ(out.max_lsn, 90u);
  // The tombstone's schema version 0 counts.
  EXPECT_EQ(out.schema_version_min, 0u);
  EXPECT_EQ(out.schema_version_max, 7u);
  EXPECT_TRUE(out.property_stats.empty());
  EXPECT_FALSE(out.bloom.has_value());
}

// A writer finished without a row still gives a readable file. The bounds fall back to zero
// values, so row_count is what tells an empty file from one whose bounds really are zero.
TEST(NodeSstWriter, WriterWithoutRows) {
  const NodeSstOutput out = testing::write_sst(person(), {});
  EXPECT_EQ(out.row_count, 0u);
  EXPECT_EQ(out.tombstone_count, 0u);
  EXPECT_EQ(out.min_key, NodeId{});
  EXPECT_EQ(out.max_key, NodeId{});
  EXPECT_EQ(out.min_lsn, 0u);
  EXPECT_EQ(out.max_lsn, 0u);
  EXPECT_EQ(out.schema_version_min, 0u);
  EXPECT_EQ(out.schema_version_max, 0u);
  EXPECT_FALSE(out.bloom.has_value());
  // Each declared property has its entry even without rows, with a null count of 0 and no minimum.
  // The size is asserted first because index 0 is read next.
  ASSERT_EQ(out.property_stats.size(), 4u);
  EXPECT_EQ(out.property_stats[0].name, "prop_age");
  EXPECT_EQ(out.property_stats[0].null_count, 0u);
  EXPECT_FALSE(out.property_stats[0].min.has_value());
  EXPECT_EQ(footer(out.bytes)->num_row_groups(), 0);
  EXPECT_EQ(out.bytes.view().substr(0, 4), "PAR1");
  EXPECT_EQ(out.bytes.view().substr(out.bytes.size() - 4), "PAR1");
}

// Names are checked when the writer is created, before any row. The full text is compared: an
// outer message with the label and the property, then the schema error with the reason.
TEST(NodeSstWriter, InvalidDeclaredPropertyNames) {
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"__x", "property name '__x' uses the reserved '__' prefix"},
      {"prop_x", "property name 'prop_x' uses the reserved 'prop_' prefix"},
      {"lsn", "property name 'lsn' collides with an engine-managed column"},
      {"tombstone", "property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "property name 'node_id' collides with an engine-managed column"},
      {"", "property name must be non-empty"},
  };
  for (const auto& c : cases) {
    const LabelDef def = testing::label("L", {prop("ok", type_of(K::Int64)), prop(c.name, type_of(K::Int64))});
    auto writer = NodeSstWriter::create(def, testing::options(10), 10);
    ASSERT_FALSE(writer.has_value()) << c.name;
    EXPECT_EQ(writer.error().to_string(),
              "invariant violation: label 'L' contains invalid property '" + c.name + "': schema error: " + c.message);
  }
  // A single underscore is not the reserved prefix of two, so it passes.
  for (const char* name : {"_", "a", "x"}) {
    EXPECT_TRUE(NodeSstWriter::create(testing::label("L", {prop(name, type_of(K::Bool))}), testing::options(10), 1))
        << name;
  }
}

TEST(NodeSstWriter, SpoolDirectory) {
  {
    // The directory is needed as early as create, so a bad path is reported before any row is
    // taken.
    testing::ScopedEnv env("KORVEL_SPOOL_DIR", "/nonexistent/korvel-spool");
    auto writer = NodeSstWriter::create(testing::label(""), testing::options(10), 1);
    ASSERT_FALSE(writer.has_value());
    EXPECT_TRUE(writer.error().to_string().starts_with("invariant violation: node SST spool create: "))
        << writer.error().to_string();
  }
  testing::ScopedEnv env("KORVEL_SPOOL_DIR", "");
  EXPECT_EQ(testing::write_sst(testing::label(""), {tombstone_row(node_id(1), 1)}).row_count, 1u);
}

TEST(NodeSstWriter, RowsMustAscendAcrossTheWholeFile) {
  // The second argument sets the first byte of the id, which decides the order before the number
  // does. Error texts show four bytes in hex and then a UTF-8 ellipsis, so ids that differ in
  // later bytes look the same.
  const NodeId a = node_id(0x0102030405060708ull, 0xAB);
  const std::string shown = "ab000000\xE2\x80\xA6";
  {
    auto writer = NodeSstWriter::create(testing::label(""), testing::options(10), 10);
    // Filling rows() directly passes by append, so both rows reach write_batch together. Equal ids
    // are refused although the LSNs differ, and row 1 is the later row's place in the batch.
    writer->rows().push_back(tombstone_row(node_id(1, 0xAB), 1));
    writer->rows().push_back(tombstone_row(node_id(1, 0xAB), 2));
    auto written = writer->write_batch();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().to_string(),
              "invariant violation: node SST rows must be sorted by node_id ascending; observed " + shown +
                  " after " + shown + " at row 1");
  }
  {
    // batch_rows 0 acts as 1: every append writes, so the second row is row
    // 0 of its own batch and is compared with the previous batch's last.
    auto writer = NodeSstWriter::create(testing::label(""), testing::options(10), 0);
    EXPECT_EQ(writer->batch_rows(), 1u);
    ASSERT_TRUE(writer->append(tombstone_row(a, 1)));
    EXPECT_TRUE(writer->rows().empty());
    // A first byte of 01 sorts below ab. The id is compared with the last one already written,
    // which the writer must remember after rows() is emptied.
    auto appended = writer->append(tombstone_row(node_id(5, 0x01), 2));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().to_string(),
              "invariant violation: node SST rows must be sorted by node_id ascending; observed 01000000\xE2\x80\xA6"
              " after " + shown + " at row 0");
  }
}

TEST(NodeSstWriter, BloomFilterOnlyForFilesOfAtLeast256KiB) {
  std::mt19937_64 rng(7);
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 300; ++i) {
    // 300 values of 1024 random bytes come to 307200 bytes, which compression cannot bring below
    // the limit of 262144.
    ByteString noise(1024);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    rows.push_back(live_row(node_id(i), i + 1, {{"blob", noise}}, {0}));
  }
  const NodeSstOutput big = testing::write_sst(testing::label(""), rows);
  ASSERT_GE(big.bytes.size(), kNodeSstBloomMinBytes);
  ASSERT_TRUE(big.bloom.has_value());
  // One id goes in per row. A Bloom filter may say yes to an absent id but not no to a stored one,
  // so all 300 lookups must succeed.
  EXPECT_EQ(big.bloom->insert_count(), big.row_count);
  for (uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(big.bloom->may_contain(node_id(i))) << i;

  rows.resize(10);
  const NodeSstOutput small = testing::write_sst(testing::label(""), rows);
  ASSERT_LT(small.bytes.size(), kNodeSstBloomMinBytes);
  EXPECT_FALSE(small.bloom.has_value());
}

// The row count is taken from the first array before the arrays are moved away, and is 0 without
// arrays. RecordBatch::Make does not validate its input, so the caller must pass arrays of equal
// length in field order.
std::shared_ptr<arrow::RecordBatch> batch_of(std::vector<std::shared_ptr<arrow::Field>> fields,
                                             std::vector<std::shared_ptr<arrow::Array>> arrays) {
  const int64_t n = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), n, std::move(arrays));
}

// The columns are checked in the order node_id, tombstone, lsn, __schema_version, and for each one
// presence comes before type. Every case has good columns up to the one at fault, so its message
// is the first that can arise.
TEST(NodeSstWriter, SystemColumnChecks) {
  auto ids = testing::json_array(arrow::fixed_size_binary(16), R"(["0123456789abcdef"])");
  auto flags = testing::json_array(arrow::boolean(), "[false]");
  auto u64 = testing::json_array(arrow::uint64(), "[1]");
  // Signed integers have the same width as the unsigned ones expected, so a check by width alone
  // would let them through.
  auto i64 = testing::json_array(arrow::int64(), "[1]");
  auto utf8 = testing::json_array(arrow::utf8(), R"(["x"])");
  const auto f = [](const char* name, const std::shared_ptr<arrow::Array>& a) { return arrow::field(name, a->type()); };
  const struct {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string message;
  } cases[] = {
      {batch_of({f("tombstone", flags)}, {flags}), "missing node_id column"},
      {batch_of({f("node_id", utf8)}, {utf8}), "node_id column has wrong array type"},
      {batch_of({f("node_id", ids), f("lsn", u64)}, {ids, u64}), "missing tombstone column"},
      {batch_of({f("node_id", ids), f("tombstone", u64)}, {ids, u64}), "tombstone column has wrong array type"},
      {batch_of({f("node_id", ids), f("tombstone", flags)}, {ids, flags}), "missing lsn column"},
      {batch_of({f("node_id", ids), f("tombstone", flags), f("lsn", i64)}, {ids, flags, i64}),
       "lsn column has wrong array type"},
      {batch_of({f("node_id", ids), f("tombstone", flags), f("lsn", u64)}, {ids, flags, u64}),
       "missing __schema_version column"},
      {batch_of({f("node_id", ids), f("tombstone", flags), f("lsn", u64), f("__schema_version", i64)},
                {ids, flags, u64, i64}),
       "__schema_version column has wrong array type"},
  };
  for (const auto& c : cases) {
    auto columns = nodes::batch_system_columns(*c.batch);
    ASSERT_FALSE(columns.has_value()) << c.message;
    EXPECT_EQ(columns.error().to_string(), "invariant violation: " + c.message);
  }
  auto ok = nodes::batch_system_columns(
      *batch_of({f("node_id", ids), f("tombstone", flags), f("lsn", u64), f("__schema_version", u64)},
                {ids, flags, u64, u64}));
  EXPECT_TRUE(ok.has_value());
}

TEST(NodeSstWriter, BatchesMustHaveTheWritersSchemaExactly) {
  const LabelDef def = testing::label("");
  const auto schema = nodes::node_sst_schema({});
  // The null id is in every batch below. Under a wrong schema the mismatch is reported instead,
  // which shows that the schema is compared before the values are looked at.
  auto ids = testing::json_array(arrow::fixed_size_binary(16), R"(["0123456789abcdef", null])");
  auto flags = testing::json_array(arrow::boolean(), "[false, false]");
  auto lsn = testing::json_array(arrow::uint64(), "[1, 2]");
  auto labels = testing::json_array(schema->field(3)->type(), "[[], []]");
  auto overflow = testing::json_array(arrow::utf8(), "[null, null]");
  auto version = testing::json_array(arrow::uint64(), "[0, 0]");
  const std::vector<std::shared_ptr<arrow::Array>> arrays{ids, flags, lsn, labels, overflow, version};

  // Five near misses of the right schema: a column too many, two columns swapped, a changed
  // nullability, added metadata, and a renamed list child.
  std::vector<std::shared_ptr<arrow::Schema>> wrong{
      schema->AddField(6, arrow::field("extra", arrow::utf8())).ValueOrDie(),
      arrow::schema({schema->field(1), schema->field(0), schema->field(2), schema->field(3), schema->field(4),
                     schema->field(5)}),
      schema->SetField(4, schema->field(4)->WithNullable(false)).ValueOrDie(),
      schema->WithMetadata(arrow::key_value_metadata({"k"}, {"v"})),
      // Arrow's own type equality ignores a list child's name.
      schema->SetField(3, arrow::field("__labels", arrow::list(arrow::field("element", arrow::uint32())), false))
          .ValueOrDie(),
  };
  for (const auto& s : wrong) {
    auto writer = NodeSstWriter::create(def, testing::options(10), 10);
    std::vector<std::shared_ptr<arrow::Array>> cols = arrays;
    if (s->num_fields() == 7) cols.push_back(overflow);
    // The labels array is rebuilt from the schema's own list type, so the renamed child is in the
    // data as well as in the field.
    cols[3] = testing::json_array(s->GetFieldByName("__labels")->type(), "[[], []]");
    auto written = writer->write_arrow_batch(*arrow::RecordBatch::Make(s, 2, cols));
    ASSERT_FALSE(written.has_value()) << s->ToString();
    EXPECT_TRUE(written.error().to_string().starts_with(
        "invariant violation: node SST batch schema mismatch: expected node_id: fixed_size_binary[16] not null"))
        << written.error().to_string();
  }
  auto writer = NodeSstWriter::create(def, testing::options(10), 10);
  auto written = writer->write_arrow_batch(*arrow::RecordBatch::Make(schema, 2, arrays));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), "invariant violation: node_id may not be null");
}

// The cell starts with the float, little-endian (0.5 is 00 00 00 3F), followed by one signed byte
// per element: 1, -1, 2, -2 become 01 FF 02 FE.
TEST(NodeSstWriter, Int8VectorCellLayout) {
  const LabelDef def = testing::label("L", {prop("q", DataType::int8_vector(4))});
  const NodeSstOutput out =
      testing::write_sst(def, {live_row(node_id(1), 1, {{"q", VecI8{{1, -1, 2, -2}, 0.5f}}}, {0})});
  std::shared_ptr<arrow::Table> table = testing::read_table(out.bytes);
  auto column = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(table->GetColumnByName("prop_q")->chunk(0));
  // The length 8 is given because the literal begins with zero bytes, which would end a plain C
  // string at once.
  EXPECT_EQ(column->GetView(0), std::string_view("\x00\x00\x00\x3F\x01\xFF\x02\xFE", 8));
}

// A flush's level-0 file differs from compaction's only in how hard its
// pages are compressed: same settings otherwise, same codec, same table.
TEST(NodeSstWriter, LevelZeroOptionsChangeOnlyTheCompressionLevel) {
  const NodeSstWriterOptions standard = NodeSstWriterOptions::standard(300);
  const NodeSstWriterOptions fast = NodeSstWriterOptions::level_zero(300);
  EXPECT_EQ(standard.compression.level, 6);
  EXPECT_EQ(fast.compression.level, kLevelZeroZstdLevel);
  EXPECT_EQ(fast.compression.codec, standard.compression.codec);
  EXPECT_EQ(fast.max_row_group_rows, standard.max_row_group_rows);
  EXPECT_EQ(fast.data_page_size_limit, standard.data_page_size_limit);
  EXPECT_EQ(fast.write_batch_size, standard.write_batch_size);
  EXPECT_EQ(fast.expected_rows, standard.expected_rows);
  EXPECT_EQ(fast.bloom_bits_per_key, standard.bloom_bits_per_key);

  const std::vector<NodeSstRow> rows = person_rows(300);
  // finish consumes the writer, so each set of options gets a new one, fed with the same rows in
  // batches of 64.
  auto write = [&](const NodeSstWriterOptions& o) {
    auto writer = NodeSstWriter::create(person(), o, 64);
    EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
    for (const NodeSstRow& row : rows) EXPECT_TRUE(writer->append(row).has_value());
    auto out = std::move(*writer).finish();
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return std::move(*out);
  };
  const NodeSstOutput a = write(standard);
  const NodeSstOutput b = write(fast);
  const auto md = footer(b.bytes);
  for (int rg = 0; rg < md->num_row_groups(); ++rg) {
    for (int c = 0; c < md->num_columns(); ++c) {
      EXPECT_EQ(md->RowGroup(rg)->ColumnChunk(c)->compression(), parquet::Compression::ZSTD);
    }
  }
  // The tables are compared rather than the bytes, as another compression level may change the
  // bytes of the pages but not the values read back.
  EXPECT_TRUE(testing::read_table(a.bytes)->Equals(*testing::read_table(b.bytes)));
  EXPECT_EQ(a.row_count, b.row_count);
  EXPECT_EQ(a.min_lsn, b.min_lsn);
  EXPECT_EQ(a.max_lsn, b.max_lsn);
}

}  // namespace
}  // namespace korvel
