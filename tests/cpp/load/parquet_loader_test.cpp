/*
 * Checks how Parquet rows become staged and then committed nodes and edges, and what is left
 * behind when a load stops or fails partway. Tests build Arrow columns in memory, write them to a
 * file in a temporary directory and load that file into a writer session. They then read back the
 * session's staged changes, its committed snapshot and the exact error text. Several cases depend
 * on the loader's batch size of 8192 rows, because commits, stop requests and the row numbers in
 * errors all follow batch boundaries.
 */
#include "korvel/load/parquet_loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/test_probe.h"
#include "load_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::column_of;
using testing::id_array;
using testing::node_n;
using testing::range_ids;
using testing::SessionStore;
using testing::TempDir;
using testing::write_parquet;
using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

// The member order matters: `s_` is initialised from `store_`, and `path_` from `dir_`, so both
// sources must be declared first. Destruction runs in reverse, which ends the session before its
// store and removes the directory last.
class ParquetLoad : public ::testing::Test {
 protected:
  TempDir dir_;
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
  std::string path_ = dir_.sub("f.parquet");

  // Each call overwrites `path_` and loads into the current `s_`, so rows staged by an earlier
  // call in the same test are still there. The default row group of 1 << 20 rows is larger than
  // any table built here, which keeps each of these files in a single row group.
  Result<uint64_t, StorageError> nodes(const Columns& columns, uint64_t commit_every = 0,
                                       int64_t row_group = 1 << 20) {
    // The file must be complete before the load below opens it, since the two share nothing but
    // the path.
    write_parquet(path_, columns, row_group);
    return parquet_loader::load_parquet_nodes(*s_, "P", path_, commit_every);
  }
  // The label's nodes including staged ones, ascending by id.
  std::vector<NodeRecord> staged_nodes() {
    // A failed scan records a test failure and yields an empty vector, so callers can go on
    // without dereferencing an error.
    auto r = s_->snapshot_with_staged().scan_label("P");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : std::vector<NodeRecord>{};
  }
  // Counts through the plain snapshot, which leaves out staged rows. With 10 rows committed and 5
  // staged it returns 10.
  size_t committed_count() {
    auto r = s_->snapshot().scan_label("P");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->size() : 0;
  }
};

// An outer nullopt makes the whole list cell null, while an inner nullopt makes one element null
// inside a present list; the loader treats the two differently. Each present row must hold exactly
// `size` values, because the builder does not pad short rows.
std::shared_ptr<arrow::Array> f32_lists(const std::vector<std::optional<std::vector<std::optional<float>>>>& rows,
                                        int32_t size, std::shared_ptr<arrow::DataType> element = arrow::float32()) {
  auto values = arrow::MakeBuilder(element).ValueOrDie();
  arrow::FixedSizeListBuilder b(arrow::default_memory_pool(), std::move(values), size);
  for (const auto& row : rows) {
    if (!row) {
      // A null list still takes up `size` child slots, and the builder fills them itself, so no
      // values may be appended for this row.
      testing::check_ok(b.AppendNull());
      continue;
    }
    testing::check_ok(b.Append());
    for (const auto& v : *row) {
      // The child builder is handed out through its base class, so the cast must match the element
      // type it was made with.
      if (element->id() == arrow::Type::DOUBLE) {
        auto* d = static_cast<arrow::DoubleBuilder*>(b.value_builder());
        testing::check_ok(v ? d->Append(*v) : d->AppendNull());
      } else {
        auto* f = static_cast<arrow::FloatBuilder*>(b.value_builder());
        testing::check_ok(v ? f->Append(*v) : f->AppendNull());
      }
    }
  }
  std::shared_ptr<arrow::Array> out;
  testing::check_ok(b.Finish(&out));
  return out;
}

