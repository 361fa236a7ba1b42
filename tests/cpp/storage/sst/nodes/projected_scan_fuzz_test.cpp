// Projected scans of random node SSTs decode, for every projection, exactly
// the requested properties of a full decode; a projection of declared names
// alone never brings the overflow text out of the file.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using K = DataType::Kind;
using testing::prop;
using testing::type_of;

// Writes random node SSTs in memory, decodes each one in full, then reads it again through random
// property projections and compares the two results node by node. The fold helper turns record
// batches into a map of versions keyed by node id, while overflow_all_null looks at the raw
// batches before any decoding. One seeded generator feeds the rows, the SST layout and the probes,
// so adding or moving a draw changes all the data after it. Label ids in the rows are positions in
// this dictionary: 0 is Person, 1 is City.
const std::vector<std::string> kDictionary{"Person", "City"};

// The map is passed to every batch in turn and accumulates their versions. A decode_set of nullopt
// decodes all properties, which is different from an empty list, where none are wanted.
read::NodeVersionMap fold(const RecordBatchList& batches, const LabelDef& def,
                          const std::optional<std::vector<std::string>>& decode_set) {
  read::NodeVersionMap versions;
  for (const auto& batch : batches) {
    auto folded = read::decode_node_record_batch(*batch, def.name, def.properties, decode_set, kDictionary, versions);
    EXPECT_TRUE(folded.has_value()) << folded.error().to_string();
  }
  return versions;
}

bool overflow_all_null(const RecordBatchList& batches) {
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName(std::string(nodes::kOverflowJsonColumn));
    // A missing column counts as a failure, so a projection must still deliver the overflow
    // column, filled with nulls. A batch without rows passes, since 0 equals 0.
    if (column == nullptr || column->null_count() != column->length()) return false;
  }
  return true;
}

TEST(ProjectedScanRandom, ProjectionsDecodeAsAFullReadCutDown) {
  std::mt19937_64 rng(77);
  const LabelDef def = testing::label(
      "Person", {prop("age", type_of(K::Int64)), prop("name", type_of(K::Utf8)), prop("score", type_of(K::Float64)),
                 prop("ok", type_of(K::Bool))});
  // The first four names must stay the declared ones, because the probe below picks from the first
  // four positions. "city" and "embedding" are undeclared and end up in the overflow; "zz" is
  // never written.
  const std::vector<std::string> names{"age", "name", "score", "ok", "city", "embedding", "zz"};
  size_t elided = 0;
  for (int round = 0; round < 40; ++round) {
    const uint64_t n = rng() % 300;
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < n; ++i) {
      // Ids 1, 4, 7 and so on are distinct and ascending, so each row becomes its own map entry.
      const NodeId id = testing::node_id(i * 3 + 1);
      if (rng() % 7 == 0) {
        rows.push_back(testing::tombstone_row(id, i + 1));
        continue;
      }
      PropertyMap p;
      if (rng() % 4) p["age"] = int64_t(rng() % 100);
      if (rng() % 4) p["name"] = "person-" + std::to_string(rng() % 1000);
      // Division by 8 is exact in binary, for example 999 / 8 = 124.875, so no rounding can blur
      // the comparison.
      if (rng() % 3) p["score"] = double(rng() % 1000) / 8;
      if (rng() % 3) p["ok"] = rng() % 2 == 0;
      if (rng() % 2) p["city"] = "city-" + std::to_string(rng() % 9);
      if (rng() % 2) p["embedding"] = std::vector<float>{0.25f, -1.5f, float(i)};
      rows.push_back(testing::live_row(id, i + 1, std::move(p), {static_cast<uint32_t>(rng() % 2)}));
    }
    const NodeSstOutput out = testing::write_sst(def, rows, 1 + rng() % 200, 1 + rng() % 64);
    auto reader = nodes::open_and_check_schema(def, out.bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto all = reader->read_all({}, std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    const read::NodeVersionMap full = fold(*all, def, std::nullopt);

    for (int probe = 0; probe < 12; ++probe) {
      std::set<std::string> wanted;
      // Up to three names are drawn, and the set drops repeats. With k = 0 the projection is empty
      // and no property may come back.
      for (size_t i = 0, k = rng() % 4; i < k; ++i) {
        // Mostly declared names, so that many projections leave the overflow out.
        wanted.insert(names[rng() % (rng() % 3 == 0 ? names.size() : 4)]);
      }
      const std::vector<std::string> decode_set(wanted.begin(), wanted.end());
      auto projected = reader->read_all({}, decode_set);
      ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
      // all_of is true for an empty list, so the empty projection must leave the overflow out too.
      const bool declared_only =
          std::all_of(decode_set.begin(), decode_set.end(), [](const std::string& s) {
            return s == "age" || s == "name" || s == "score" || s == "ok";
          });
      if (declared_only) {
        EXPECT_TRUE(overflow_all_null(*projected)) << "round " << round;
        elided += 1;
      }
      const read::NodeVersionMap got = fold(*projected, def, decode_set);
      // A projection may cut properties but not rows, tombstones included.
      ASSERT_EQ(got.size(), full.size());
      for (const auto& [id, version] : full) {
        const read::NodeVersion& other = got.at(id);
        ASSERT_EQ(other.lsn, version.lsn);
        ASSERT_EQ(other.record.has_value(), version.record.has_value());
        if (!version.record) continue;
        PropertyMap expected = version.record->properties;
        // Cuts the full record down to the projection: {age, city, ok} with wanted {age, zz}
        // leaves {age}.
        std::erase_if(expected, [&](const auto& e) { return !wanted.contains(e.first); });
        EXPECT_TRUE(testing::same_map(other.record->properties, expected)) << "round " << round;
        EXPECT_EQ(other.record->labels, version.record->labels);
        EXPECT_EQ(other.record->schema_version, version.record->schema_version);
      }
    }
  }
  // Guards against a generator that hardly ever reaches the overflow check. There are 40 * 12 =
  // 480 probes, and roughly four in five are expected to be declared-only.
  EXPECT_GT(elided, 100u);
}

}  // namespace
}  // namespace korvel
