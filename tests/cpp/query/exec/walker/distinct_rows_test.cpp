// DISTINCT over rows arriving in batches keeps exactly the rows the
// whole-list DISTINCT keeps, in the same order, however the input is cut:
// on values whose key texts agree while the rows differ (NaN), on a node
// read with two property sets, and on values equal under = but not as rows
// (1 and 1.0).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "korvel/query/exec/walker/order.h"
#include "korvel/query/eval/ordering.h"

namespace korvel::walker {
namespace {

RuntimeValue random_value(std::mt19937& rng) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (rng() % 9) {
    case 0: return RuntimeValue(int64_t(rng() % 3));
    case 1: return RuntimeValue(double(rng() % 3));  // 1.0 beside 1
    case 2: return RuntimeValue(rng() % 2 ? nan : -0.0);
    case 3: return RuntimeValue(0.0);
    case 4: return RuntimeValue(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 5: return RuntimeValue(RuntimeList{RuntimeValue(int64_t(rng() % 2)), RuntimeValue(rng() % 4 ? 1.0 : nan)});
    case 6: {
      // One node read with two property sets: one value.
      NodeValue n{NodeId::from_bytes(std::array<uint8_t, 16>{1}.data()), {"L"}, {}};
      n.properties.emplace("p", RuntimeValue(int64_t(rng() % 2)));
      return RuntimeValue(std::move(n));
    }
    case 7: return RuntimeValue(std::monostate{});
    default: return RuntimeValue(rng() % 2 == 0);
  }
}

TEST(DistinctRowsStream, KeepsWhatTheWholeListKeeps) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    Rows rows;
    const size_t n = rng() % 60;
    const size_t columns = 1 + rng() % 2;
    for (size_t i = 0; i < n; ++i) {
      Row row;
      for (size_t c = 0; c < columns; ++c) row.emplace("c" + std::to_string(c), random_value(rng));
      rows.push_back(std::move(row));
    }
    const Rows want = distinct_rows(rows);
    DistinctRows stream;
    for (size_t at = 0; at < rows.size();) {
      const size_t take = std::min(rows.size() - at, size_t{1} + rng() % 7);
      Rows batch(rows.begin() + static_cast<ptrdiff_t>(at), rows.begin() + static_cast<ptrdiff_t>(at + take));
      stream.add(batch);
      at += take;
    }
    const Rows got = std::move(stream).finish();
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      // NaN rows are unequal to themselves: compare their key texts too.
      EXPECT_EQ(row_sort_key(got[i]), row_sort_key(want[i])) << "round " << round << " row " << i;
      const bool nan_free = runtime_map_eq(want[i], want[i]);
      if (nan_free) EXPECT_TRUE(runtime_map_eq(got[i], want[i])) << "round " << round << " row " << i;
    }
  }
}

// A node is its id: the same node read whole by one route and with fewer
// properties by another is one row, and stays one beside other columns.
TEST(DistinctRows, NodeReadWithTwoPropertySetsIsOneRow) {
  const auto node = [](uint8_t id, bool whole) {
    NodeValue n{NodeId::from_bytes(std::array<uint8_t, 16>{id}.data()), {"P"}, {}};
    n.properties.emplace("k", RuntimeValue(int64_t(id)));
    if (whole) n.properties.emplace("v", RuntimeValue(int64_t(id) + 3));
    return RuntimeValue(std::move(n));
  };
  Rows rows;
  for (auto [id, whole] : {std::pair{1, true}, {1, false}, {2, false}, {2, true}})
    rows.push_back(Row{{"b", node(uint8_t(id), whole)}, {"one", RuntimeValue(int64_t(1))}});
  const Rows kept = distinct_rows(rows);
  ASSERT_EQ(kept.size(), 2U);
  DistinctRows stream;
  for (Row& row : rows) {
    Rows batch{std::move(row)};
    stream.add(batch);
  }
  EXPECT_EQ(std::move(stream).finish().size(), 2U);
}

}  // namespace
}  // namespace korvel::walker
