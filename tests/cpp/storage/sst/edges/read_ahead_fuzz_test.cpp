// Keys asked in ascending order through a caller-kept read-ahead window
// answer exactly as single-key reads, in a few large reads instead of one
// small read per key; damaged bytes fail alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"
#include "storage/sst/edges/random_edge_ssts.h"

namespace korvel::edges {
namespace {

using namespace random_ssts;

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
    if (window >= 64 * 1024 && round % 5 != 4 && shape.keys >= 900) {
      EXPECT_LT(served->calls * 20, keys.size()) << served->calls << " reads for " << keys.size();
    }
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
