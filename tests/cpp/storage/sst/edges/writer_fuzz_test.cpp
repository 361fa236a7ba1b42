// EdgeSstWriter: writer -> reader round trips, the build's statistics, block
// and offset choices, fences, the bloom threshold and the writer's errors.
#include "korvel/storage/sst/edges/writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <set>

#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// The edge-point index is not under test here.
class EdgeSstWriterRandom : public ::testing::Test {
 protected:
  // Zero switches the edge-point index off, and RoundTrips checks that none is built. TearDown
  // clears the variable again because the environment is shared by the process, and the spill test
  // below compares that index.
  void SetUp() override { setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1); }
  void TearDown() override { unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES"); }
};

// One expected edge. An empty optional means the edge has no value for that property, and it must
// come back empty at the same row.
struct Edge {
  NodeId key, partner;
  uint64_t lsn;
  bool tombstone;
  std::optional<std::string> weight, note, overflow;
};

// Random edges in (key, partner) order: ids drawn from a small space so that
// keys share prefixes (split blocks) and others span it (dense blocks).
std::vector<Edge> random_edges(uint64_t seed, size_t keys) {
  // The seed fixes the sequence of draws. Adding, removing or reordering a draw changes the edges
  // that follow it, so the data behind each seed changes as well.
  std::mt19937_64 rng(seed);
  std::set<NodeId> key_set;
  while (key_set.size() < keys) key_set.insert(id_of(rng() % 4 == 0 ? rng() : rng() % 1000, rng()));
  std::vector<Edge> edges;
  for (const NodeId& k : key_set) {
    // About one key in eight gets 1 to 300 partners and the rest 1 to 4. No key is left without an
    // edge, which the histogram below relies on.
    const size_t degree = rng() % 8 == 0 ? 1 + rng() % 300 : 1 + rng() % 4;
    std::set<NodeId> partners;
    // Partners of one key take their first half from three neighbouring values, so they share
    // leading bytes. The start is either small or anywhere in 64 bits.
    const uint64_t top = rng() % 2 ? rng() % 64 : rng();
    while (partners.size() < degree) partners.insert(id_of(top + rng() % 3, rng()));
    for (const NodeId& p : partners) {
      Edge e{k, p, rng() % 100000, rng() % 5 == 0, {}, {}, {}};
      if (rng() % 2) e.weight = std::to_string(rng() % 1000);
      if (rng() % 7 == 0) e.note = "\"n" + std::to_string(rng() % 10) + "\"";
      if (rng() % 3 == 0) e.overflow = "{\"x\":" + std::to_string(rng() % 50) + "}";
      edges.push_back(e);
    }
  }
  return edges;
}

// Each seed drives a different writer path: seed 2 lowers the split limit to 2, seed 3 lowers the
// fence minimum to 100 so that 150 keys get a fence, and seed 1 keeps the defaults.
TEST_F(EdgeSstWriterRandom, RoundTrips) {
  for (uint64_t seed : {1, 2, 3}) {
    for (bool compress : {true, false}) {
      const auto edges = random_edges(seed, 150);
      EdgeSstWriterConfig cfg;
      cfg.edge_type = "T";
      cfg.properties = {"weight", "note"};
      cfg.compress_streams = compress;
      cfg.schema_version = 3;
      cfg.fence_min_keys = seed == 3 ? 100 : kDefaultFenceMinKeys;
      cfg.fence_stride = 16;
      cfg.split_limit = seed == 2 ? std::optional<uint64_t>(2) : std::nullopt;
      EdgeSstWriter w(cfg);
      // The edges come out of ordered sets, so they are pushed in ascending (key, partner) order.
      for (const Edge& e : edges)
        ASSERT_TRUE(w.push_key(rec(e.key, e.partner, e.lsn, e.tombstone, {e.weight, e.note}, e.overflow)));
      auto build = std::move(w).finish();
      ASSERT_TRUE(build.has_value()) << build.error().to_string();

      // The map holds pointers into edges, which must not grow or move from here on.
      std::map<NodeId, std::vector<const Edge*>> by_key;
      for (const Edge& e : edges) by_key[e.key].push_back(&e);
      uint64_t tombstones = 0, min_lsn = UINT64_MAX, max_lsn = 0, max_degree = 0;
      std::array<uint32_t, 64> histogram{};
      for (const Edge& e : edges) {
        tombstones += e.tombstone;
        min_lsn = std::min(min_lsn, e.lsn);
        max_lsn = std::max(max_lsn, e.lsn);
      }
      for (const auto& [k, v] : by_key) {
        max_degree = std::max<uint64_t>(max_degree, v.size());
        // The bucket is the rounded-down base-2 logarithm of the degree: 1 goes to bucket 0, 2 and
        // 3 to bucket 1, 300 to bucket 8. A degree of 0 would index below the array.
        ++histogram[std::bit_width(v.size()) - 1];
      }
      EXPECT_EQ(build->key_count, by_key.size());
      EXPECT_EQ(build->edge_count, edges.size());
      EXPECT_EQ(build->tombstone_count, tombstones);
      EXPECT_EQ(build->min_key, by_key.begin()->first);
      EXPECT_EQ(build->max_key, by_key.rbegin()->first);
      EXPECT_EQ(build->min_lsn, min_lsn);
      EXPECT_EQ(build->max_lsn, max_lsn);
      EXPECT_EQ(build->degree_histogram, histogram);
      EXPECT_EQ(build->max_degree, max_degree);
      EXPECT_EQ(build->total_partners, edges.size());
      EXPECT_EQ(build->schema_version_min, 3u);
      EXPECT_EQ(build->schema_version_max, 3u);
      EXPECT_FALSE(build->edge_point_index.has_value());

      auto r = EdgeSst::open(Bytes(build->bytes));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->schema_version_min(), 3u);
      EXPECT_EQ(r->fence() != nullptr, seed == 3);
      // The flag is expected only if some key really exceeds the limit of 2; setting the limit
      // alone is not enough.
      EXPECT_EQ(r->flags() & kFlagWideKey, seed == 2 && max_degree > 2 ? kFlagWideKey : 0u);
      auto rows = r->partners();
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      ASSERT_EQ(rows->size(), edges.size());
      for (size_t i = 0; i < edges.size(); ++i)
        ASSERT_EQ((*rows)[i], (EdgeSstRow{edges[i].key, edges[i].partner, edges[i].lsn, edges[i].tombstone}))
            << i;
      // Counts the edges of the keys already visited, which is the row where the next key's block
      // must start. It works because the map walks keys in the order they were written.
      uint64_t row = 0;
      for (const auto& [k, v] : by_key) {
        auto b = r->partner_block_at(k);
        ASSERT_TRUE(b.has_value() && b->has_value()) << (b ? "none" : b.error().to_string());
        EXPECT_EQ((*b)->first_row, row);
        ASSERT_EQ((*b)->partners.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) {
          EXPECT_EQ((*b)->partners[i], v[i]->partner);
          EXPECT_EQ((*b)->lsns[i], v[i]->lsn);
          EXPECT_EQ((*b)->tombstones[i], v[i]->tombstone);
        }
        row += v.size();
      }
      EXPECT_FALSE(r->partner_block_at(id_of(UINT64_MAX, UINT64_MAX))->has_value());

      // The field is a pointer to a member of Edge, so one lambda checks all three streams. A
      // failed ASSERT leaves only the lambda, and the later streams are still checked.
      auto check_stream = [&](const char* name, auto field) {
        auto d = EdgePropertyStream::decode(*r, name);
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        ASSERT_TRUE(d->has_value()) << name;
        ASSERT_EQ((*d)->size(), edges.size());
        for (size_t i = 0; i < edges.size(); ++i) EXPECT_EQ((**d)[i], edges[i].*field) << name << i;
      };
      check_stream("weight", &Edge::weight);
      check_stream("note", &Edge::note);
      check_stream("__overflow_json", &Edge::overflow);
      // Compression applies to property streams alone, the overflow stream included; the other
      // sections stay raw under either setting.
      for (const SectionEntry& e : r->sections())
        EXPECT_EQ(e.codec, e.kind == 0x0100 && compress ? kCodecZstd : kCodecRaw);
    }
  }
}

