// A reader without the object's bytes answers exactly as the reader that
// holds them: random edge SSTs (tombstones, hub keys with wide partner
// blocks, fence index, declared and overflow streams) read both ways, and
// ranges served from a changed object fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"
#include "storage/sst/edges/random_edge_ssts.h"

namespace korvel::edges {
namespace {

using namespace random_ssts;

std::vector<NodeId> probes(std::mt19937_64& rng, const std::vector<NodeId>& keys) {
  std::vector<NodeId> out;
  for (int i = 0; i < 200; ++i) out.push_back(keys[rng() % keys.size()]);
  for (int i = 0; i < 50; ++i) out.push_back(random_id(rng, 256));
  out.push_back(keys.front());
  out.push_back(keys.back());
  out.push_back(NodeId{});
  NodeId top;
  top.bytes.fill(0xff);
  out.push_back(top);
  return out;
}

void check_equivalent(std::mt19937_64& rng, const Built& built, bool expect_fence) {
  auto object = std::make_shared<const std::string>(built.bytes);
  auto whole = EdgeSst::open(Bytes(built.bytes));
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->fence() != nullptr, expect_fence);
  auto served = std::make_shared<Served>();
  auto opened = EdgeSst::open(Bytes(built.bytes));
  ASSERT_TRUE(opened);
  const EdgeSstReader ranged = std::move(*opened).without_bytes(serve(object, served));
  ASSERT_FALSE(ranged.holds_bytes());
  EXPECT_TRUE(ranged.bytes().empty());

  for (const NodeId& key : probes(rng, built.keys)) {
    const Served before = *served;
    expect_same_block(whole->partner_block_at(key), ranged.partner_block_at(key));
    // A lookup takes at most two reads, and with a fence it reads a window
    // of key ids, never whole sections.
    EXPECT_LE(served->calls - before.calls, 2u);
    if (expect_fence) {
      EXPECT_LT(served->bytes - before.bytes, 64u * 1024);
    }
  }

  // Whole-section reads and the streams come through ranges alike.
  auto rows_whole = whole->partners();
  auto rows_ranged = ranged.partners();
  ASSERT_TRUE(rows_whole && rows_ranged);
  EXPECT_EQ(*rows_whole, *rows_ranged);
  // Pieces of key rows, as threads visit them apart: the same rows, and a
  // piece reads about its share of the object.
  const uint64_t keys = whole->key_count();
  for (int piece = 0; piece < 20; ++piece) {
    uint64_t first = rng() % (keys + 2);
    uint64_t end = first + rng() % (keys / 4 + 2);
    if (piece == 0) first = 0, end = keys;
    std::vector<EdgeSstRow> a, b;
    auto collect = [](std::vector<EdgeSstRow>& out) {
      return [&out](const EdgeSstRow& row) {
        out.push_back(row);
        return true;
      };
    };
    ASSERT_TRUE(whole->visit_key_rows(first, end, collect(a)));
    const Served before = *served;
    ASSERT_TRUE(ranged.visit_key_rows(first, end, collect(b)));
    ASSERT_EQ(a, b) << first << ".." << end;
    // The live partners of each key: the rows' untombstoned ones, grouped.
    std::vector<std::pair<NodeId, std::vector<NodeId>>> live_rows;
    for (const EdgeSstRow& row : a) {
      if (row.tombstone) continue;
      if (live_rows.empty() || !(live_rows.back().first == row.key)) live_rows.emplace_back(row.key, std::vector<NodeId>{});
      live_rows.back().second.push_back(row.partner);
    }
    for (const EdgeSstReader* reader : {static_cast<const EdgeSstReader*>(&*whole), &ranged}) {
      std::vector<std::pair<NodeId, std::vector<NodeId>>> got;
      ASSERT_TRUE(reader->visit_live_partners(first, end, [&](const NodeId& key, std::span<const NodeId> partners) {
        got.emplace_back(key, std::vector<NodeId>(partners.begin(), partners.end()));
        return true;
      }));
      ASSERT_EQ(got, live_rows) << first << ".." << end;
    }
    const uint64_t span = std::min(end, keys) > first ? std::min(end, keys) - first : 0;
    if (expect_fence && span * 8 < keys) {
      EXPECT_LT(served->bytes - before.bytes, built.bytes.size() / 4);
    }
  }

