// Randomised checks of the edge merge's streaming pieces: the cursor against
// a full decode of the same input, and a whole merge of overlapping inputs
// against the SST the writer makes from a model's winners, byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/storage/compact/edge_merge.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "storage/compact/edge_inputs.h"

namespace korvel::compact {
namespace {

using namespace edge_inputs;

// Every edge of `sst` as the record a full decode gives, in stored order;
// `names` are the declared properties asked for.
std::vector<edges::EdgeSstRecord> decode_all(const std::string& sst, const std::vector<std::string>& names) {
  const edges::EdgeSstReader r = edges::EdgeSst::open(Bytes(sst)).value();
  const auto rows = r.partners().value();
  const auto overflow = edges::EdgePropertyStream::decode(r, edges::kOverflowColumn).value();
  std::vector<std::optional<edges::PropertyValues>> streams;
  for (const std::string& n : names) streams.push_back(edges::EdgePropertyStream::decode(r, n).value());
  std::vector<edges::EdgeSstRecord> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    edges::EdgeSstRecord rec;
    rec.key_id = rows[i].key;
    rec.partner = rows[i].partner;
    rec.lsn = rows[i].lsn;
    rec.tombstone = rows[i].tombstone;
    if (overflow) rec.overflow_json = (*overflow)[i];
    for (const auto& s : streams) rec.declared_values.push_back(s ? (*s)[i] : std::nullopt);
    out.push_back(std::move(rec));
  }
  return out;
}

TEST(EdgeMergeCursorFuzz, RandomInputsReadAsAFullDecodeReadsThem) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 80; ++round) {
    std::string sst = random_input(rng, 20 + rng() % 400, 1 + rng() % 250);
    if (rng() % 3 != 0) sst = recut_streams(sst, rng);
    std::vector<std::string> names{"note", "absent", "w"};
    std::shuffle(names.begin(), names.end(), rng);
    const std::vector<edges::EdgeSstRecord> want = decode_all(sst, names);
    auto opened = EdgeMergeCursor::open(Bytes(sst), names);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EdgeMergeCursor& c = *opened;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(c.has_edge()) << round << " edge " << i;
      EXPECT_EQ(c.key(), want[i].key_id);
      EXPECT_EQ(c.partner(), want[i].partner);
      EXPECT_EQ(c.lsn(), want[i].lsn);
      const bool copy = rng() % 3 != 0;
      auto got = c.pop(copy);
      ASSERT_TRUE(got) << round << " edge " << i << ": " << got.error().to_string();
      EXPECT_EQ(got->key_id, want[i].key_id);
      EXPECT_EQ(got->partner, want[i].partner);
      EXPECT_EQ(got->lsn, want[i].lsn);
      EXPECT_EQ(got->tombstone, want[i].tombstone);
      ASSERT_EQ(got->declared_values.size(), names.size());
      if (copy) {
        EXPECT_EQ(got->overflow_json, want[i].overflow_json) << round << " edge " << i;
        EXPECT_EQ(got->declared_values, want[i].declared_values) << round << " edge " << i;
      } else {
        EXPECT_FALSE(got->overflow_json);
        for (const auto& v : got->declared_values) EXPECT_FALSE(v);
      }
    }
    EXPECT_FALSE(c.has_edge());
    auto past = c.pop(true);
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().to_string().find("edge merge cursor popped past its end"), std::string::npos);

    // Opened at a key (one the input holds, or any), the cursor reads the
    // edges from that key on, their cells included, wherever the streams'
    // batches end.
    NodeId from;
    if (!want.empty() && rng() % 3 != 0) {
      from = want[rng() % want.size()].key_id;
    } else {
      for (uint8_t& b : from.bytes) b = static_cast<uint8_t>(rng());
    }
    auto at = EdgeMergeCursor::open(Bytes(sst), names, from);
    ASSERT_TRUE(at) << at.error().to_string();
    for (const edges::EdgeSstRecord& w : want) {
      if (w.key_id < from) continue;
      ASSERT_TRUE(at->has_edge()) << round;
      auto got = at->pop(true);
      ASSERT_TRUE(got) << round << ": " << got.error().to_string();
      EXPECT_EQ(got->key_id, w.key_id);
      EXPECT_EQ(got->partner, w.partner);
      EXPECT_EQ(got->lsn, w.lsn);
      EXPECT_EQ(got->tombstone, w.tombstone);
      EXPECT_EQ(got->overflow_json, w.overflow_json) << round;
      EXPECT_EQ(got->declared_values, w.declared_values) << round;
    }
    EXPECT_FALSE(at->has_edge()) << round;
  }
}

