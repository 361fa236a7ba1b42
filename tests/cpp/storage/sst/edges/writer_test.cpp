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
class EdgeSstWriterTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the value is in place before a writer is built. The last
  // argument makes setenv replace a value inherited from the surrounding environment.
  void SetUp() override { setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1); }
  void TearDown() override { unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES"); }
};

// Property values are positional: each record gives one entry per name in cfg.properties. The
// streams follow that declared order, so "b" comes before "a". "never" has no value in either
// record and therefore gets no section.
TEST_F(EdgeSstWriterTest, SectionOrderAndFlags) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"b", "a", "never"};
  // Lowers the threshold so that two keys are enough for a fence. By default one appears only
  // above 65536 keys.
  cfg.fence_min_keys = 1;
  cfg.inverse = true;
  EdgeSstWriter w(cfg);
  // This record supplies the tombstone and the overflow JSON, which is why kFlagHasTombstones and
  // the "__overflow_json" stream are expected below.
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
  // Compared for equality, not masked, so an extra flag fails too. Each key here has one partner,
  // hence no kFlagWideKey.
  EXPECT_EQ(r->flags(), kFlagHasProperties | kFlagHasTombstones | kFlagInverse);
  EXPECT_TRUE(build->inverse);
  // An absent property reads as no stream.
  EXPECT_FALSE(EdgePropertyStream::decode(*r, "never")->has_value());
}

// The property is declared but never given a value, so no stream is written and the properties
// flag stays clear. Declaring a name is not enough to set it.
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
  // A second key with a single partner shows that the dense form is chosen per key, since its
  // block is still split.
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
  // The wide block takes 3 + 16 * 1025 = 16403 bytes: two for the count, one for the tag, then
  // whole 16-byte ids. The second key adds a count byte, a tag byte and a nine-byte split body,
  // 16414 in all.
  EXPECT_EQ(partners->size(), 3 + 16 * 1025 + 2 + 9u);
  // The buckets go by power of two: degree 1025 lies in 1024..2047 and lands in bucket 10, degree
  // 1 in bucket 0.
  EXPECT_EQ(build->degree_histogram[10], 1u);
  EXPECT_EQ(build->degree_histogram[0], 1u);
  EXPECT_EQ(build->max_degree, 1025u);
}

TEST_F(EdgeSstWriterTest, FenceAppearsAbove65536Keys) {
  // The two counts sit on either side of the threshold: 65536 keys still give no fence, one more
  // does.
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
    // One entry per 256 keys, rounded up: 65537 / 256 leaves a remainder of one, so entry 257
    // covers just the last key. Its offset is in bytes, 65536 keys * 16 = 1048576.
    ASSERT_EQ(r->fence()->entries.size(), 257u);
    EXPECT_EQ(r->fence()->entries.back().key, id_of(65536, 0));
    EXPECT_EQ(r->fence()->entries.back().offset, 1048576u);
    // The probes take both ends of the first stride, the start of the second, a key in the middle
    // and the last two keys, where an off-by-one in the window would show.
    for (uint64_t k : {0, 255, 256, 257, 40000, 65535, 65536})
      EXPECT_EQ(**FenceIndex::key_window(*r, id_of(k, 0)), k);
    // This id sorts just after the last key. A lookup that finds nothing is a success holding no
    // value, not an error.
    EXPECT_FALSE(FenceIndex::key_window(*r, id_of(65536, 1))->has_value());
  }
}

// Builds one key with a single split partner whose top value is `top`, then
// a key with 1048575 dense partners: 11 (or 12) + 16777204 partner bytes.
std::string offsets_boundary_sst(uint64_t top) {
  EdgeSstWriter w(EdgeSstWriterConfig{});
  NodeId first;
  // Writes `top` low byte first, the order in which the block's top value is read back. 5 fits in
  // one byte and 300 needs two, which is the single byte of difference between 11 and 12.
  for (int i = 0; i < 8; ++i) first.bytes[i] = static_cast<uint8_t>(top >> (8 * i));
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(w.push_key(rec(id_of(1, 0), first)));
  // The block is a three-byte count, a tag and 16 * 1048575 bytes of ids, 16777204 together.
  for (uint64_t p = 0; p < 1048575; ++p) EXPECT_TRUE(w.push_key(rec(id_of(2, 0), id_of(0, p))));
  auto build = std::move(w).finish();
  return build ? build->bytes.to_string() : std::string();
}

TEST_F(EdgeSstWriterTest, OffsetWidthFollowsPartnersLength) {
  // 16777215 is the largest value 24 bits can hold. One more partner byte makes the end offset
  // 2^24 and forces 32-bit offsets.
  for (auto [top, partners_len, bits] : {std::tuple{uint64_t{5}, uint64_t{16777215}, 24},
                                         std::tuple{uint64_t{300}, uint64_t{16777216}, 32}}) {
    const std::string obj = offsets_boundary_sst(top);
    auto r = EdgeSst::open(Bytes(obj));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->section(3, "")->size(), partners_len);
    EXPECT_EQ(r->offsets_bits(), bits);
    // Two keys need three offsets, the last marking the end of the partners: 9 bytes at 24 bits,
    // 12 at 32.
    EXPECT_EQ(r->section(2, "")->size(), 3 * uint64_t(bits / 8));
    // Degrees are running totals, so the last one is 1 + 1048575 and not the second key's own
    // degree.
    EXPECT_EQ(r->degrees().back(), 1048576u);
    // Reads the second key's block back, so the offsets must also decode properly at each width,
    // not just have the right size.
    auto b = r->partner_block_at(id_of(2, 0));
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ((*b)->partners.back(), id_of(0, 1048574));
  }
}

