// Point reads through the page index: on random files with many pages per
// column, some plain and some dictionary encoded, the row read page by page
// equals the row a sparse read of the whole group gives, runs of rows the
// same rows of a whole read, and runs of overflow text pages what a text
// read of the whole group hands out, from memory and by ranged reads;
// damaged bytes never crash the page route.
#include "korvel/storage/sst/nodes/page_read.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <random>

#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader_source.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/sst/nodes/reader_fixture.h"

namespace korvel {
namespace {

// Small pages and write batches, so that every column has many pages and
// the text columns outgrow their dictionary part way through a group.
NodeSstOutput write_paged(const LabelDef& def, const std::vector<NodeSstRow>& rows, uint64_t group_rows,
                          uint64_t page_bytes, uint64_t batch) {
  NodeSstWriterOptions o = testing::options(group_rows, rows.size());
  o.data_page_size_limit = page_bytes;
  o.write_batch_size = batch;
  auto writer = NodeSstWriter::create(def, o, 1 + rows.size() / 3);
  EXPECT_TRUE(writer.has_value());
  for (const NodeSstRow& row : rows) EXPECT_TRUE(writer->append(row).has_value());
  auto out = std::move(*writer).finish();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

NodeLookupResult decoded(const LabelDef& def, const RecordBatchList& batches, const NodeId& id) {
  auto r = nodes::decode_node_row(batches, def.properties, id, kDictionary, def.name);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(NodeLookupResult{NodeNotFound{}});
}

void expect_same(const NodeLookupResult& got, const NodeLookupResult& want, const std::string& where) {
  ASSERT_EQ(got.index(), want.index()) << where;
  if (const auto* r = std::get_if<NodeRecord>(&want)) {
    EXPECT_EQ(std::get<NodeRecord>(got), *r) << where;
  } else if (const auto* t = std::get_if<NodeTombstone>(&want)) {
    EXPECT_EQ(std::get<NodeTombstone>(got).lsn, t->lsn) << where;
  }
}

struct RandomFile {
  LabelDef def = testing::label("L", {prop("n", type_of(K::Int64)), prop("t", type_of(K::Utf8))});
  std::vector<NodeId> ids;
  NodeSstOutput out;
  uint64_t last = 0;
};

RandomFile random_file(std::mt19937_64& rng) {
  RandomFile f;
  const uint64_t n = 1 + rng() % 400;
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < n; ++i) {
    f.last += 1 + rng() % 4;
    f.ids.push_back(node_id(f.last, static_cast<uint8_t>(rng() % 2)));
  }
  std::sort(f.ids.begin(), f.ids.end());
  for (uint64_t i = 0; i < n; ++i) {
    if (rng() % 7 == 0) {
      rows.push_back(tombstone_row(f.ids[i], i + 1));
      continue;
    }
    PropertyMap p{{"n", int64_t(rng() % 50)}};
    // Repeated short texts keep a dictionary; long distinct ones overflow it.
    if (rng() % 3 != 0) p["t"] = rng() % 2 ? std::string("t") + std::to_string(rng() % 4) : std::string(rng() % 300, 'a' + i % 26);
    if (rng() % 2 == 0) p["o"] = std::string(rng() % 200, 'z');
    if (rng() % 3 == 0) p["v"] = std::vector<float>{float(i), 0.5f, -1.0f};
    rows.push_back(live_row(f.ids[i], i + 1, std::move(p), {static_cast<uint32_t>(rng() % 3)}));
  }
  f.out = write_paged(f.def, rows, 5 + rng() % 200, 64 + rng() % 2000, 1 + rng() % 16);
  return f;
}

// A reader of the file through ranged reads of a store that holds it.
NodeSstReader ranged_reader(const RandomFile& f) {
  auto store = std::make_shared<InMemoryObjectStore>();
  EXPECT_TRUE(store->put("a.parquet", f.out.bytes, PutMode::overwrite()).has_value());
  auto ranged = NodeSstObjectReader("a.parquet", store, f.out.bytes.size()).open_reader(f.def);
  EXPECT_TRUE(ranged.has_value()) << ranged.error().to_string();
  return std::move(ranged).value();
}

TEST(NodeSstPageReadRandom, RowsReadByPageEqualSparseReads) {
  std::mt19937_64 rng(7023);
  int answered = 0;
  for (int round = 0; round < 15; ++round) {
    const RandomFile f = random_file(rng);
    const NodeSstReader memory = open(f.def, f.out.bytes);
    const NodeSstReader ranged = ranged_reader(f);
    const auto& md = memory.metadata();
    const nodes::MemorySource source(f.out.bytes, md);
    for (int q = 0; q < 25; ++q) {
      const NodeId id = rng() % 5 == 0 ? node_id(f.last + 1 + rng() % 3) : f.ids[rng() % f.ids.size()];
      const std::vector<uint64_t> groups = nodes::row_groups_for_ids(*md, {&id, 1}).value();
      auto whole = memory.read_sparse(md, groups, std::make_shared<const NodeIdSet>(NodeIdSet{id}));
      ASSERT_TRUE(whole.has_value());
      const NodeLookupResult want = decoded(f.def, *whole, id);
      const std::string where = "round " + std::to_string(round) + " query " + std::to_string(q);
      for (const NodeSstReader* reader : {&memory, &ranged}) {
        auto got = reader->read_id(md, groups, id);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_LE(arrow::Table::FromRecordBatches(memory.schema(), *got).ValueOrDie()->num_rows(), 1) << where;
        expect_same(decoded(f.def, *got, id), want, where);
      }
      for (uint64_t g : groups) {
        auto pages = nodes::read_id_row_by_pages(source, md, memory.schema(), static_cast<int>(g), id);
        ASSERT_TRUE(pages.has_value());
        if (*pages) ++answered;
      }
    }
  }
  // The files carry page indexes: the page route answers, never the fallback.
  EXPECT_GT(answered, 250);
}

// Runs of rows read page by page equal the same rows of a whole read, from
// memory and by ranged reads, whichever pages and row groups they span.
TEST(NodeSstPageReadRandom, RowRunsByPageEqualWholeReads) {
  std::mt19937_64 rng(4411);
  int answered = 0;
  for (int round = 0; round < 15; ++round) {
    const RandomFile f = random_file(rng);
    const NodeSstReader memory = open(f.def, f.out.bytes);
    const NodeSstReader ranged = ranged_reader(f);
    const auto& md = memory.metadata();
    auto all = memory.read_all({}, std::nullopt);
    ASSERT_TRUE(all.has_value());
    const std::shared_ptr<arrow::Table> whole = arrow::Table::FromRecordBatches(memory.schema(), *all).ValueOrDie();
    const std::vector<int64_t> groups = nodes::row_group_row_counts(*md);
    int64_t group_start = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      for (int q = 0; q < 6; ++q) {
        const int64_t begin = static_cast<int64_t>(rng() % static_cast<uint64_t>(groups[g]));
        const int64_t end = begin + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(groups[g] - begin));
        const auto want = whole->Slice(group_start + begin, end - begin)->CombineChunks().ValueOrDie();
        const std::string where = "round " + std::to_string(round) + " group " + std::to_string(g) + " rows [" +
                                  std::to_string(begin) + ", " + std::to_string(end) + ")";
        for (const NodeSstReader* reader : {&memory, &ranged}) {
          auto got = reader->read_rows(md, static_cast<int>(g), begin, end);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          ASSERT_TRUE(got->has_value()) << where;  // the files carry page indexes
          ++answered;
          const auto table = arrow::Table::FromRecordBatches({**got}).ValueOrDie();
          EXPECT_TRUE(table->Equals(*want)) << where;
        }
      }
      group_start += groups[g];
    }
    // Runs outside a group are refused, not read.
    EXPECT_FALSE(memory.read_rows(md, 0, 0, groups[0] + 1)->has_value());
    EXPECT_FALSE(memory.read_rows(md, static_cast<int>(groups.size()), 0, 1)->has_value());
  }
  EXPECT_GT(answered, 100);
}