// Row 0 holds a value in every column and row 1 holds only its id, so one load shows both the
// conversion and the absence of a property for a null cell.
TEST_F(ParquetLoad, EachArrowTypeBecomesItsPropertyAndNullCellsGiveNone) {
  // The unsigned columns use their largest values to show that they widen without turning
  // negative: 4294967295 stays positive as an int64. The binary cell passes an explicit length
  // because a zero byte would otherwise end the string early.
  const Columns columns = {
      {"node_id", id_array({0, 1})},
      {"b", column_of<arrow::BooleanBuilder, bool>({true, std::nullopt})},
      {"i8", column_of<arrow::Int8Builder, int8_t>({-8, std::nullopt})},
      {"i16", column_of<arrow::Int16Builder, int16_t>({-16, std::nullopt})},
      {"i32", column_of<arrow::Int32Builder, int32_t>({-32, std::nullopt})},
      {"i64", column_of<arrow::Int64Builder, int64_t>({std::numeric_limits<int64_t>::min(), std::nullopt})},
      {"u8", column_of<arrow::UInt8Builder, uint8_t>({255, std::nullopt})},
      {"u16", column_of<arrow::UInt16Builder, uint16_t>({65535, std::nullopt})},
      {"u32", column_of<arrow::UInt32Builder, uint32_t>({4294967295u, std::nullopt})},
      {"f32", column_of<arrow::FloatBuilder, float>({0.1f, std::nullopt})},
      {"f64", column_of<arrow::DoubleBuilder, double>({2.5, std::nullopt})},
      {"ts", column_of<arrow::TimestampBuilder, int64_t>({1234567, std::nullopt},
                                                         arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"))},
      {"ts_naive", column_of<arrow::TimestampBuilder, int64_t>({-5, std::nullopt},
                                                               arrow::timestamp(arrow::TimeUnit::MICRO))},
      {"d", column_of<arrow::Date32Builder, int32_t>({0, std::nullopt})},
      {"s", column_of<arrow::StringBuilder, std::string>({"héllo", std::nullopt})},
      {"ls", column_of<arrow::LargeStringBuilder, std::string>({"large", std::nullopt})},
      {"bin", column_of<arrow::BinaryBuilder, std::string>({std::string("\x00\xff", 2), std::nullopt})},
      {"lbin", column_of<arrow::LargeBinaryBuilder, std::string>({"xy", std::nullopt})},
      {"v", f32_lists({std::vector<std::optional<float>>{1.0f, -2.5f, 3.0f}, std::nullopt}, 3)},
      {"LSN", column_of<arrow::Int64Builder, int64_t>({7, std::nullopt})},
      {"src", column_of<arrow::Int64Builder, int64_t>({9, std::nullopt})},
  };
  auto loaded = nodes(columns);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, 2u);
  const auto got = staged_nodes();
  ASSERT_EQ(got.size(), 2u);
  // The f32 value is expected as `double{0.1f}`, not 0.1, since widening keeps the float's
  // rounding. `LSN` passes because the reserved-name check is case-sensitive, and `src` is an
  // ordinary property when nodes are loaded.
  const PropertyMap expected = {
      {"b", true},
      {"i8", int64_t{-8}},
      {"i16", int64_t{-16}},
      {"i32", int64_t{-32}},
      {"i64", std::numeric_limits<int64_t>::min()},
      {"u8", int64_t{255}},
      {"u16", int64_t{65535}},
      {"u32", int64_t{4294967295}},
      {"f32", double{0.1f}},
      {"f64", 2.5},
      {"ts", int64_t{1234567}},
      {"ts_naive", int64_t{-5}},
      {"d", int64_t{0}},
      {"s", std::string("héllo")},
      {"ls", std::string("large")},
      {"bin", ByteString{0x00, 0xff}},
      {"lbin", ByteString{'x', 'y'}},
      {"v", std::vector<float>{1.0f, -2.5f, 3.0f}},
      {"LSN", int64_t{7}},
      {"src", int64_t{9}},
  };
  EXPECT_TRUE(property_map_eq(got[0].properties, expected));
  EXPECT_TRUE(got[1].properties.empty());
  EXPECT_EQ(got[0].schema_version, 1u);
  EXPECT_EQ(got[0].labels, LabelSet{"P"});
}

// Builds a one-cell column of any type without knowing its builder class. AppendEmptyValue gives a
// cell that is present, not null, which is what makes the loader look at the type.
std::shared_ptr<arrow::Array> one_of(std::shared_ptr<arrow::DataType> type, bool null) {
  auto b = arrow::MakeBuilder(type).ValueOrDie();
  testing::check_ok(null ? b->AppendNull() : b->AppendEmptyValue());
  return b->Finish().ValueOrDie();
}

TEST_F(ParquetLoad, UnsupportedTypesFailAtTheirFirstNonNullCellOnly) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string message;
  };
  const Case cases[] = {
      {arrow::uint64(), "column 'x': unsupported Arrow type uint64"},
      {arrow::time32(arrow::TimeUnit::MILLI), "column 'x': unsupported Arrow type time32[ms]"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), "column 'x': unsupported Arrow type timestamp[ms]"},
      {arrow::list(arrow::float32()), "column 'x': unsupported Arrow type list<element: float>"},
      {arrow::fixed_size_binary(4), "column 'x': unsupported Arrow type fixed_size_binary[4]"},
      {arrow::fixed_size_list(arrow::float64(), 2),
       "column 'x' FixedSizeList element must be Float32, got double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    // A new session drops what the previous case staged, so each type starts from an empty one.
    s_ = store_.open();
    // A column of an unsupported type is accepted while all its cells are null; the same schema
    // fails below as soon as one cell holds a value.
    auto all_null = nodes({{"node_id", id_array({0})}, {"x", one_of(c.type, true)}});
    ASSERT_TRUE(all_null) << all_null.error().to_string();
    auto failed = nodes({{"node_id", id_array({0})}, {"x", one_of(c.type, false)}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "invariant violation: " + c.message);
  }
}

