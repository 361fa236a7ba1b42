// The edge-point index of forward edge SSTs: value bytes, the properties it
// stores, its limits and when it is dropped, read back through the paged
// index lookup.
#include "korvel/storage/sst/edges/edge_point.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <random>
#include <span>

#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/edges/writer.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

class EdgePointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES");
    unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
  }
  void TearDown() override { SetUp(); }
};

std::string point_key(const NodeId& src, const NodeId& dst) { return raw(src) + raw(dst); }

// Looks the given pairs up in a finished index body.
std::map<std::string, Bytes> lookup_all(const Bytes& body, const std::vector<std::string>& keys) {
  InMemoryObjectStore store;
  EXPECT_TRUE(store.put("ep", body, PutMode::overwrite()).has_value());
  auto r = PagedIndex::lookup(store, "ep", 0, PagedIndexKind::EdgePoint, keys, std::nullopt, nullptr);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? r->values : std::map<std::string, Bytes>{};
}

TEST_F(EdgePointTest, ValueBytes) {
  const std::string tomb = EdgePointValue::encode(0x0102030405060708, true, "");
  ASSERT_EQ(tomb.size(), 21u);
  const std::string fields = bytes({8, 7, 6, 5, 4, 3, 2, 1}) + bytes({1}) + le32(0);
  EXPECT_EQ(tomb, "KEP1" + fields + le32(crc32_ieee(fields)));

  const std::string live = EdgePointValue::encode(9, false, "{\"a\":1}");
  const std::string f2 = le64(9) + bytes({0}) + le32(7);
  EXPECT_EQ(live, "KEP1" + f2 + le32(crc32_ieee(f2 + "{\"a\":1}")) + "{\"a\":1}");
}

TEST_F(EdgePointTest, ForwardWriterIndexesEveryEdge) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"w", "note"};
  EdgeSstWriter w(cfg);
  ASSERT_TRUE(w.edge_point_active());
  // A declared value replaces an overflow entry of the same name; keys come
  // out in byte order.
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {"1.5", std::nullopt},
                             "{\"z\":true,\"w\":\"old\",\"b\":[1]}")));
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(3, 0), 6, true, {"2", "\"x\""})));
  ASSERT_TRUE(w.push_key(rec(id_of(4, 0), id_of(2, 0), 7, false, {std::nullopt, std::nullopt})));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value()) << build.error().to_string();
  ASSERT_TRUE(build->edge_point_index.has_value());

  const std::vector<std::string> keys = {point_key(id_of(1, 0), id_of(2, 0)),
                                         point_key(id_of(1, 0), id_of(3, 0)),
                                         point_key(id_of(4, 0), id_of(2, 0)),
                                         point_key(id_of(4, 0), id_of(3, 0))};
  auto values = lookup_all(*build->edge_point_index, keys);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[keys[0]].to_string(),
            EdgePointValue::encode(5, false, "{\"b\":[1.0],\"w\":1.5,\"z\":true}"));
  EXPECT_EQ(values[keys[1]].to_string(), EdgePointValue::encode(6, true, ""));
  EXPECT_EQ(values[keys[2]].to_string(), EdgePointValue::encode(7, false, "{}"));
}

TEST_F(EdgePointTest, InverseWriterHasNoIndexAndParsesNothing) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"w"};
  cfg.inverse = true;
  EdgeSstWriter w(cfg);
  EXPECT_FALSE(w.edge_point_active());
  // Texts that are not JSON are stored unchecked.
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {"not json"}, "{{")));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  EXPECT_FALSE(build->edge_point_index.has_value());
}

TEST_F(EdgePointTest, JsonFailuresWhileActive) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"w"};
  {
    EdgeSstWriter w(cfg);
    auto r = w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {std::nullopt}, "[1]"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("invariant violation: edge overflow decode: ", 0), 0u)
        << r.error().to_string();
  }
  {
    EdgeSstWriter w(cfg);
    auto r = w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {"1 2"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("invariant violation: edge declared property 'w' decode: ", 0), 0u)
        << r.error().to_string();
  }
  {
    // A tombstone's texts are not parsed.
    EdgeSstWriter w(cfg);
    EXPECT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, true, {"1 2"}, "[")));
  }
}

