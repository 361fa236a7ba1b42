// One flipped bit anywhere in a node SST: every read gives the undamaged
// answer or an error that names the object's key, never another answer.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/page_index.h>

#include <functional>
#include <random>

#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/nodes/footer_check.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using K = DataType::Kind;

constexpr std::string_view kKey = "ns/sst/level0/0001-nodes.parquet";

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStride = 9;
constexpr size_t kHeaderStride = 4;
#else
constexpr size_t kStride = 2;
constexpr size_t kHeaderStride = 1;
#endif

LabelDef flip_label() {
  return testing::label("L", {prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8)),
                              prop("f", DataType::of(K::Float64)), prop("v", DataType::float_vector(2))});
}

// 40 rows in row groups of 16, with small pages so that point reads go by
// single pages; nulls, repeats (dictionaries), tombstones and overflow.
// Tiny pages (a value per write) hold a row or two each: page headers are
// then a good part of the file.
NodeSstOutput flip_sst(const LabelDef& def, bool tiny_pages = false) {
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 40; ++i) {
    if (i % 9 == 4) {
      rows.push_back(testing::tombstone_row(node_id(i * 3), i + 1));
      continue;
    }
    PropertyMap p{{"n", int64_t(i * 7)}, {"s", "t" + std::to_string(i % 5)}, {"v", std::vector<float>{1, float(i)}}};
    if (i % 4 != 0) p["f"] = double(i) / 4;
    if (i % 6 == 0) p["extra"] = std::string("x") + std::to_string(i);
    rows.push_back(live_row(node_id(i * 3), i + 1, std::move(p), {static_cast<uint32_t>(i % 3)}));
  }
  NodeSstWriterOptions o = testing::options(16, rows.size());
  o.data_page_size_limit = 128;
  if (tiny_pages) o.write_batch_size = 1;
  auto writer = NodeSstWriter::create(def, o, 8);
  EXPECT_TRUE(writer.has_value());
  for (NodeSstRow& row : rows) EXPECT_TRUE(writer->append(std::move(row)).has_value());
  auto out = std::move(*writer).finish();
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return std::move(*out);
}

std::string text_of(const RecordBatchList& batches) {
  std::string out;
  for (const auto& b : batches) out += b->ToString() + "|";
  return out;
}

// One row group read with the overflow column handed over cell by cell, as
// text: each cell (row/rows=text), then each batch.
Result<std::string, StorageError> text_batches(const NodeSstReader& reader,
                                               const std::shared_ptr<parquet::FileMetaData>& md, uint64_t group) {
  std::vector<std::string> roots;
  for (const auto& f : reader.schema()->fields()) roots.push_back(f->name());
  std::string s;
  const bool taken = KORVEL_TRY(reader.read_row_group_text_batches(
      md, group, roots, nodes::kOverflowJsonColumn,
      [&](int64_t row, int64_t rows, std::optional<std::string_view> text) -> Result<bool, StorageError> {
        s += std::to_string(row) + "/" + std::to_string(rows) + "=" + (text ? std::string(*text) : "null") + ";";
        return true;
      },
      [&](std::shared_ptr<arrow::RecordBatch> b) -> Result<bool, StorageError> {
        s += b->ToString() + "|";
        return true;
      }));
  if (!taken) return std::string("not taken");
  return s;
}

