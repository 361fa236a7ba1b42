// Decoding of node SST record batches into node versions.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "korvel/storage/read/nodes/node_decode.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

// One row of a hand-built batch.
struct Row {
  uint64_t n;
  bool tombstone = false;
  uint64_t lsn = 1;
  std::optional<int64_t> age;            // prop_age (Int64)
  std::optional<std::string> overflow;   // __overflow_json
  std::optional<std::vector<uint32_t>> labels;  // __labels; absent: null cell
};

// The defaults describe a complete, well-formed batch. A test overrides the one or two members it
// wants broken, by dropping a column, changing the type of the LSN or shortening the ids.
struct Layout {
  bool node_id = true;
  bool tombstone = true;
  bool lsn = true;
  bool lsn_signed = false;
  bool schema_version = true;
  bool overflow = true;
  bool labels = true;
  bool age = true;
  int id_width = 16;
};

// Builds the batch column by column, leaving out those the layout switches off. Fields and columns
// are appended together through add, so the schema lines up with the data whichever columns are
// dropped. The row count comes from the rows themselves, which also makes an empty batch with a
// full schema possible.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<Row>& rows, const Layout& layout = {}) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  auto add = [&](const std::string& name, std::shared_ptr<arrow::Array> a) {
    fields.push_back(arrow::field(name, a->type()));
    columns.push_back(std::move(a));
  };
  if (layout.node_id) {
    arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(layout.id_width));
    for (const Row& r : rows) {
      std::string bytes(reinterpret_cast<const char*>(node_n(r.n).bytes.data()), 16);
      // Cuts the 16-byte id to the width of the column, so a width of 8 keeps the first 8 bytes
      // and the value matches what the builder was declared with.
      bytes.resize(static_cast<size_t>(layout.id_width));
      EXPECT_TRUE(b.Append(bytes).ok());
    }
    add("node_id", *b.Finish());
  }
  if (layout.tombstone) {
    arrow::BooleanBuilder b;
    for (const Row& r : rows) EXPECT_TRUE(b.Append(r.tombstone).ok());
    add("tombstone", *b.Finish());
  }
  if (layout.lsn) {
    // Stores the same numbers under a signed type; the decoder is expected to treat a column of
    // the wrong type as if it were absent.
    if (layout.lsn_signed) {
      arrow::Int64Builder b;
      for (const Row& r : rows) EXPECT_TRUE(b.Append(static_cast<int64_t>(r.lsn)).ok());
      add("lsn", *b.Finish());
    } else {
      arrow::UInt64Builder b;
      for (const Row& r : rows) EXPECT_TRUE(b.Append(r.lsn).ok());
      add("lsn", *b.Finish());
    }
  }
  if (layout.schema_version) {
    arrow::UInt64Builder b;
    // Every row gets schema version 7, the value the folding test looks for in the decoded record.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(b.Append(7).ok());
    add("__schema_version", *b.Finish());
  }
  if (layout.overflow) {
    arrow::StringBuilder b;
    for (const Row& r : rows) EXPECT_TRUE((r.overflow ? b.Append(*r.overflow) : b.AppendNull()).ok());
    add("__overflow_json", *b.Finish());
  }
  if (layout.labels) {
    // The list builder shares this child builder. Appending to the list opens a new slot at the
    // child's current end, so that call must come before the row's ids are added. A row with an
    // empty vector thus becomes an empty list, which differs from the null cell written for absent
    // labels.
    auto values = std::make_shared<arrow::UInt32Builder>();
    arrow::ListBuilder b(arrow::default_memory_pool(), values);
    for (const Row& r : rows) {
      if (!r.labels) {
        EXPECT_TRUE(b.AppendNull().ok());
        continue;
      }
      EXPECT_TRUE(b.Append().ok());
      for (uint32_t id : *r.labels) EXPECT_TRUE(values->Append(id).ok());
    }
    add("__labels", *b.Finish());
  }
  if (layout.age) {
    arrow::Int64Builder b;
    for (const Row& r : rows) EXPECT_TRUE((r.age ? b.Append(*r.age) : b.AppendNull()).ok());
    add("prop_age", *b.Finish());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.size()), columns);
}