// `dense` keys of one dense partner (45 bytes each) and `split` keys of one
// 17-byte split block (44 bytes each) over a 288-byte frame.
EdgeSstBuild sized_build(uint64_t dense, uint64_t split, uint64_t expected = 0) {
  EdgeSstWriterConfig cfg;
  // An `expected` of 0 means the exact number of keys; other values let a caller announce a count
  // that differs from what is pushed.
  cfg.expected_keys = expected != 0 ? expected : dense + split;
  EdgeSstWriter w(cfg);
  uint64_t k = 0;
  for (; k < dense; ++k) EXPECT_TRUE(w.push_key(rec(id_of(k, 0), id_of(0x80, 0))));  // T >= 2^63
  // k carries on from the first loop, which keeps the keys ascending as push_key requires.
  for (; k < dense + split; ++k) EXPECT_TRUE(w.push_key(rec(id_of(k, 0), id_of(0x100, 0))));  // T = 2^48
  auto build = std::move(w).finish();
  EXPECT_TRUE(build.has_value());
  return std::move(*build);
}

TEST_F(EdgeSstWriterTest, BloomOnlyFrom262144Bytes) {
  // 288 + 5819 * 45 = 262143, one byte under the threshold.
  EdgeSstBuild small = sized_build(5819, 0);
  EXPECT_EQ(small.bytes.size(), 262143u);
  EXPECT_FALSE(small.bloom.has_value());
  // 288 + 5776 * 45 + 44 * 44 = 262144 exactly. Mixing the two key sizes is what allows the total
  // to be hit to the byte.
  EdgeSstBuild big = sized_build(5776, 44);
  EXPECT_EQ(big.bytes.size(), 262144u);
  ASSERT_TRUE(big.bloom.has_value());
  EXPECT_EQ(big.bloom->insert_count(), 5820u);
  // Ten bits per key, rounded up to 256-bit blocks: 58200 bits need 228 blocks.
  EXPECT_EQ(big.bloom->blocks().size(), (5820u * 10 + 255) / 256);
  for (uint64_t k = 0; k < 5820; ++k) EXPECT_TRUE(big.bloom->may_contain(id_of(k, 0)));
}

// A merge output cut early was sized for all of the merge's keys; a filter
// far larger than its keys need would crowd the readers' bloom budget.
TEST_F(EdgeSstWriterTest, BloomSizedForTheKeysWrittenWhenFarFewerCame) {
  struct Case {
    uint64_t expected;
    uint64_t blocks;
  };
  const uint64_t actual = (5820u * 10 + 255) / 256;
  // 11640 is twice the 5820 keys written and still keeps the announced size, 455 blocks. From
  // 11641 on, the filter is sized for the actual keys, 228 blocks.
  for (const Case& c : {Case{5820, actual}, Case{11640, (11640u * 10 + 255) / 256}, Case{11641, actual},
                        Case{1000000, actual}}) {
    EdgeSstBuild b = sized_build(5776, 44, c.expected);
    ASSERT_TRUE(b.bloom.has_value()) << c.expected;
    EXPECT_EQ(b.bloom->blocks().size(), c.blocks) << c.expected;
    EXPECT_EQ(b.bloom->insert_count(), 5820u) << c.expected;
    for (uint64_t k = 0; k < 5820; ++k) ASSERT_TRUE(b.bloom->may_contain(id_of(k, 0))) << c.expected;
    uint64_t false_positives = 0;
    // None of these ids was inserted: the written keys stop at 5819 and have 0 as their second
    // half. Every hit is therefore a false positive, and fewer than 500 of 20000 (2.5%) are
    // accepted.
    for (uint64_t k = 0; k < 20000; ++k) false_positives += b.bloom->may_contain(id_of(k + 100000, 7));
    EXPECT_LT(false_positives, 20000u / 40) << c.expected;
  }
}

TEST_F(EdgeSstWriterTest, Failures) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "LIKES";
  cfg.properties = {"a", "b"};
  {
    // Each case uses a fresh writer, so an earlier failure cannot influence the next one.
    EdgeSstWriter w(cfg);
    EXPECT_EQ(error_text(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {"1"}))),
              invariant_text("edge SST record carries 1 declared properties; writer expects 2 (edge_type LIKES)"));
  }
  {
    EdgeSstWriter w(cfg);
    // Two empty values match the declared count, so the push gets past the property check and the
    // ordering rule is what fails next.
    ASSERT_TRUE(w.push_key(rec(id_of(2, 0), id_of(1, 0), 1, false, {{}, {}})));
    EXPECT_EQ(error_text(w.push_key(rec(id_of(1, 0), id_of(1, 0), 1, false, {{}, {}}))),
              invariant_text("edge SST records must be sorted by key_id ascending"));
  }
  // A repeated partner and a smaller one break the same rule and give the same message.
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
    // The value matters: a property without values gets no section, and its name would not be
    // written. The push succeeds and the length error surfaces in finish().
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

// The whole string must be a decimal number that fits 64 bits, with at most one leading plus.
// Anything else gives the default of 77, and so does 2^64, which is not clamped to the maximum.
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
    // The variable outlives an iteration, so the unset case has to remove it explicitly.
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
