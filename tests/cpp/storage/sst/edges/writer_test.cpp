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

EdgeSstRecord rec(NodeId key, NodeId partner, uint64_t lsn = 1, bool tombstone = false,
                  std::vector<std::optional<std::string>> declared = {},
                  std::optional<std::string> overflow = std::nullopt) {
  EdgeSstRecord r;
  r.key_id = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  r.declared_values = std::move(declared);
  r.overflow_json = std::move(overflow);
  return r;
}

// The edge-point index is not under test here.
class EdgeSstWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1); }
  void TearDown() override { unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES"); }
};

struct Edge {
  NodeId key, partner;
  uint64_t lsn;
  bool tombstone;
  std::optional<std::string> weight, note, overflow;
};

// Random edges in (key, partner) order: ids drawn from a small space so that
// keys share prefixes (split blocks) and others span it (dense blocks).
std::vector<Edge> random_edges(uint64_t seed, size_t keys) {
  std::mt19937_64 rng(seed);
  std::set<NodeId> key_set;
  while (key_set.size() < keys) key_set.insert(id_of(rng() % 4 == 0 ? rng() : rng() % 1000, rng()));
  std::vector<Edge> edges;
  for (const NodeId& k : key_set) {
    const size_t degree = rng() % 8 == 0 ? 1 + rng() % 300 : 1 + rng() % 4;
    std::set<NodeId> partners;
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

TEST_F(EdgeSstWriterTest, RandomRoundTrips) {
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
      for (const Edge& e : edges)
        ASSERT_TRUE(w.push_key(rec(e.key, e.partner, e.lsn, e.tombstone, {e.weight, e.note}, e.overflow)));
      auto build = std::move(w).finish();
      ASSERT_TRUE(build.has_value()) << build.error().to_string();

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
      EXPECT_EQ(r->flags() & kFlagWideKey, seed == 2 && max_degree > 2 ? kFlagWideKey : 0u);
      auto rows = r->partners();
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      ASSERT_EQ(rows->size(), edges.size());
      for (size_t i = 0; i < edges.size(); ++i)
        ASSERT_EQ((*rows)[i], (EdgeSstRow{edges[i].key, edges[i].partner, edges[i].lsn, edges[i].tombstone}))
            << i;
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
      for (const SectionEntry& e : r->sections())
        EXPECT_EQ(e.codec, e.kind == 0x0100 && compress ? kCodecZstd : kCodecRaw);
    }
  }
}

TEST_F(EdgeSstWriterTest, SectionOrderAndFlags) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"b", "a", "never"};
  cfg.fence_min_keys = 1;
  cfg.inverse = true;
  EdgeSstWriter w(cfg);
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, true, {"1", "2", std::nullopt}, "{}")));
  ASSERT_TRUE(w.push_key(rec(id_of(3, 0), id_of(2, 0), 6, false, {std::nullopt, "3", std::nullopt})));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  auto r = EdgeSst::open(Bytes(build->bytes));
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<uint16_t, std::string>> got;
  for (const SectionEntry& e : r->sections()) got.emplace_back(e.kind, e.name);
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{{1, ""},
                                                                {2, ""},
                                                                {3, ""},
                                                                {4, ""},
                                                                {5, ""},
                                                                {6, ""},
                                                                {0x0100, "__overflow_json"},
                                                                {0x0100, "b"},
                                                                {0x0100, "a"}}));
  EXPECT_EQ(r->flags(), kFlagHasProperties | kFlagHasTombstones | kFlagInverse);
  EXPECT_TRUE(build->inverse);
  // An absent property reads as no stream.
  EXPECT_FALSE(EdgePropertyStream::decode(*r, "never")->has_value());
}

TEST_F(EdgeSstWriterTest, NoStreamsNoTombstonesClearFlags) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"p"};
  EdgeSstWriter w(cfg);
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {std::nullopt})));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  auto r = EdgeSst::open(Bytes(build->bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->flags(), 0u);
  EXPECT_EQ(r->sections().size(), 4u);
}

