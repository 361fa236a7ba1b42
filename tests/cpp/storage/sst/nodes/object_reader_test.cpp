// Reading node SSTs straight from the object store: the three requests, the
// footer loading, the byte counter, and ranged readers that give exactly
// what in-memory readers give.
#include "korvel/storage/sst/nodes/object_reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <mutex>

#include "korvel/storage/cache/weigh.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using testing::tombstone_row;

// A memory store that records every read and can be told to fail them.
class RecordingStore : public InMemoryObjectStore {
 public:
  // A get that the base class makes while serving a range is not counted, so whole_gets stands for
  // whole-object reads requested from outside.
  StoreResult<Bytes> get(const std::string& key) override {
    if (!inside_range_) whole_gets++;
    return InMemoryObjectStore::get(key);
  }
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override {
    // Recorded before the failure check, so a request that is made to fail still shows up in
    // ranges.
    ranges.push_back(range);
    if (fail) return unexpected(ObjectStoreError::generic("RecordingStore", "injected"));
    inside_range_ = true;
    auto out = InMemoryObjectStore::get_range(key, range);
    inside_range_ = false;
    return out;
  }
  // This override does not look at fail itself: a multi-range read fails on demand just when the
  // ObjectStore version it calls comes back through get_range.
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key, const std::vector<ByteRange>& rs) override {
    multi_reads++;
    return ObjectStore::get_ranges(key, rs);
  }
  int whole_gets = 0;
  int multi_reads = 0;
  bool fail = false;
  std::vector<ByteRange> ranges;

 private:
  bool inside_range_ = false;
};

// One written file and the recording store that holds it. Row i has id i and lsn i + 1, so tests
// can work out a row's group by dividing its id by the group size.
struct Stored {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  LabelDef def = testing::label("L", {prop("n", DataType::of(DataType::Kind::Int64))});
  NodeSstOutput out;
  explicit Stored(uint64_t rows = 60, uint64_t row_group_rows = 10) {
    std::vector<NodeSstRow> r;
    for (uint64_t i = 0; i < rows; ++i) {
      // Rows 4, 13, 22 and so on are tombstones, so both row kinds are spread over the groups.
      r.push_back(i % 9 == 4 ? tombstone_row(node_id(i), i + 1) : live_row(node_id(i), i + 1, {{"n", int64_t(i)}}, {0}));
    }
    out = testing::write_sst(def, r, row_group_rows);
    EXPECT_TRUE(store->put("ns/sst/level0/a.parquet", out.bytes, PutMode::overwrite()).has_value());
    // The request log starts empty, which lets tests compare its exact length with the requests
    // their reader makes.
    store->ranges.clear();
  }
  // Each call builds a fresh reader over the shared store. A null md makes the reader fetch the
  // footer itself, and a null counter means the test does not track bytes.
  NodeSstObjectReader reader(std::shared_ptr<parquet::FileMetaData> md = nullptr,
                             std::shared_ptr<std::atomic<uint64_t>> counter = nullptr) const {
    return NodeSstObjectReader("ns/sst/level0/a.parquet", store, out.bytes.size(), std::move(md), std::move(counter));
  }
};

bool same_range(ByteRange a, ByteRange b) { return a.start == b.start && a.end == b.end; }

TEST(NodeSstObjectReader, CachedMetadataMakesNoRequest) {
  const Stored s;
  const auto md = nodes::open_parquet(s.out.bytes).value();
  auto got = s.reader(md).get_metadata();
  ASSERT_TRUE(got.has_value());
  // Compares addresses, not contents: the caller's own metadata object must come back.
  EXPECT_EQ(got->get(), md.get());
  EXPECT_TRUE(s.store->ranges.empty());
}

