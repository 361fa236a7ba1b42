#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace korvel::flush