TEST_F(EdgeSstWriterTest, WideKeyIsDense) {
  // 1025 partners sharing their first eight bytes would split to ~9 bytes
  // each, but the split limit forces the dense form.
  EdgeSstWriter w(EdgeSstWriterConfig{});
  for (uint64_t p = 0; p < 1025; ++p) ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(0, p))));
  ASSERT_TRUE(w.push_key(rec(id_of(2, 0), id_of(0, 0))));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  auto r = EdgeSst::open(Bytes(build->bytes));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->flags(), kFlagWideKey);
  auto partners = r->section(3, "");
  ASSERT_TRUE(partners.has_value());
  EXPECT_EQ((*partners)[0], 0x81);  // LEB128 1025 = 81 08
  EXPECT_EQ((*partners)[1], 0x08);
  EXPECT_EQ((*partners)[2], kDenseTag);
  EXPECT_EQ(partners->size(), 3 + 16 * 1025 + 2 + 9u);
  EXPECT_EQ(build->degree_histogram[10], 1u);
  EXPECT_EQ(build->degree_histogram[0], 1u);
  EXPECT_EQ(build->max_degree, 1025u);
}

TEST_F(EdgeSstWriterTest, FenceAppearsAbove65536Keys) {
  for (uint64_t keys : {65536, 65537}) {
    EdgeSstWriter w(EdgeSstWriterConfig{});
    for (uint64_t k = 0; k < keys; ++k) ASSERT_TRUE(w.push_key(rec(id_of(k, 0), id_of(0, 1))));
    auto build = std::move(w).finish();
    ASSERT_TRUE(build.has_value());
    auto r = EdgeSst::open(Bytes(build->bytes));
    ASSERT_TRUE(r.has_value());
    if (keys == 65536) {
      EXPECT_EQ(r->fence(), nullptr);
      continue;
    }
    ASSERT_NE(r->fence(), nullptr);
    EXPECT_EQ(r->fence()->stride, 256u);
    ASSERT_EQ(r->fence()->entries.size(), 257u);
    EXPECT_EQ(r->fence()->entries.back().key, id_of(65536, 0));
    EXPECT_EQ(r->fence()->entries.back().offset, 1048576u);
    for (uint64_t k : {0, 255, 256, 257, 40000, 65535, 65536})
      EXPECT_EQ(**FenceIndex::key_window(*r, id_of(k, 0)), k);
    EXPECT_FALSE(FenceIndex::key_window(*r, id_of(65536, 1))->has_value());
  }
}

// Builds one key with a single split partner whose top value is `top`, then
// a key with 1048575 dense partners: 11 (or 12) + 16777204 partner bytes.
std::string offsets_boundary_sst(uint64_t top) {
  EdgeSstWriter w(EdgeSstWriterConfig{});
  NodeId first;
  for (int i = 0; i < 8; ++i) first.bytes[i] = static_cast<uint8_t>(top >> (8 * i));
  EXPECT_TRUE(w.push_key(rec(id_of(1, 0), first)));
  for (uint64_t p = 0; p < 1048575; ++p) EXPECT_TRUE(w.push_key(rec(id_of(2, 0), id_of(0, p))));
  auto build = std::move(w).finish();
  return build ? build->bytes : std::string();
}

TEST_F(EdgeSstWriterTest, OffsetWidthFollowsPartnersLength) {
  for (auto [top, partners_len, bits] : {std::tuple{uint64_t{5}, uint64_t{16777215}, 24},
                                         std::tuple{uint64_t{300}, uint64_t{16777216}, 32}}) {
    const std::string obj = offsets_boundary_sst(top);
    auto r = EdgeSst::open(Bytes(obj));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->section(3, "")->size(), partners_len);
    EXPECT_EQ(r->offsets_bits(), bits);
    EXPECT_EQ(r->section(2, "")->size(), 3 * uint64_t(bits / 8));
    EXPECT_EQ(r->degrees().back(), 1048576u);
    auto b = r->partner_block_at(id_of(2, 0));
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ((*b)->partners.back(), id_of(0, 1048574));
  }
}