// Edge type T with two declared properties beside the overflow ones.
EdgeTypeDef two_declared() {
  return EdgeTypeDef{"T", "A", "B",
                     {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false},
                      PropertyDef{"note", DataType::of(DataType::Kind::Utf8), true, false, false}}};
}

// Random overlapping inputs and, per (key, partner), the winning version
// and its input; ties in LSN go to the input listed first.
struct RandomInputs {
  std::vector<Bytes> bodies;
  std::map<std::pair<NodeId, NodeId>, std::pair<edges::EdgeSstRecord, int>> model;
  uint64_t key_total = 0;
};

RandomInputs random_inputs(std::mt19937_64& rng, int inputs, uint64_t key_space) {
  RandomInputs out;
  for (int i = 0; i < inputs; ++i) {
    std::string sst = random_input(rng, key_space, 1 + rng() % 120);
    if (rng() % 2) sst = recut_streams(sst, rng);
    out.key_total += edges::EdgeSst::open(Bytes(sst)).value().key_count();
    for (edges::EdgeSstRecord& r : decode_all(sst, declared())) {
      auto [it, fresh] = out.model.try_emplace({r.key_id, r.partner}, r, i);
      if (!fresh && r.lsn > it->second.first.lsn) it->second = {std::move(r), i};
    }
    out.bodies.push_back(Bytes(std::move(sst)));
  }
  return out;
}

edges::EdgeSstWriterConfig writer_config(bool inverse) {
  edges::EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.src_label = "A";
  cfg.dst_label = "B";
  cfg.properties = declared();
  cfg.inverse = inverse;
  return cfg;
}

TEST(EdgeMergeFuzz, RandomOverlappingInputsMergeToTheModelsSstByteForByte) {
  std::mt19937_64 rng(77);
  const EdgeTypeDef def = two_declared();
  for (int round = 0; round < 60; ++round) {
    const int inputs = 1 + static_cast<int>(rng() % 5);
    const uint64_t key_space = 5 + rng() % 200;
    const bool drop = rng() % 2;
    const bool inverse = rng() % 2;
    RandomInputs in = random_inputs(rng, inputs, key_space);
    auto merged = merge_edges(std::move(in.bodies), "T", &def, inverse, drop);
    ASSERT_TRUE(merged) << round << ": " << merged.error().to_string();

    edges::EdgeSstWriterConfig cfg = writer_config(inverse);
    cfg.expected_keys = std::max<uint64_t>(in.key_total, 1);
    edges::EdgeSstWriter writer(cfg);
    uint64_t written = 0;
    for (auto& [pair, winner] : in.model) {
      if (drop && winner.first.tombstone) continue;
      ASSERT_TRUE(writer.push_key(winner.first));
      ++written;
    }
    if (written == 0) {
      EXPECT_FALSE(merged->has_value()) << round;
      continue;
    }
    ASSERT_TRUE(merged->has_value()) << round;
    edges::EdgeSstBuild want = std::move(writer).finish().value();
    const edges::EdgeSstBuild& got = **merged;
    EXPECT_TRUE(Bytes(got.bytes) == Bytes(want.bytes)) << round;
    EXPECT_EQ(got.edge_point_index.has_value(), want.edge_point_index.has_value()) << round;
    if (got.edge_point_index && want.edge_point_index) EXPECT_TRUE(*got.edge_point_index == *want.edge_point_index);
    EXPECT_EQ(got.bloom, want.bloom) << round;
    EXPECT_EQ(got.edge_count, written);
    EXPECT_EQ(got.tombstone_count, want.tombstone_count);
  }
}

