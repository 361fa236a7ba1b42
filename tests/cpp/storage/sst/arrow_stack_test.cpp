// The Arrow and Parquet libraries of the pyarrow wheel link and run: a zstd
// Parquet file and an Arrow IPC stream round-trip in memory.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

namespace {

// Builds 1000 rows with ids 0 to 999 and 17 names that repeat. The row count fixes the number of
// row groups expected below. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE(names.Append("n" + std::to_string(i % 17)).ok());
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

TEST(ArrowStack, ParquetZstdRoundTrip) {
  auto table = sample_table();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->max_row_group_length(256)
                   ->enable_write_page_index()
                   ->build();
  // Stores the Arrow schema in the file's metadata, so the reader can restore the Arrow types.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 256, props,
                                         arrow_props)
                  .ok());
  auto buffer = sink->Finish().ValueOrDie();
  // A Parquet file ends with this four-byte magic, after the footer, so finding it shows that the
  // file was completed.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer->data()) + buffer->size() - 4, 4), "PAR1");

  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
  // 1000 rows in groups of at most 256 give 256 + 256 + 256 + 232, so four groups.
  EXPECT_EQ(reader->num_row_groups(), 4);
  // Read from the file's own metadata, so a build without the codec cannot pass unnoticed.
  EXPECT_EQ(reader->parquet_reader()->metadata()->RowGroup(0)->ColumnChunk(0)->compression(),
            parquet::Compression::ZSTD);
  auto back = reader->ReadTable().ValueOrDie();
  // Equality compares values and not chunk boundaries, so a table read back in several chunks
  // still matches.
  EXPECT_TRUE(back->Equals(*table));
}

TEST(ArrowStack, IpcStreamRoundTrip) {
  auto table = sample_table();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, table->schema()).ValueOrDie();
  ASSERT_TRUE(writer->WriteTable(*table).ok());
  // Close writes the end-of-stream marker, so it must come before the sink is finished.
  ASSERT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();

  auto reader = arrow::ipc::RecordBatchStreamReader::Open(
                    std::make_shared<arrow::io::BufferReader>(buffer))
                    .ValueOrDie();
  auto back = arrow::Table::FromRecordBatchReader(reader.get()).ValueOrDie();
  EXPECT_TRUE(back->Equals(*table));
}

}  // namespace