  // Live degrees from the key ids, degrees and tombstones equal the rows
  // counted, for a few anchors (a search each) and for many (one merge).
  std::map<NodeId, uint64_t> live;
  for (const EdgeSstRow& row : *rows_whole) live[row.key] += row.tombstone ? 0 : 1;
  // Also a run of keys from the middle, as one of several threads counts
  // it (from the keys alone: the generator's sequence stays as it was).
  const size_t middle = static_cast<size_t>(keys / 3);
  for (size_t wanted : {size_t{3}, keys + 8, keys / 2 + 1}) {
    std::vector<NodeId> anchors =
        wanted != keys / 2 + 1
            ? probes(rng, built.keys)
            : std::vector<NodeId>(built.keys.begin() + static_cast<ptrdiff_t>(middle),
                                  built.keys.begin() + static_cast<ptrdiff_t>(std::min<size_t>(keys, middle + wanted)));
    while (anchors.size() < wanted && wanted != keys / 2 + 1) anchors.push_back(random_id(rng, rng() % 2 ? 256 : 2));
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    if (anchors.size() > wanted) anchors.resize(wanted);
    std::vector<uint64_t> expected(anchors.size(), 0);
    for (size_t i = 0; i < anchors.size(); ++i)
      if (auto it = live.find(anchors[i]); it != live.end()) expected[i] = 7 + it->second;
    for (const EdgeSstReader* reader : {static_cast<const EdgeSstReader*>(&*whole), &ranged}) {
      std::vector<uint64_t> counts(anchors.size(), 0);
      for (size_t i = 0; i < anchors.size(); ++i) counts[i] = live.contains(anchors[i]) ? 7 : 0;
      auto added = reader->add_live_degrees(anchors, counts);
      ASSERT_TRUE(added && *added);
      EXPECT_EQ(counts, expected) << anchors.size() << " anchors";
    }
  }

  for (const char* name : {"w", "note", "__overflow_json", "absent"}) {
    auto cells = EdgePropertyStream::decode(*whole, name);
    auto texts = EdgePropertyStream::decode_texts(ranged, name);
    ASSERT_TRUE(cells && texts);
    ASSERT_EQ(cells->has_value(), texts->has_value()) << name;
    if (!*cells) continue;
    ASSERT_EQ((*cells)->size(), (*texts)->size());
    for (uint64_t r = 0; r < (*cells)->size(); ++r) {
      const auto& cell = (**cells)[r];
      const auto text = (**texts)[r];
      ASSERT_EQ(cell.has_value(), text.has_value());
      if (cell) {
        ASSERT_EQ(*cell, *text);
      }
    }
    EXPECT_FALSE((**texts)[(*cells)->size()].has_value());
  }

  // The stream set answers each row as the per-row cells do.
  const std::string names[] = {"w", "note"};
  auto declared = read::decode_edge_property_streams(ranged, names);
  ASSERT_TRUE(declared);
  EdgeStreamSet set;
  set.streams = std::move(*declared);
  set.overflow = *EdgePropertyStream::decode_texts(ranged, kOverflowColumn);
  std::vector<DeclaredColumnCells> columns;
  for (const std::string& n : names) {
    if (auto c = *EdgePropertyStream::decode(*whole, n)) columns.push_back({n, std::move(*c)});
  }
  auto overflow = *EdgePropertyStream::decode(*whole, kOverflowColumn);
  for (uint64_t r = 0; r < whole->edge_count(); r += 1 + rng() % 5) {
    std::optional<std::string_view> cell;
    if (overflow && (*overflow)[r]) cell = *(*overflow)[r];
    auto expected = decode_declared_properties(columns, cell, r);
    auto got = set.properties_at(r);
    ASSERT_EQ(expected.has_value(), got.has_value());
    if (expected) {
      EXPECT_EQ(*expected, *got);
    }
    auto one = set.property_at(r, "w");
    auto one_expected = decode_declared_property(columns, cell, r, "w");
    ASSERT_EQ(one.has_value(), one_expected.has_value());
    if (one) {
      EXPECT_EQ(*one, *one_expected);
    }
  }
}

TEST(RangedEdgeReaderFuzz, RandomSstsReadByRangesAnswerAsWhole) {
  std::mt19937_64 rng(23);
  const Shape shapes[] = {
      {1, 0, 256, 0},        // one key, fenced
      {40, 1 << 20, 256, 3},  // no fence, hubs
      {900, 64, 16, 5},      // fence with a short stride
      {3000, 100, 256, 2},   // fence, windows of 256
  };
  for (int round = 0; round < 12; ++round) {
    const Shape& shape = shapes[round % std::size(shapes)];
    const Built built = build(rng, shape);
    check_equivalent(rng, built, shape.keys > shape.fence_min_keys);
  }
}

TEST(RangedEdgeReaderFuzz, RandomSstAboveTheDefaultFenceThreshold) {
  std::mt19937_64 rng(24);
  const Built built = build(rng, Shape{kDefaultFenceMinKeys + 1500, kDefaultFenceMinKeys,
                                       kDefaultFenceStride, 4});
  check_equivalent(rng, built, true);
}

// Ranges served from bytes that changed after open (the object replaced or
// damaged in place) give an error or some answer, never a crash.
TEST(RangedEdgeReaderFuzz, RangesFromAChangedObjectFailCleanly) {
  std::mt19937_64 rng(25);
  for (int round = 0; round < 30; ++round) {
    const Built built = build(rng, Shape{300, 32, 8, 2});
    std::string damaged = built.bytes;
    const int edits = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < edits; ++i) {
      if (rng() % 4 == 0)
        damaged.resize(64 + rng() % damaged.size());
      else
        damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    auto opened = EdgeSst::open(Bytes(built.bytes));
    ASSERT_TRUE(opened);
    const EdgeSstReader ranged = std::move(*opened).without_bytes(
        serve(std::make_shared<const std::string>(damaged), std::make_shared<Served>()));
    for (const NodeId& key : probes(rng, built.keys)) (void)ranged.partner_block_at(key);
    (void)ranged.partners();
    std::vector<uint64_t> counts(built.keys.size(), 0);
    (void)ranged.add_live_degrees(built.keys, counts);
    for (const char* name : {"w", "__overflow_json"}) {
      if (auto texts = EdgePropertyStream::decode_texts(ranged, name); texts && *texts) {
        for (uint64_t r = 0; r < (*texts)->size(); ++r) (void)(**texts)[r];
      }
    }
  }
}

TEST(RangedEdgeReaderFuzz, DecodedTextsWeighAboutWhatTheyHold) {
  // "few" takes three texts, "many" a new one on every row.
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.properties = {"few", "many"};
  EdgeSstWriter writer(cfg);
  const uint64_t rows = 20000;
  for (uint64_t k = 0; k < rows; ++k) {
    EdgeSstRecord rec;
    rec.key_id.bytes[0] = static_cast<uint8_t>(k >> 8);
    rec.key_id.bytes[1] = static_cast<uint8_t>(k);
    rec.partner = rec.key_id;
    rec.lsn = k + 1;
    rec.declared_values = {k % 4 == 3 ? std::nullopt : std::optional<std::string>(std::to_string(k % 3)),
                           std::optional<std::string>(std::to_string(1000000 + k))};
    ASSERT_TRUE(writer.push_key(std::move(rec)));
  }
  auto built = std::move(writer).finish();
  ASSERT_TRUE(built);
  auto reader = EdgeSst::open(Bytes(built->bytes));
  ASSERT_TRUE(reader);
  auto few = EdgePropertyStream::decode_texts(*reader, "few");
  auto many = EdgePropertyStream::decode_texts(*reader, "many");
  ASSERT_TRUE(few && *few && many && *many);
  for (uint64_t r = 0; r < rows; r += 7) {
    EXPECT_EQ((**few)[r], r % 4 == 3 ? std::nullopt : std::optional<std::string_view>(std::to_string(r % 3)));
    EXPECT_EQ((**many)[r], std::optional<std::string_view>(std::to_string(1000000 + r)));
  }
  // Codes: two bytes a row. Arrow: the text, a 4-byte offset and validity.
  EXPECT_LT((*few)->memory_bytes(), 3 * rows + 4096);
  EXPECT_GE((*many)->memory_bytes(), 7 * rows + 4 * rows);
  EXPECT_LT((*many)->memory_bytes(), 7 * rows + 8 * rows + 8192);
}

}  // namespace
}  // namespace korvel::edges