// Sections and the object spill to files past a threshold; where that
// happens must never show in a byte of the object, its edge-point index or
// its bloom filter.
TEST(EdgeSstWriterSpillRandom, EverySpillThresholdGivesTheSameObject) {
  for (uint64_t seed : {11, 12, 13}) {
    // Seed 13 has 3000 keys while expected_keys stays at 400, so the comparison also covers a
    // writer that gets far more keys than it was told to expect.
    const auto edges = random_edges(seed, seed == 13 ? 3000 : 400);
    for (bool compress : {true, false}) {
      std::optional<EdgeSstBuild> whole;
      // UINT64_MAX must stay first: no section reaches that size, so its build is the unspilled
      // reference for the others. Thresholds 0 and 1 spill at the earliest, and 777 is not a power
      // of two, so it falls at an uneven place in the data.
      for (uint64_t spill : {UINT64_MAX, uint64_t{0}, uint64_t{1}, uint64_t{777}, uint64_t{65536}}) {
        EdgeSstWriterConfig cfg;
        cfg.edge_type = "T";
        cfg.properties = {"weight", "note"};
        cfg.compress_streams = compress;
        cfg.fence_min_keys = 100;
        cfg.fence_stride = 7;
        cfg.split_limit = seed == 12 ? std::optional<uint64_t>(2) : std::nullopt;
        cfg.expected_keys = 400;
        cfg.spill_bytes = spill;
        EdgeSstWriter w(cfg);
        for (const Edge& e : edges)
          ASSERT_TRUE(w.push_key(rec(e.key, e.partner, e.lsn, e.tombstone, {e.weight, e.note}, e.overflow)));
        auto build = std::move(w).finish();
        ASSERT_TRUE(build.has_value()) << build.error().to_string();
        if (!whole) {
          // The reference has to open before it is trusted, and before the next line moves its
          // bytes away. Otherwise equally broken objects would compare as equal.
          ASSERT_TRUE(EdgeSst::open(build->bytes).has_value());
          whole = std::move(*build);
          continue;
        }
        // Comparing inside EXPECT_TRUE keeps a failure short: gtest prints the seed and threshold
        // instead of both objects.
        EXPECT_TRUE(build->bytes == whole->bytes) << seed << " spill " << spill;
        // Both builds must agree on having an index before either is dereferenced, hence ASSERT
        // here.
        ASSERT_EQ(build->edge_point_index.has_value(), whole->edge_point_index.has_value());
        if (build->edge_point_index) EXPECT_TRUE(*build->edge_point_index == *whole->edge_point_index);
        EXPECT_EQ(build->bloom, whole->bloom);
        EXPECT_EQ(build->key_count, whole->key_count);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::edges
