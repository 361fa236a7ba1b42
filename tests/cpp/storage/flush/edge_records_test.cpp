#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/storage/flush/build_ssts.h"
#include "korvel/storage/flush/edge_build.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {
namespace {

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
    if (i % 7 != 3) {
      PropertyMap props;
      props.insert_or_assign("since", PropertyValue(static_cast<int64_t>(i)));
      payload = EdgeWriteRecord{std::move(props), 1}.to_json();
    }
    rows.push_back(FlushEdgeRow{id_of(static_cast<uint32_t>(i)), id_of(static_cast<uint32_t>(i * 3)), i + 1, payload});
  }
  return rows;
}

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

// Both directions of a flush are the SSTs of the records taken in key order
// one by one: rows of many partners per key, on one thread and on several.
TEST(FlushEdgeSsts, BothDirectionsAreTheSstsOfRecordsInKeyOrder) {
  std::vector<FlushEdgeRow> rows;
  for (uint32_t src = 0; src < 40000; ++src) {
    for (uint32_t j = 0; j < 5; ++j) {
      std::optional<Bytes> payload;
      if ((src + j) % 9 != 4) {
        PropertyMap props;
        props.insert_or_assign("since", PropertyValue(static_cast<int64_t>(src * 5 + j)));
        payload = EdgeWriteRecord{std::move(props), 1}.to_json();
      }
      rows.push_back(FlushEdgeRow{id_of(src), id_of((src * 13 + j * 101) % 997), src * 5ull + j + 1, payload});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const FlushEdgeRow& a, const FlushEdgeRow& b) {
    return std::tie(a.src, a.dst) < std::tie(b.src, b.dst);
  });
  const Schema schema;
  auto records = edge_records(rows, nullptr);
  ASSERT_TRUE(records.has_value());
  auto fwd = write_edge_sst("KNOWS", nullptr, *records, false);
  std::vector<edges::EdgeSstRecord> swapped = *records;
  for (edges::EdgeSstRecord& r : swapped) std::swap(r.key_id, r.partner);
  std::sort(swapped.begin(), swapped.end(), [](const edges::EdgeSstRecord& a, const edges::EdgeSstRecord& b) {
    return std::tie(a.key_id, a.partner) < std::tie(b.key_id, b.partner);
  });
  auto inv = write_edge_sst("KNOWS", nullptr, std::move(swapped), true);
  ASSERT_TRUE(fwd.has_value());
  ASSERT_TRUE(inv.has_value());
  for (size_t threads : {1, 4}) {
    std::vector<BuiltSst> out;
    ASSERT_TRUE(build_edge_ssts(NamespacePaths{"", "ns"}, "KNOWS", rows, schema, out, threads).has_value());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].body.view(), fwd->bytes.view()) << threads << " threads";
    EXPECT_EQ(out[1].body.view(), inv->bytes.view()) << threads << " threads";
    EXPECT_EQ(out[1].descriptor.row_count, inv->edge_count);
  }
}

}  // namespace
}  // namespace korvel::flush