// What a text-batch read hands out: the text cells in row order and the
// other columns' batches.
struct TextRead {
  std::vector<std::optional<std::string>> cells;
  RecordBatchList batches;
};

NodeSstReader::CellTake take_cells(TextRead& read) {
  return [&read](int64_t, int64_t, std::optional<std::string_view> text) -> Result<bool, StorageError> {
    read.cells.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
    return true;
  };
}

NodeSstReader::BatchTake take_batches(TextRead& read) {
  return [&read](std::shared_ptr<arrow::RecordBatch> batch) -> Result<bool, StorageError> {
    read.batches.push_back(std::move(batch));
    return true;
  };
}

const std::vector<std::string> kTextRoots = {"node_id", "tombstone", "lsn", "__labels", "prop_n", "__schema_version"};

// A row group's overflow text read in runs of pages, each run on its own,
// hands out the cells and rows a read of the whole group hands out, from
// memory and by ranged reads, however many runs the group is cut into.
TEST(NodeSstPageReadRandom, TextRunsByPageEqualWholeGroupReads) {
  std::mt19937_64 rng(1212);
  int cut = 0;
  for (int round = 0; round < 40; ++round) {
    const RandomFile f = random_file(rng);
    const NodeSstReader memory = open(f.def, f.out.bytes);
    const NodeSstReader ranged = ranged_reader(f);
    const auto& md = memory.metadata();
    const std::vector<int64_t> groups = nodes::row_group_row_counts(*md);
    for (size_t g = 0; g < groups.size(); ++g) {
      TextRead whole;
      auto read = memory.read_row_group_text_batches(md, g, kTextRoots, "__overflow_json", take_cells(whole),
                                                     take_batches(whole));
      ASSERT_TRUE(read.has_value() && *read) << "round " << round;
      const auto want = arrow::Table::FromRecordBatches(whole.batches).ValueOrDie();
      const size_t pieces = 1 + rng() % 6;
      const auto ranges = memory.text_page_ranges(md, g, "__overflow_json", pieces);
      ASSERT_FALSE(ranges.empty());  // the files carry page indexes
      ASSERT_LE(ranges.size(), pieces);
      cut += ranges.size() > 1 ? 1 : 0;
      int64_t next = 0;
      for (const auto& [b, e] : ranges) {
        ASSERT_EQ(b, next);
        ASSERT_LT(b, e);
        next = e;
      }
      ASSERT_EQ(next, groups[g]);
      for (const NodeSstReader* reader : {&memory, &ranged}) {
        TextRead runs;
        for (const auto& [b, e] : ranges) {
          auto got = reader->read_rows_text_batches(md, g, b, e, kTextRoots, "__overflow_json", take_cells(runs),
                                                    take_batches(runs));
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          ASSERT_TRUE(got->has_value() && **got) << "round " << round << " group " << g;
        }
        const std::string where = "round " + std::to_string(round) + " group " + std::to_string(g) + " in " +
                                  std::to_string(ranges.size());
        EXPECT_EQ(runs.cells, whole.cells) << where;
        for (const auto& batch : runs.batches) EXPECT_LE(batch->num_rows(), 1024) << where;
        const auto got = arrow::Table::FromRecordBatches(runs.batches).ValueOrDie();
        EXPECT_TRUE(got->Equals(*want)) << where;
      }
      // A run that is not made of whole text pages is refused, not read.
      if (ranges.size() > 1 && ranges[0].second > 1) {
        TextRead part;
        auto got = memory.read_rows_text_batches(md, g, 0, ranges[0].second - 1, kTextRoots, "__overflow_json",
                                                 take_cells(part), take_batches(part));
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->has_value());
      }
    }
  }
  EXPECT_GT(cut, 15);
}