// No batch built here has a column for the second property, so every successful decode also shows
// that a declared property without a column is tolerated.
const std::vector<PropertyDef> kDeclared = {
    PropertyDef{"age", DataType::of(DataType::Kind::Int64), true, false, false},
    PropertyDef{"missing", DataType::of(DataType::Kind::Utf8), true, false, false},
};
// Label ids in a row are positions in this list: 0 is Person and 1 is Admin. An id of 2 or more
// names nothing.
const std::vector<std::string> kDict = {"Person", "Admin"};

// Decodes into a fresh map, so versions from one call never mix with those of another. Without a
// decode set all properties are read; with one, just those it names. The scope is the label given
// to rows whose own labels yield none.
Result<read::NodeVersionMap, StorageError> decode(const arrow::RecordBatch& batch,
                                                  std::optional<std::vector<std::string>> decode_set = std::nullopt,
                                                  std::string_view scope = "Person") {
  read::NodeVersionMap map;
  KORVEL_TRY(read::decode_node_record_batch(batch, scope, kDeclared, decode_set, kDict, map));
  return map;
}

// Most cases have no rows, which shows that the columns are checked even when there is nothing to
// decode. With both the tombstone and the LSN column gone, the tombstone is the one reported, so
// it is looked for first. The id width is different: it is an error only once a row is read, as
// the empty batch at the end shows.
TEST(NodeBatchDecode, SystemColumnErrors) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<Row> rows;
    const char* message;
  };
  const Case cases[] = {
      {"no node_id", {.node_id = false}, {}, "node_id column missing"},
      {"no tombstone nor lsn", {.tombstone = false, .lsn = false}, {}, "tombstone column missing"},
      {"no lsn, empty batch", {.lsn = false}, {}, "lsn column missing"},
      {"signed lsn", {.lsn_signed = true}, {{1, false, 1, std::nullopt, std::nullopt, std::nullopt}}, "lsn column missing"},
      {"no schema version", {.schema_version = false}, {}, "__schema_version column missing"},
      {"no overflow", {.overflow = false}, {}, "__overflow_json column missing"},
      {"short ids", {.id_width = 8}, {{1, false, 1, std::nullopt, std::nullopt, std::nullopt}}, "node_id row length != 16"},
  };
  for (const Case& c : cases) {
    auto r = decode(*make_batch(c.rows, c.layout));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + c.message) << c.name;
  }
  // An empty batch with short ids decodes to nothing.
  auto empty = decode(*make_batch({}, {.id_width = 8}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NodeBatchDecode, RowsFoldWithOverflowWinning) {
  // Row 1 resolves ids 1 and 0 to Admin and Person. Row 2 has an empty label list and row 4 an id
  // outside the two-name dictionary, so both fall back to the scope. Row 3 is a tombstone: its LSN
  // of 9 is kept, but its age of 50 is not, because it gets no record.
  auto batch = make_batch({
      {1, false, 5, 30, R"({"age":31,"nick":"x"})", std::vector<uint32_t>{1, 0}},
      {2, false, 6, std::nullopt, R"({"age":40})", std::vector<uint32_t>{}},
      {3, true, 9, 50, std::nullopt, std::nullopt},
      {4, false, 2, 60, std::nullopt, std::vector<uint32_t>{9}},
  });
  auto map = decode(*batch);
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->size(), 4u);
  const NodeRecord& one = *map->at(node_n(1)).record;
  EXPECT_EQ(one.labels, (LabelSet{"Admin", "Person"}));
  EXPECT_EQ(one.schema_version, 7u);
  EXPECT_EQ(one.lsn, 5u);
  // The age appears in both the typed column and the overflow but counts once; with nick that
  // makes two properties.
  EXPECT_EQ(one.properties.size(), 2u);
  EXPECT_EQ(map->at(node_n(2)).record->labels, (LabelSet{"Person"}));  // fallback to the scope
  EXPECT_FALSE(map->at(node_n(3)).record);
  EXPECT_EQ(map->at(node_n(3)).lsn, 9u);
  EXPECT_EQ(map->at(node_n(4)).record->labels, (LabelSet{"Person"}));
  EXPECT_EQ(std::get<int64_t>(map->at(node_n(4)).record->properties.at("age").v), 60);

  // An empty scope offers no fallback label, so the unknown id 9 leaves row 4 with no labels at
  // all.
  auto unscoped = decode(*batch, std::nullopt, "");
  ASSERT_TRUE(unscoped);
  EXPECT_TRUE(unscoped->at(node_n(4)).record->labels.empty());
}

