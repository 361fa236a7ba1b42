/*
 * Checks how a flush turns edge rows into records and then into forward and inverse SSTs. The
 * decoding tests compare edge_records with its input rows and with a payload decoded on its own.
 * The SST test builds a reference by decoding, swapping, sorting and calling write_edge_sst
 * directly, then requires build_edge_ssts to produce the same bytes on one thread and on four.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <variant>
#include <string>
#include <vector>

#include "korvel/storage/flush/build_ssts.h"
#include "korvel/storage/flush/edge_build.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {
namespace {

// Stores the number big-endian in the last four bytes, so that comparing ids byte by byte orders
// them as numbers: 256 ends in 1, 0 and sorts after 255, which ends in 0, 255.
NodeId id_of(uint32_t v) {
  NodeId id;
  id.bytes[12] = static_cast<uint8_t>(v >> 24);
  id.bytes[13] = static_cast<uint8_t>(v >> 16);
  id.bytes[14] = static_cast<uint8_t>(v >> 8);
  id.bytes[15] = static_cast<uint8_t>(v);
  return id;
}

// Enough rows that several threads decode slices of them.
std::vector<FlushEdgeRow> many_rows(size_t n) {
  std::vector<FlushEdgeRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<Bytes> payload;
    // Rows 3, 10, 17 and so on get no payload and so stand for tombstones.
    if (i % 7 != 3) {
      PropertyMap props;
      props.insert_or_assign("since", PropertyValue(static_cast<int64_t>(i)));
      payload = EdgeWriteRecord{std::move(props), 1}.to_json();
    }
    rows.push_back(FlushEdgeRow{id_of(static_cast<uint32_t>(i)), id_of(static_cast<uint32_t>(i * 3)), i + 1, payload});
  }
  return rows;
}

// Each "since" value equals its row's index, so a slice of records put in the wrong place shows up
// as a wrong value. With no edge type definition the property is expected in overflow_json.
TEST(FlushEdgeRecords, ManyRowsKeepRowOrderAndValues) {
  const std::vector<FlushEdgeRow> rows = many_rows(200000);
  auto records = edge_records(rows, nullptr);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const edges::EdgeSstRecord& r = (*records)[i];
    ASSERT_EQ(r.key_id, rows[i].src);
    ASSERT_EQ(r.partner, rows[i].dst);
    ASSERT_EQ(r.lsn, rows[i].lsn);
    ASSERT_EQ(r.tombstone, !rows[i].payload);
    if (rows[i].payload) {
      ASSERT_EQ(r.overflow_json, "{\"since\":" + std::to_string(i) + "}");
    } else {
      ASSERT_FALSE(r.overflow_json.has_value());
    }
  }
}

TEST(FlushEdgeRecords, FirstUndecodableRowIsTheError) {
  std::vector<FlushEdgeRow> rows = many_rows(200000);
  // Two bad payloads in different slices: the earlier row's error is reported.
  rows[150001].payload = Bytes(std::string("{\"properties\":"));
  rows[120000].payload = Bytes(std::string("not json"));
  auto want = EdgeWriteRecord::from_json(*rows[120000].payload);
  ASSERT_FALSE(want.has_value());
  auto records = edge_records(rows, nullptr);
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().to_string(), StorageError(want.error()).to_string());
}

// The bytes of an object handed over whole.
std::string body_text(const UploadBody& body) {
  std::string out;
  // std::get throws if the body is held in another form, so a spooled body fails the test rather
  // than being compared as empty.
  for (const Bytes& chunk : std::get<PutPayload>(body.v).chunks) out += chunk.view();
  return out;
}

// Both directions of a flush, and the forward one's edge-point index, are
// those of the records taken in key order one by one: rows of many partners
// per key, on one thread and on several; properties as every flush writes
// them (ints, as bulk loads do) and of every kind, undeclared and declared.
TEST(FlushEdgeSsts, BothDirectionsAreTheSstsOfRecordsInKeyOrder) {
  EdgeTypeDef declared;
  // Only "since" and "note" are declared. The varied rows also carry "w" and "a", so this case
  // mixes declared and undeclared properties.
  declared.name = "KNOWS";
  declared.properties = {PropertyDef{"since", DataType::of(DataType::Kind::Int64), true, false, false},
                         PropertyDef{"note", DataType::of(DataType::Kind::Utf8), true, false, false}};
  struct Case {
    const char* name;
    const EdgeTypeDef* def;
    bool varied;
  };
  const Case cases[] = {{"ints", nullptr, false}, {"varied", nullptr, true}, {"declared", &declared, true}};
  for (const Case& c : cases) {
    std::vector<FlushEdgeRow> rows;
    for (uint32_t src = 0; src < 40000; ++src) {
      for (uint32_t j = 0; j < 5; ++j) {
        std::optional<Bytes> payload;
        if ((src + j) % 9 != 4) {
          const uint32_t v = src * 5 + j;
          PropertyMap props;
          props.insert_or_assign("since", PropertyValue(static_cast<int64_t>(v)));
          if (c.varied) {
            if (v % 3 == 0) props.insert_or_assign("note", PropertyValue(std::string(v % 2 ? "a \"b\"" : "\xc3\xa9")));
            if (v % 4 == 1) props.insert_or_assign("w", PropertyValue(v / 7.0));
            if (v % 5 == 2) props.insert_or_assign("a", PropertyValue(v % 2 == 0));
            // Leaves a live edge with no properties, which must stay distinct from a tombstone,
            // where the payload itself is missing.
            if (v % 11 == 0) props.clear();
          }
          payload = EdgeWriteRecord{std::move(props), 1}.to_json();
        }
        // There are 200000 rows but at most 997 destinations, so an inverse key gathers about 200
        // sources. The five destinations of one source differ, since j * 101 is at most 404; no
        // (src, dst) pair repeats, and the unstable sorts below have one possible result.
        rows.push_back(FlushEdgeRow{id_of(src), id_of((src * 13 + j * 101) % 997), src * 5ull + j + 1, payload});
      }
    }
    // Destinations wrap at 997 and can arrive out of order: source 76 yields 988 and then 92.
    std::sort(rows.begin(), rows.end(), [](const FlushEdgeRow& a, const FlushEdgeRow& b) {
      return std::tie(a.src, a.dst) < std::tie(b.src, b.dst);
    });
    Schema schema;
    // Without a definition the schema stays empty, matching the null definition given to the
    // reference writer.
    if (c.def) schema.edge_types.emplace("KNOWS", *c.def);
    auto records = edge_records(rows, c.def);
    ASSERT_TRUE(records.has_value()) << c.name;
    auto fwd = write_edge_sst("KNOWS", c.def, *records, false);
    std::vector<edges::EdgeSstRecord> swapped = *records;
    // Swapping makes the destination the key, which breaks the key order, so the records must be
    // sorted again before the inverse SST is written.
    for (edges::EdgeSstRecord& r : swapped) std::swap(r.key_id, r.partner);
    std::sort(swapped.begin(), swapped.end(), [](const edges::EdgeSstRecord& a, const edges::EdgeSstRecord& b) {
      return std::tie(a.key_id, a.partner) < std::tie(b.key_id, b.partner);
    });
    auto inv = write_edge_sst("KNOWS", c.def, std::move(swapped), true);
    ASSERT_TRUE(fwd.has_value()) << c.name;
    ASSERT_TRUE(inv.has_value()) << c.name;
    ASSERT_TRUE(fwd->edge_point_index.has_value()) << c.name;
    for (size_t threads : {1, 4}) {
      std::vector<BuiltSst> out;
      ASSERT_TRUE(build_edge_ssts(NamespacePaths{"", "ns"}, "KNOWS", rows, schema, out, threads).has_value());
      // The order of the output is fixed: forward first, then inverse.
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].body.view(), fwd->bytes.view()) << c.name << ", " << threads << " threads";
      EXPECT_EQ(out[1].body.view(), inv->bytes.view()) << c.name << ", " << threads << " threads";
      ASSERT_EQ(out[0].sidecars.size(), 1u) << c.name;
      EXPECT_EQ(body_text(out[0].sidecars[0].body), fwd->edge_point_index->view()) << c.name << ", " << threads << " threads";
      EXPECT_EQ(out[1].descriptor.row_count, inv->edge_count);
    }
  }
}

}  // namespace
}  // namespace korvel::flush