// `dense` keys of one dense partner (45 bytes each) and `split` keys of one
// 17-byte split block (44 bytes each) over a 288-byte frame.
EdgeSstBuild sized_build(uint64_t dense, uint64_t split) {
  EdgeSstWriterConfig cfg;
  cfg.expected_keys = dense + split;
  EdgeSstWriter w(cfg);
  uint64_t k = 0;
  for (; k < dense; ++k) EXPECT_TRUE(w.push_key(rec(id_of(k, 0), id_of(0x80, 0))));  // T >= 2^63
  for (; k < dense + split; ++k) EXPECT_TRUE(w.push_key(rec(id_of(k, 0), id_of(0x100, 0))));  // T = 2^48
  auto build = std::move(w).finish();
  EXPECT_TRUE(build.has_value());
  return std::move(*build);
}

TEST_F(EdgeSstWriterTest, BloomOnlyFrom262144Bytes) {
  EdgeSstBuild small = sized_build(5819, 0);
  EXPECT_EQ(small.bytes.size(), 262143u);
  EXPECT_FALSE(small.bloom.has_value());
  EdgeSstBuild big = sized_build(5776, 44);
  EXPECT_EQ(big.bytes.size(), 262144u);
  ASSERT_TRUE(big.bloom.has_value());
  EXPECT_EQ(big.bloom->insert_count(), 5820u);
  EXPECT_EQ(big.bloom->blocks().size(), (5820u * 10 + 255) / 256);
  for (uint64_t k = 0; k < 5820; ++k) EXPECT_TRUE(big.bloom->may_contain(id_of(k, 0)));
}

TEST_F(EdgeSstWriterTest, Failures) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "LIKES";
  cfg.properties = {"a", "b"};
  {
    EdgeSstWriter w(cfg);
    EXPECT_EQ(error_text(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {"1"}))),
              invariant_text("edge SST record carries 1 declared properties; writer expects 2 (edge_type LIKES)"));
  }
  {
    EdgeSstWriter w(cfg);
    ASSERT_TRUE(w.push_key(rec(id_of(2, 0), id_of(1, 0), 1, false, {{}, {}})));
    EXPECT_EQ(error_text(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {{}, {}}))),
              invariant_text("edge SST records must be sorted by key_id ascending"));
  }
  for (NodeId second : {id_of(1, 0), id_of(0, 9)}) {
    EdgeSstWriter w(cfg);
    ASSERT_TRUE(w.push_key(rec(id_of(2, 0), id_of(1, 0), 1, false, {{}, {}})));
    EXPECT_EQ(error_text(w.push_key(rec(id_of(2, 0), second, 1, false, {{}, {}}))),
              invariant_text("edge SST partners within a key must be sorted ascending and unique"));
  }
  {
    const std::string long_name(256, 'p');
    EdgeSstWriterConfig c2;
    c2.properties = {long_name};
    EdgeSstWriter w(c2);
    ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {"1"})));
    EXPECT_EQ(error_text(std::move(w).finish()),
              invariant_text("section name '" + long_name + "' exceeds 255 bytes"));
  }
  {
    // 255 bytes is still a valid name.
    EdgeSstWriterConfig c3;
    c3.properties = {std::string(255, 'p')};
    EdgeSstWriter w(c3);
    ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {"1"})));
    auto b = std::move(w).finish();
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(EdgeSst::open(Bytes(b->bytes)).has_value());
  }
}

TEST(EdgeSstWriterEnv, EnvU64) {
  const char* name = "KORVEL_TEST_ENV_U64";
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t want;
  } cases[] = {
      {nullptr, 77},        {"", 77},       {"4096", 4096}, {"+4096", 4096}, {"0", 0},
      {"4096 ", 77},        {" 4096", 77},  {"++1", 77},    {"-1", 77},      {"+", 77},
      {"1e3", 77},          {"0x10", 77},   {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 77},         {"\xff", 77},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(name, c.value, 1);
    else
      unsetenv(name);
    EXPECT_EQ(writer::env_u64(name, 77), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv(name);
}

}  // namespace
}  // namespace korvel::edges