TEST(NodeSstObjectReader, SmallObjectIsReadWholeByTheFirstRequest) {
  const Stored s;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto md = s.reader(nullptr, counter).get_metadata();
  ASSERT_TRUE(md.has_value()) << md.error().to_string();
  ASSERT_EQ(s.store->ranges.size(), 1u);
  // The file is shorter than the footer prefetch, so the suffix request starts at byte 0 and
  // covers everything; a second request would add nothing.
  EXPECT_TRUE(same_range(s.store->ranges[0], {0, s.out.bytes.size()}));
  EXPECT_EQ(counter->load(), s.out.bytes.size());
  // 60 rows at 10 per group make 6 groups, and tombstones count as rows.
  EXPECT_EQ((*md)->num_row_groups(), 6);
  EXPECT_EQ((*md)->num_rows(), 60);
}

TEST(NodeSstObjectReader, CachedMetadataWeighsThePageDigestsBesideIt) {
  const Stored s;
  auto md = s.reader().get_metadata();
  ASSERT_TRUE(md.has_value()) << md.error().to_string();
  const auto table = nodes::page_check::table_of(*md);
  // Without a non-empty digest table the size check below would pass on the footer size alone and
  // prove nothing about digests.
  ASSERT_NE(table, nullptr);
  ASSERT_FALSE(table->digests.empty());
  EXPECT_GE(cache::sst_metadata_estimate(*md), (*md)->size() + 16 * table->digests.size());
}

TEST(NodeSstObjectReader, LongFooterTakesOneMoreRead) {
  // Untruncated statistics of long texts make a footer beyond the prefetch.
  std::vector<PropertyDef> props;
  PropertyMap values;
  for (int i = 0; i < 150; ++i) {
    props.push_back(prop("p" + std::to_string(i), DataType::of(DataType::Kind::Utf8)));
    // Column 3 gets 'a' + 3, so its text is 1000 times 'd', the minimum expected below. The 150
    // columns need 150,000 bytes for their minimum values alone.
    values["p" + std::to_string(i)] = std::string(1000, static_cast<char>('a' + i % 26));
  }
  const LabelDef def = testing::label("Wide", props);
  const NodeSstOutput out = testing::write_sst(def, {live_row(node_id(1), 1, values)});
  auto store = std::make_shared<RecordingStore>();
  ASSERT_TRUE(store->put("wide", out.bytes, PutMode::overwrite()));
  store->ranges.clear();
  auto md = NodeSstObjectReader("wide", store, out.bytes.size()).get_metadata();
  ASSERT_TRUE(md.has_value()) << md.error().to_string();
  // Has to hold before the subtraction below: the sizes are unsigned, and a smaller file would
  // make the expected start wrap around.
  ASSERT_GT(out.bytes.size(), kFooterPrefetchBytes);
  // The suffix, then the rest of the footer with the footer check's block,
  // then the page indexes the check covers; no byte twice.
  ASSERT_EQ(store->ranges.size(), 3u);
  EXPECT_TRUE(same_range(store->ranges[0], {out.bytes.size() - kFooterPrefetchBytes, out.bytes.size()}));
  EXPECT_EQ(store->ranges[1].end, store->ranges[0].start);
  EXPECT_EQ(store->ranges[2].end, store->ranges[1].start);
  // Statistics are kept whole, however long.
  EXPECT_EQ(out.property_stats[3].min, StatScalar::utf8(std::string(1000, 'd')));
  const auto reader = NodeSstObjectReader("wide", store, out.bytes.size()).open_reader(def);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
}