// A merge cut by the edge-point charge or by bytes, against a model that
// cuts the model's winners by the same rule (an output ends before a key
// that would pass a limit, never inside a key, never before its first key):
// each output is the SST, edge-point index and counts the writer makes from
// the model's output, byte for byte.
TEST(EdgeMergeFuzz, RandomCutMergesWriteTheModelsOutputsByteForByte) {
  std::mt19937_64 rng(4242);
  const EdgeTypeDef def = two_declared();
  for (int round = 0; round < 60; ++round) {
    const int inputs = 1 + static_cast<int>(rng() % 5);
    const uint64_t key_space = 5 + rng() % 200;
    const bool drop = rng() % 2;
    const bool inverse = rng() % 2;
    // Small limits, so outputs end often, at times after a single key.
    const uint64_t cut_charge = inverse || rng() % 4 == 0 ? 0 : 150 + rng() % 3000;
    const uint64_t cut_bytes = rng() % 2 ? 40 + rng() % 2000 : 0;
    RandomInputs in = random_inputs(rng, inputs, key_space);
    std::vector<edges::EdgeSstBuild> got;
    auto count = merge_edges_into(std::move(in.bodies), "T", &def, inverse, drop, cut_charge, cut_bytes,
                                  [&got](edges::EdgeSstBuild b) -> Result<void, StorageError> {
                                    got.push_back(std::move(b));
                                    return {};
                                  });
    ASSERT_TRUE(count) << round << ": " << count.error().to_string();
    ASSERT_EQ(*count, got.size()) << round;

    // The model's winners by key, then cut as the rule says.
    std::vector<std::vector<edges::EdgeSstRecord>> keys;
    for (auto& [pair, winner] : in.model) {
      if (drop && winner.first.tombstone) continue;
      if (keys.empty() || keys.back().front().key_id != pair.first) keys.emplace_back();
      keys.back().push_back(winner.first);
    }
    std::vector<std::vector<edges::EdgeSstRecord>> outputs;
    uint64_t charge = 0, bytes = 0;
    for (const auto& key : keys) {
      uint64_t key_charge = 0, key_bytes = 0;
      for (size_t j = 0; j < key.size(); ++j) {
        key_charge += edges::edge_point_charge_estimate(key[j], declared());
        key_bytes += edge_output_bytes_estimate(key[j], j == 0);
      }
      const bool over = (cut_charge > 0 && charge + key_charge > cut_charge) ||
                        (cut_bytes > 0 && bytes + key_bytes > cut_bytes);
      if (outputs.empty() || over) {
        outputs.emplace_back();
        charge = 0;
        bytes = 0;
      }
      outputs.back().insert(outputs.back().end(), key.begin(), key.end());
      charge += key_charge;
      bytes += key_bytes;
    }
    ASSERT_EQ(got.size(), outputs.size()) << round;
    for (size_t o = 0; o < outputs.size(); ++o) {
      edges::EdgeSstWriter writer(writer_config(inverse));
      for (const edges::EdgeSstRecord& r : outputs[o]) ASSERT_TRUE(writer.push_key(r));
      const edges::EdgeSstBuild want = std::move(writer).finish().value();
      EXPECT_TRUE(Bytes(got[o].bytes) == Bytes(want.bytes)) << round << " output " << o;
      EXPECT_EQ(got[o].edge_point_index.has_value(), want.edge_point_index.has_value()) << round << " output " << o;
      if (got[o].edge_point_index && want.edge_point_index)
        EXPECT_TRUE(*got[o].edge_point_index == *want.edge_point_index) << round << " output " << o;
      EXPECT_EQ(got[o].edge_count, outputs[o].size()) << round << " output " << o;
      EXPECT_EQ(got[o].tombstone_count, want.tombstone_count) << round << " output " << o;
    }
  }
}

}  // namespace
}  // namespace korvel::compact