// Each read's answer, or "error" after checking that the error names kKey.
std::vector<std::string> answers(const LabelDef& def, const Bytes& bytes, std::string& unnamed) {
  std::vector<std::string> out;
  const auto take = [&](const auto& result, auto&& show) {
    if (result.has_value()) {
      out.push_back(show(*result));
      return true;
    }
    const std::string text = result.error().to_string();
    if (text.find(kKey) == std::string::npos && unnamed.empty()) unnamed = text;
    out.push_back("error");
    return false;
  };
  const auto batches = [](const RecordBatchList& b) { return text_of(b); };

  // Whole object in memory.
  auto mem = nodes::open_and_check_schema(def, bytes, std::string(kKey));
  if (take(mem, [](const NodeSstReader&) { return std::string("open"); })) {
    take(mem->read_all({}, std::nullopt), batches);
    const std::vector<PropertyPredicate> ge{PropertyPredicate::compare(PropertyPredicate::Kind::Ge, "n",
                                                                       StatScalar::int64(100))};
    take(mem->read_all(ge, std::vector<std::string>{"s"}), batches);
    const std::string_view system[] = {nodes::kNodeIdColumn, nodes::kTombstoneColumn, nodes::kLsnColumn};
    take(mem->read_columns(system), batches);
  }

  // Ranged reads through the store, as point lookups and folds make them.
  auto store = std::make_shared<InMemoryObjectStore>();
  EXPECT_TRUE(store->put(std::string(kKey), bytes, PutMode::overwrite()));
  NodeSstObjectReader object(std::string(kKey), store, bytes.size());
  auto md = object.get_metadata();
  if (!take(md, [](const auto&) { return std::string("metadata"); })) return out;
  auto ranged = NodeSstObjectReader(std::string(kKey), store, bytes.size(), *md).open_reader(def);
  if (!take(ranged, [](const NodeSstReader&) { return std::string("open"); })) return out;
  take(ranged->read_all({}, std::nullopt), batches);
  for (uint64_t n : {0, 12, 13, 57, 117, 500}) {
    const NodeId id = node_id(n);
    auto groups = nodes::row_groups_for_ids(*md, {&id, 1});
    if (!take(groups, [](const auto& g) { return std::to_string(g.size()); })) continue;
    take(ranged->read_id(*md, *groups, id), batches);
  }
  std::vector<uint64_t> all(static_cast<size_t>((*md)->num_row_groups()));
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  take(ranged->read_sparse(*md, all, std::make_shared<NodeIdSet>(NodeIdSet{node_id(6), node_id(90)})), batches);
  take(ranged->read_ordinals(*md, std::vector<uint64_t>{0, 17, 39}), batches);
  take(ranged->read_row_groups(*md, all), [](const std::vector<DecodedRowGroup>& groups) {
    std::string s;
    for (const auto& g : groups) s += text_of(g.batches);
    return s;
  });
  for (uint64_t g : all) take(text_batches(*ranged, *md, g), [](const std::string& s) { return s; });
  return out;
}

// Flips one random bit of each byte at the offsets given; every read must
// give the undamaged answer or an error naming the object. The number of
// flips that made some read fail.
size_t flip_each(const LabelDef& def, const std::string& original, const std::vector<size_t>& offsets,
                 uint64_t seed) {
  std::string unnamed;
  const std::vector<std::string> expected = answers(def, Bytes(original), unnamed);
  EXPECT_TRUE(unnamed.empty()) << unnamed;
  for (const std::string& a : expected) EXPECT_NE(a, "error");
  std::mt19937_64 rng(seed);
  size_t errors = 0;
  for (size_t at : offsets) {
    std::string damaged = original;
    const int bit = static_cast<int>(rng() % 8);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
    const std::vector<std::string> got = answers(def, Bytes(damaged), unnamed);
    EXPECT_TRUE(unnamed.empty()) << "byte " << at << " bit " << bit << ": " << unnamed;
    // Reads stop early only on an error.
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == "error") continue;
      EXPECT_LT(i, expected.size());
      if (i >= expected.size() || got[i] != expected[i]) {
        ADD_FAILURE() << "byte " << at << " of " << original.size() << " bit " << bit << " read " << i << ": "
                      << got[i];
        return errors;
      }
    }
    if (std::find(got.begin(), got.end(), "error") != got.end()) ++errors;
    if (!unnamed.empty()) return errors;
  }
  return errors;
}

TEST(NodeSstBitFlipFuzz, EveryByteGivesTheSameAnswerOrNamesTheObject) {
  const LabelDef def = flip_label();
  for (const bool tiny : {false, true}) {
    SCOPED_TRACE(tiny ? "tiny pages" : "small pages");
    const std::string original = flip_sst(def, tiny).bytes.to_string();
    std::vector<size_t> offsets;
    for (size_t at = 0; at < original.size(); at += kStride) offsets.push_back(at);
    const size_t errors = flip_each(def, original, offsets, 39);
    // Most bytes are data that a checksum covers.
    EXPECT_GT(errors, offsets.size() / 2);
  }
}

// A Thrift compact struct's length, for finding where a page header ends;
// nothing when the bytes end first.
std::optional<size_t> thrift_struct_bytes(std::span<const uint8_t> bytes) {
  size_t at = 0;
  bool ok = true;
  const auto byte = [&]() -> uint8_t {
    if (at >= bytes.size()) {
      ok = false;
      return 0;
    }
    return bytes[at++];
  };
  const auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && ok; shift += 7) {
      const uint8_t b = byte();
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  std::function<void(int, bool)> skip = [&](int type, bool element) {
    switch (type) {
      case 1:
      case 2:  // booleans: in the field header, a byte as list elements
        if (element) byte();
        return;
      case 3: byte(); return;
      case 4:
      case 5:
      case 6: varint(); return;
      case 7: at += 8; return;
      case 8: at += varint(); return;
      case 9:
      case 10: {
        const uint8_t h = byte();
        uint64_t n = h >> 4;
        if (n == 15) n = varint();
        for (uint64_t i = 0; i < n && ok; ++i) skip(h & 15, true);
        return;
      }
      case 11: {
        const uint64_t n = varint();
        const uint8_t kv = n > 0 ? byte() : 0;
        for (uint64_t i = 0; i < n && ok; ++i) skip(kv >> 4, true), skip(kv & 15, true);
        return;
      }
      case 12:
        for (uint8_t h = byte(); ok && h != 0; h = byte()) {
          if ((h >> 4) == 0) varint();
          skip(h & 15, false);
        }
        return;
      default: ok = false;
    }
  };
  skip(12, false);
  if (!ok || at > bytes.size()) return std::nullopt;
  return at;
}

// The offset of every byte of every page header of the file: pages found
// through the offset indexes and the chunks' dictionary page offsets.
std::vector<size_t> page_header_bytes(const std::string& file, size_t* pages) {
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(file.data()),
                                                static_cast<int64_t>(file.size()));
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  std::shared_ptr<parquet::FileMetaData> md = reader->metadata();
  std::shared_ptr<parquet::PageIndexReader> index = reader->GetPageIndexReader();
  std::vector<size_t> starts;
  for (int rg = 0; rg < md->num_row_groups(); ++rg) {
    auto group = md->RowGroup(rg);
    for (int c = 0; c < group->num_columns(); ++c) {
      auto chunk = group->ColumnChunk(c);
      if (chunk->has_dictionary_page()) starts.push_back(static_cast<size_t>(chunk->dictionary_page_offset()));
      auto offsets = index->RowGroup(rg)->GetOffsetIndex(c);
      EXPECT_NE(offsets, nullptr);
      if (!offsets) continue;
      for (const auto& p : offsets->page_locations()) starts.push_back(static_cast<size_t>(p.offset));
    }
  }
  *pages = starts.size();
  std::vector<size_t> out;
  for (size_t start : starts) {
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    const std::optional<size_t> header = thrift_struct_bytes({data + start, file.size() - start});
    EXPECT_TRUE(header.has_value()) << "page at " << start;
    for (size_t i = 0; header && i < *header; ++i) out.push_back(start + i);
  }
  return out;
}

// Header fields (an encoding, a size, a count, is_compressed) are not under
// Parquet's page checksum: a flip there must not change an answer either.
TEST(NodeSstBitFlipFuzz, EveryPageHeaderByteGivesTheSameAnswerOrNamesTheObject) {
  const LabelDef def = flip_label();
  const std::string original = flip_sst(def, true).bytes.to_string();
  size_t pages = 0;
  const std::vector<size_t> headers = page_header_bytes(original, &pages);
  // A page of a row or two per column and row group.
  ASSERT_GT(pages, 150u);
  ASSERT_GT(headers.size(), pages * 8);
  std::vector<size_t> offsets;
  for (size_t i = 0; i < headers.size(); i += kHeaderStride) offsets.push_back(headers[i]);
  const size_t errors = flip_each(def, original, offsets, 626);
  EXPECT_GT(errors, offsets.size() / 2);
}

// A file as written before the footer check: the same columns and pages,
// the footer straight after the page indexes.
std::string without_footer_check(const std::string& file) {
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t length = le::load_u32(data + file.size() - 8);
  const uint64_t footer = file.size() - 8 - length;
  std::string out = file;
  out.erase(footer - nodes::footer_check::kBlockBytes, nodes::footer_check::kBlockBytes);
  return out;
}

TEST(NodeSstBitFlipFuzz, FilesWithoutTheFooterCheckReadAsBefore) {
  const LabelDef def = flip_label();
  const NodeSstOutput out = flip_sst(def);
  const std::string original = out.bytes.to_string();
  ASSERT_EQ(original.substr(original.size() - 8 - le::load_u32(reinterpret_cast<const uint8_t*>(original.data()) +
                                                                original.size() - 8) -
                                nodes::footer_check::kBlockBytes,
                            8),
            nodes::footer_check::kMagic);
  std::string unnamed;
  const std::vector<std::string> expected = answers(def, out.bytes, unnamed);
  const std::vector<std::string> old = answers(def, Bytes(without_footer_check(original)), unnamed);
  EXPECT_TRUE(unnamed.empty()) << unnamed;
  EXPECT_EQ(old, expected);
}

// A file as written before the page check: its block taken out and the
// footer check made again over what remains.
std::string without_page_check(const std::string& file) {
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t footer = file.size() - 8 - le::load_u32(data + file.size() - 8);
  const uint64_t block = footer - nodes::footer_check::kBlockBytes;
  const uint64_t covered = le::load_u64(data + block + 8);
  EXPECT_EQ(file.substr(block - 8, 8), nodes::page_check::kMagic);
  const uint64_t units = le::load_u64(data + block - 16);
  const uint64_t table = block - nodes::page_check::kTrailerBytes - (2 * units + 1) * 8;
  const auto span = [&](uint64_t from, uint64_t to) { return std::span<const uint8_t>(data + from, to - from); };
  const std::vector<uint8_t> check = nodes::footer_check::encode(covered, span(covered, table), span(footer, file.size()));
  return file.substr(0, table) + std::string(check.begin(), check.end()) + file.substr(footer);
}

TEST(NodeSstBitFlipFuzz, FilesWithoutThePageCheckReadAsBefore) {
  const LabelDef def = flip_label();
  for (const bool tiny : {false, true}) {
    const std::string original = flip_sst(def, tiny).bytes.to_string();
    std::string unnamed;
    const std::vector<std::string> expected = answers(def, Bytes(original), unnamed);
    const std::string old = without_page_check(original);
    ASSERT_TRUE(nodes::footer_check::verify_file({reinterpret_cast<const uint8_t*>(old.data()), old.size()}));
    // Written with the footer check and without, the page check added.
    EXPECT_EQ(answers(def, Bytes(old), unnamed), expected);
    EXPECT_EQ(answers(def, Bytes(without_footer_check(old)), unnamed), expected);
    EXPECT_TRUE(unnamed.empty()) << unnamed;
  }
}

// The page check's decoder and reads against what it decoded, over
// damaged blocks (past the footer check, as a bug could hand them over):
// an error that says what is wrong, or a table reads stay inside of.
TEST(NodeSstBitFlipFuzz, DamagedPageChecksNeverCrash) {
  const std::string file = flip_sst(flip_label(), true).bytes.to_string();
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t footer = file.size() - 8 - le::load_u32(data + file.size() - 8);
  const uint64_t block = footer - nodes::footer_check::kBlockBytes;
  const uint64_t covered = le::load_u64(data + block + 8);
  const std::string region = file.substr(covered, block - covered);
  std::mt19937_64 rng(8);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = region;
    const size_t at = damaged.size() - 1 - rng() % std::min<size_t>(damaged.size(), 400);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (rng() % 8)));
    if (round % 3 == 0) damaged.erase(0, rng() % damaged.size());
    auto table = nodes::page_check::decode({reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()}, covered);
    if (!table) {
      EXPECT_TRUE(table.error().starts_with("node SST page check")) << table.error();
      continue;
    }
    if (!*table) continue;
    for (int read = 0; read < 20; ++read) {
      const uint64_t start = rng() % covered;
      const uint64_t length = rng() % (covered - start + 1);
      auto checked = nodes::page_check::verify(**table, start, {data + start, length});
      if (!checked) {
        EXPECT_TRUE(checked.error().starts_with("node SST page")) << checked.error();
      }
    }
  }
}

TEST(NodeSstBitFlipFuzz, FooterCheckTable) {
  const LabelDef def = flip_label();
  const std::string file = flip_sst(def).bytes.to_string();
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t footer = file.size() - 8 - le::load_u32(data + file.size() - 8);
  const uint64_t block = footer - nodes::footer_check::kBlockBytes;
  const uint64_t covered = le::load_u64(data + block + 8);
  ASSERT_LT(covered, block);
  ASSERT_TRUE(nodes::footer_check::verify_file({data, file.size()}).has_value());
  struct Case {
    const char* what;
    uint64_t at;
    bool fails;
  };
  const Case cases[] = {
      {"first covered byte (page index)", covered, true},
      {"block magic", block, false},  // then the file reads as one without the check
      {"covered_start", block + 8, true},
      {"digest", block + 16, true},
      {"footer", footer + 3, true},
      {"footer length", file.size() - 8, false},  // the footer is then not found at all
      {"trailing magic", file.size() - 1, false},
      {"last column chunk byte", covered - 1, false},
  };
  for (const Case& c : cases) {
    std::string damaged = file;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 1);
    auto checked = nodes::footer_check::verify_file({reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()});
    EXPECT_EQ(!checked.has_value(), c.fails) << c.what;
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("node SST footer")) << checked.error();
    }
    // Whatever the check says, opening the object fails naming it or reads
    // what was written.
    auto opened = nodes::open_parquet(Bytes(damaged), kKey);
    if (!opened) {
      EXPECT_NE(opened.error().to_string().find(kKey), std::string::npos) << c.what;
    }
  }
}

// Overflow texts long and distinct enough to outgrow the column's
// dictionary, so that a chunk holds dictionary pages and then plain ones.
NodeSstOutput text_sst(const LabelDef& def, uint64_t rows, uint64_t page_bytes) {
  std::vector<NodeSstRow> out;
  for (uint64_t i = 0; i < rows; ++i) {
    if (i % 11 == 5) {
      out.push_back(testing::tombstone_row(node_id(i), i + 1));
      continue;
    }
    PropertyMap p{{"n", int64_t(i)}};
    if (i % 7 != 3) p["t"] = std::string(300 + i % 50, static_cast<char>('a' + i % 26)) + std::to_string(i);
    out.push_back(live_row(node_id(i), i + 1, std::move(p)));
  }
  NodeSstWriterOptions o = testing::options(2500, rows);
  o.data_page_size_limit = page_bytes;
  auto writer = NodeSstWriter::create(def, o, 700);
  EXPECT_TRUE(writer.has_value());
  for (NodeSstRow& row : out) EXPECT_TRUE(writer->append(std::move(row)).has_value());
  auto sst = std::move(*writer).finish();
  EXPECT_TRUE(sst.has_value()) << sst.error().to_string();
  return std::move(*sst);
}