TEST(NodeSstObjectReader, FooterFailures) {
  auto store = std::make_shared<RecordingStore>();
  ASSERT_TRUE(store->put("tiny", Bytes(std::string("PAR1")), PutMode::overwrite()));
  ASSERT_TRUE(store->put("junk", Bytes(std::string(100, 'x')), PutMode::overwrite()));
  std::string long_meta(100, 'x');
  // The last 8 bytes of a Parquet file are a little-endian footer length and the magic. Here the
  // length is 255, but just 92 bytes precede it. The explicit count of 8 keeps the zero bytes, at
  // which a plain literal would be cut off.
  long_meta.replace(92, 8, std::string("\xFF\x00\x00\x00PAR1", 8));
  ASSERT_TRUE(store->put("overlong", Bytes(long_meta), PutMode::overwrite()));
  std::string bad_meta(100, 'x');
  // Length 16 fits into the 92 bytes before it, so this case gets past the length check and fails
  // on decoding 16 letters 'x' as metadata.
  bad_meta.replace(92, 8, std::string("\x10\x00\x00\x00PAR1", 8));
  ASSERT_TRUE(store->put("undecodable", Bytes(bad_meta), PutMode::overwrite()));

  // Four bytes cannot hold the 8-byte tail, so the size alone decides and no request is made, as
  // the empty log confirms.
  auto tiny = NodeSstObjectReader("tiny", store, 4).get_metadata();
  ASSERT_FALSE(tiny.has_value());
  EXPECT_TRUE(tiny.error().to_string().starts_with("corrupted artefact at tiny: parquet metadata: "));
  EXPECT_TRUE(store->ranges.empty());
  for (const char* key : {"junk", "overlong", "undecodable"}) {
    auto md = NodeSstObjectReader(key, store, 100).get_metadata();
    ASSERT_FALSE(md.has_value()) << key;
    EXPECT_TRUE(md.error().to_string().starts_with(std::string("corrupted artefact at ") + key + ": parquet metadata: "))
        << md.error().to_string();
  }
  // An absent object has to stay recognisable as not found and must not turn into a corruption
  // error.
  auto missing = NodeSstObjectReader("missing", store, 100).get_metadata();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(NodeSstObjectReader, ByteRequestsAndTheCounter) {
  const Stored s;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  const NodeSstObjectReader reader = s.reader(nullptr, counter);
  // Ranges exclude their end: {4, 10} is 6 bytes starting at offset 4.
  auto one = reader.get_bytes({4, 10});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->view(), s.out.bytes.view().substr(4, 6));
  // The ranges are out of order, and the last lies inside the first; results still have to come
  // back one per range, in the order asked.
  auto many = reader.get_byte_ranges({{20, 30}, {0, 4}, {25, 26}});
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0].view(), s.out.bytes.view().substr(20, 10));
  EXPECT_EQ((*many)[1].view(), "PAR1");
  EXPECT_EQ((*many)[2].view(), s.out.bytes.view().substr(25, 1));
  // The single read adds 6 bytes and the three ranges 10 + 4 + 1 = 15. The overlapping byte counts
  // twice, because the counter follows the bytes requested.
  EXPECT_EQ(counter->load(), 6u + 15u);

  s.store->fail = true;
  EXPECT_FALSE(reader.get_bytes({0, 4}).has_value());
  EXPECT_FALSE(reader.get_byte_ranges({{0, 4}}).has_value());
  EXPECT_FALSE(reader.get_metadata().has_value());
  // Failed requests add nothing, so the total stays at 21.
  EXPECT_EQ(counter->load(), 21u);
}

// Collects ids in batch and row order without sorting, so comparing the result also checks row
// order. Each batch must contain a fixed-size binary node_id column, as the cast is unchecked.
std::vector<NodeId> ids_of(const RecordBatchList& batches) {
  std::vector<NodeId> out;
  for (const auto& b : batches) {
    auto column = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b->GetColumnByName("node_id"));
    for (int64_t i = 0; i < column->length(); ++i) out.push_back(NodeId::from_bytes(column->GetValue(i)));
  }
  return out;
}