TEST_F(EdgePointTest, RepeatedPairReportsThePagedIndexMessage) {
  EdgeSstWriterConfig cfg;
  EdgeSstWriter w(cfg);
  ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {})));
  EXPECT_EQ(error_text(w.push_key(rec(id_of(1, 0), id_of(2, 0), 6, false, {}))),
            invariant_text("paged-index input keys must be strictly ascending"));
  // Without the index the writer's own message applies.
  setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1);
  EdgeSstWriter w2(cfg);
  EXPECT_FALSE(w2.edge_point_active());
  ASSERT_TRUE(w2.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {})));
  EXPECT_EQ(error_text(w2.push_key(rec(id_of(1, 0), id_of(2, 0), 6, false, {}))),
            invariant_text("edge SST partners within a key must be sorted ascending and unique"));
}

TEST_F(EdgePointTest, OversizedEntryDropsTheIndex) {
  EdgeSstWriterConfig cfg;
  cfg.properties = {"p"};
  // The estimate is the name plus the text; the value is 21 bytes of head
  // plus the payload {"p":<text>}, 6 bytes more than the text.
  struct Case {
    size_t text_len;
    bool kept;
  } cases[] = {
      {65422, false},  // estimate 65423: 65423 + 114 > 65536
      {65421, false},  // estimate passes, value 65448 + 114 does not
      {65396, false},  // value 65423 + 114 = 65537
      {65395, true},   // value 65422 + 114 = 65536
  };
  for (const auto& c : cases) {
    EdgeSstWriter w(cfg);
    const std::string text = "\"" + std::string(c.text_len - 2, 'a') + "\"";
    ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, false, {text})));
    EXPECT_EQ(w.edge_point_active(), c.kept) << c.text_len;
    // Once dropped, the index stays dropped.
    ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(3, 0), 6, false, {"1"})));
    EXPECT_EQ(w.edge_point_active(), c.kept) << c.text_len;
    auto build = std::move(w).finish();
    ASSERT_TRUE(build.has_value());
    EXPECT_EQ(build->edge_point_index.has_value(), c.kept);
    // The SST itself is written either way.
    EXPECT_EQ(build->edge_count, 2u);
  }
}

TEST_F(EdgePointTest, LimitsFromTheEnvironment) {
  struct Case {
    const char* entry;
    const char* sst;
    bool active_after_one_tombstone;
  } cases[] = {
      {nullptr, nullptr, true},
      {"0", nullptr, false},
      {nullptr, "0", false},
      // A tombstone is charged 21 + 114 = 135 on top of 4160.
      {nullptr, "4295", true},
      {nullptr, "+4294", false},
      {"135", nullptr, true},
      {"+134", nullptr, false},
      {"134 ", nullptr, true},  // not a number: the default
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.entry) setenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", c.entry, 1);
    if (c.sst) setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", c.sst, 1);
    EdgeSstWriter w(EdgeSstWriterConfig{});
    if (w.edge_point_active()) {
      ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, true, {})));
    }
    EXPECT_EQ(w.edge_point_active(), c.active_after_one_tombstone)
        << (c.entry ? c.entry : "-") << " " << (c.sst ? c.sst : "-");
    auto build = std::move(w).finish();
    ASSERT_TRUE(build.has_value());
    if (!c.active_after_one_tombstone) {
      EXPECT_FALSE(build->edge_point_index.has_value());
    }
  }
}