TEST(NodeSstPageReadRandom, DamagedBytesNeverCrash) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 40; ++round) {
    const RandomFile f = random_file(rng);
    std::string bytes(reinterpret_cast<const char*>(f.out.bytes.data()), f.out.bytes.size());
    const auto md = nodes::open_parquet(f.out.bytes).value();
    // Damage anything but the footer, so that the file still opens: pages,
    // page headers and the page index.
    const size_t footer = md->size() + 8;
    if (bytes.size() <= footer + 4) continue;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) {
      bytes[4 + rng() % (bytes.size() - footer - 4)] ^= static_cast<char>(1 + rng() % 255);
    }
    const Bytes damaged = Bytes::copy_of(bytes);
    auto reader = nodes::open_and_check_schema(f.def, damaged);
    if (!reader) continue;
    for (int q = 0; q < 10; ++q) {
      const NodeId id = f.ids[rng() % f.ids.size()];
      auto groups = nodes::row_groups_for_ids(*reader->metadata(), {&id, 1});
      if (!groups) continue;
      auto got = reader->read_id(reader->metadata(), *groups, id);
      if (got) (void)nodes::decode_node_row(*got, f.def.properties, id, kDictionary, f.def.name);
      const std::vector<int64_t> counts = nodes::row_group_row_counts(*reader->metadata());
      if (!counts.empty() && counts[0] > 0) {
        const int64_t end = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(counts[0]));
        (void)reader->read_rows(reader->metadata(), 0, 0, end);
        for (const auto& [b, e] : reader->text_page_ranges(reader->metadata(), 0, "__overflow_json", 3)) {
          TextRead runs;
          (void)reader->read_rows_text_batches(reader->metadata(), 0, b, e, kTextRoots, "__overflow_json",
                                               take_cells(runs), take_batches(runs));
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel
