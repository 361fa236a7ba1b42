// Damaged Parquet files (flipped bytes, truncations, columns of the wrong
// type) must end a load with an error or load what they hold, never crash.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "korvel/load/parquet_loader.h"
#include "load_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::column_of;
using testing::id_array;
using testing::range_ids;
using testing::SessionStore;
using testing::TempDir;

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string,
// which the test rejects before damaging anything.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the previous round left. The stream closes on return, so the load that follows
// sees all the bytes.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Makes a column of three-float lists in which row r holds r, r + 1, r + 2. The list builder
// shares the values builder, so each Append() must be followed by exactly three values.
std::shared_ptr<arrow::Array> vectors(int64_t rows) {
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::FixedSizeListBuilder b(arrow::default_memory_pool(), values, 3);
  for (int64_t r = 0; r < rows; ++r) {
    testing::check_ok(b.Append());
    for (int i = 0; i < 3; ++i) testing::check_ok(values->Append(static_cast<float>(r + i)));
  }
  return b.Finish().ValueOrDie();
}

TEST(ParquetLoaderFuzz, DamagedFilesFailCleanlyOrLoad) {
  TempDir dir;
  SessionStore store(Backend::Memory);
  auto s = store.open();
  // The constant seed repeats the same damage on every run.
  std::mt19937_64 rng(0x5eed);
  const int64_t rows = 64;
  std::vector<std::optional<std::string>> names;
  std::vector<std::optional<double>> scores;
  for (int64_t r = 0; r < rows; ++r) {
    // Every seventh name is null, so the files hold nulls as well as values.
    names.emplace_back(r % 7 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(r)));
    scores.emplace_back(static_cast<double>(r) / 3);
  }
  // Variants of one file: the good one, and ones whose columns have the
  // wrong types.
  std::vector<std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>> variants = {
      {{"node_id", id_array(range_ids(0, rows))},
       {"name", column_of<arrow::StringBuilder, std::string>(names)},
       {"score", column_of<arrow::DoubleBuilder, double>(scores)},
       {"v", vectors(rows)}},
      {{"node_id", column_of<arrow::DoubleBuilder, double>(scores)}},
      {{"node_id", id_array(range_ids(0, rows), 12)}, {"v", vectors(rows)}},
      {{"v", vectors(rows)}, {"node_id", id_array(range_ids(0, rows))},
       {"name", column_of<arrow::LargeBinaryBuilder, std::string>(names)}},
  };
  const std::string good = dir.sub("good.parquet");
  const std::string bad = dir.sub("bad.parquet");
  int failures = 0;
  for (size_t v = 0; v < variants.size(); ++v) {
    // Groups of 16 split the 64 rows into four, so damage can strike one group and spare the
    // others.
    testing::write_parquet(good, variants[v], 16);
    const std::string bytes = read_all(good);
    ASSERT_FALSE(bytes.empty());
    for (int round = 0; round < 150; ++round) {
      std::string damaged = bytes;
      switch (rng() % 3) {
        case 0: {  // flip a few bytes
          const int flips = 1 + static_cast<int>(rng() % 8);
          // The mask runs from 1 to 255 and is never 0, so each flip changes its byte, although
          // two flips may hit the same one.
          for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
        }
        case 1:  // cut the file short
          // The new length is always shorter than the old and can be 0.
          damaged.resize(rng() % damaged.size());
          break;
        default: {  // damage the footer, where lengths and offsets live
          const size_t tail = std::min<size_t>(damaged.size(), 256);
          // The offset is below tail, and tail is at most the file size, so the index cannot fall
          // below 0.
          damaged[damaged.size() - 1 - rng() % tail] ^= static_cast<char>(1 + rng() % 255);
          break;
        }
      }
      write_all(bad, damaged);
      // Either outcome is accepted for a single round; an error only has to carry a message. The
      // edge load then reads the same damaged file.
      auto r = parquet_loader::load_parquet_nodes(*s, "P", bad, 0);
      if (!r) {
        ++failures;
        EXPECT_FALSE(r.error().to_string().empty());
      }
      auto e = parquet_loader::load_parquet_edges(*s, "R", bad, 0);
      if (!e) {
        EXPECT_FALSE(e.error().to_string().empty());
      }
      // All rounds share one session, so whatever the two loads staged is dropped before the next
      // round.
      s->discard_staged();
    }
  }
  // Counts failed node loads only. At least one must occur, or the damage would have tested
  // nothing.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace korvel
