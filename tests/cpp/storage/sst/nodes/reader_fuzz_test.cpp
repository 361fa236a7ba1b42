// Reading node SSTs held in memory: the schema check, round trips of every
// property type, scans with pruning and projection, row groups, ordinals and
// sparse reads, and the equality of every row selection with a full read.
#include "korvel/storage/sst/nodes/reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>

#include <random>

#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/row_selection.h"
#include "korvel/storage/sst/nodes/scan_plan.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"
#include "storage/sst/nodes/reader_fixture.h"

namespace korvel {
namespace {

// Rows of a selection (ordinals or ids), as decoded records, must be exactly
// the rows a full read gives for them.
TEST(NodeSstReaderRandom, RowSelectionsEqualAFullRead) {
  // The fixed seed repeats the same rounds on each run; an extra draw would shift all that follow.
  std::mt19937_64 rng(20240601);
  const LabelDef def = testing::label("L", {prop("n", type_of(K::Int64)), prop("t", type_of(K::Utf8))});
  for (int round = 0; round < 8; ++round) {
    // At least one row, because the picks below take rng() % n.
    const uint64_t n = 1 + rng() % 250;
    const uint64_t row_group_rows = 3 + rng() % 60;
    std::vector<NodeSstRow> rows;
    std::vector<NodeId> ids;
    uint64_t next = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Gaps of 1 to 5 keep the ids distinct and ascending. After the loop, next is the largest id
      // in the SST, which the sparse picks rely on.
      next += 1 + rng() % 5;
      ids.push_back(node_id(next));
      if (rng() % 6 == 0) {
        rows.push_back(tombstone_row(ids.back(), i + 1));
      } else {
        // "o" is undeclared and holds the row number, so a record decoded from the wrong live row
        // differs even when the other values agree.
        PropertyMap p{{"n", int64_t(rng() % 1000)}, {"o", int64_t(i)}};
        if (rng() % 3 == 0) p["t"] = std::string(rng() % 40, 'x');
        rows.push_back(live_row(ids.back(), i + 1, std::move(p), {static_cast<uint32_t>(rng() % 3)}));
      }
    }
    const NodeSstOutput out = testing::write_sst(def, rows, row_group_rows, 1 + rng() % 100);
    const NodeSstReader reader = open(def, out.bytes);
    const NodeVersionMap full = fold(read_all(reader), def);
    // Tombstones count here as well: each row yields one version.
    ASSERT_EQ(full.size(), n);

    std::vector<uint64_t> ordinals;
    const uint64_t picks = rng() % (n + 1);
    // Drawn with repeats and in no order, so the reader has to sort the ordinals and drop
    // duplicates.
    for (uint64_t i = 0; i < picks; ++i) ordinals.push_back(rng() % n);
    auto by_ordinal = reader.read_ordinals(reader.metadata(), ordinals);
    ASSERT_TRUE(by_ordinal.has_value()) << by_ordinal.error().to_string();
    // For example {5, 3, 5, 4} becomes {3, 4, 5}; the read must return its rows in that order.
    std::vector<uint64_t> distinct = nodes::sorted_ordinals(ordinals);
    std::vector<NodeId> expected_ids;
    for (uint64_t o : distinct) expected_ids.push_back(ids[o]);
    EXPECT_EQ(ids_of(*by_ordinal), expected_ids) << "round " << round;

    auto wanted = std::make_shared<NodeIdSet>();
    // About a quarter of the ids lie above next and so are not in the SST. The others exist, but
    // possibly in a row group that is not requested.
    for (uint64_t i = 0; i < picks; ++i) wanted->insert(rng() % 4 == 0 ? node_id(next + 1 + i) : ids[rng() % n]);
    std::vector<uint64_t> groups;
    // Leaves out about a third of the row groups, keeping the rest ascending.
    for (int g = 0; g < reader.metadata()->num_row_groups(); ++g) {
      if (rng() % 3 != 0) groups.push_back(static_cast<uint64_t>(g));
    }
    auto sparse = reader.read_sparse(reader.metadata(), groups, wanted);
    ASSERT_TRUE(sparse.has_value()) << sparse.error().to_string();
    std::vector<NodeId> expected_sparse;
    for (uint64_t g : groups) {
      // Group g covers rows from g * row_group_rows up to the next group's start, capped at n.
      // With 100 rows in groups of 30, group 3 covers rows 90 to 99.
      for (uint64_t r = g * row_group_rows; r < std::min(n, (g + 1) * row_group_rows); ++r) {
        if (wanted->contains(ids[r])) expected_sparse.push_back(ids[r]);
      }
    }
    EXPECT_EQ(ids_of(*sparse), expected_sparse) << "round " << round;

    for (const RecordBatchList* selected : {&*by_ordinal, &*sparse}) {
      for (const auto& b : *selected) EXPECT_LE(b->num_rows(), 1024);
      // Selected rows must decode to the same version as in the full read, whichever path fetched
      // them.
      for (const auto& [id, version] : fold(*selected, def)) {
        const NodeVersion& whole = full.at(id);
        EXPECT_EQ(version.lsn, whole.lsn);
        EXPECT_EQ(version.live, whole.live);
        EXPECT_EQ(version.record.has_value(), whole.record.has_value());
        if (version.record) {
          EXPECT_EQ(*version.record, *whole.record);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel
