// Damaged node SSTs: flipped bytes and truncations anywhere in the file
// must come back as errors (or as rows), never as a crash.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/stats.h"
#include "storage/sst/nodes/node_sst_testing.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using K = DataType::Kind;

// Runs every reader over the bytes; only crashes matter here.
void read_everything(const LabelDef& def, const Bytes& bytes) {
  // The rows written below carry label numbers 0, 1 and 2 while this list holds two names, so
  // decoding meets a label number beyond the list's length whichever end it counts from.
  const std::vector<std::string> dictionary{"A", "B"};
  (void)NodeSstReader::read_node(bytes, def.properties, node_id(3), dictionary, "L");
  (void)nodes::collect_sst_stats(def.properties, bytes, {});
  // Opened separately because a footer can parse and still fail the schema check below; row-group
  // selection then runs on such metadata too.
  auto md = nodes::open_parquet(bytes);
  if (md) {
    (void)nodes::row_groups_for_ids(**md, std::vector<NodeId>{node_id(1), node_id(9)});
  }
  // Every read from here on needs a reader, so bytes refused at this point end the round early,
  // which is a normal outcome.
  auto reader = nodes::open_and_check_schema(def, bytes);
  if (!reader) return;
  NodeVersionMap versions;
  // Decoding runs just on batches that were read successfully; its own result is dropped, since an
  // error is as acceptable as rows.
  if (auto all = reader->read_all({}, std::nullopt)) {
    (void)nodes::decode_batch_records(*all, def.properties, dictionary, "L", {}, versions);
  }
  // The filter is on n while the projection asks for s alone, so the filter column is not among
  // the requested ones.
  const std::vector<PropertyPredicate> predicates{
      PropertyPredicate::compare(PropertyPredicate::Kind::Ge, "n", StatScalar::int64(3))};
  (void)reader->read_all(predicates, std::vector<std::string>{"s"});
  (void)reader->read_ordinals(reader->metadata(), std::vector<uint64_t>{0, 5, 7});
  (void)reader->read_sparse(reader->metadata(), std::vector<uint64_t>{0, 1},
                            std::make_shared<NodeIdSet>(NodeIdSet{node_id(2), node_id(7)}));
  // One group is asked for, and entry 0 of the result is taken as that group.
  if (auto groups = reader->read_row_groups(reader->metadata(), std::vector<uint64_t>{0})) {
    (void)nodes::split_row_group(std::vector<uint64_t>{0}, *reader->metadata(), (*groups)[0].batches);
  }
}

TEST(NodeSstFuzz, DamagedFilesNeverCrash) {
  // Integer, text and vector columns together take the readers through differently encoded data.
  const LabelDef def = testing::label(
      "L", {prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8)), prop("v", DataType::float_vector(2))});
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 0; i < 12; ++i) {
    // Property o is not declared in the label, so each row also carries an undeclared value.
    rows.push_back(live_row(node_id(i), i + 1,
                            {{"n", int64_t(i)}, {"s", "t" + std::to_string(i)}, {"v", std::vector<float>{1, 2}}, {"o", true}},
                            {static_cast<uint32_t>(i % 3)}));
  }
  // Twelve rows with at most 8 per row group give groups of 8 and 4, so groups 0 and 1 requested
  // above both exist in the undamaged file.
  const NodeSstOutput out = testing::write_sst(def, rows, 8);
  const std::string original = out.bytes.to_string();
  // The undamaged file goes first: a crash here is not caused by damage.
  read_everything(def, out.bytes);

  // The fixed seed repeats the same damage on each run, so a crashing round can be reproduced.
  std::mt19937_64 rng(99);
  auto store = std::make_shared<InMemoryObjectStore>();
  for (int round = 0; round < 300; ++round) {
    std::string damaged = original;
    switch (round % 3) {
      case 0: {
        const int flips = 1 + static_cast<int>(rng() % 4);
        // The mask is between 1 and 255, never 0, so each flip changes its byte, though a second
        // flip on the same byte can undo the first.
        for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      }
      case 1:
        // The new length is between 0 and size - 1: at least one byte is lost, and an empty file
        // is possible.
        damaged.resize(rng() % damaged.size());
        break;
      default: {
        // Damage inside the footer, where the structure lives.
        const size_t footer = std::min<size_t>(damaged.size(), 600);
        // The index counts back from the last byte: in a 5000-byte file it falls in 4400 to 4999.
        // The new value is random and may equal the old one.
        damaged[damaged.size() - 1 - rng() % footer] = static_cast<char>(rng());
        break;
      }
    }
    const Bytes bytes(damaged);
    read_everything(def, bytes);
    ASSERT_TRUE(store->put("x", bytes, PutMode::overwrite()));
    // The size given is that of the damaged bytes, so the reader's ranges are worked out for the
    // object actually stored, truncated or not.
    NodeSstObjectReader object("x", store, bytes.size());
    if (auto ranged = object.open_reader(def)) {
      (void)ranged->read_all({}, std::nullopt);
      (void)ranged->read_ordinals(ranged->metadata(), std::vector<uint64_t>{1, 2});
    }
  }
}

}  // namespace
}  // namespace korvel
