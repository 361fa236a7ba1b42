// Label lists read a batch at a time: BatchLabels against decode_labels row
// by row, over random batches (run under the sanitizers too).
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvel/storage/sst/nodes/decode.h"

namespace korvel {
namespace {

// BatchLabels answers every row as decode_labels does, over batches whose
// rows mostly share one id list (the case it answers once per batch) and
// batches where a single row, a null list or a null id breaks the run, also
// as slices of a longer column.
TEST(BatchLabels, AnswersAsEachRowDecodes) {
  const std::vector<std::string> dict{"A", "B", "C"};
  const std::vector<std::vector<std::string>> asks{{"A"}, {"B"}, {"A", "C"}, {"Z"}, {}};
  std::mt19937_64 rng(20261218);
  const auto list_type = arrow::list(arrow::field("item", arrow::uint32(), true));
  for (int trial = 0; trial < 400; ++trial) {
    const int64_t rows = 1 + static_cast<int64_t>(rng() % 40);
    // The shared list: one to three ids, some outside the dictionary.
    std::vector<uint32_t> shared;
    for (size_t n = 1 + rng() % 3; n > 0; --n) shared.push_back(static_cast<uint32_t>(rng() % 4));
    arrow::ListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(), list_type);
    auto& items = static_cast<arrow::UInt32Builder&>(*list.value_builder());
    const int breaks = static_cast<int>(rng() % 3);
    std::vector<int64_t> odd;
    for (int b = 0; b < breaks; ++b) odd.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)));
    for (int64_t r = 0; r < rows; ++r) {
      if (std::find(odd.begin(), odd.end(), r) == odd.end()) {
        ASSERT_TRUE(list.Append().ok());
        for (uint32_t id : shared) ASSERT_TRUE(items.Append(id).ok());
        continue;
      }
      switch (rng() % 4) {
        case 0: ASSERT_TRUE(list.AppendNull().ok()); break;
        case 1: ASSERT_TRUE(list.Append().ok()); break;  // no id: the fallback
        case 2:
          ASSERT_TRUE(list.Append().ok());
          for (uint32_t id : shared) ASSERT_TRUE(items.Append(id).ok());
          ASSERT_TRUE(items.AppendNull().ok());
          break;
        default:
          ASSERT_TRUE(list.Append().ok());
          ASSERT_TRUE(items.Append(static_cast<uint32_t>((shared.front() + 1) % 4)).ok());
      }
    }
    std::shared_ptr<arrow::Array> column = list.Finish().ValueOrDie();
    int64_t from = 0, length = rows;
    if (rows > 2 && rng() % 2 == 0) {
      from = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(rows - 2));
      length = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(rows - from));
      column = column->Slice(from, length);
    }
    const auto batch =
        arrow::RecordBatch::Make(arrow::schema({arrow::field("__labels", list_type)}), length, {column});
    const std::vector<std::string>& wanted = asks[rng() % asks.size()];
    nodes::BatchLabels labels(*batch, dict, "Z");
    for (int64_t r = 0; r < length; ++r) {
      const LabelSet expect = nodes::decode_labels(*batch, r, dict, "Z");
      const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& l) { return expect.contains(l); });
      ASSERT_EQ(labels.has_all(r, wanted), all) << "trial " << trial << " row " << r;
      if (r % 3 == 0) ASSERT_EQ(labels.at(r), expect) << "trial " << trial << " row " << r;
    }
  }
}

}  // namespace
}  // namespace korvel
