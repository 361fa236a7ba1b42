// Node SST throughput for 1M nodes: writing (payload decoding, checks,
// bloom and sketches, Parquet encoding into the spool), reading back
// (Parquet decoding plus record decoding), and the selective reads.
// Prints rows/s and MB/s of the file.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/wal/write_record.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kNodes = 1'000'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// bytes is the size of the whole file in every call, so for the selective read the MB/s figure
// relates to the file and not to the bytes that were fetched.
void report(const char* name, uint64_t rows, uint64_t bytes, double seconds) {
  std::printf("%-40s %8.3f s %12.0f rows/s %10.1f MB/s\n", name, seconds, static_cast<double>(rows) / seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
}

// Bytes 8 to 15 hold n with the most significant byte first and byte 0 is constant, so bytewise
// order equals numeric order. Rows made for rising n are therefore already sorted by id.
NodeId id_of(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

std::vector<NodeSstRow> make_rows() {
  std::mt19937_64 rng(42);
  std::vector<NodeSstRow> rows;
  rows.reserve(kNodes);
  for (uint64_t i = 0; i < kNodes; ++i) {
    // Rows 7, 57, 107 and so on carry no payload: 20,000 of the million. They skip the record
    // below and also its random draws.
    if (i % 50 == 7) {
      rows.push_back(NodeSstRow{std::nullopt, id_of(i), i + 1});
      continue;
    }
    NodeWriteRecord r;
    // Gives the label ids 0 to 3, which is why read_back() passes a dictionary of four names.
    r.labels = {static_cast<uint32_t>(i % 4)};
    r.schema_version = 3;
    r.properties["age"] = static_cast<int64_t>(rng() % 100);
    r.properties["name"] = "user-" + std::to_string(rng() % 100000);
    r.properties["score"] = static_cast<double>(rng() % 10000) / 7.0;
    r.properties["emb"] = std::vector<float>{float(rng() % 100), 1.0f, -2.0f, 0.5f};
    // The one property that the typed label in main does not declare, so even the file with
    // declared columns has a value without a column of its own.
    r.properties["note"] = "free text " + std::to_string(i);
    rows.push_back(NodeSstRow{r.to_json(), id_of(i), i + 1});
  }
  return rows;
}

PropertyDef declared(const char* name, DataType type) {
  PropertyDef p;
  p.name = name;
  p.data_type = type;
  return p;
}

// Times the writer from create() through all appends to finish(), then reports the size of the
// finished file. The rows are built beforehand and stay untouched, so both files come from the
// same input.
NodeSstOutput write(const LabelDef& def, const std::vector<NodeSstRow>& rows, const char* name) {
  const auto start = Clock::now();
  auto writer = NodeSstWriter::create(def, NodeSstWriterOptions::standard(rows.size()), 16384).value();
  for (const NodeSstRow& row : rows) {
    // Stops at the first rejected row, since a file with rows left out would not compare with the
    // other one.
    if (auto ok = writer.append(row); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().to_string().c_str());
      std::exit(1);
    }
  }
  // finish() is called on the moved writer and uses it up; nothing may be appended after this.
  NodeSstOutput out = std::move(writer).finish().value();
  report(name, out.row_count, out.bytes.size(), seconds_since(start));
  return out;
}

// Measures four ways of reading one file: a full Parquet decode, turning those batches into
// records, a read of 1000 chosen ordinals, and lookups of single nodes by id.
void read_back(const LabelDef& def, const NodeSstOutput& out, const char* name) {
  const std::vector<std::string> dictionary{"A", "B", "C", "D"};
  auto start = Clock::now();
  // Opening and the schema check fall inside the clock of the Parquet decode. The reader is kept
  // and used again for the ordinals.
  const NodeSstReader reader = nodes::open_and_check_schema(def, out.bytes).value();
  const RecordBatchList batches = reader.read_all({}, std::nullopt).value();
  report((std::string(name) + " parquet decode").c_str(), out.row_count, out.bytes.size(), seconds_since(start));
  // Restarted here so that record decoding is timed apart from Parquet decoding; it works on the
  // batches already in memory.
  start = Clock::now();
  NodeVersionMap versions;
  nodes::decode_batch_records(batches, def.properties, dictionary, "", {}, versions).value();
  report((std::string(name) + " record decode").c_str(), versions.size(), out.bytes.size(), seconds_since(start));

  // Seeded anew in each call, so both files are asked for the same ordinals and the same ids.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ordinals;
  // Valid ordinals run from 0 to kNodes - 1 because make_rows() yields one row per node. The picks
  // are unsorted and may repeat.
  for (int i = 0; i < 1000; ++i) ordinals.push_back(rng() % kNodes);
  start = Clock::now();
  // Uses the open reader and its metadata, so the cost of opening the file is not in this figure.
  const RecordBatchList picked = reader.read_ordinals(reader.metadata(), ordinals).value();
  report((std::string(name) + " 1000 ordinals").c_str(), 1000, out.bytes.size(), seconds_since(start));

  // read_node() is static and gets the file's bytes, not the reader, so each lookup starts from
  // the file itself. Drawing the id is inside the clock too.
  start = Clock::now();
  constexpr int kLookups = 200;
  for (int i = 0; i < kLookups; ++i) {
    (void)NodeSstReader::read_node(out.bytes, def.properties, id_of(rng() % kNodes), dictionary, "").value();
  }
  const double lookup = seconds_since(start);
  // Total time over 200 lookups: 0.4 s prints as 2 ms per lookup.
  std::printf("%-40s %8.3f ms per lookup\n", (std::string(name) + " read_node").c_str(), lookup * 1e3 / kLookups);
}

}  // namespace

int main() {
  const std::vector<NodeSstRow> rows = make_rows();
  // Declares no properties, so none of the five written by make_rows() has a declared column in
  // this file.
  const LabelDef flush_label{"", {}};
  const LabelDef typed{"User",
                       {declared("age", DataType::of(DataType::Kind::Int64)),
                        declared("name", DataType::of(DataType::Kind::Utf8)),
                        declared("score", DataType::of(DataType::Kind::Float64)),
                        declared("emb", DataType::float_vector(4))}};
  std::printf("node SST, %llu nodes\n", static_cast<unsigned long long>(kNodes));
  const NodeSstOutput flushed = write(flush_label, rows, "write (flush: overflow JSON)");
  std::printf("%-40s %8.1f MB\n", "  file size", static_cast<double>(flushed.bytes.size()) / 1e6);
  const NodeSstOutput compacted = write(typed, rows, "write (declared columns)");
  std::printf("%-40s %8.1f MB\n", "  file size", static_cast<double>(compacted.bytes.size()) / 1e6);
  // Each file is read with the label it was written with, because that definition drives both the
  // schema check and the decoding of properties.
  read_back(flush_label, flushed, "read (flush)");
  read_back(typed, compacted, "read (declared)");
  return 0;
}