TEST_F(EdgePointTest, FinishedBodyLongerThanTheSstLimitIsDiscarded) {
  // 4295 admits the one entry by its charge, but the body (a header and a
  // page plus the 21-byte value) is 4181 bytes: still within the limit.
  setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "4295", 1);
  {
    EdgeSstWriter w(EdgeSstWriterConfig{});
    ASSERT_TRUE(w.push_key(rec(id_of(1, 0), id_of(2, 0), 5, true, {})));
    auto build = std::move(w).finish();
    ASSERT_TRUE(build.has_value());
    ASSERT_TRUE(build->edge_point_index.has_value());
    EXPECT_EQ(build->edge_point_index->size(), 64u + 4096 + 21);
  }
  // With no entry at all the body is a header and one empty leaf, 4160
  // bytes, over a limit of 4159.
  setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "4159", 1);
  EdgeSstWriter w(EdgeSstWriterConfig{});
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  EXPECT_FALSE(build->edge_point_index.has_value());
}


// What a writer made of records, or the first error it met.
struct Written {
  std::string error;
  std::string object;
  std::optional<std::string> index;
  friend bool operator==(const Written&, const Written&) = default;
};

// The records pushed one by one (chunk 0) or in batches of `chunk`.
Written write_records(const EdgeSstWriterConfig& cfg, const std::vector<EdgeSstRecord>& records, size_t chunk) {
  EdgeSstWriter w(cfg);
  for (size_t at = 0; at < records.size();) {
    const size_t n = chunk == 0 ? 1 : std::min(chunk, records.size() - at);
    Result<void, StorageError> pushed =
        chunk == 0 ? w.push_key(records[at]) : w.push_batch(std::span(records).subspan(at, n));
    if (!pushed) return Written{pushed.error().to_string(), {}, {}};
    at += n;
  }
  auto build = std::move(w).finish();
  if (!build) return Written{build.error().to_string(), {}, {}};
  Written out{"", build->bytes.to_string(), std::nullopt};
  if (build->edge_point_index) out.index = build->edge_point_index->to_string();
  return out;
}

TEST_F(EdgePointTest, BatchesWriteWhatOneByOneWrites) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "REL";
  cfg.properties = {"w"};
  // 2600 edges over 650 keys: tombstones, declared values and overflow
  // objects; then each case damages a copy.
  std::vector<EdgeSstRecord> base;
  for (uint64_t i = 0; i < 2600; ++i) {
    std::optional<std::string> declared;
    if (i % 3 != 0) declared = std::to_string(i);
    std::optional<std::string> overflow;
    if (i % 5 == 0) overflow = "{\"n\":" + std::to_string(i) + "}";
    base.push_back(rec(id_of(1 + i / 4, 0), id_of(0, 100 + i % 4), 10 + i, i % 7 == 3, {declared}, overflow));
  }
  const auto oversized = [](EdgeSstRecord& r) { r.tombstone = false; r.declared_values[0] = "\"" + std::string(70000, 'a') + "\""; };
  const auto bad_json = [](EdgeSstRecord& r) { r.tombstone = false; r.overflow_json = "[1]"; };
  const auto wrong_count = [](EdgeSstRecord& r) { r.declared_values.clear(); };
  const auto out_of_order = [](EdgeSstRecord& r) { r.key_id = id_of(0, 1); };
  struct Damage {
    size_t at;
    std::function<void(EdgeSstRecord&)> change;
  };
  // What one by one gives: the error's start, or "" and whether the index stays.
  struct Case {
    const char* name;
    std::vector<Damage> damage;
    std::string error;
    bool indexed;
  } cases[] = {
      {"intact", {}, "", true},
      {"index dropped", {{1290, oversized}}, "", false},
      {"bad json", {{1290, bad_json}}, "invariant violation: edge overflow decode", false},
      {"bad json in the first batch", {{3, bad_json}}, "invariant violation: edge overflow decode", false},
      {"declared count", {{1310, wrong_count}}, "invariant violation: edge SST record carries 0", false},
      {"out of order", {{1305, out_of_order}}, "invariant violation: paged-index input keys", false},
      {"bad json before out of order", {{1300, bad_json}, {1305, out_of_order}}, "invariant violation: edge overflow", false},
      {"out of order before bad json", {{1300, out_of_order}, {1305, bad_json}}, "invariant violation: paged-index", false},
      {"bad json after the index went", {{100, oversized}, {1800, bad_json}}, "", false},
      {"out of order after the index went", {{100, oversized}, {1800, out_of_order}}, "invariant violation: edge SST records must be sorted", false},
      {"last edge", {{2599, bad_json}}, "invariant violation: edge overflow decode", false},
  };
  for (const Case& c : cases) {
    std::vector<EdgeSstRecord> records = base;
    for (const Damage& d : c.damage) d.change(records[d.at]);
    const Written one_by_one = write_records(cfg, records, 0);
    EXPECT_EQ(one_by_one.error.substr(0, c.error.size()), c.error) << c.name << ": " << one_by_one.error;
    EXPECT_EQ(c.error.empty(), one_by_one.error.empty()) << c.name;
    EXPECT_EQ(one_by_one.index.has_value(), c.indexed) << c.name;
    // Batches with the streams on the writing thread or on one of their
    // own; then the same without the index.
    EdgeSstWriterConfig streams = cfg;
    streams.stream_thread = true;
    for (size_t chunk : {size_t{2600}, size_t{1299}, size_t{256}, size_t{7}}) {
      EXPECT_EQ(write_records(cfg, records, chunk), one_by_one) << c.name << ", batches of " << chunk;
      EXPECT_EQ(write_records(streams, records, chunk), one_by_one) << c.name << ", streams apart, batches of " << chunk;
    }
    setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1);
    const Written unindexed = write_records(cfg, records, 0);
    EXPECT_FALSE(unindexed.index.has_value()) << c.name;
    for (size_t chunk : {size_t{2600}, size_t{1299}, size_t{256}}) {
      EXPECT_EQ(write_records(streams, records, chunk), unindexed) << c.name << ", no index, batches of " << chunk;
    }
    unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
  }
}