TEST(NodeSstObjectReader, RangedReadsEqualInMemoryReads) {
  // 200 rows at 16 per group give 12 full groups and a last one of 8.
  const Stored s(200, 16);
  const NodeSstReader memory = nodes::open_and_check_schema(s.def, s.out.bytes).value();
  auto ranged = s.reader().open_reader(s.def);
  ASSERT_TRUE(ranged.has_value()) << ranged.error().to_string();
  const auto& md = ranged->metadata();
  // Drops the requests made while opening, because a footer read may cover a whole small object
  // and would break the size check at the end.
  s.store->ranges.clear();

  // Joins the batches before comparing, so the rows and their order matter but not where batches
  // are split. Both lists need at least one batch, since Arrow cannot take a schema from an empty
  // list and ValueOrDie would abort.
  const auto same = [](const RecordBatchList& a, const RecordBatchList& b) {
    const auto ta = arrow::Table::FromRecordBatches(a).ValueOrDie()->CombineChunks().ValueOrDie();
    const auto tb = arrow::Table::FromRecordBatches(b).ValueOrDie()->CombineChunks().ValueOrDie();
    return ta->Equals(*tb);
  };
  EXPECT_TRUE(same(ranged->read_all({}, std::nullopt).value(), memory.read_all({}, std::nullopt).value()));
  // Unsorted on purpose of coverage: the rows lie in groups 0, 9, 1, 12 and 1, and 199 is the last
  // row of the file.
  const std::vector<uint64_t> ordinals{3, 150, 17, 199, 18};
  EXPECT_TRUE(same(ranged->read_ordinals(md, ordinals).value(), memory.read_ordinals(md, ordinals).value()));
  // Ids 40 and 41 lie in group 2 (40 / 16) and 120 in group 7, matching the groups below. Row 40
  // is a tombstone (40 % 9 is 4), so a sparse read must return tombstones too.
  auto ids = std::make_shared<NodeIdSet>(NodeIdSet{node_id(40), node_id(41), node_id(120)});
  const std::vector<uint64_t> groups{2, 7};
  const RecordBatchList sparse = ranged->read_sparse(md, groups, ids).value();
  EXPECT_EQ(ids_of(sparse), (std::vector<NodeId>{node_id(40), node_id(41), node_id(120)}));
  EXPECT_TRUE(same(sparse, memory.read_sparse(md, groups, ids).value()));
  const auto by_group = ranged->read_row_groups(md, std::vector<uint64_t>{5}).value();
  EXPECT_TRUE(same(by_group[0].batches, memory.read_row_groups(md, std::vector<uint64_t>{5}).value()[0].batches));

  // Column chunks come through multi-range reads, never the whole object.
  EXPECT_EQ(s.store->whole_gets, 0);
  EXPECT_GT(s.store->multi_reads, 0);
  for (const ByteRange& r : s.store->ranges) EXPECT_LT(r.end - r.start, s.out.bytes.size());
}

TEST(NodeSstObjectReader, StoreFailuresComeBackUnchanged) {
  const Stored s;
  // Opened while the store still works, so the injected failure hits the column read and not the
  // footer.
  auto ranged = s.reader().open_reader(s.def);
  ASSERT_TRUE(ranged.has_value());
  s.store->fail = true;
  auto rows = ranged->read_row_groups(ranged->metadata(), std::vector<uint64_t>{0});
  ASSERT_FALSE(rows.has_value());
  // The store's error keeps its type and message, so a caller can tell a failed request from a
  // damaged file.
  ASSERT_TRUE(rows.error().is<ObjectStoreError>()) << rows.error().to_string();
  EXPECT_EQ(rows.error().get_if<ObjectStoreError>()->message, "injected");

  // The column check names the object.
  auto other = s.reader().open_reader(testing::label("L"));
  // The store has to work again, or the footer read would fail before the column check is reached.
  s.store->fail = false;
  // This label declares no properties, so the file's column for n is the one beyond the expected
  // 6.
  other = s.reader().open_reader(testing::label("L"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(),
            "corrupted artefact at ns/sst/level0/a.parquet: node SST has 7 columns, expected 6");
}

}  // namespace
}  // namespace korvel
