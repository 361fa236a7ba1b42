// Edge property streams: decoding named streams (codecs, checksums, IPC
// failures, row counts) and the builder's batches.
#include "korvel/storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include "korvel/core/zstd_codec.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// An IPC stream of `array` as column `name`, cut into batches of `batch` rows.
std::string ipc_of(const std::shared_ptr<arrow::Array>& array, const std::string& name,
                   int64_t batch) {
  auto schema = arrow::schema({arrow::field(name, array->type())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  // Each slice of at most batch rows becomes one record batch: 2 rows at batch 1 give two batches,
  // and an empty array gives none, only the schema. batch must be above 0, or the loop never
  // advances.
  for (int64_t at = 0; at < array->length(); at += batch) {
    const int64_t n = std::min(batch, array->length() - at);
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, n, {array->Slice(at, n)})).ok());
  }
  // Close() writes the end-of-stream marker, so it has to come before the sink's Finish() hands
  // over the buffer.
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

std::shared_ptr<arrow::Array> utf8_array(const std::vector<std::optional<std::string>>& v) {
  arrow::StringBuilder b;
  // nullopt becomes a null in the validity bitmap, while an empty string is stored as a value of
  // length 0; decoding must keep the two apart.
  for (const auto& s : v) EXPECT_TRUE((s ? b.Append(*s) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// Two keys with one edge each, plus `streams` (name, body, codec).
std::string with_streams(std::vector<std::tuple<std::string, std::string, uint8_t>> streams,
                         uint64_t edge_count = 2) {
  RawSst s;
  // Each partner block is 18 bytes, a count of 1, the byte 0x10 and a 16-byte id, hence the
  // offsets 0, 18 and 36. The two edges are rows 0 and 1, so a stream needs 2 values.
  s.sections = {{1, "", raw(id_of(1, 0)) + raw(id_of(2, 0))},
                {2, "", bytes({0, 0, 0, 18, 0, 0, 36, 0, 0})},
                {3, "", bytes({1, 0x10}) + raw(id_of(9, 1)) + bytes({1, 0x10}) + raw(id_of(9, 2))},
                {4, "", le64(1) + le64(2)}};
  // 0x0100 is the section kind of a property stream, and the name selects it. No checksum is
  // given, so assemble() supplies a matching one and a broken body gets past it to the codec and
  // IPC checks.
  for (auto& [name, body, codec] : streams) s.sections.push_back({0x0100, name, body, codec});
  s.tail.key_count = 2;
  s.tail.edge_count = 2;
  s.tail.min_key = id_of(1, 0);
  s.tail.max_key = id_of(2, 0);
  std::string obj = assemble(s);
  if (edge_count != 2) {
    obj.replace(tail_at(obj) + 12, 8, le64(edge_count));
    reseal(obj);
  }
  return obj;
}

// Folds the layers of a decode into one string: a failed open is marked "open: ", a missing stream
// gives "none". Brackets mark values, so an empty string shows as "[]" and a null as "null".
std::string decode_text(const std::string& obj, const std::string& name) {
  auto r = EdgeSst::open(Bytes(obj));
  if (!r) return "open: " + r.error().to_string();
  auto d = EdgePropertyStream::decode(*r, name);
  if (!d) return d.error().to_string();
  if (!d->has_value()) return "none";
  std::string out;
  for (const auto& v : **d) out += v ? "[" + *v + "]" : "null";
  return out;
}

TEST(EdgePropertyStream, DecodesRawAndZstd) {
  const std::string ipc = ipc_of(utf8_array({"1.5", std::nullopt}), "w", 1024);
  EXPECT_EQ(decode_text(with_streams({{"w", ipc, kCodecRaw}}), "w"), "[1.5]null");
  // Several frames back to back decode as one stream.
  const std::string half = ipc.substr(0, ipc.size() / 2);
  // The cut falls inside the IPC stream, so neither frame holds a whole one and a decoder that
  // stopped after the first would fail.
  const std::string frames = *zstd::compress(half, 3) + *zstd::compress(ipc.substr(half.size()), 1);
  EXPECT_EQ(decode_text(with_streams({{"w", frames, kCodecZstd}}), "w"), "[1.5]null");
  // An empty string is a value, not a null; batches are concatenated.
  EXPECT_EQ(decode_text(with_streams({{"w", ipc_of(utf8_array({"", "x"}), "w", 1), kCodecRaw}}), "w"),
            "[][x]");
  // A stored name must match in full: "weight" doesn't find "w", and an empty name doesn't pick up
  // the unnamed structural sections.
  EXPECT_EQ(decode_text(with_streams({{"w", ipc, kCodecRaw}}), "weight"), "none");
  EXPECT_EQ(decode_text(with_streams({{"w", ipc, kCodecRaw}}), ""), "none");
}

TEST(EdgePropertyStream, Failures) {
  const std::string ipc = ipc_of(utf8_array({"a", "b"}), "w", 1024);
  const std::string zipped = *zstd::compress(ipc, 3);
  arrow::LargeStringBuilder large;
  ASSERT_TRUE(large.Append("a").ok() && large.Append("b").ok());
  const std::string large_ipc = ipc_of(large.Finish().ValueOrDie(), "w", 1024);

  std::string no_column;
  {
    // A batch without columns still carries a row count, here the correct 2, so the missing column
    // is all that can fail.
    auto schema = arrow::schema({});
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
    ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(
                                             schema, 2, std::vector<std::shared_ptr<arrow::Array>>{}))
                    .ok());
    ASSERT_TRUE(writer->Close().ok());
    no_column = sink->Finish().ValueOrDie()->ToString();
  }

  struct Case {
    std::string name;
    std::string obj;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {"no column", with_streams({{"w", no_column, kCodecRaw}}),
       invariant_text("property IPC batch (w) has no column")},
      {"codec 2", with_streams({{"w", ipc, 2}}),
       corrupted_text("unknown codec 2 for property stream w")},
      {"truncated frame", with_streams({{"w", zipped.substr(0, zipped.size() - 3), kCodecZstd}}),
       invariant_text("zstd decode (property stream w): incomplete frame")},
      {"not zstd", with_streams({{"w", "garbage!", kCodecZstd}}),
       invariant_text("zstd decode (property stream w): ")},
      {"not ipc", with_streams({{"w", "garb", kCodecRaw}}),
       invariant_text("property IPC reader (w): ")},
      {"empty", with_streams({{"w", "", kCodecRaw}}), invariant_text("property IPC reader (w): ")},
      {"cut batch", with_streams({{"w", ipc.substr(0, ipc.size() - 20), kCodecRaw}}),
       invariant_text("property IPC batch (w): ")},
      {"large utf8", with_streams({{"w", large_ipc, kCodecRaw}}),
       invariant_text("property IPC column (w) is not Utf8")},
      {"row count", with_streams({{"w", ipc_of(utf8_array({"a"}), "w", 1024), kCodecRaw}}),
       corrupted_text("property stream w row count 1 != edge_count 2")},
  };
  for (const auto& c : cases) {
    // substr() clamps, so a shorter text fails the comparison instead of throwing. Just the prefix
    // is compared because text from zstd or Arrow may follow it.
    const std::string got = decode_text(c.obj, "w");
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

TEST(EdgePropertyStream, ChecksumIsVerifiedAtEveryDecode) {
  const std::string ipc = ipc_of(utf8_array({"a", "b"}), "w", 1024);
  std::string obj = with_streams({{"w", ipc, kCodecRaw}});
  // The raw codec stores the body unchanged, so it can be found in the object. The XOR is sure to
  // alter the byte, and open() still succeeds because it leaves the checksum of kind 0x0100 to
  // decode.
  const size_t at = obj.find(ipc) + ipc.size() - 10;
  obj[at] = static_cast<char>(obj[at] ^ 0x40);
  auto r = EdgeSst::open(Bytes(obj));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(error_text(EdgePropertyStream::decode(*r, "w")),
            corrupted_text("section 'w' (kind 0x0100) xxhash mismatch"));
  // The structural sections still read.
  EXPECT_TRUE(r->partners().has_value());
}

TEST(EdgePropertyStream, BuilderWritesBatchesOf1024) {
  for (bool compress : {false, true}) {
    EdgePropertyStreamBuilder b("w");
    std::vector<std::optional<std::string>> want;
    for (int i = 0; i < 2500; ++i) {
      std::optional<std::string> v;
      if (i % 3 != 0) v = std::to_string(i);
      // The view points into v, which dies at the end of the iteration, so the values can match
      // want later only if the builder took its own copy.
      ASSERT_TRUE(b.push(v ? std::optional<std::string_view>(*v) : std::nullopt).has_value());
      want.push_back(v);
    }
    EXPECT_TRUE(b.has_values());
    auto f = b.finish(compress);
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ((*f)->codec, compress ? kCodecZstd : kCodecRaw);
    const std::string stored = std::move((*f)->bytes).finish()->to_string();
    std::string ipc = compress ? *zstd::decompress(stored, SIZE_MAX) : stored;

    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
                      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(ipc)))
                      .ValueOrDie();
    // Arrow appends "not null" to a field that isn't nullable, so this text also proves that the
    // column admits nulls.
    EXPECT_EQ(reader->schema()->ToString(), "w: string");
    std::vector<int64_t> sizes;
    std::vector<std::optional<std::string>> got;
    std::shared_ptr<arrow::RecordBatch> batch;
    // At the end of the stream ReadNext() succeeds with a null batch. A read error also ends the
    // loop and then shows as missing rows.
    while (reader->ReadNext(&batch).ok() && batch) {
      sizes.push_back(batch->num_rows());
      auto& a = static_cast<const arrow::StringArray&>(*batch->column(0));
      for (int64_t i = 0; i < a.length(); ++i)
        got.push_back(a.IsNull(i) ? std::nullopt : std::optional<std::string>(a.GetString(i)));
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{1024, 1024, 452}));
    EXPECT_EQ(got, want);
  }
}

TEST(EdgePropertyStream, AllNullColumnYieldsNothing) {
  EdgePropertyStreamBuilder b("w");
  // 3000 nulls span two full batches of 1024 and a rest of 952, so has_values() must hold across
  // batches. The outcome is success with an empty optional, not an error and not a stream of
  // nulls.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(b.push(std::nullopt).has_value());
  EXPECT_FALSE(b.has_values());
  auto f = b.finish(true);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->has_value());
}

}  // namespace
}  // namespace korvel::edges