TEST(NodeBatchDecode, OverflowValueWinsOverTheTypedCell) {
  // The first row has both values, and 31 replaces 30. The second has a null cell, which the
  // overflow fills with 41.
  auto map = decode(*make_batch({{1, false, 1, 30, R"({"age":31})", std::nullopt},
                                 {2, false, 1, std::nullopt, R"({"age":41})", std::nullopt}}));
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(std::get<int64_t>(map->at(node_n(1)).record->properties.at("age").v), 31);
  EXPECT_EQ(std::get<int64_t>(map->at(node_n(2)).record->properties.at("age").v), 41);
}

TEST(NodeBatchDecode, DecodeSetLimitsTheProperties) {
  // The set has to filter both sources: age comes from the typed column and mood from the
  // overflow, and neither may appear beside nick.
  const std::vector<Row> rows = {{1, false, 1, 30, R"({"nick":"x","mood":"y"})", std::nullopt}};
  auto only_nick = decode(*make_batch(rows), std::vector<std::string>{"nick"});
  ASSERT_TRUE(only_nick);
  EXPECT_EQ(only_nick->at(node_n(1)).record->properties.size(), 1u);
  EXPECT_TRUE(only_nick->at(node_n(1)).record->properties.contains("nick"));

  // With an empty decode set the malformed overflow goes unnoticed and the row decodes to no
  // properties. Once the set names anything, even a property the row lacks, the same text is a
  // JsonError.
  const std::vector<Row> malformed = {{1, false, 1, 30, "{not json", std::nullopt}};
  auto none = decode(*make_batch(malformed), std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->at(node_n(1)).record->properties.empty());
  auto elsewhere = decode(*make_batch(malformed), std::vector<std::string>{"zzz"});
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is<JsonError>());

  // Whitespace after the closing brace is accepted, but any other trailing text makes the overflow
  // invalid.
  auto trailing_space = decode(*make_batch({{1, false, 1, std::nullopt, "{} \n", std::nullopt}}));
  EXPECT_TRUE(trailing_space);
  auto trailing_text = decode(*make_batch({{1, false, 1, std::nullopt, "{} x", std::nullopt}}));
  EXPECT_FALSE(trailing_text);
}

TEST(NodeBatchDecode, KeepsNewerAcrossRows) {
  // The LSNs arrive as 7, 9, 8, so neither the first nor the last row is the newest. The version
  // at 9 must win with age 2, and the tombstone at 8 must not delete it although it is read later.
  auto map = decode(*make_batch({{1, false, 7, 1, std::nullopt, std::nullopt},
                                 {1, false, 9, 2, std::nullopt, std::nullopt},
                                 {1, true, 8, std::nullopt, std::nullopt, std::nullopt}}));
  ASSERT_TRUE(map);
  EXPECT_EQ(std::get<int64_t>(map->at(node_n(1)).record->properties.at("age").v), 2);
}

}  // namespace
}  // namespace korvel
