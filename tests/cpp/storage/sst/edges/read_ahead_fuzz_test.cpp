// Keys asked in ascending order through a caller-kept read-ahead window
// answer exactly as single-key reads, in a few large reads instead of one
// small read per key; damaged bytes fail alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::edges {
namespace {

NodeId random_id(std::mt19937_64& rng, int spread) {
  NodeId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rng() % spread);
  return id;
}

struct Served {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

// Serves ranges of `object` and counts what was read.
RangeReader serve(std::shared_ptr<const std::string> object, std::shared_ptr<Served> served) {
  return [object, served](const std::vector<ObjectRange>& ranges)
             -> Result<std::vector<Bytes>, StorageError> {
    ++served->calls;
    std::vector<Bytes> out;
    for (const ObjectRange& r : ranges) {
      // Clamped as a store clamps.
      const uint64_t from = std::min<uint64_t>(r.offset, object->size());
      const uint64_t len = std::min<uint64_t>(r.length, object->size() - from);
      served->bytes += len;
      out.push_back(Bytes(object->substr(from, len)));
    }
    return out;
  };
}

struct Shape {
  uint64_t keys;
  uint64_t fence_min_keys;
  uint32_t fence_stride;
  uint64_t hubs;  // keys with hundreds of partners
};

struct Built {
  std::string bytes;
  std::vector<NodeId> keys;
};

Built build(std::mt19937_64& rng, const Shape& shape) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.properties = {"w", "note"};
  cfg.compress_streams = rng() % 2;
  cfg.split_limit = rng() % 2 ? 1 : 1024;
  cfg.fence_min_keys = shape.fence_min_keys;
  cfg.fence_stride = shape.fence_stride;
  cfg.expected_keys = shape.keys;
  EdgeSstWriter writer(cfg);
  std::set<NodeId> key_set;
  while (key_set.size() < shape.keys) key_set.insert(random_id(rng, 256));
  Built out;
  out.keys.assign(key_set.begin(), key_set.end());
  const bool with_overflow = rng() % 2;
  for (size_t k = 0; k < out.keys.size(); ++k) {
    const uint64_t degree = k < shape.hubs ? 200 + rng() % 400 : 1 + rng() % 3;
    std::set<NodeId> partners;
    // Narrow partner ids too, so split blocks see small deltas.
    const int spread = rng() % 3 == 0 ? 4 : 256;
    while (partners.size() < degree) partners.insert(random_id(rng, spread));
    for (const NodeId& p : partners) {
      EdgeSstRecord rec;
      rec.key_id = out.keys[k];
      rec.partner = p;
      rec.lsn = rng() % 100000;
      rec.tombstone = rng() % 7 == 0;
      if (!rec.tombstone) {
        rec.declared_values = {
            rng() % 3 ? std::optional<std::string>(std::to_string(rng() % 500)) : std::nullopt,
            rng() % 4 == 0 ? std::optional<std::string>(R"("n)" + std::to_string(k) + R"(")")
                           : std::nullopt};
        if (with_overflow && rng() % 2) rec.overflow_json = R"({"x":)" + std::to_string(k) + "}";
      } else {
        rec.declared_values = {std::nullopt, std::nullopt};
      }
      auto pushed = writer.push_key(std::move(rec));
      EXPECT_TRUE(pushed) << pushed.error().to_string();
    }
  }
  auto finished = std::move(writer).finish();
  EXPECT_TRUE(finished) << finished.error().to_string();
  out.bytes = std::move(finished->bytes);
  return out;
}

void expect_same_block(const Result<std::optional<PartnerBlock>, StorageError>& whole,
                       const Result<std::optional<PartnerBlock>, StorageError>& ranged) {
  ASSERT_EQ(whole.has_value(), ranged.has_value());
  if (!whole) {
    EXPECT_EQ(whole.error().to_string(), ranged.error().to_string());
    return;
  }
  ASSERT_EQ(whole->has_value(), ranged->has_value());
  if (!*whole) return;
  EXPECT_EQ((*whole)->first_row, (*ranged)->first_row);
  EXPECT_EQ((*whole)->partners, (*ranged)->partners);
  EXPECT_EQ((*whole)->lsns, (*ranged)->lsns);
  EXPECT_EQ((*whole)->tombstones, (*ranged)->tombstones);
}