// These faults lie in column names and types, so they are found even where the offending column
// holds nothing but a null. The cases can share one session because each must leave it with
// nothing staged.
TEST_F(ParquetLoad, SchemaFaultsAreReportedBeforeAnyRow) {
  // The last name contains the byte 0xff, which cannot occur in UTF-8. The message shows U+FFFD
  // (ef bf bd) in its place, so the error text itself stays valid.
  const std::pair<Columns, std::string> cases[] = {
      {{{"id", id_array({0})}}, "parquet schema is missing required 'node_id' column"},
      {{{"node_id", column_of<arrow::StringBuilder, std::string>({"a"})}},
       "'node_id' column must be FixedSizeBinary(16), got string"},
      {{{"node_id", id_array({0}, 8)}}, "'node_id' FixedSizeBinary width must be 16, got 8"},
      {{{"node_id", id_array({0})}, {"tombstone", one_of(arrow::int64(), true)}},
       "parquet column 'tombstone' collides with engine-managed column"},
      {{{"lsn", one_of(arrow::int64(), true)}, {"node_id", id_array({0})}},
       "parquet column 'lsn' collides with engine-managed column"},
      {{{"node_id", id_array({0})}, {std::string("bad\xff"), one_of(arrow::int64(), true)}},
       "parquet column 'bad\xef\xbf\xbd' name is not valid UTF-8"},
  };
  for (const auto& [columns, message] : cases) {
    SCOPED_TRACE(message);
    auto r = nodes(columns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invariant violation: " + message);
    EXPECT_TRUE(s_->staged_entries().empty());
  }
}

// The null list element is caught while the cell is converted, hence the invariant message. NaN
// and malformed UTF-8 come back as core type errors. In the string case 0xc3 announces a two-byte
// character, but '(' is not a continuation byte.
TEST_F(ParquetLoad, ValuesThatCouldNotBeReadBackAreRefusedNamingTheColumn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<Columns, std::string> cases[] = {
      {{{"node_id", id_array({0})}, {"v", f32_lists({std::vector<std::optional<float>>{1.0f, std::nullopt}}, 2)}},
       "invariant violation: column 'v' FixedSizeList element is null"},
      {{{"node_id", id_array({0})}, {"v", f32_lists({std::vector<std::optional<float>>{1.0f, nan}}, 2)}},
       "core error: type error: property 'v': "},
      {{{"node_id", id_array({0})}, {"s", column_of<arrow::StringBuilder, std::string>({std::string("\xc3("), })}},
       "core error: type error: property 's': "},
  };
  for (const auto& [columns, prefix] : cases) {
    SCOPED_TRACE(prefix);
    auto r = nodes(columns);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so the wording of the core error after the column
    // name may change freely.
    EXPECT_EQ(r.error().to_string().substr(0, prefix.size()), prefix) << r.error().to_string();
    EXPECT_TRUE(staged_nodes().empty());
  }
}

// A batch holds at most 8192 rows, or `commit_every` rows if that is smaller and not zero, and the
// commit check comes after a whole batch. With 8193 and 20000 rows, the first batch is one row
// short of the threshold, the second brings the count to 16384 and commits, and the last 3616 rows
// stay staged.
TEST_F(ParquetLoad, CommitsFallOnBatchBoundariesOnly) {
  struct Case {
    uint64_t commit_every;
    int64_t rows;
    size_t committed;
  };
  // Zero turns commits off altogether. With 1000 and 2500 rows, commits fall at 1000 and 2000,
  // leaving 500 staged.
  const Case cases[] = {
      {0, 3000, 0}, {1000, 2500, 2000}, {8192, 8200, 8192},
      {8193, 20000, 16384}, {10000, 20000, 16384}, {1, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit_every);
    // Each case gets its own store, since commits from an earlier case would otherwise be counted
    // in the snapshot.
    SessionStore store(Backend::Memory);
    auto s = store.open();
    write_parquet(path_, {{"node_id", id_array(range_ids(0, c.rows))}});
    auto r = parquet_loader::load_parquet_nodes(*s, "P", path_, c.commit_every);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, static_cast<uint64_t>(c.rows));
    EXPECT_EQ(s->snapshot().scan_label("P")->size(), c.committed);
    EXPECT_EQ(s->staged_entries().size(), static_cast<size_t>(c.rows) - c.committed);
  }
}