// The cells and batches of the text read against a whole read of the same
// row group: the same overflow values, row for row, and the other columns.
TEST(NodeSstTextBatches, CellsAndBatchesEqualAWholeRead) {
  const LabelDef def = testing::label("L", {prop("n", DataType::of(K::Int64))});
  struct Case {
    uint64_t rows;
    uint64_t page_bytes;
  };
  for (const Case c : {Case{40, 1 << 20}, Case{4000, 1 << 20}, Case{6000, 4096}, Case{3000, 200}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, pages of " + std::to_string(c.page_bytes));
    const NodeSstOutput sst = text_sst(def, c.rows, c.page_bytes);
    auto reader = nodes::open_and_check_schema(def, sst.bytes, std::string(kKey));
    ASSERT_TRUE(reader.has_value());
    const auto& md = reader->metadata();
    std::vector<std::string> roots;
    for (const auto& f : reader->schema()->fields()) roots.push_back(f->name());
    std::vector<std::string> others = roots;
    std::erase(others, std::string(nodes::kOverflowJsonColumn));
    for (uint64_t g = 0; g < static_cast<uint64_t>(md->num_row_groups()); ++g) {
      auto whole = reader->read_row_groups(md, std::vector<uint64_t>{g});
      ASSERT_TRUE(whole.has_value());
      std::vector<std::optional<std::string>> expected;
      for (const auto& b : whole->front().batches) {
        const auto& col =
            static_cast<const arrow::StringArray&>(*b->GetColumnByName(std::string(nodes::kOverflowJsonColumn)));
        for (int64_t r = 0; r < col.length(); ++r) {
          expected.push_back(col.IsNull(r) ? std::nullopt : std::optional<std::string>(std::string(col.GetView(r))));
        }
      }
      auto without = reader->read_row_groups(md, std::vector<uint64_t>{g}, others);
      ASSERT_TRUE(without.has_value());
      std::vector<std::optional<std::string>> cells;
      RecordBatchList batches;
      int64_t before = 0;
      auto read = reader->read_row_group_text_batches(
          md, g, roots, nodes::kOverflowJsonColumn,
          [&](int64_t row, int64_t rows, std::optional<std::string_view> text) -> Result<bool, StorageError> {
            EXPECT_EQ(before + row, static_cast<int64_t>(cells.size()));
            EXPECT_LT(row, rows);
            cells.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
            return true;
          },
          [&](std::shared_ptr<arrow::RecordBatch> b) -> Result<bool, StorageError> {
            before += b->num_rows();
            batches.push_back(std::move(b));
            return true;
          });
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_TRUE(*read);
      EXPECT_EQ(cells, expected);
      EXPECT_EQ(text_of(batches), text_of(without->front().batches));
      EXPECT_GT(std::count(cells.begin(), cells.end(), std::nullopt), 0);
    }
  }
}

TEST(NodeSstTextBatches, OnlyATopLevelTextLeafIsTakenAndFalseStops) {
  const LabelDef def = testing::label("L", {prop("n", DataType::of(K::Int64)), prop("v", DataType::float_vector(2))});
  const NodeSstOutput sst = text_sst(def, 3000, 4096);
  auto reader = nodes::open_and_check_schema(def, sst.bytes, std::string(kKey));
  ASSERT_TRUE(reader.has_value());
  const auto& md = reader->metadata();
  std::vector<std::string> roots;
  for (const auto& f : reader->schema()->fields()) roots.push_back(f->name());
  const auto none = [](int64_t, int64_t, std::optional<std::string_view>) -> Result<bool, StorageError> {
    ADD_FAILURE() << "a cell of a column not taken";
    return false;
  };
  const auto any = [](std::shared_ptr<arrow::RecordBatch>) -> Result<bool, StorageError> { return true; };
  // A fixed-width leaf, a leaf under a list, an integer leaf, a missing name.
  for (std::string_view name : {nodes::kNodeIdColumn, std::string_view("element"), std::string_view("item"),
                                nodes::kLsnColumn, std::string_view("nothing")}) {
    auto read = reader->read_row_group_text_batches(md, 0, roots, name, none, any);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_FALSE(*read) << name;
  }
  // A cell that says stop ends the read at once, without an error.
  size_t seen = 0;
  auto stopped = reader->read_row_group_text_batches(
      md, 0, roots, nodes::kOverflowJsonColumn,
      [&](int64_t, int64_t, std::optional<std::string_view>) -> Result<bool, StorageError> { return ++seen < 1500; },
      [&](std::shared_ptr<arrow::RecordBatch> b) -> Result<bool, StorageError> {
        EXPECT_LE(b->num_rows(), 1024);
        return true;
      });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(seen, 1500u);
}

}  // namespace
}  // namespace korvel