// Over random edges whose texts repeat (many distinct sets, texts that
// join alike, overflow members a declared value replaces, an occasional
// text that does not decode) batches write what one by one writes.
TEST_F(EdgePointTest, BatchesOfRepeatedTextsWriteWhatOneByOneWrites) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "REL";
  cfg.properties = {"w", "note"};
  const std::vector<std::optional<std::string>> ws = {std::nullopt, "1", "12", "2", "\"a\"", "-7"};
  const std::vector<std::optional<std::string>> notes = {std::nullopt, "2", "\"b\"", "12"};
  std::vector<std::optional<std::string>> overflows = {std::nullopt, "{}", "{\"w\":5}", "{\"note\":\"x\"}"};
  for (int i = 0; i < 90; ++i) overflows.push_back("{\"n\":" + std::to_string(i) + "}");
  std::mt19937_64 rng(515);
  for (int round = 0; round < 12; ++round) {
    std::vector<EdgeSstRecord> records;
    const uint64_t n = 300 + rng() % 3000;
    const uint64_t pool = 1 + rng() % overflows.size();
    for (uint64_t i = 0; i < n; ++i) {
      std::optional<std::string> overflow = overflows[rng() % pool];
      if (round % 4 == 3 && rng() % 1500 == 0) overflow = "[1]";
      records.push_back(rec(id_of(1 + i / 3, 0), id_of(0, i % 3), 1 + rng() % 5, rng() % 9 == 0,
                            {ws[rng() % ws.size()], notes[rng() % notes.size()]}, overflow));
    }
    const Written one_by_one = write_records(cfg, records, 0);
    EdgeSstWriterConfig streams = cfg;
    streams.stream_thread = true;
    for (size_t chunk : {size_t{4096}, size_t{1000}, size_t{256}}) {
      EXPECT_EQ(write_records(cfg, records, chunk), one_by_one) << round << ", batches of " << chunk;
      EXPECT_EQ(write_records(streams, records, chunk), one_by_one) << round << ", streams apart, batches of " << chunk;
    }
  }
}

}  // namespace
}  // namespace korvel::edges