TEST_F(ParquetLoad, AFailingLaterBatchKeepsCommitsAndStagedRows) {
  std::vector<int64_t> ids = range_ids(0, 25);
  // An id of -1 makes `id_array` write a null cell.
  ids[15] = -1;  // position 5 of the second batch of 10
  auto r = nodes({{"node_id", id_array(ids)}}, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invariant violation: row 5: 'node_id' is null; null ids are not allowed");
  // Batch one, rows 0 to 9, was committed before the fault. Rows 10 to 14 were staged ahead of the
  // null and stay in the session, and the row number in the error counts from the start of the
  // batch.
  EXPECT_EQ(committed_count(), 10u);
  EXPECT_EQ(s_->staged_entries().size(), 5u);
  // The session remains usable after the failure: the caller may commit the 5 leftover rows, and a
  // new session then sees all 15.
  ASSERT_TRUE(s_->commit_batch());
  s_ = store_.open();
  EXPECT_EQ(committed_count(), 15u);
}

// The load asks its context before each record batch: a stop ends it
// between two batches, every row of the batches before it staged.
TEST_F(ParquetLoad, AStoppedLoadEndsBetweenTwoBatches) {
  // 20000 rows make three batches of 8192, 8192 and 3616, so there is a poll before each of them
  // for the probe to trip on.
  write_parquet(path_, {{"node_id", id_array(range_ids(0, 20000))}});
  for (uint64_t trip_at : {1, 2, 3}) {
    SCOPED_TRACE(trip_at);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    auto r = parquet_loader::load_parquet_nodes(*s, "P", path_, 0, &ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + parquet_loader::kLoadCancelled);
    // A stop at poll 1 leaves nothing staged, at poll 2 it leaves 8192 rows and at poll 3 it
    // leaves 16384.
    EXPECT_EQ(s->staged_entries().size(), (trip_at - 1) * parquet_loader::kMaxBatchRows);
  }
}

// An open that a signal cuts short (a FIFO with no writer blocks in it) asks
// the context: a stop ends the load, anything else opens again.
TEST_F(ParquetLoad, AnOpenCutShortBySignalsAsksTheContext) {
  const std::string fifo = dir_.sub("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction quiet {};
  // The handler has to exist although it does nothing: the default action of SIGUSR1 would kill
  // the process, and an ignored signal would not interrupt the open.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: the open fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  // With 3 the context stops the load at its third poll. With 0 it does not stop it, so the open
  // must be retried until a writer appears.
  for (uint64_t trip_at : {3, 0}) {
    SCOPED_TRACE(trip_at);
    testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    std::atomic<bool> done{false};
    // The signal has to reach the thread that blocks in open, which is this one, so its handle is
    // taken before the helper thread starts.
    const pthread_t loader = ::pthread_self();
    std::thread kicker([&] {
      // Signals are repeated because one that lands before the open has blocked interrupts
      // nothing. The loop ends when the load has returned or after five polls, a count that the
      // case stopping at 3 does not reach.
      while (!done && probe.polls() < 5) {
        ::pthread_kill(loader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Once the load has returned nobody reads the FIFO, and opening it for writing would block
      // this thread and hang the join.
      if (done) return;
      // Enough signals: a writer lets the open through.
      const int w = ::open(fifo.c_str(), O_WRONLY);
      if (w >= 0) ::close(w);
    });
    auto r = parquet_loader::load_parquet_nodes(*s_, "P", fifo, 0, &ctx);
    done = true;
    // The join must come before the assertions: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    kicker.join();
    ASSERT_FALSE(r);
    if (trip_at != 0) {
      EXPECT_EQ(probe.polls(), trip_at);
      EXPECT_EQ(r.error().to_string(), std::string("invariant violation: ") + parquet_loader::kLoadCancelled);
    } else {
      // The writer closes without sending a byte, so the load still fails, but on the content of
      // the pipe and not on the interrupted open.
      EXPECT_GE(probe.polls(), 5u);
      EXPECT_EQ(r.error().to_string().find("Interrupted"), std::string::npos) << r.error().to_string();
    }
  }
  // Signal handlers belong to the whole process, so the earlier one is put back for the tests that
  // follow.
  ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);
  EXPECT_TRUE(s_->staged_entries().empty());
}

// The file has no `node_id` column, yet the load succeeds with a count of 0: without rows the
// schema check is not reached, and the label gets no id in the dictionary.
TEST_F(ParquetLoad, AnEmptyFileExaminesNoColumnAndInternsNothing) {
  arrow::Int64Builder b;
  auto r = nodes({{"x", b.Finish().ValueOrDie()}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(s_->label_dict().id_of("P"));
}

TEST_F(ParquetLoad, OpenFailuresStageNothing) {
  auto missing = parquet_loader::load_parquet_nodes(*s_, "P", dir_.sub("none.parquet"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invariant violation: open parquet file " +
                                             dir_.sub("none.parquet") + ": No such file or directory");
  // This file opens normally but is not Parquet, so the failure comes from the reader and carries
  // a different prefix from the missing file above. The rest of that message is the library's own
  // and is not compared.
  FILE* f = std::fopen(path_.c_str(), "w");
  std::fputs("not parquet at all", f);
  std::fclose(f);
  auto garbage = parquet_loader::load_parquet_nodes(*s_, "P", path_, 0);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().to_string().starts_with("invariant violation: open parquet reader: "));
  EXPECT_TRUE(s_->staged_entries().empty());
}

TEST_F(ParquetLoad, UniqueLabelsAreCheckedWithTheRowsOwnIdExcluded) {
  testing::declare_unique(*s_, store_, "P", "email");
  auto emails = [](std::vector<std::optional<std::string>> v) {
    return column_of<arrow::StringBuilder, std::string>(v);
  };
  // A `commit_every` of 1 commits this node at once, so the later loads are checked against
  // committed data.
  ASSERT_TRUE(nodes({{"node_id", id_array({1})}, {"email", emails({"a"})}}, 1));
  // The same node again with its own value is no collision.
  auto again = nodes({{"node_id", id_array({1})}, {"email", emails({"a"})}});
  ASSERT_TRUE(again) << again.error().to_string();
  // Node 2 brings a new value and passes; node 3 repeats the "a" that belongs to node 1 and ends
  // the load.
  auto other = nodes({{"node_id", id_array({2, 3})}, {"email", emails({"b", "a"})}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "precondition failed: P.email = Str(\"a\") already exists (unique constraint)");
  // Two new rows of one file collide with each other too.
  s_->discard_staged();
  // The discard above clears rows left from the earlier loads, so that "c" can only clash with its
  // twin in this file.
  auto twins = nodes({{"node_id", id_array({4, 5})}, {"email", emails({"c", "c"})}});
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().to_string(),
            "precondition failed: P.email = Str(\"c\") already exists (unique constraint)");
}

// Endpoints are found by column name, so their position in the file does not matter. Nodes 5 to 8
// do not exist in the store, and `node_id`, which is special when nodes are loaded, is here an
// ordinary integer property.
TEST_F(ParquetLoad, EdgesAreStagedWithoutLookingUpEndpoints) {
  write_parquet(path_, {{"w", column_of<arrow::Int64Builder, int64_t>({1, 2})},
                        {"dst", id_array({7, 8})},
                        {"src", id_array({5, 6})},
                        {"node_id", column_of<arrow::Int64Builder, int64_t>({3, std::nullopt})}});
  auto r = parquet_loader::load_parquet_edges(*s_, "R", path_, 0);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 2u);
  ASSERT_EQ(s_->staged_changes().size(), 2u);
  const StagedChange& first = s_->staged_changes()[0];
  const MemKey::Edge* key = first.key.as_edge();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->edge_type, "R");
  EXPECT_EQ(key->src, node_n(5));
  EXPECT_EQ(key->dst, node_n(7));
  auto record = EdgeWriteRecord::from_json(*first.payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->schema_version, 1u);
  EXPECT_TRUE(property_map_eq(record->properties, PropertyMap{{"w", int64_t{1}}, {"node_id", int64_t{3}}}));

  write_parquet(path_, {{"src", id_array({5, -1})}, {"dst", id_array({7, 8})}});
  auto null_end = parquet_loader::load_parquet_edges(*s_, "R", path_, 0);
  ASSERT_FALSE(null_end);
  EXPECT_EQ(null_end.error().to_string(),
            "invariant violation: row 1: edge 'src'/'dst' endpoints must be non-null");
  // Both endpoint columns are absent here, and the error names `src` because it is looked for
  // first.
  write_parquet(path_, {{"x", id_array({5})}});
  auto missing = parquet_loader::load_parquet_edges(*s_, "R", path_, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invariant violation: parquet schema is missing required 'src' column");
}

// Each batch is read and converted while the one before it is staged and
// committed: a later batch's fault still ends the load at its own row,
// after the earlier batches' commits.
TEST_F(ParquetLoad, EdgeBatchesReadAheadEndAtTheirOwnFault) {
  const int64_t n = 20000;
  std::vector<int64_t> dst = range_ids(0, n);
  // Batches start at rows 0, 8192 and 16384, so row 17000 is row 616 of the third one.
  dst[17000] = -1;
  std::vector<std::optional<int64_t>> w;
  for (int64_t i = 0; i < n; ++i) w.push_back(i);
  write_parquet(path_, {{"src", id_array(range_ids(1, n + 1))}, {"dst", id_array(dst)},
                        {"w", column_of<arrow::Int64Builder, int64_t>(w)}});
  auto r = parquet_loader::load_parquet_edges(*s_, "R", path_, 8192);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invariant violation: row 616: edge 'src'/'dst' endpoints must be non-null");
  // The first two batches were committed and have left the staged list. What remains are rows
  // 16384 to 16999, and since src is the row number plus one, the first key runs from node 16385
  // to node 16384.
  ASSERT_EQ(s_->staged_changes().size(), 616u);
  EXPECT_EQ(s_->staged_changes()[0].key, MemKey::edge("R", node_n(16385), node_n(16384)));
  auto record = EdgeWriteRecord::from_json(*s_->staged_changes()[615].payload);
  ASSERT_TRUE(record);
  EXPECT_TRUE(property_map_eq(record->properties, PropertyMap{{"w", int64_t{16999}}}));
  auto committed = s_->snapshot().scan_edge_type("R");
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->size(), 16384u);
}

// Rows past the first batch of a known label are converted and serialised
// on several threads: what they stage is what staging row by row gives.
TEST_F(ParquetLoad, RowsSerialisedAheadStageWhatRowByRowStaging) {
  const int64_t n = 20000;
  std::vector<std::optional<std::vector<std::optional<float>>>> vectors;
  std::vector<std::optional<std::string>> names;
  for (int64_t i = 0; i < n; ++i) {
    vectors.push_back(std::vector<std::optional<float>>{static_cast<float>(i) / 7.0f, -1.5f});
    // Every fifth name is null, so neighbouring records differ in which properties they carry and
    // a mix-up between rows would show.
    names.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(i)));
  }
  auto r = nodes({{"node_id", id_array(range_ids(0, n))}, {"v", f32_lists(vectors, 2)},
                  {"name", column_of<arrow::StringBuilder, std::string>(names)}});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(s_->staged_changes().size(), static_cast<size_t>(n));
  // LSNs must rise by one per row in file order, even though the rows were serialised on several
  // threads.
  uint64_t lsn = s_->staged_changes()[0].lsn;
  for (int64_t i = 0; i < n; ++i) {
    const StagedChange& c = s_->staged_changes()[static_cast<size_t>(i)];
    ASSERT_EQ(c.lsn, lsn + static_cast<uint64_t>(i));
    ASSERT_EQ(c.key, MemKey::node(node_n(i)));
    PropertyMap props{{"v", PropertyValue(std::vector<float>{static_cast<float>(i) / 7.0f, -1.5f})}};
    if (names[static_cast<size_t>(i)]) props.insert_or_assign("name", PropertyValue(*names[static_cast<size_t>(i)]));
    // The expected payload is built by hand from the same values and compared byte for byte, so a
    // change in property order or number formatting fails as well.
    const Bytes want = NodeWriteRecord{std::move(props), 1, {s_->label_dict().id_of("P").value()}}.to_json();
    ASSERT_EQ(c.payload->view(), want.view()) << i;
  }
}

// A failing row in a later batch ends the load at that row whichever thread
// met it first: the rows before it stay staged, and it takes an LSN only
// when it failed in staging (not in conversion, not for a null id).
TEST_F(ParquetLoad, AFailingRowInALaterBatchEndsTheLoadThere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int64_t null_id_at;   // -1: none
    int64_t nan_at;       // -1: none
    int64_t uint64_at;    // -1: none
    int64_t staged;
    bool lsn_taken;
    std::string prefix;
  };
  // Whichever fault has the lowest row number decides the outcome. In the last case rows 16998,
  // 16999 and 17000 each hold a different fault, and the unsupported uint64 cell at 16998 wins.
  // Row 11192 is reported as 3000 because the second batch starts at 8192.
  const Case cases[] = {
      {-1, 11192, -1, 11192, true, "core error: type error: property 'v': "},
      {11192, 13192, -1, 11192, false, "invariant violation: row 3000: 'node_id' is null"},
      {-1, 15000, 14192, 14192, false, "invariant violation: column 'x': unsupported Arrow type uint64"},
      {17000, 16999, 16998, 16998, false, "invariant violation: column 'x': unsupported Arrow type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    s_ = store_.open();
    const int64_t n = 20000;
    std::vector<int64_t> ids = range_ids(0, n);
    if (c.null_id_at >= 0) ids[static_cast<size_t>(c.null_id_at)] = -1;
    std::vector<std::optional<std::vector<std::optional<float>>>> vectors(
        static_cast<size_t>(n), std::vector<std::optional<float>>{1.0f});
    if (c.nan_at >= 0) vectors[static_cast<size_t>(c.nan_at)] = std::vector<std::optional<float>>{nan};
    // The column starts out all null, which loads despite its unsupported type, so only the one
    // cell filled below can trigger that fault.
    std::vector<std::optional<uint64_t>> x(static_cast<size_t>(n));
    if (c.uint64_at >= 0) x[static_cast<size_t>(c.uint64_at)] = 1;
    const uint64_t lsn_before = s_->next_lsn();
    auto r = nodes({{"node_id", id_array(ids)}, {"v", f32_lists(vectors, 1)},
                    {"x", column_of<arrow::UInt64Builder, uint64_t>(x)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, c.prefix.size()), c.prefix) << r.error().to_string();
    EXPECT_EQ(s_->staged_changes().size(), static_cast<size_t>(c.staged));
    // Each staged row uses one LSN. In the first case 11192 rows are staged and the NaN row fails
    // after taking its own, so the counter advances by 11193.
    EXPECT_EQ(s_->next_lsn(), lsn_before + static_cast<uint64_t>(c.staged) + (c.lsn_taken ? 1 : 0));
    EXPECT_EQ(staged_nodes().size(), static_cast<size_t>(c.staged));
  }
}

}  // namespace
}  // namespace korvel