// Sorted probes: most keys of the SST, some absent ones between them.
std::vector<NodeId> ascending_probes(std::mt19937_64& rng, const std::vector<NodeId>& keys) {
  std::vector<NodeId> out;
  for (const NodeId& k : keys)
    if (rng() % 3) out.push_back(k);
  for (int i = 0; i < 50; ++i) out.push_back(random_id(rng, 256));
  out.push_back(NodeId{});
  NodeId top;
  top.bytes.fill(0xff);
  out.push_back(top);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EdgeReadAheadFuzz, RandomSstsAnswerAsSingleKeyReads) {
  std::mt19937_64 rng(41);
  const Shape shapes[] = {
      {1, 0, 256, 0},          // one key, fenced
      {40, 1 << 20, 256, 3},   // no fence, hubs
      {900, 64, 16, 5},        // short fence stride
      {3000, 100, 256, 2},     // windows of 256
  };
  const uint64_t windows[] = {1, 700, 64 * 1024, uint64_t{8} << 20};
  for (int round = 0; round < 16; ++round) {
    const Shape& shape = shapes[round % std::size(shapes)];
    const Built built = build(rng, shape);
    auto whole = EdgeSst::open(Bytes(built.bytes));
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto opened = EdgeSst::open(Bytes(built.bytes));
    ASSERT_TRUE(opened);
    auto served = std::make_shared<Served>();
    const EdgeSstReader ranged = std::move(*opened).without_bytes(
        serve(std::make_shared<const std::string>(built.bytes), served));
    const uint64_t window = windows[(round / std::size(shapes)) % std::size(windows)];
    std::vector<NodeId> keys = ascending_probes(rng, built.keys);
    // Out of order now and then: the window is read again, same answers.
    if (round % 5 == 4) std::shuffle(keys.begin(), keys.end(), rng);
    std::optional<EdgeSstReader::RowWindow> ahead;
    for (const NodeId& key : keys) {
      SCOPED_TRACE(round);
      expect_same_block(whole->partner_block_at(key), ranged.partner_block_ahead(key, ahead, window));
      // A reader holding its bytes answers through the same call.
      std::optional<EdgeSstReader::RowWindow> unused;
      expect_same_block(whole->partner_block_at(key), whole->partner_block_ahead(key, unused, window));
      EXPECT_FALSE(unused.has_value());
    }
    // A large window serves many ascending keys from one read.
    if (window >= 64 * 1024 && round % 5 != 4 && shape.keys >= 900)
      EXPECT_LT(served->calls * 20, keys.size()) << served->calls << " reads for " << keys.size();
  }
}

// Ranges served from a damaged object: the read-ahead gives the answer or
// the error that the single-key read of the same reader gives.
TEST(EdgeReadAheadFuzz, RandomDamageFailsAlike) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    const Built built = build(rng, Shape{300, 32, 8, 2});
    std::string damaged = built.bytes;
    const int edits = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < edits; ++i) damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    auto object = std::make_shared<const std::string>(damaged);
    auto a = EdgeSst::open(Bytes(built.bytes));
    auto b = EdgeSst::open(Bytes(built.bytes));
    ASSERT_TRUE(a && b);
    const EdgeSstReader single = std::move(*a).without_bytes(serve(object, std::make_shared<Served>()));
    const EdgeSstReader ahead_reader = std::move(*b).without_bytes(serve(object, std::make_shared<Served>()));
    std::optional<EdgeSstReader::RowWindow> ahead;
    const uint64_t window = round % 2 ? 512 : uint64_t{1} << 20;
    for (const NodeId& key : ascending_probes(rng, built.keys))
      expect_same_block(single.partner_block_at(key), ahead_reader.partner_block_ahead(key, ahead, window));
  }
}

}  // namespace
}  // namespace korvel::edges
